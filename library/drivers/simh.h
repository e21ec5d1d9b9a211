/* SIMH disc images (records of 137 bytes around 128-byte CP/M sectors). */
#ifndef TAVRIN_DRIVERS_SIMH_H
#define TAVRIN_DRIVERS_SIMH_H

#include "direct.h"

typedef struct SimhInstance {
    DriverInstance head;
    DirectFile image;
} SimhInstance;

int simh_import_sector(BlockStore *store, uint16_t cylinder, uint16_t head, SectorEntry *entry,
                       const TrackHeader *track, void *context);

#endif
