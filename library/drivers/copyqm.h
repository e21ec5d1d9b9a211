/* The CopyQM image driver: a disc loaded into a temporary block store,
 * rebuilt whole when it was changed. */
#ifndef TAVRIN_DRIVERS_COPYQM_H
#define TAVRIN_DRIVERS_COPYQM_H

#include <stdint.h>
#include <stdio.h>

#include "tavrin/vorn.h"

namespace tavrin {

#define COPYQM_HEADER_SIZE 133

/* The image name lives in the VORN part (filename); the file itself is open
 * only while it is loaded and while it is written back. */
typedef struct CopyqmInstance {
    VornInstance vorn;
    /* The header values that open parsed. */
    uint16_t sector_size;
    uint16_t sectors_per_cluster;
    uint16_t reserved_sectors;
    uint16_t fat_copies;
    uint16_t root_entries;
    uint32_t total_sectors;
    uint8_t media;
    uint16_t sectors_per_fat;
    uint16_t sectors_per_track;
    uint16_t heads;
    uint16_t hidden_sectors;     /* low 16 bits */
    uint16_t comment_size;
    uint16_t density;
    uint16_t blind;
    uint16_t cylinders_used;
    uint16_t cylinders_total;
    uint16_t interleave;         /* a stored 0 is kept as 1 */
    uint16_t skew;
    uint8_t first_sector;
    uint8_t drive;
    uint32_t stored_crc;
    /* CRC of the data unpacked so far. */
    uint32_t running_crc;
    /* Tracks of each density, counted while the image is written. */
    uint16_t dd_tracks;
    uint16_t hd_tracks;
    uint16_t ed_tracks;
} CopyqmInstance;

/* Adds one byte to the format's data CRC. */
void copyqm_crc_update(uint8_t byte, uint32_t *crc);
/* Adds a track's bytes to the CRC and writes them run-length packed. */
int copyqm_pack_track(FILE *fp, uint32_t *crc, const uint8_t *buf, uint32_t length);

}  // namespace tavrin

#endif
