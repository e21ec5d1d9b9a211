/* The boot-sector recognisers that only the library's geometry probe and
 * its drivers use (the public ones are in tavrin/geometry.h).  Internal;
 * not installed.
 *
 * Each answers 0 when it recognises the sector (geometry filled), else
 * TAV_ERR_BAD_FORMAT.  Every boot buffer is at least 512 bytes, except for
 * tav_geometry_from_boot_len, which takes a boot sector of any length: a
 * shorter one reads as if padded with zero bytes to 512, and without its
 * last byte it has no CP/M-86 format byte. */
#ifndef TAVRIN_PROBE_H
#define TAVRIN_PROBE_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin/disc.h"
#include "tavrin/geometry.h"

namespace tavrin {

int tav_geometry_from_boot(DiscGeometry *g, const uint8_t *boot);
int tav_geometry_from_boot_len(DiscGeometry *g, const uint8_t *boot, size_t length);
int tav_probe_mac_mdb(DiscGeometry *g, const uint8_t *mdb);
int tav_is_mac_boot_block(const uint8_t *block);
int tav_gcr_mac_sectors(int cylinder);

/* 1 when the last geometry query of the disc found its geometry, and the
 * CP/M parameters it published, only by the fallback guess: the default
 * format of a blank first sector, or the CP/M-86 table's row for a last
 * boot byte of 0x00, which any sector ending in a zero byte matches.  Such
 * a disc may hold no CP/M directory where the parameters put it.  0 for a
 * layout from the disc itself, a named format or a recognised boot sector,
 * and for a null disc. */
int tav_geometry_is_guess(const DriverInstance *inst);

/* The file system of a GCR disc, whose sectors the probe cannot find with
 * the geometries it tries: reads its first sectors with g, the geometry the
 * disc's driver knows, and sets the options of the file system found there
 * (Macintosh MFS or HFS).  g stays as it is.  0 when one was found, else
 * TAV_ERR_BAD_FORMAT or TAV_ERR_OUT_OF_MEMORY. */
int tav_probe_gcr_filesystem(DriverInstance *inst, const DiscGeometry *g);

}  // namespace tavrin

#endif
