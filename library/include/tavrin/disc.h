/* The disc handle and the operations on an open disc: open, create and
 * close, sectors and sector IDs, geometry, options, the comment, the
 * listings of the driver types and compression methods, and whole-disc
 * conversion. */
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

/* An open disc.  Only the library looks inside it: tav_open, tav_open_ex
 * and tav_create make one, tav_close frees it. */
typedef struct DriverInstance DriverInstance;

/* Called after every driver open attempt of an open, whether the driver
 * took the disc or not. */
typedef void (*OpenAttemptFn)(void);

/* Opening and creating.  name is an image file, a drive ("A:"), a slot of
 * a Gotek collection ("gotek:file,n") or a remote disc ("serial:...").
 * driver is a type alias (tav_type_name; letter case ignored) or null to
 * detect the type by trying each driver in turn; compression is a method
 * name (tav_comp_type_name), "none" for none, or null to detect.  On
 * success *inst is the new disc, which the caller closes with tav_close; on
 * failure *inst is null and nothing is left open.  The first open or
 * create of the process reads the configuration files.
 *
 * tav_open_ex also hands dump (may be null) the driver's diagnostic parse
 * of the image, one line a call, while the driver opens it, and calls after
 * (may be null) after each driver it tries.  tav_open is tav_open_ex with
 * neither.  A disc is opened for writing where its file allows that, else
 * read-only (writes give TAV_ERR_READ_ONLY); opening and reading never
 * change the file.  When a compression method expanded the image, dump
 * first gets one line naming the method: the offsets after it are those of
 * the expanded image.  Returns 0, TAV_ERR_BAD_POINTER (null inst or name),
 * TAV_ERR_DRIVER_NOT_FOUND (no such alias or method),
 * TAV_ERR_DISC_REJECTED (no driver took the disc) or the driver's code. */
TAV_EXPORT int tav_open(DriverInstance **inst, const char *name, const char *driver, const char *compression);
TAV_EXPORT int tav_open_ex(DriverInstance **inst, const char *name, const char *driver,
                const char *compression, DumpFn dump, OpenAttemptFn after);
/* Creates a new, empty disc of the type driver names (required): an
 * existing regular file of that name is truncated at once (a device or FIFO
 * is not); a failed create removes only a file it made itself.  compression
 * is "sq", or "none" or null for none; the other methods only expand
 * (TAV_ERR_READ_ONLY).
 * Formats that keep a disc track by track (IMD, Extended DSK, Teledisk,
 * DiskCopy, VORN, ...) begin with no tracks, so a sector written to them
 * finds none (TAV_ERR_MISSING_ADDRESS_MARK): fill such a disc with
 * tav_convert from one that has its tracks (a raw image of the geometry,
 * another image).  Returns as tav_open does. */
TAV_EXPORT int tav_create(DriverInstance **inst, const char *name, const char *driver,
               const char *compression);
/* Closes the disc, writing it first when it was changed: the drivers that
 * hold the image in memory write the whole file then, and a compressed
 * disc is compressed back.  A non-zero result says that this write failed
 * (the file keeps its former content); check it.  Whatever the result, the
 * disc is freed and *inst set to null.  TAV_ERR_BAD_POINTER for a null
 * inst or *inst. */
TAV_EXPORT int tav_close(DriverInstance **inst);

/* The driver types and compression methods, by index from 0: *name gets
 * the type's first alias (its description) or the method's name, a text
 * of the library's that is never freed.  Past the last index, and for a
 * negative one, *name is null and the result TAV_ERR_DRIVER_NOT_FOUND, so
 * a listing loops while the result is 0.  TAV_ERR_BAD_POINTER for a null
 * result pointer. */
TAV_EXPORT int tav_type_name(int index, const char **name);
TAV_EXPORT int tav_type_desc(int index, const char **desc);
TAV_EXPORT int tav_comp_type_name(int index, const char **name);
/* The first alias and the description of the disc's driver type; "(null)"
 * for a null disc.  Library texts, never freed. */
