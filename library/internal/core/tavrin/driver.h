/* Driver classes: the record every driver fills, the head of every open
 * disc, the registry, and the core services that drivers build on (slot
 * lookup, generic options, filesystem parameters).  Internal to the
 * library and its own programs and tests; not installed. */
#ifndef TAVRIN_DRIVER_H
#define TAVRIN_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin/disc.h"
#include "tavrin/dump.h"
#include "tavrin/errors.h"
#include "tavrin/geometry.h"
#include "tavrin/report.h"
#include "tavrin/text.h"
#include "tavrin/record_size.h"

namespace tavrin {

typedef struct DriverClass DriverClass;
typedef struct OptionEntry OptionEntry;
struct BlockStore;
struct CompressInstance;

/* A driver's class record.  A record names the slots its driver fills;
 * every slot it leaves out is null, and the core looks for it along the
 * parent chain. */
struct DriverClass {
    size_t inst_size = 0;                 /* bytes of the driver's instance record */
    const DriverClass *parent = nullptr;  /* null, or the VORN class for derived drivers */
    const char *names = nullptr;          /* "a\0b\0" ... ended by an empty name */
    const char *desc = nullptr;
    /* 0 */ int (*open)(DriverInstance *self, const char *name, DumpFn dump) = nullptr;
    /* 1 */ int (*create)(DriverInstance *self, const char *name) = nullptr;
    /* 2 */ int (*close)(DriverInstance *self) = nullptr;
    /* 3 */ int (*read_sector)(DriverInstance *self, const DiscGeometry *g, void *buf,
                               uint16_t cylinder, uint16_t head, uint16_t sector) = nullptr;
    /* 4 */ int (*write_sector)(DriverInstance *self, const DiscGeometry *g, const void *buf,
                                uint16_t cylinder, uint16_t head, uint16_t sector) = nullptr;
    /* 5 */ int (*format_track)(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                                uint16_t head, const SectorId *ids, uint8_t filler) = nullptr;
    /* 6 */ int (*probe_geometry)(DriverInstance *self, DiscGeometry *g) = nullptr;
    /* 7 */ int (*read_sector_id)(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                                  uint16_t head, SectorId *id) = nullptr;
    /* 8 */ int (*seek_track)(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                              uint16_t head) = nullptr;
    /* 9 */ int (*drive_status)(DriverInstance *self, const DiscGeometry *g, uint16_t head,
                                uint8_t *status) = nullptr;
    /* 10 */ int (*read_sector_ext)(DriverInstance *self, const DiscGeometry *g, void *buf,
                                    uint16_t cylinder, uint16_t head, uint16_t id_cylinder,
                                    uint16_t id_head, uint16_t id_sector, uint16_t length,
                                    int *deleted) = nullptr;
    /* 11 */ int (*write_sector_ext)(DriverInstance *self, const DiscGeometry *g, const void *buf,
                                     uint16_t cylinder, uint16_t head, uint16_t id_cylinder,
                                     uint16_t id_head, uint16_t id_sector, uint16_t length,
                                     int deleted) = nullptr;
    /* 12 */ int (*read_track)(DriverInstance *self, const DiscGeometry *g, void *buf,
                               uint16_t cylinder, uint16_t head) = nullptr;
    /* 13 */ int (*read_track_ext)(DriverInstance *self, const DiscGeometry *g, void *buf,
                                   uint16_t cylinder, uint16_t head, uint16_t id_cylinder,
                                   uint16_t id_head) = nullptr;
    /* 14 */ int (*option_enum)(DriverInstance *self, int index, const char **name) = nullptr;
    /* 15 */ int (*option_set)(DriverInstance *self, const char *name, int16_t value) = nullptr;
    /* 16 */ int (*option_get)(DriverInstance *self, const char *name, int16_t *value) = nullptr;
    /* 17 */ int (*read_track_ids)(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                                   uint16_t head, uint16_t *count, SectorId **ids) = nullptr;
    /* 18 */ int (*read_raw_track)(DriverInstance *self, const DiscGeometry *g, void *buf,
                                   uint16_t cylinder, uint16_t head, int kind,
                                   int *length) = nullptr;
    /* 19 */ int (*export_to_store)(DriverInstance *self, struct BlockStore **out,
                                    const DiscGeometry *g) = nullptr;
    /* 20 */ int (*import_from_store)(DriverInstance *self, struct BlockStore *src,
                                      const DiscGeometry *g) = nullptr;
};

}  // namespace tavrin

