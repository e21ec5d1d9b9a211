/* The Teledisk image driver (plain form, signature "TD"); the advanced
 * compression form ("td") is expanded by the compression layer first. */
#ifndef TAVRIN_DRIVERS_TELE_H
#define TAVRIN_DRIVERS_TELE_H

#include <stdint.h>

#include "tavrin/driver.h"
#include "tavrin/vorn.h"

namespace tavrin {

#define TELE_HEADER_SIZE 12

typedef struct TeleInstance {
    VornInstance vorn;
    /* Bytes 0-1 the signature, 2 zero, 3-10 file header bytes 2-9, 11 zero;
     * kept in the store as the keyed block "utd0". */
    uint8_t header_copy[TELE_HEADER_SIZE];
    /* Writer statistics. */
    uint16_t fm_tracks;
    uint16_t mfm_tracks;
    uint16_t sd_tracks;
    uint16_t hd_tracks;
    uint16_t ed_tracks;
} TeleInstance;

/* A new file's header: "TD", a pseudo-random check byte, version 21, drive
 * type 3, one side, and its CRC. */
void tele_default_header(uint8_t header[TELE_HEADER_SIZE]);

/* The writer's run-length coder (encoding 2): the length of the coded form
 * of data, written to out unless out is null.  out needs room for
 * length + 2 * (length / 255 + 1) bytes. */
uint32_t tele_rle2_encode(const uint8_t *data, uint8_t *out, uint32_t length);

}  // namespace tavrin

#endif
