/* The SAP image driver (Thomson discs): a disc loaded into a temporary block
 * store, written back whole when it was changed. */
#ifndef TAVRIN_DRIVERS_SAP_H
#define TAVRIN_DRIVERS_SAP_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin/vorn.h"

namespace tavrin {

/* The image name lives in the VORN part (filename); the file itself is open
 * only while it is loaded and while it is written back. */
typedef struct SapInstance {
    VornInstance vorn;
} SapInstance;

/* Track counts by recording mode, gathered before the header is written. */
typedef struct SapModeCounts {
    uint16_t other;
    uint16_t fm;
    uint16_t mfm;
} SapModeCounts;

/* The VORN driver's geometry with the out-and-out sidedness SAP files use. */
int sap_probe_geometry(DriverInstance *self, DiscGeometry *g);
/* The CRC of a sector record (reflected CCITT, from 0xFFFF, no inversion). */
uint16_t sap_crc16(size_t length, const void *buf);
/* Track visitor counting tracks by recording mode into a SapModeCounts. */
int sap_count_modes(BlockStore *store, uint16_t cylinder, uint16_t head,
                    const TrackHeader *track, void *context);

}  // namespace tavrin

#endif
