/* The header of a QRST image, as far as both the QRST driver and the QRST
 * version 5 expander read it: its size, the capacity byte and the marker
 * byte of a compressed file, and the disc shape each capacity stands for.
 * Internal; not installed. */
#ifndef TAVRIN_QRST_HEADER_H
#define TAVRIN_QRST_HEADER_H

#include <stdint.h>

#include "tavrin/geometry.h"

namespace tavrin {

#define QRST_HEADER_SIZE     796
#define QRST_CAPACITY_OFFSET 12
#define QRST_MARKER_OFFSET   795   /* 2 in a compressed (version 5) file */
#define QRST_CAPACITIES      7

/* The capacities 1 to 7: named format, cylinders, heads, sectors per track. */
typedef struct QrstCapacity {
    const char *format;
    uint16_t cylinders, heads, sectors;
} QrstCapacity;

extern const QrstCapacity qrst_capacities[QRST_CAPACITIES];

/* The geometry of a capacity byte (1 to 7); TAV_ERR_DISC_REJECTED for any
 * other value. */
int qrst_capacity_geometry(uint8_t capacity, DiscGeometry *g);

}  // namespace tavrin

#endif
