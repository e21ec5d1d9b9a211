/* Gotek collections: many floppy images one after another in fixed slots. */
#ifndef TAVRIN_DRIVERS_GOTEK_H
#define TAVRIN_DRIVERS_GOTEK_H

#include "direct.h"

namespace tavrin {

/* The option that selects the slot of an open collection. */
#define GOTEK_OPTION_PARTITION "GOTEK:PARTITION"
#define GOTEK_MAX_SLOT 999

typedef struct GotekInstance {
    DriverInstance head;
    char *collection;      /* file-name part of the disc name (heap) */
    DirectFile image;
    uint16_t slot;         /* selected slot, 0 to 999 */
    uint32_t slot_offset;  /* slot x slot size */
    uint32_t slot_size;
    uint16_t sectors;      /* sectors per track: 18 or 9 */
    const DiscGeometry *import_geometry;  /* during an import; may be null */
} GotekInstance;

int gotek_open_common(DriverInstance *self, const char *name, int create);
/* The byte offset of a sector of the selected slot; 0 with the offset when
 * the sector lies inside the slot, else TAV_ERR_SEEK_FAIL. */
int gotek_sector_offset(const GotekInstance *self, uint16_t cylinder, uint16_t head,
                        uint16_t sector, uint32_t *offset);
int gotek_default_geometry(DriverInstance *self, DiscGeometry *g);
int gotek_import_sector(BlockStore *store, uint16_t cylinder, uint16_t head, SectorEntry *entry,
                        const TrackHeader *track, void *context);

}  // namespace tavrin

#endif
