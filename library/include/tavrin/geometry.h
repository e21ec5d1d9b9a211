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

/* Address conversions under g's sidedness.  Cylinders, heads and logical
 * tracks and sectors count from 0, sectors of a track from g->secbase.
 * tav_track_to_logical and tav_logical_to_track convert between a physical
 * track (cylinder, head) and a logical track; tav_sector_to_logical and
 * tav_logical_to_sector between a sector's address and its logical number.
 * Result pointers may be null (that result is not stored).  Return 0,
 * TAV_ERR_BAD_POINTER (null g, or a sector outside the track),
 * TAV_ERR_DIVISION_BY_ZERO (no heads, or no sectors), or
 * TAV_ERR_BAD_PARAMETER (an address outside g, or out-and-back sidedness
 * with more than two heads). */
TAV_EXPORT int tav_track_to_logical(const DiscGeometry *g, uint16_t cylinder, uint16_t head, uint16_t *track);
TAV_EXPORT int tav_logical_to_track(const DiscGeometry *g, uint16_t track, uint16_t *cylinder, uint16_t *head);
TAV_EXPORT int tav_sector_to_logical(const DiscGeometry *g, uint16_t cylinder, uint16_t head, uint16_t sector,
                          uint32_t *logical);
TAV_EXPORT int tav_logical_to_sector(const DiscGeometry *g, uint32_t logical, uint16_t *cylinder, uint16_t *head,
                          uint16_t *sector);
/* The head and the sector number that the sector IDs of (head, sector)
 * hold: unchanged, except under SIDES_EXTSURFACE (head 0, and the sectors
 * of side 1 numbered on from those of side 0); a null g changes nothing. */
TAV_EXPORT uint16_t tav_recorded_head(const DiscGeometry *g, uint16_t head);
TAV_EXPORT uint16_t tav_recorded_sector(const DiscGeometry *g, uint16_t head, uint16_t sector);
/* Size codes: a size in bytes is 128 << code.  tav_size_to_psh gives the
 * code of the smallest size at least size (0 up to 128 bytes);
 * tav_psh_to_size the size of a code (32768 for 8 and more). */
TAV_EXPORT uint8_t  tav_size_to_psh(uint16_t size);
TAV_EXPORT uint16_t tav_psh_to_size(uint8_t psh);

/* Named formats: 32 built-in (0..31), then the user formats of the
 * configuration files (32 on, in the order read; the first call reads the
 * files).  Fills *g, *name and *desc (each pointer may be null; the texts
 * belong to the library and are never freed).  The number is taken as a
 * signed 8-bit value.  Returns 0, or TAV_ERR_BAD_FORMAT for a number
 * without a format, so a listing loops while the result is 0. */
TAV_EXPORT int tav_get_format(int number, DiscGeometry *g, const char **name, const char **desc);

/* Boot-sector recognisers for callers that read the sectors themselves:
 * 0 when the sector is recognised and *g filled with the layout it gives,
 * else TAV_ERR_BAD_FORMAT (TAV_ERR_BAD_POINTER for a null argument).  boot
 * is a DOS or Apricot boot sector of at least 512 bytes; cat0 and cat1 are
 * the two 256-byte catalogue sectors of an Acorn DFS disc. */
TAV_EXPORT int tav_probe_dos_boot(DiscGeometry *g, const uint8_t *boot);
TAV_EXPORT int tav_probe_apricot_boot(DiscGeometry *g, const uint8_t *boot);
TAV_EXPORT int tav_probe_dfs_catalogue(DiscGeometry *g, const uint8_t *cat0, const uint8_t *cat1);

#ifdef __cplusplus
}
#endif

#endif
