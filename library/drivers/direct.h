/* The common machinery of the drivers that work on their image file
 * directly (raw images in every order, Gotek collections, and the other
 * headerless or fixed-layout formats).
 *
 * Such a driver keeps its image file open for the life of the disc, reads
 * every sector from the file when asked and writes every sector into it at
 * once, so there is nothing to write back at close.  The file never gets a
 * gap: whenever a write lands beyond the end of the file, the bytes between
 * the old end and the write are filled with 0xE5 first.  Whole-disc
 * conversion reaches such a driver through an export into a new temporary
 * block store and an import from a block store, both built here once. */
#ifndef TAVRIN_DRIVERS_DIRECT_H
#define TAVRIN_DRIVERS_DIRECT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "tavrin/driver.h"
#include "tavrin/store.h"

/* The byte of every part of an image that no sector has been written to. */
constexpr uint8_t DIRECT_FILL = 0xE5;

/* Where the stream stands, so that sequential transfers need no seek. */
enum : uint8_t {
    DIRECT_POS_UNKNOWN = 0,
    DIRECT_POS_READ = 1,   /* last operation read */
    DIRECT_POS_WRITE = 2,  /* last operation wrote */
    DIRECT_POS_SEEKED = 3  /* just positioned: either may follow */
};

/* The image file of a direct driver.  Embedded in the driver's instance
 * record (a plain C struct zeroed by the core). */
typedef struct DirectFile {
    FILE *file;          /* null when no file is open */
    uint16_t read_only;  /* opened for reading only */
    uint32_t length;     /* end of the file as far as this instance knows */
    uint32_t pos;        /* stream position, valid unless mode is UNKNOWN */
    uint8_t mode;
    int write_errno;     /* why the file could not be opened for writing */
} DirectFile;

/* Opens an existing image: "r+b", else read-only with "rb"; neither gives
 * TAV_ERR_DISC_REJECTED.  The recorded length is the file's size. */
int direct_open(DirectFile *f, const char *name);
/* Opens an existing file as direct_open does; when there is none, creates
 * it.  Never truncates an existing file. */
int direct_open_or_create(DirectFile *f, const char *name);
/* Creates (truncates) the image with "w+b"; failure is TAV_ERR_SYSTEM. */
int direct_create(DirectFile *f, const char *name);
/* Closes the file (TAV_ERR_SYSTEM when that fails) and forgets it. */
int direct_close(DirectFile *f);

/* Positions the file (TAV_ERR_SYSTEM on failure). */
int direct_seek(DirectFile *f, uint32_t offset);
/* Fills the file with 0xE5 from its end up to offset when offset lies
 * beyond it, then positions it at offset (TAV_ERR_SYSTEM on failure). */
int direct_extend(DirectFile *f, uint32_t offset);

/* Reads n bytes at offset.  No file: TAV_ERR_NOT_READY; fewer bytes:
 * TAV_ERR_MISSING_ADDRESS_MARK. */
int direct_read(DirectFile *f, uint32_t offset, void *buf, size_t n);
/* Reads n bytes at offset for the formats whose missing parts read as
 * unwritten: whatever the file does not hold (it ends earlier) is 0xE5 in
 * the buffer, and the answer is still 0.  No file: TAV_ERR_NOT_READY; a
 * failed positioning or a read error: TAV_ERR_SYSTEM. */
int direct_read_fill(DirectFile *f, uint32_t offset, void *buf, size_t n);
/* Whether n bytes from offset lie within the 4 GiB reach of an image file
 * (every offset of the instance is 32-bit). */
int direct_in_reach(uint64_t offset, uint64_t n);
/* Writes n bytes at offset after extending the file to it.  No file:
 * TAV_ERR_NOT_READY; read-only: TAV_ERR_READ_ONLY; fewer bytes written:
 * TAV_ERR_MISSING_ADDRESS_MARK. */
int direct_write(DirectFile *f, uint32_t offset, const void *buf, size_t n);
/* Writes count bytes of value byte at offset after extending the file to
 * it (a track format).  Errors as direct_write, a failed byte is
 * TAV_ERR_SYSTEM. */
