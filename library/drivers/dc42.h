/* The DiskCopy 4.2 image driver (bare or in a MacBinary wrapper): a disc
 * loaded into a temporary block store, written back whole when it was
 * changed. */
#ifndef TAVRIN_DRIVERS_DC42_H
#define TAVRIN_DRIVERS_DC42_H

#include <stdint.h>

#include "tavrin/vorn.h"

namespace tavrin {

/* The image name lives in the VORN part (filename); the file itself is open
 * only while it is loaded and while it is written back. */
typedef struct Dc42Instance {
    VornInstance vorn;
} Dc42Instance;

/* Adds length bytes (big-endian 16-bit words; an odd last byte is left out)
 * to the running DiskCopy checksum *sum: add each word, rotate right by one. */
void dc42_checksum(uint32_t *sum, const void *data, uint16_t length);

}  // namespace tavrin

#endif
