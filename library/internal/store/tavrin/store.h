/* The VORN block store: container file, track directory, track records,
 * typed blocks and store walks. */
#ifndef TAVRIN_STORE_H
#define TAVRIN_STORE_H

#include <stdint.h>
#include <stdio.h>

#include "tavrin/core/bytes.h"
#include "tavrin/cpm.h"
#include "tavrin/errors.h"
#include "tavrin/geometry.h"
#include "tavrin/report.h"

namespace tavrin {

typedef struct BlockStore BlockStore;   /* opaque */

#define VSTORE_FILE_SIG     "VNF\x01"
#define VSTORE_BLOCK_SIG    "VNB\x01"
#define VSTORE_TYPE_DSK2    "DSK\x02"
#define VSTORE_TYPE_DSK1    "DSK\x01"
#define VSTORE_TYPE_FREE    "\0\0\0\0"
#define VSTORE_TYPE_UNTYPED "\0\x01\0\x01"
#define VSTORE_TYPE_DIR     "DIR\x01"

#define VSTORE_KEY_COMMENT  "INFO"
#define VSTORE_KEY_CREATOR  "CREA"
#define VSTORE_KEY_GEOMETRY "GEOM"
#define VSTORE_KEY_DPB      "DPB "

#define VSTORE_DIR_INITIAL  176
#define VSTORE_DIR_GROW     20

#define VSTORE_HEADER_SIZE  20
#define VSTORE_BLOCK_HEADER_SIZE 20

/* Track data rates and recording modes as a store keeps them. */
#define TRACK_RATE_UNKNOWN 0
#define TRACK_RATE_SD      1
#define TRACK_RATE_HD      2
#define TRACK_RATE_ED      3
#define TRACK_MODE_UNKNOWN 0
#define TRACK_MODE_FM      1
#define TRACK_MODE_MFM     2

/* status1 and status2 are the uPD765's ST1 and ST2 for the sector.  Two
 * bits that the controller never sets say which data address mark a
 * sector with ST2 bit 6 (deleted data) carried where an image format tells
 * several apart: ST2 bit 7 the mark JV3 codes 0x20 (0xFA on FM), ST1 bit 6
 * the one it codes 0x40 (0xF9 on FM); neither is the usual deleted mark. */
typedef struct SectorEntry {
    uint8_t  id_cylinder;
    uint8_t  id_head;
    uint8_t  id_sector;
    uint8_t  size_code;
    uint8_t  status1;
    uint8_t  status2;
    uint8_t  copies;
    uint8_t  filler;
    uint32_t data_offset;
    uint16_t data_length;
    uint16_t trailing;
    uint16_t offset_info;
} SectorEntry;

/* A track record.  One heap allocation holds the header and its entries;
 * sectors points just past the header.  Release with free(). */
typedef struct TrackHeader {
    uint16_t count;
    uint8_t  rate;
    uint8_t  mode;
    uint8_t  gap3;
    uint8_t  filler;
    uint16_t total_length;
    /* The transfer rate in kbit/s where the image format records it (it
     * tells 300 from 250 kbit/s, which are both TRACK_RATE_SD), else 0. */
    uint16_t rate_kbps;
    uint16_t dirty;
    SectorEntry *sectors;
} TrackHeader;

typedef struct DirEntry {
    char     key[4];
    uint32_t offset;
} DirEntry;

typedef struct StoreDirectory {
    uint16_t count;
    DirEntry *entries;     /* in the same allocation; release with free() */
} StoreDirectory;

typedef struct StoreStats {
    uint16_t empty;
    uint16_t max_cylinder, min_cylinder;
    uint16_t max_head, min_head;
    uint16_t max_sectors, min_sectors;
    uint16_t max_length, min_length;
    uint8_t  max_sector_id, min_sector_id;
} StoreStats;

typedef int (*TrackVisitFn)(BlockStore *store, uint16_t cylinder, uint16_t head,
                            const TrackHeader *track, void *context);
typedef int (*SectorVisitFn)(BlockStore *store, uint16_t cylinder, uint16_t head,
                             SectorEntry *entry, const TrackHeader *track, void *context);

/* Container file. */
int vstore_create(BlockStore **out, const char *name, const char type[4]);
int vstore_open(BlockStore **out, const char *name, char type_out[4], int *read_only);
int vstore_sync(BlockStore *store);
int vstore_close(BlockStore **store);
int vstore_get_block_info(BlockStore *store, uint32_t offset, char type[4], uint16_t *length);
int vstore_get_block(BlockStore *store, uint32_t offset, char type[4], void *buf, uint16_t *length);
int vstore_get_block_alloc(BlockStore *store, uint32_t offset, char type[4], void **buf,
                           uint16_t *length);
int vstore_add_block(BlockStore *store, uint32_t *offset, const char type[4], const void *data,
                     uint16_t length);
int vstore_rewrite_block(BlockStore *store, uint32_t offset, const void *data, uint16_t length);
int vstore_put_block(BlockStore *store, uint32_t *offset, const char type[4], const void *data,
                     uint16_t length);
int vstore_delete_block(BlockStore *store, uint32_t offset);
int vstore_get_root(BlockStore *store, uint32_t *root);
int vstore_set_root(BlockStore *store, uint32_t root);
int vstore_clear(BlockStore *store);
int vstore_copy(BlockStore *src, BlockStore *dest);
int vstore_rebuild(BlockStore *store, FILE *report);
/* The store's version (0, 1 or 2) and its file name. */
int vstore_version(const BlockStore *store);
const char *vstore_name(const BlockStore *store);
/* Whether the store is a temporary one (created without a name). */
int vstore_is_temporary(const BlockStore *store);
/* The store's file type (4 bytes). */
void vstore_get_type(const BlockStore *store, char type[4]);

/* Keys and directory. */
void vstore_track_key(char key[4], uint16_t cylinder, uint16_t head);
void vstore_sector_key(char key[4], uint16_t cylinder, uint16_t head, uint16_t sector);
int vstore_parse_track_key(const char key[4], int16_t *cylinder, int16_t *head);
int vstore_parse_sector_key(const char key[4], int16_t *cylinder, int16_t *head, int16_t *sector);
StoreDirectory *vstore_dir_alloc(uint16_t n);
int vstore_dir_dup(BlockStore *store, StoreDirectory **out);
int vstore_dir_load(BlockStore *store, StoreDirectory **out, uint32_t offset);
int vstore_dir_save(BlockStore *store, StoreDirectory *dir, uint32_t *root);
int vstore_dir_lookup(const StoreDirectory *dir, const char key[4], uint32_t *offset);
int vstore_dir_set(StoreDirectory **dir, const char key[4], uint32_t offset);
/* Checks that a store file opened from disc accounts for every byte: its
 * blocks run from the file header to the end of the file, each is in use
 * or free, and each directory entry names a block in use with its key (a
 * track's for a cylinder and head of 0 or more).  TAV_ERR_IMAGE_CORRUPT,
 * with a message naming the file and the offset, when not. */
int vstore_check_file(BlockStore *store);
/* The store's in-memory directory (null when it has none); owned by the store. */
const StoreDirectory *vstore_directory(const BlockStore *store);

/* The gap 3 a formatter gives a track of so many sectors, for image files
 * that record none: 80 for fewer than 9, 82 for 9, 23 for 10 or more. */
uint8_t vstore_format_gap3(uint16_t sectors);
/* Keeps the bytes of a sector just read from an image in its entry: length
 * bytes of data, then trailing bytes that belong with them (a stored CRC,
 * tags).  Without trailing bytes, a sector whose bytes are all the same
 * keeps just that byte as the entry's filler (copies 0, no data block).
 * Any other goes into a new data block under the sector key of cylinder,
 * head and the entry's ID sector, which the entry then refers to (copies 1,
 * the block's offset and the trailing count); its filler stays as the
 * caller set it.  A sector of no bytes at all leaves the entry as it is. */
int vstore_keep_sector(BlockStore *store, SectorEntry *entry, uint16_t cylinder, uint16_t head,
                       const void *data, uint16_t length, uint16_t trailing);

/* Keyed blocks. */
int vstore_get_keyed_block(BlockStore *store, const char key[4], void *buf, uint16_t *length);
int vstore_get_keyed_block_alloc(BlockStore *store, const char key[4], void **buf,
                                 uint16_t *length);
int vstore_put_keyed_block(BlockStore *store, const char key[4], const void *data,
                           uint16_t length);
int vstore_get_text(BlockStore *store, const char key[4], char **text);

/* Tracks. */
int vstore_get_track_header(BlockStore *store, TrackHeader **out, uint16_t cylinder,
                            uint16_t head);
int vstore_put_track_header(BlockStore *store, const TrackHeader *track, uint16_t cylinder,
                            uint16_t head);
/* Whether the store holds a track header for cylinder and head: 1 or 0.  A
 * loader asks before it puts one, so that a second record for a track in a
 * file is found rather than put over the first. */
int vstore_has_track(BlockStore *store, uint16_t cylinder, uint16_t head);
TrackHeader *vstore_alloc_track_header(uint16_t n);
TrackHeader *vstore_resize_track_header(TrackHeader *track, uint16_t n);

/* Typed blocks. */
int vstore_get_creator(BlockStore *store, char **text);
int vstore_get_comment(BlockStore *store, char **text);
int vstore_put_creator(BlockStore *store, const char *text);
int vstore_put_comment(BlockStore *store, const char *text);
int vstore_get_geometry(BlockStore *store, DiscGeometry *g);
int vstore_put_geometry(BlockStore *store, const DiscGeometry *g);
int vstore_get_dpb(BlockStore *store, CpmParams *params);
int vstore_put_dpb(BlockStore *store, const CpmParams *params);

/* Walks. */
int vstore_track_extent(BlockStore *store, uint16_t *cylinders, uint16_t *heads);
int vstore_visit_track(BlockStore *store, uint16_t cylinder, uint16_t head, TrackVisitFn fn,
                       void *context);
int vstore_foreach_track(BlockStore *store, TrackVisitFn fn, uint8_t order, void *context);
int vstore_foreach_sector(BlockStore *store, SectorVisitFn fn, uint8_t order, void *context);
int vstore_get_stats(BlockStore *store, StoreStats *stats);
/* What vstore_load_track_data gathers of each sector, in ascending order of
 * sector ID: its data, its trailing bytes, or its data followed by its
 * trailing bytes.  Any other kind gathers the data. */
enum {
    VSTORE_GATHER_DATA = 1,
    VSTORE_GATHER_TRAILING = 2,
    VSTORE_GATHER_BOTH = 3
};
/* Whether two summaries agree in every field: 1 or 0. */
int vstore_same_stats(const StoreStats *a, const StoreStats *b);
int vstore_load_track_data(BlockStore *store, const TrackHeader *track, void **buf,
                           uint16_t *length, uint16_t fixed_length, uint8_t kind);
/* The geometry the stored sectors describe (the VORN driver's guess for a
 * disc without a geometry record): the extent, the longest track, the most
 * common sector length, the lowest sector ID of side 0.  TAV_ERR_BAD_FORMAT
 * when no sector is stored. */
int vstore_scan_geometry(BlockStore *store, DiscGeometry *g);

/* Diagnostic dump of a container file opened for reading, from its start. */
void vorn_dump_file(DumpFn dump, FILE *file);

}  // namespace tavrin

#endif