/* The head of every open disc; a driver's own fields follow it. */
struct DriverInstance {
    const tavrin::DriverClass *cls;
    tavrin::CompressInstance *compression;
    void *link;
    tavrin::OptionEntry *options;
    char *comment;        /* UTF-8, heap, or null */
    uint16_t dirty;
    uint16_t retries;
    char *name;           /* the disc's name for messages (heap), or null */
    /* The last geometry query found the disc's layout only by the fallback
     * guess (a blank first sector, or a CP/M-86 format byte of 0x00), not
     * from the disc itself or a format it names (tav_geometry_is_guess). */
    uint8_t geometry_guessed;
};

namespace tavrin {

struct OptionEntry {
    OptionEntry *next;
    int16_t value;
    char *name;           /* stored inside the same allocation */
};

/* The registry of the 25 driver classes, in detection order, null-ended. */
extern const DriverClass *const tav_driver_list[];

/* Every class record; the registry lists them in this order. */
extern const DriverClass tav_class_floppy, tav_class_int25, tav_class_gotek, tav_class_gotek72,
    tav_class_remote, tav_class_dsk, tav_class_edsk, tav_class_apridisk, tav_class_copyqm,
    tav_class_tele, tav_class_vorn, tav_class_vornt, tav_class_sap, tav_class_qrst, tav_class_imd,
    tav_class_ydsk, tav_class_raw, tav_class_rawoo, tav_class_rawob, tav_class_myz80,
    tav_class_simh, tav_class_logical, tav_class_jv3, tav_class_dc42, tav_class_cfi;

/* Index of the first class of list (null-ended) with the alias name, or -1. */
int driver_find(const DriverClass *const *list, const char *name);

/* Which file a disc name opens, for the classes whose names need not name
 * a file (drive names, Gotek slots, remote discs); every other class opens
 * the name itself.  A hook answers 1 when name is of a form its class takes,
 * with *file a heap copy (free()) of the file or device it opens, or null
 * when it opens none; else 0 with *file null.  While detecting (detecting
 * non-zero) it also answers 0 for a name that its class passes on to the
 * classes after it. */
typedef struct DiscPathHook {
    const DriverClass *cls;
    int (*path)(const DriverClass *cls, const char *name, int detecting, char **file,
                uint64_t *offset, uint64_t *length);
} DiscPathHook;

/* The hooks, in registry order, ended by a null class. */
extern const DiscPathHook tav_path_hooks[];

int tav_drive_path(const DriverClass *cls, const char *name, int detecting, char **file,
                   uint64_t *offset, uint64_t *length);
int tav_gotek_path(const DriverClass *cls, const char *name, int detecting, char **file,
                   uint64_t *offset, uint64_t *length);
int tav_remote_path(const DriverClass *cls, const char *name, int detecting, char **file,
                    uint64_t *offset, uint64_t *length);

int tav_is_class(const DriverInstance *inst, const DriverClass *cls);
/* The name messages give the disc: the name it was opened or created
 * under as the user gave it (not a temporary file that the compression
 * layer or a staged output put in its place).  Never null. */
const char *tav_disc_name(const DriverInstance *inst);
/* tav_create for a disc made under a name that stands in for another (a
 * staged output): messages name the disc shown. */
int tav_create_as(DriverInstance **inst, const char *name, const char *shown,
                  const char *driver, const char *compression);

/* Slot lookup along the parent chain: the first class from the instance's
 * own that fills the slot, or null.  Used for the slots without a public
 * operation (format_track, seek_track, export_to_store, ...). */
#define TAV_SLOT(inst, slot) tav_find_slot_class((inst), offsetof(DriverClass, slot))
const DriverClass *tav_find_slot_class(const DriverInstance *inst, size_t slot_offset);

/* Sets a generic option; with create non-zero it may add one.  For the
 * drivers on instances they know to be valid: it tests no pointer. */
int tav_option_store(DriverInstance *inst, const char *name, int16_t value, int create);

extern const uint8_t pcw_default_spec[10];
extern const uint8_t cpc_system_spec[10];
extern const uint8_t cpc_data_spec[10];

int fsparam_fat(DriverInstance *inst, const DiscGeometry *g, const uint8_t *bpb);
int fsparam_macfs(DriverInstance *inst, const DiscGeometry *g, const uint8_t *mdb);
int fsparam_dfs(DriverInstance *inst, const DiscGeometry *g, const uint8_t *cat1);
int fsparam_cpm_spec(DriverInstance *inst, const DiscGeometry *g, const uint8_t *spec);
int fsparam_cpm86(DriverInstance *inst, const DiscGeometry *g, const uint8_t *boot);
int fsparam_cpm_format(DriverInstance *inst, int format);

}  // namespace tavrin

#endif
