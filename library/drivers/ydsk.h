/* YAZE YDSK images: a 128-byte header with a CP/M disc parameter block,
 * then the disc's tracks. */
#ifndef TAVRIN_DRIVERS_YDSK_H
#define TAVRIN_DRIVERS_YDSK_H

#include "direct.h"

namespace tavrin {

#define YDSK_HEADER_SIZE 128

typedef struct YdskInstance {
    DriverInstance head;
    DirectFile image;      /* its length is the recorded size */
    uint16_t header_changed;
    uint8_t header[YDSK_HEADER_SIZE];
    /* Set only while an import runs. */
    uint8_t *import_buffer;
    const DiscGeometry *import_geometry;
    uint32_t import_stride;  /* sectors from one stored track to the next */
} YdskInstance;

int ydsk_sector_offset(YdskInstance *self, const DiscGeometry *g, uint16_t cylinder, uint16_t head,
                       uint16_t index, int extend);
int ydsk_header_from_geometry(YdskInstance *self, const DiscGeometry *g);
int ydsk_header_from_extents(YdskInstance *self, const StoreStats *stats);
int ydsk_import_sector(BlockStore *store, uint16_t cylinder, uint16_t head, SectorEntry *entry,
                       const TrackHeader *track, void *context);

}  // namespace tavrin

#endif
