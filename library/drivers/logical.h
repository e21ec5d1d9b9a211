/* Headerless images in logical sector order. */
#ifndef TAVRIN_DRIVERS_LOGICAL_H
#define TAVRIN_DRIVERS_LOGICAL_H

#include "direct.h"

namespace tavrin {

typedef struct LogicalInstance {
    DriverInstance head;
    DirectFile image;
    /* Set only while an import runs. */
    const DiscGeometry *import_geometry;
    uint8_t *import_buffer;
} LogicalInstance;

int logical_import_sector(BlockStore *store, uint16_t cylinder, uint16_t head, SectorEntry *entry,
                          const TrackHeader *track, void *context);

}  // namespace tavrin

#endif
