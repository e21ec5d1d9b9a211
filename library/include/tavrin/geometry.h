/* Disc geometry, sector IDs, address conversions, the named formats and
 * the boot-sector recognisers that a reader of disc labels needs. */
#ifndef TAVRIN_GEOMETRY_H
#define TAVRIN_GEOMETRY_H

#include <stdint.h>

#include "tavrin/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sidedness: the order in which the tracks of a two-sided disc follow one
 * another in a file that stores it track after track. */
#define SIDES_ALT         0
#define SIDES_OUTBACK     1
#define SIDES_OUTOUT      2
#define SIDES_EXTSURFACE  3

/* Data rates. */
#define RATE_HD  0
#define RATE_DD  1
#define RATE_SD  2
#define RATE_ED  3

/* Recording modes (low byte of recmode). */
#define RECMODE_MASK        0x00FF
#define RECMODE_MFM         0x00
#define RECMODE_FM          0x01
#define RECMODE_GCR_BASE    0x10
#define RECMODE_GCR_MAC     0x12
#define RECMODE_GCR_PRODOS  0x14
#define RECMODE_GCR_LISA    0x22
#define RECMODE_COMPLEMENT  0x0100

typedef struct DiscGeometry {
    uint8_t  sidedness;
    uint16_t cylinders;
    uint16_t heads;
    uint16_t sectors;
    uint16_t secbase;
    uint16_t secsize;
    uint8_t  datarate;
    uint8_t  rwgap;
    uint8_t  fmtgap;
    uint16_t recmode;
    uint16_t nomulti;
    uint16_t noskip;
} DiscGeometry;

/* One sector's ID as recorded on a track. */
typedef struct SectorId {
    uint16_t cylinder;
    uint16_t head;
    uint16_t sector;
    uint16_t secsize;
} SectorId;

/* Address conversions.  Result pointers may be null. */
TAV_EXPORT int tav_track_to_logical(const DiscGeometry *g, uint16_t cylinder, uint16_t head, uint16_t *track);
TAV_EXPORT int tav_logical_to_track(const DiscGeometry *g, uint16_t track, uint16_t *cylinder, uint16_t *head);
TAV_EXPORT int tav_sector_to_logical(const DiscGeometry *g, uint16_t cylinder, uint16_t head, uint16_t sector,
                          uint32_t *logical);
TAV_EXPORT int tav_logical_to_sector(const DiscGeometry *g, uint32_t logical, uint16_t *cylinder, uint16_t *head,
                          uint16_t *sector);
TAV_EXPORT uint16_t tav_recorded_head(const DiscGeometry *g, uint16_t head);
TAV_EXPORT uint16_t tav_recorded_sector(const DiscGeometry *g, uint16_t head, uint16_t sector);
TAV_EXPORT uint8_t  tav_size_to_psh(uint16_t size);
TAV_EXPORT uint16_t tav_psh_to_size(uint8_t psh);

/* Named formats: 32 built-in (0..31), then user formats from the
 * configuration files (32 on).  Result pointers may be null; the name and
 * description belong to the library.  The number is taken as a signed
 * 8-bit value. */
TAV_EXPORT int tav_get_format(int number, DiscGeometry *g, const char **name, const char **desc);

/* Boot-sector recognisers: 0 when recognised (geometry filled), else
 * TAV_ERR_BAD_FORMAT.  Every boot buffer is at least 512 bytes. */
TAV_EXPORT int tav_probe_dos_boot(DiscGeometry *g, const uint8_t *boot);
TAV_EXPORT int tav_probe_apricot_boot(DiscGeometry *g, const uint8_t *boot);
TAV_EXPORT int tav_probe_dfs_catalogue(DiscGeometry *g, const uint8_t *cat0, const uint8_t *cat1);

#ifdef __cplusplus
}
#endif

#endif
