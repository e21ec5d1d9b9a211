// The QRST capacities, shared by the QRST driver and the QRST version 5
// expander.
#include "tavrin/qrst_header.h"

#include <cstring>

#include "tavrin/errors.h"
#include "tavrin/formats.h"

namespace tavrin {

const QrstCapacity qrst_capacities[QRST_CAPACITIES] = {
    {"ibm360", 40, 2, 9},  {"pcw1200", 80, 2, 15}, {"pcw720", 80, 2, 9}, {"pcw1440", 80, 2, 18},
    {"ibm160", 40, 1, 8},  {"pcw180", 40, 1, 9},   {"ibm320", 40, 2, 8},
};

int qrst_capacity_geometry(uint8_t capacity, DiscGeometry *g)
{
    if (capacity < 1 || capacity > QRST_CAPACITIES || !g) return TAV_ERR_DISC_REJECTED;
    const char *name = qrst_capacities[capacity - 1].format;
    for (const FormatEntry &f : tav_format_table) {
        if (std::strcmp(f.name, name) == 0) {
            *g = f.geometry;
            return TAV_ERR_NONE;
        }
    }
    return TAV_ERR_DISC_REJECTED;
}

}  // namespace tavrin
