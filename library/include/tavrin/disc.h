/* The disc handle and the operations on an open disc: open, create and
 * close, sectors and sector IDs, geometry, options, the comment, and the
 * listings of the driver types and compression methods. */
#ifndef TAVRIN_DISC_H
#define TAVRIN_DISC_H

#include <stdint.h>

#include "tavrin/errors.h"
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
 * null to detect.  On failure *inst is null.  With a dump printer, the
 * driver that opens the image prints its structure; when a compression
 * method expanded the image, one line naming the method comes first, and
 * the offsets after it are those of the expanded image. */
int tav_open(DriverInstance **inst, const char *name, const char *driver, const char *compression);
int tav_open_ex(DriverInstance **inst, const char *name, const char *driver,
                const char *compression, DumpFn dump, OpenAttemptFn after);
int tav_create(DriverInstance **inst, const char *name, const char *driver,
               const char *compression);
int tav_close(DriverInstance **inst);

/* The driver types and compression methods, by index from 0;
 * TAV_ERR_DRIVER_NOT_FOUND past the last. */
int tav_type_name(int index, const char **name);
int tav_type_desc(int index, const char **desc);
int tav_comp_type_name(int index, const char **name);
const char *tav_driver_name(const DriverInstance *inst);
const char *tav_driver_desc(const DriverInstance *inst);
const char *tav_comp_name(const DriverInstance *inst);
const char *tav_comp_desc(const DriverInstance *inst);
/* The disc's comment, UTF-8; the text belongs to the disc. */
int tav_set_comment(DriverInstance *inst, const char *text);
int tav_get_comment(DriverInstance *inst, const char **text);

/* Sector operations. */
int tav_read_sector(DriverInstance *inst, const DiscGeometry *g, void *buf, uint16_t cylinder,
                    uint16_t head, uint16_t sector);
int tav_write_sector(DriverInstance *inst, const DiscGeometry *g, const void *buf,
                     uint16_t cylinder, uint16_t head, uint16_t sector);
int tav_read_sector_ext(DriverInstance *inst, const DiscGeometry *g, void *buf, uint16_t cylinder,
                        uint16_t head, uint16_t id_cylinder, uint16_t id_head, uint16_t id_sector,
                        uint16_t length, int *deleted);
int tav_write_sector_ext(DriverInstance *inst, const DiscGeometry *g, const void *buf,
                         uint16_t cylinder, uint16_t head, uint16_t id_cylinder, uint16_t id_head,
                         uint16_t id_sector, uint16_t length, int deleted);
int tav_read_logical_sector(DriverInstance *inst, const DiscGeometry *g, void *buf,
                            uint32_t logical);
int tav_write_logical_sector(DriverInstance *inst, const DiscGeometry *g, const void *buf,
                             uint32_t logical);
int tav_read_sector_id(DriverInstance *inst, const DiscGeometry *g, uint16_t cylinder,
                       uint16_t head, SectorId *id);
int tav_read_logical_sector_id(DriverInstance *inst, const DiscGeometry *g, uint16_t track,
                               SectorId *id);

/* Geometry. */
int tav_get_geometry(DriverInstance *inst, DiscGeometry *g);
int tav_probe_geometry(DriverInstance *inst, DiscGeometry *g);

/* Options. */
int tav_option_set(DriverInstance *inst, const char *name, int16_t value);
int tav_option_get(DriverInstance *inst, const char *name, int16_t *value);
int tav_option_enum(DriverInstance *inst, int index, const char **name);
int tav_set_forced_head(DriverInstance *inst, int16_t head);
int tav_get_forced_head(DriverInstance *inst, int16_t *head);

#ifdef __cplusplus
}
#endif

#endif