int direct_fill(DirectFile *f, uint32_t offset, uint8_t byte, uint32_t count);
/* The first step of an import: overwrites count bytes from offset with
 * 0xE5 (extending the file to offset first, so no gap is left) and
 * positions the file at offset again.  A read-only file fails with
 * TAV_ERR_SYSTEM as soon as there is a byte to write. */
int direct_blank(DirectFile *f, uint32_t offset, uint32_t count);

/* Changes bit 0x20 (cleared when no file is open) and bit 0x40 (set when
 * read-only) of the caller's status byte; leaves all others alone. */
void direct_drive_status(const DirectFile *f, uint8_t *status);

/* The index within its side's track (0 = first sector) of a sector number
 * as a driver receives it: sector - first sector, and under extended
 * surface side h's numbers continue after those of the sides before it.
 * Computed as an unsigned 16-bit value; the result is 1 when the index
 * lies below the geometry's sectors per track, else 0. */
int direct_sector_index(const DiscGeometry *g, uint16_t head, uint16_t sector, uint16_t *index);

/* The sector number within its side for the formats that place a sector
 * by its number as it stands: under extended surface side h's numbers
 * continue after those of the sides before it, and are taken back here
 * (unsigned 16-bit).  A sidedness above extended surface gives
 * TAV_ERR_BAD_PARAMETER. */
int direct_side_sector(const DiscGeometry *g, uint16_t head, uint16_t sector, uint16_t *out);

/* Whether the export loop can walk the geometry: every count non-zero and
 * fewer than 65536 sectors in all (the reach of the address conversions). */
int direct_geometry_usable(const DiscGeometry *g);

/* The geometry of a headerless image without a caller geometry: from the
 * boot sector at offset 0 (fewer than 512 bytes: TAV_ERR_BAD_FORMAT; an
 * unrecognised boot sector: the recogniser's error; an unusable result:
 * TAV_ERR_IMAGE_CORRUPT). */
int direct_boot_geometry(DirectFile *f, DiscGeometry *g);

/* The sector read slot a driver exports through. */
typedef int (*DirectReadFn)(DriverInstance *self, const DiscGeometry *g, void *buf,
                            uint16_t cylinder, uint16_t head, uint16_t sector);

/* Copies the whole disc of the geometry into a new temporary block store
 * (*out), reading every sector through read, cylinder after cylinder and
 * head after head.  Uniform sectors are kept as a filler byte; the others
 * as data blocks.  IDs carry the recorded head and sector numbers of the
 * geometry.  With store_geometry the geometry block is written too.  On
 * failure the new store is deleted and *out is null. */
int direct_export(DriverInstance *self, DirectReadFn read, const DiscGeometry *g,
                  int store_geometry, BlockStore **out);

/* What an export records besides the sectors: the geometry block, a CP/M
 * parameter block and the track headers' rate, mode, gap 3 and filler
 * (all 0, unknown, for a format that records none of them). */
typedef struct DirectExportInfo {
    int store_geometry;
    const CpmParams *dpb; /* null: no parameter block */
    uint8_t rate;
    uint8_t mode;
    uint8_t gap3;
    uint8_t filler;
} DirectExportInfo;

/* direct_export with the extras of info.  A geometry of no cylinders gives
 * a store without tracks; one of more than DIRECT_EXPORT_MAX_SECTORS
 * sectors in all gives TAV_ERR_BAD_PARAMETER. */
constexpr uint32_t DIRECT_EXPORT_MAX_SECTORS = 1u << 20;
int direct_export_ex(DriverInstance *self, DirectReadFn read, const DiscGeometry *g,
                     const DirectExportInfo *info, BlockStore **out);

/* The size bytes of a stored sector: the entry's filler throughout when it
 * has no data; else the data of its first copy (at most size bytes of it),
 * and after a shorter copy the byte pad, or the entry's filler when pad is
 * negative. */
int direct_entry_bytes(BlockStore *store, const SectorEntry *entry, uint8_t *buf, uint16_t size,
                       int pad);

/* Marks the disc changed after a successful import and passes the
 * import's result on. */
int direct_import_done(DriverInstance *self, int result);

#endif
