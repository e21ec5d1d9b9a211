/* The disc handle and the operations on an open disc: open, create and
 * close, sectors and sector IDs, geometry, options, the comment, and the
 * listings of the driver types and compression methods. */
#ifndef TAVRIN_DISC_H
#define TAVRIN_DISC_H

#include <stdint.h>

#include "tavrin/errors.h"
#include "tavrin/export.h"
#include "tavrin/geometry.h"
#include "tavrin/report.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An open disc.  Only the library looks inside it. */
typedef struct DriverInstance DriverInstance;

/* Called after every driver open attempt of a detecting open. */
typedef void (*OpenAttemptFn)(void);

/* Disc handle.  The driver is a type name (tav_type_name) or null to
 * detect; the compression a method name (tav_comp_type_name), "none" or
 * null to detect.  On failure *inst is null. */
TAV_EXPORT int tav_open(DriverInstance **inst, const char *name, const char *driver, const char *compression);
TAV_EXPORT int tav_open_ex(DriverInstance **inst, const char *name, const char *driver,
                const char *compression, DumpFn dump, OpenAttemptFn after);
TAV_EXPORT int tav_create(DriverInstance **inst, const char *name, const char *driver,
               const char *compression);
TAV_EXPORT int tav_close(DriverInstance **inst);

/* The driver types and compression methods, by index from 0;
 * TAV_ERR_DRIVER_NOT_FOUND past the last. */
TAV_EXPORT int tav_type_name(int index, const char **name);
TAV_EXPORT int tav_type_desc(int index, const char **desc);
TAV_EXPORT int tav_comp_type_name(int index, const char **name);
TAV_EXPORT const char *tav_driver_name(const DriverInstance *inst);
TAV_EXPORT const char *tav_driver_desc(const DriverInstance *inst);
TAV_EXPORT const char *tav_comp_name(const DriverInstance *inst);
TAV_EXPORT const char *tav_comp_desc(const DriverInstance *inst);
/* The disc's comment, UTF-8; the text belongs to the disc. */
TAV_EXPORT int tav_set_comment(DriverInstance *inst, const char *text);
TAV_EXPORT int tav_get_comment(DriverInstance *inst, const char **text);

/* Sector operations. */
TAV_EXPORT int tav_read_sector(DriverInstance *inst, const DiscGeometry *g, void *buf, uint16_t cylinder,
                    uint16_t head, uint16_t sector);
TAV_EXPORT int tav_write_sector(DriverInstance *inst, const DiscGeometry *g, const void *buf,
                     uint16_t cylinder, uint16_t head, uint16_t sector);
TAV_EXPORT int tav_read_sector_ext(DriverInstance *inst, const DiscGeometry *g, void *buf, uint16_t cylinder,
                        uint16_t head, uint16_t id_cylinder, uint16_t id_head, uint16_t id_sector,
                        uint16_t length, int *deleted);
TAV_EXPORT int tav_write_sector_ext(DriverInstance *inst, const DiscGeometry *g, const void *buf,
                         uint16_t cylinder, uint16_t head, uint16_t id_cylinder, uint16_t id_head,
                         uint16_t id_sector, uint16_t length, int deleted);
TAV_EXPORT int tav_read_logical_sector(DriverInstance *inst, const DiscGeometry *g, void *buf,
                            uint32_t logical);
TAV_EXPORT int tav_write_logical_sector(DriverInstance *inst, const DiscGeometry *g, const void *buf,
                             uint32_t logical);
TAV_EXPORT int tav_read_sector_id(DriverInstance *inst, const DiscGeometry *g, uint16_t cylinder,
                       uint16_t head, SectorId *id);
TAV_EXPORT int tav_read_logical_sector_id(DriverInstance *inst, const DiscGeometry *g, uint16_t track,
                               SectorId *id);

/* Geometry. */
TAV_EXPORT int tav_get_geometry(DriverInstance *inst, DiscGeometry *g);
TAV_EXPORT int tav_probe_geometry(DriverInstance *inst, DiscGeometry *g);

/* Options. */
TAV_EXPORT int tav_option_set(DriverInstance *inst, const char *name, int16_t value);
TAV_EXPORT int tav_option_get(DriverInstance *inst, const char *name, int16_t *value);
TAV_EXPORT int tav_option_enum(DriverInstance *inst, int index, const char **name);
TAV_EXPORT int tav_set_forced_head(DriverInstance *inst, int16_t head);
TAV_EXPORT int tav_get_forced_head(DriverInstance *inst, int16_t *head);

/* Whole-disc conversion.  Copies the whole of source into destination
 * through a temporary block store: the source's export-to-store operation
 * fills the store, the creator, geometry and CP/M parameter records are
 * completed where they are missing, and the destination's import-from-store
 * operation takes it over.  geometry (may be null) is a format the caller
 * chose; it is recorded only in a store that has no geometry, and is passed
 * to both operations.  Returns 0, TAV_ERR_NOT_SUPPORTED when either class
 * chain lacks its operation, TAV_ERR_BAD_POINTER for a null disc, or the
 * failing step's code. */
TAV_EXPORT int tav_convert(const DiscGeometry *geometry, DriverInstance *source,
                           DriverInstance *destination);

#ifdef __cplusplus
}
#endif

#endif
