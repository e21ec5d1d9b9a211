/* Headerless images stored track after track, in one of three side orders. */
#ifndef TAVRIN_DRIVERS_RAW_H
#define TAVRIN_DRIVERS_RAW_H

#include "direct.h"

namespace tavrin {

typedef struct RawInstance {
    DriverInstance head;
    DirectFile image;
    uint8_t side_order;                   /* SIDES_ALT, SIDES_OUTBACK or SIDES_OUTOUT */
    const DiscGeometry *import_geometry;  /* during an import; may be null */
    uint32_t import_offset;               /* where an import without geometry writes next */
} RawInstance;

uint32_t raw_sector_offset(const RawInstance *self, const DiscGeometry *g, uint16_t cylinder,
                           uint16_t head, uint16_t sector);
int raw_import_track(BlockStore *store, uint16_t cylinder, uint16_t head, const TrackHeader *track,
                     void *context);

}  // namespace tavrin

#endif
