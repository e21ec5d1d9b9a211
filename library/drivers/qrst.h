/* The QRST image driver: a disc loaded into a temporary block store,
 * written back whole when it was changed. */
#ifndef TAVRIN_DRIVERS_QRST_H
#define TAVRIN_DRIVERS_QRST_H

#include <stdint.h>
#include <stdio.h>

#include "tavrin/qrst_header.h"
#include "tavrin/vorn.h"

namespace tavrin {

/* The image name lives in the VORN part (filename); the file is open only
 * while it is loaded and while it is written back.  The other fields are
 * the writer's running state. */
typedef struct QrstInstance {
    VornInstance vorn;
    FILE *file;
    uint16_t track_size;
    uint32_t position;
    uint32_t checksum;
} QrstInstance;

/* Expands one packed track record of packed_length bytes read from fp into
 * track (track_size bytes), printing its groups through dump from the file
 * offset address. */
int qrst_unpack_track(FILE *fp, uint8_t *track, uint16_t track_size, uint16_t packed_length,
                      DumpFn dump, uint32_t address);
/* Packs a track; out null only measures.  Answers the packed length. */
uint32_t qrst_pack_track(const uint8_t *data, uint16_t length, uint8_t *out);

}  // namespace tavrin

#endif
