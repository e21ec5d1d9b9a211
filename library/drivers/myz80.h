/* MYZ80 hard-drive images. */
#ifndef TAVRIN_DRIVERS_MYZ80_H
#define TAVRIN_DRIVERS_MYZ80_H

#include "direct.h"

/* Ties the generic driver head to its image file, which open and create close again when their
   header step fails. */
typedef struct Myz80Instance {
    DriverInstance head;
    DirectFile image;
} Myz80Instance;

int myz80_import_sector(BlockStore *store, uint16_t cylinder, uint16_t head, SectorEntry *entry,
                        const TrackHeader *track, void *context);

#endif
