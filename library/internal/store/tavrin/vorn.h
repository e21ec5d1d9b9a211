/* The VORN driver and the common open/create/close of the drivers that
 * derive from it (they load their image into a temporary block store). */
#ifndef TAVRIN_VORN_H
#define TAVRIN_VORN_H

#include <stdio.h>

#include "tavrin/driver.h"
#include "tavrin/store.h"
#include "tavrin/version.h"

namespace tavrin {

#define TAV_CREATOR "TAVRIN " TAVRIN_VERSION

/* Instance of the VORN class; the first part of every derived instance. */
typedef struct VornInstance {
    DriverInstance head;
    BlockStore *store;
    uint16_t read_only;
    uint16_t id_counter;
    int16_t cached_cylinder;     /* -1: nothing cached */
    int16_t cached_head;
    TrackHeader *cached;         /* null: nothing cached, or no track there */
    CpmParams cpm;
    char *filename;              /* derived drivers: the image's name, as messages show it */
    char *path;                  /* derived drivers: the name the image is opened by */
    uint16_t created;            /* derived drivers: VORN_CREATED_FRESH or 0 */
} VornInstance;

/* The image file of a derived disc was made by its create: nothing in it
 * needs to survive the write at close. */
#define VORN_CREATED_FRESH 1

int vorn_open(DriverInstance *self, const char *filename, DumpFn dump);
int vorn_create(DriverInstance *self, const char *filename);
int vorn_close(DriverInstance *self);
int vorn_sync(DriverInstance *self);
int vorn_post_load(DriverInstance *self);
int vorn_read_sector(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t cylinder,
                     uint16_t head, uint16_t sector);
int vorn_write_sector(DriverInstance *self, const DiscGeometry *g, const void *buf,
                      uint16_t cylinder, uint16_t head, uint16_t sector);
int vorn_read_sector_ext(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t cylinder,
                         uint16_t head, uint16_t id_cylinder, uint16_t id_head, uint16_t id_sector,
                         uint16_t length, int *deleted);
int vorn_write_sector_ext(DriverInstance *self, const DiscGeometry *g, const void *buf,
                          uint16_t cylinder, uint16_t head, uint16_t id_cylinder, uint16_t id_head,
                          uint16_t id_sector, uint16_t length, int deleted);
int vorn_format_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder, uint16_t head,
                      const SectorId *ids, uint8_t filler);
int vorn_probe_geometry(DriverInstance *self, DiscGeometry *g);
int vorn_read_sector_id(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                        uint16_t head, SectorId *out);
int vorn_seek_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder, uint16_t head);
int vorn_drive_status(DriverInstance *self, const DiscGeometry *g, uint16_t head, uint8_t *status);
int vorn_read_track_ids(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                        uint16_t head, uint16_t *count, SectorId **ids);
int vorn_option_enum(DriverInstance *self, int index, const char **name);
int vorn_option_set(DriverInstance *self, const char *name, int16_t value);
int vorn_option_get(DriverInstance *self, const char *name, int16_t *value);
int vorn_export_to_store(DriverInstance *self, BlockStore **out, const DiscGeometry *g);
int vorn_import_from_store(DriverInstance *self, BlockStore *src, const DiscGeometry *g);
/* Whole-disc conversion without copying the disc, for tav_convert.  Only a
 * derived disc can (its store is temporary); any other answers
 * TAV_ERR_NOT_SUPPORTED and nothing changes.
 * vorn_adopt_store: what vorn_import_from_store does, but *src itself
 * becomes the disc's store (*src is null on success; on a failure it stays
 * the caller's).
 * vorn_lend_store: *out is the disc's own store, brought up to date, for
 * the caller to read until vorn_end_loan; whatever the caller adds to it
 * it must take out again before that. */
int vorn_adopt_store(DriverInstance *self, BlockStore **src);
int vorn_lend_store(DriverInstance *self, BlockStore **out);
int vorn_end_loan(DriverInstance *self);

/* What a derived driver tells the common pattern about its format. */
/* The image is a text file (the text form). */
#define VORN_FORMAT_TEXT 1
/* The writer seeks in its output (it completes a header after the data),
 * so the image cannot be written to a FIFO. */
#define VORN_FORMAT_SEEKS 2

/* A record names the fields its driver fills; the others are null. */
typedef struct VornFormat {
    const DriverClass *cls = nullptr;     /* the derived class (compared exactly) */
    int flags = 0;                        /* VORN_FORMAT_... bits */
    const char *load_message = nullptr;   /* progress text while loading, or null */
    const char *save_message = nullptr;   /* progress text while writing, or null */
    /* Checks the signature at the start of fp: 0 when it is this format,
     * TAV_ERR_DISC_REJECTED when not.  May be null (load checks). */
    int (*detect)(FILE *fp) = nullptr;
    /* Loads the whole image (fp at offset 0) into self->store, printing its
     * structure through dump when that is not null.  A return of
     * TAV_ERR_DISC_REJECTED still means "not this format". */
    int (*load)(VornInstance *self, FILE *fp, DumpFn dump) = nullptr;
    /* Writes a fresh empty image at create, or null when there is none. */
    int (*write_empty)(VornInstance *self, FILE *fp) = nullptr;
    /* Checks that the store can be written in this format, before any file
     * is touched; null when every store can.  Prints its own message. */
    int (*check)(VornInstance *self) = nullptr;
    /* Writes the whole image from self->store to fp. */
    int (*save)(VornInstance *self, FILE *fp) = nullptr;
} VornFormat;

int vorn_derived_open(DriverInstance *self, const VornFormat *fmt, const char *filename,
                      DumpFn dump);
int vorn_derived_create(DriverInstance *self, const VornFormat *fmt, const char *filename);
int vorn_derived_close(DriverInstance *self, const VornFormat *fmt);

/* The open, create and close slots of the derived class whose format is F
 * (the class F names). */
template <const VornFormat &F>
int vorn_derived_open_slot(DriverInstance *self, const char *filename, DumpFn dump)
{
    return vorn_derived_open(self, &F, filename, dump);
}

template <const VornFormat &F>
int vorn_derived_create_slot(DriverInstance *self, const char *filename)
{
    return vorn_derived_create(self, &F, filename);
}

template <const VornFormat &F>
int vorn_derived_close_slot(DriverInstance *self)
{
    return vorn_derived_close(self, &F);
}

}  // namespace tavrin

#endif
