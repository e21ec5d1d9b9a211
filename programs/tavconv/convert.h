/* Whole-disc conversion between two open discs, whatever their drivers. */
#ifndef TAVRIN_TAVCONV_CONVERT_H
#define TAVRIN_TAVCONV_CONVERT_H

#include "tavrin/disc.h"
#include "tavrin/geometry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the whole of source into destination through a temporary block
 * store: the source's export-to-store operation fills the store, the
 * creator, geometry and CP/M parameter records are completed where they are
 * missing, and the destination's import-from-store operation takes it over.
 * geometry (may be null) is a format the user chose; it is recorded only in
 * a store that has no geometry, and is passed to both operations.
 * Returns 0, TAV_ERR_NOT_SUPPORTED when either class chain lacks its
 * operation, TAV_ERR_BAD_POINTER for a null disc, or the failing step's
 * code. */
int tav_convert(const DiscGeometry *geometry, DriverInstance *source,
                DriverInstance *destination);

#ifdef __cplusplus
}
#endif

#endif
