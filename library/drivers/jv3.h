/* The JV3 image driver: a disc loaded into a temporary block store, written
 * back whole when it was changed. */
#ifndef TAVRIN_DRIVERS_JV3_H
#define TAVRIN_DRIVERS_JV3_H

#include <stdint.h>

#include "tavrin/vorn.h"

namespace tavrin {

/* The image name lives in the VORN part (filename); the file itself is open
 * only while it is loaded and while it is written back. */
typedef struct Jv3Instance {
    VornInstance vorn;
} Jv3Instance;

/* Sector size of a table entry's flags byte; free entries code their size
 * differently from used ones. */
uint16_t jv3_sector_size(uint8_t flags, int free_entry);
/* Size code (flags bits 0-1) for a length; a length other than 128, 256,
 * 512 and 1024 gets the code of 256 bytes. */
uint8_t jv3_size_flags(uint16_t length, int free_entry);

}  // namespace tavrin

#endif