TAV_EXPORT const char *tav_driver_name(const DriverInstance *inst);
TAV_EXPORT const char *tav_driver_desc(const DriverInstance *inst);
/* The name of the compression method the disc was opened or created with,
 * or null for a disc that is not compressed ("(null)" for a null disc);
 * the method's description, or "Not compressed".  Library texts. */
TAV_EXPORT const char *tav_comp_name(const DriverInstance *inst);
TAV_EXPORT const char *tav_comp_desc(const DriverInstance *inst);
/* The disc's comment, UTF-8.  tav_set_comment keeps a copy of text (null
 * removes the comment) and marks the disc changed, so that close writes
 * it into formats that keep a comment; without memory for the copy the
 * disc is left without a comment (TAV_ERR_OUT_OF_MEMORY).  tav_get_comment
 * sets *text to the comment or null; the text belongs to the disc and
 * holds until the next tav_set_comment or tav_close.  TAV_ERR_BAD_POINTER
 * for a null disc or result pointer. */
TAV_EXPORT int tav_set_comment(DriverInstance *inst, const char *text);
TAV_EXPORT int tav_get_comment(DriverInstance *inst, const char **text);

/* Sector operations.  g is the disc's layout (as tav_get_geometry gives
 * it): the driver finds sectors by it, and a sector is g->secsize bytes.
 * cylinder and head are physical, from 0; sector is the number the track
 * gives it, from g->secbase.  A read fills buf (g->secsize bytes); a write
 * takes them from buf and marks the disc changed, so that close writes
 * the image.  A disc recorded complemented (RECMODE_COMPLEMENT) is
 * inverted on the way, never in the caller's buffer of a write.  Returns 0, TAV_ERR_BAD_POINTER (a null argument),
 * TAV_ERR_NOT_SUPPORTED (the driver has no such operation),
 * TAV_ERR_READ_ONLY, or the driver's code (TAV_ERR_MISSING_ADDRESS_MARK
 * or TAV_ERR_NO_DATA for a sector the disc does not have, ...). */
TAV_EXPORT int tav_read_sector(DriverInstance *inst, const DiscGeometry *g, void *buf, uint16_t cylinder,
                    uint16_t head, uint16_t sector);
TAV_EXPORT int tav_write_sector(DriverInstance *inst, const DiscGeometry *g, const void *buf,
                     uint16_t cylinder, uint16_t head, uint16_t sector);
/* The same for the sector of physical track (cylinder, head) whose ID holds
 * id_cylinder, id_head and id_sector, of length bytes (buf holds length
 * bytes).  For a read, *deleted (deleted may be null) says on entry which
 * data mark is wanted (non-zero: deleted data); a sector with the other
 * mark is passed over, or with g->noskip read, *deleted then set to 1.  For
 * a write, deleted non-zero asks for a deleted-data mark; image drivers
 * keep the mark the sector already has. */
TAV_EXPORT int tav_read_sector_ext(DriverInstance *inst, const DiscGeometry *g, void *buf, uint16_t cylinder,
                        uint16_t head, uint16_t id_cylinder, uint16_t id_head, uint16_t id_sector,
                        uint16_t length, int *deleted);
TAV_EXPORT int tav_write_sector_ext(DriverInstance *inst, const DiscGeometry *g, const void *buf,
                         uint16_t cylinder, uint16_t head, uint16_t id_cylinder, uint16_t id_head,
                         uint16_t id_sector, uint16_t length, int deleted);
/* The same by logical sector number: from 0, track after track in the
 * order of g's sidedness (tav_logical_to_sector); a number at or past the
 * disc's sector count gives TAV_ERR_BAD_PARAMETER. */
TAV_EXPORT int tav_read_logical_sector(DriverInstance *inst, const DiscGeometry *g, void *buf,
                            uint32_t logical);
TAV_EXPORT int tav_write_logical_sector(DriverInstance *inst, const DiscGeometry *g, const void *buf,
                             uint32_t logical);
