// The geometry of a plain MFM disc as a caller gives it: sides alternating,
// sectors numbered from 1.
#ifndef TAVRIN_TESTS_GEOMETRY_BUILDER_H
#define TAVRIN_TESTS_GEOMETRY_BUILDER_H

#include <cstdint>

#include "tavrin/geometry.h"

namespace tavtest {

inline DiscGeometry mfm_geometry(uint16_t cylinders, uint16_t heads, uint16_t sectors, uint16_t secsize,
                                 uint8_t datarate = RATE_DD, uint8_t rwgap = 0, uint8_t fmtgap = 0)
{
    DiscGeometry g{};
    g.sidedness = SIDES_ALT;
    g.cylinders = cylinders;
    g.heads = heads;
    g.sectors = sectors;
    g.secbase = 1;
    g.secsize = secsize;
    g.datarate = datarate;
    g.rwgap = rwgap;
    g.fmtgap = fmtgap;
    g.recmode = RECMODE_MFM;
    return g;
}

}  // namespace tavtest

#endif
