/* The APRIDISK image driver (Apricot discs): a disc loaded into a temporary
 * block store, written back whole when it was changed. */
#ifndef TAVRIN_DRIVERS_APRIDISK_H
#define TAVRIN_DRIVERS_APRIDISK_H

#include <stdint.h>

#include "tavrin/vorn.h"

namespace tavrin {

/* The image name lives in the VORN part (filename); the file itself is open
 * only while it is loaded and while it is written back. */
typedef struct ApridiskInstance {
    VornInstance vorn;
} ApridiskInstance;

#define APRIDISK_DELETED 0xE31D0000u
#define APRIDISK_SECTOR  0xE31D0001u
#define APRIDISK_COMMENT 0xE31D0002u
#define APRIDISK_CREATOR 0xE31D0003u
#define APRIDISK_RAW     0x9E90u
#define APRIDISK_RLE     0x3E5Au

/* The fixed 16 bytes at the start of every record. */
typedef struct ApridiskRecordHeader {
    uint32_t type;
    uint16_t compression;
    uint16_t header_size;
    uint32_t data_size;
    uint8_t head;
    uint8_t sector;
    uint16_t cylinder;
} ApridiskRecordHeader;

/* The expanded length of run-length coded data (count, value groups); with
 * an output, the expansion is written there.  The length is counted in 32
 * bits so that the caller can refuse one that does not fit a sector. */
uint32_t apridisk_rle_expand(uint32_t length, const uint8_t *data, uint8_t *out);

}  // namespace tavrin

#endif