/* Fills *id with one sector ID of the physical track (cylinder, head), or
 * of the logical track (from 0, tav_logical_to_track); drivers that keep
 * IDs give the track's IDs in turn, one a call.  TAV_ERR_NOT_SUPPORTED for
 * a driver without IDs (raw images), TAV_ERR_MISSING_ADDRESS_MARK for a
 * track without sectors. */
TAV_EXPORT int tav_read_sector_id(DriverInstance *inst, const DiscGeometry *g, uint16_t cylinder,
                       uint16_t head, SectorId *id);
TAV_EXPORT int tav_read_logical_sector_id(DriverInstance *inst, const DiscGeometry *g, uint16_t track,
                               SectorId *id);

/* Geometry.  tav_get_geometry fills *g with the disc's layout: what the
 * driver knows (the image's own records), else what the boot sector says
 * (tav_probe_geometry).  tav_probe_geometry reads the first track and
 * recognises its boot sector or catalogue, whatever the driver knows.  Both
 * clear *g first.  A recognised boot sector also publishes what it tells of
 * the filesystem as the disc's "FS:..." options.  Returns 0,
 * TAV_ERR_BAD_POINTER, TAV_ERR_BAD_FORMAT (nothing recognised) or a read's
 * code. */
TAV_EXPORT int tav_get_geometry(DriverInstance *inst, DiscGeometry *g);
TAV_EXPORT int tav_probe_geometry(DriverInstance *inst, DiscGeometry *g);

/* Options: named 16-bit values, names compared exactly.  A disc has the
 * options of its driver (a Gotek slot's "GOTEK:PARTITION", the CP/M parameters
 * "FS:CP/M:..." of the drivers that keep them) and those the library
 * publishes on it ("FS:FAT:...", ...).  tav_option_set changes an option
 * the disc has; tav_option_get sets *value.  Both give
 * TAV_ERR_FEATURE_NOT_AVAILABLE for a name the disc does not have.
 * tav_option_enum sets *name (a text of the library's or of the disc's,
 * valid while the disc is open) to the name of option number index, from
 * 0.  The list ends differently from tav_type_name: at the first index that
 * gives a non-zero result or a null *name, so test both.  The "HEAD"
 * option (tav_set_forced_head, tav_get_forced_head) is answered by remote
 * discs only.  TAV_ERR_BAD_POINTER for a null argument. */
TAV_EXPORT int tav_option_set(DriverInstance *inst, const char *name, int16_t value);
TAV_EXPORT int tav_option_get(DriverInstance *inst, const char *name, int16_t *value);
TAV_EXPORT int tav_option_enum(DriverInstance *inst, int index, const char **name);
TAV_EXPORT int tav_set_forced_head(DriverInstance *inst, int16_t head);
TAV_EXPORT int tav_get_forced_head(DriverInstance *inst, int16_t *head);

/* Whole-disc conversion: copies every sector of source into destination,
 * with as much of its ID, status and recording mode and of the disc's
 * comment as the destination's format keeps.  The destination is then
 * changed: closing it writes the image, and its tav_close result says
 * whether that worked.  The copy goes through a temporary block store that
 * the call deletes: the source's driver fills it, the records of creator,
 * geometry and CP/M parameters are completed where they are missing, and
 * the destination's driver takes it over.  geometry (may be null) is a
 * format the caller chose; it is recorded only where the source gives none,
 * and both drivers see it.  A destination that cannot hold every sector at
 * its length and number refuses the disc with a message
 * (TAV_ERR_DISC_UNSUITABLE).  Returns 0, TAV_ERR_BAD_POINTER (a null disc),
 * TAV_ERR_NOT_SUPPORTED (a driver that cannot export or import whole discs:
 * drives and remote discs), or the failing step's code. */
TAV_EXPORT int tav_convert(const DiscGeometry *geometry, DriverInstance *source,
                           DriverInstance *destination);

#ifdef __cplusplus
}
#endif

#endif
