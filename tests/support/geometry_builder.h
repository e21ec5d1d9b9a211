// The geometry of a disc as a test describes it.  A test names the fields
// that matter to it; what it leaves out is a plain MFM disc: sides
// alternating, 512-byte sectors numbered from 1, double density, no gaps
// and no flags.
//
//     tavtest::disc_geometry({.cylinders = 40, .heads = 1, .sectors = 10, .secbase = 0})
#ifndef TAVRIN_TESTS_GEOMETRY_BUILDER_H
#define TAVRIN_TESTS_GEOMETRY_BUILDER_H

#include <cstdint>

#include "tavrin/geometry.h"

namespace tavtest {

// The fields of DiscGeometry, in its order, with the plain disc's values.
struct GeometrySpec {
    uint8_t sidedness = SIDES_ALT;
    uint16_t cylinders = 0;
    uint16_t heads = 0;
    uint16_t sectors = 0;
    uint16_t secbase = 1;
    uint16_t secsize = 512;
    uint8_t datarate = RATE_DD;
    uint8_t rwgap = 0;
    uint8_t fmtgap = 0;
    uint16_t recmode = RECMODE_MFM;
    uint16_t nomulti = 0;
    uint16_t noskip = 0;
};

inline DiscGeometry disc_geometry(const GeometrySpec &s)
{
    DiscGeometry g{};
    g.sidedness = s.sidedness;
    g.cylinders = s.cylinders;
    g.heads = s.heads;
    g.sectors = s.sectors;
    g.secbase = s.secbase;
    g.secsize = s.secsize;
    g.datarate = s.datarate;
    g.rwgap = s.rwgap;
    g.fmtgap = s.fmtgap;
    g.recmode = s.recmode;
    g.nomulti = s.nomulti;
    g.noskip = s.noskip;
    return g;
}

// The common case in short: a plain MFM disc of the shape.
inline DiscGeometry mfm_geometry(uint16_t cylinders, uint16_t heads, uint16_t sectors, uint16_t secsize,
                                 uint8_t datarate = RATE_DD, uint8_t rwgap = 0, uint8_t fmtgap = 0)
{
    return disc_geometry({.cylinders = cylinders,
                          .heads = heads,
                          .sectors = sectors,
                          .secsize = secsize,
                          .datarate = datarate,
                          .rwgap = rwgap,
                          .fmtgap = fmtgap});
}

}  // namespace tavtest

#endif
