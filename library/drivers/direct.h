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

namespace tavrin {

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
    char *buffer;        /* the stream's buffer (heap), or null */
} DirectFile;

/* Opens an existing image: "r+b", else read-only with "rb"; neither gives
 * TAV_ERR_DISC_REJECTED.  The recorded length is the file's size. */
int direct_open(DirectFile *f, const char *name);
/* Opens an existing file as direct_open does; when there is none, creates
 * it.  Never truncates an existing file. */
int direct_open_or_create(DirectFile *f, const char *name);
/* Creates (truncates) the image for reading and writing; a device is not
 * truncated and a FIFO is refused.  Failure is TAV_ERR_SYSTEM. */
int direct_create(DirectFile *f, const char *name);
/* Closes the file (TAV_ERR_SYSTEM when that fails) and forgets it. */
int direct_close(DirectFile *f);

/* After the file was written behind the stream (pwrite on its descriptor):
 * drops whatever the stream holds buffered, unwritten bytes included, and
 * takes the file's length anew; the position is unknown. */
void direct_resync(DirectFile *f);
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

/* The structure dump of the image's bytes from offset to its end under
 * label; the stream position is unknown afterwards. */
void direct_dump_rest(DirectFile *f, DumpFn dump, uint32_t offset, const char *label);
/* The dump of a headerless image: the heading, then the whole file as
 * "Raw data". */
void direct_dump_raw(DirectFile *f, DumpFn dump, const char *heading);

/* Whether a sector may be written: TAV_ERR_NOT_READY without a file,
 * TAV_ERR_READ_ONLY for a read-only one, else 0. */
int direct_writable(const DirectFile *f);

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
 * TAV_ERR_IMAGE_CORRUPT).  A geometry that covers less than the whole file
 * would leave the rest of the file out of a conversion: it is refused with
 * TAV_ERR_BAD_FORMAT and a message naming the image (name) and both sizes,
 * so that the user names the disc's format instead.  expanded non-zero: f
 * is the expanded copy of a compressed image, and the messages say so. */
int direct_boot_geometry(DirectFile *f, DiscGeometry *g, const char *name, int expanded);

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

/* The export of a headerless image held in f: through the caller's
 * geometry g, which is stored, else (g null) through the geometry of the
 * boot sector (direct_boot_geometry), which serves the copy but is not
 * stored: the image itself does not record it.  *out is null on failure. */
int direct_export_headerless(DriverInstance *self, DirectFile *f, DirectReadFn read,
                             const DiscGeometry *g, BlockStore **out);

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

/* The instance record of a direct driver that keeps nothing but its image
 * file. */
typedef struct DirectInstance {
    DriverInstance head;
    DirectFile image;
} DirectInstance;

/* The geometry of a fixed-layout CP/M image: one recording of MFM sectors
 * numbered from 0, sides alternating, the usual gaps. */
constexpr DiscGeometry direct_cpm_geometry(uint16_t cylinders, uint16_t heads, uint16_t sectors,
                                           uint16_t secsize, uint8_t datarate)
{
    DiscGeometry g{};
    g.sidedness = SIDES_ALT;
    g.cylinders = cylinders;
    g.heads = heads;
    g.sectors = sectors;
    g.secbase = 0;
    g.secsize = secsize;
    g.datarate = datarate;
    g.rwgap = 42;
    g.fmtgap = 82;
    g.recmode = RECMODE_MFM;
    g.nomulti = 0;
    return g;
}

/* What sets one fixed-layout direct driver apart from the others (MYZ80,
 * SIMH): its class, its one geometry, its address rule, the bytes written
 * after every sector, the seek limit and the export's extras, whose CP/M
 * parameter block is also published as generic options.  The common slots
 * below work from it. */
typedef struct DirectFixed {
    const DriverClass *cls;
    DiscGeometry geometry;  /* noskip is the caller's */
    uint16_t seek_limit;    /* cylinders below it seek */
    /* The file offset of a sector's data; number is the sector's number
     * within its side. */
    uint64_t (*sector_offset)(uint16_t cylinder, uint16_t head, uint16_t number);
    const uint8_t *trailer; /* written after every sector's data, or null */
    uint32_t trailer_size;
    DirectExportInfo export_info;
    /* An import into a read-only image fails at once with
     * TAV_ERR_READ_ONLY, before the image is blanked. */
    uint8_t import_refuses_read_only;
    /* An import leaves out unwritten (all 0xE5) sectors beyond the end of
     * the file, so the image ends after the last sector holding anything. */
    uint8_t import_trims_tail;
    /* The format's name in messages. */
    const char *format;
} DirectFixed;

/* The instance of the format's class, or null. */
DirectInstance *direct_fixed_self(const DirectFixed *f, DriverInstance *self);
/* Publishes the CP/M parameters of the format's export as the generic
 * options FS:CP/M:BSH, BLM, EXM, DSM, DRM, AL0, AL1, CKS and OFF. */
void direct_fixed_store_options(const DirectFixed *f, DriverInstance *self);

/* The slots, bound to the format by the templates that follow. */
int direct_fixed_read_sector(const DirectFixed *f, DriverInstance *self, const DiscGeometry *g,
                             void *buf, uint16_t cylinder, uint16_t head, uint16_t sector);
int direct_fixed_write_sector(const DirectFixed *f, DriverInstance *self, const DiscGeometry *g,
                              const void *buf, uint16_t cylinder, uint16_t head, uint16_t sector);
/* A track format: count bytes of filler from offset.  No file gives
 * TAV_ERR_NOT_READY, a read-only one TAV_ERR_READ_ONLY, an area beyond the
 * 4 GiB reach TAV_ERR_BAD_PARAMETER, each before the file is touched. */
int direct_fixed_format(const DirectFixed *f, DriverInstance *self, const DiscGeometry *g,
                        uint64_t offset, uint32_t count, uint8_t filler);
int direct_fixed_probe_geometry(const DirectFixed *f, DriverInstance *self, DiscGeometry *g);
int direct_fixed_seek_track(const DirectFixed *f, DriverInstance *self, const DiscGeometry *g,
                            uint16_t cylinder);
int direct_fixed_export(const DirectFixed *f, DriverInstance *self, DirectReadFn read,
                        BlockStore **out);
/* Blanks the whole file and writes every sector of the store at the place
 * its track and recorded sector number give.  A store with a sector that
 * has no place in the format's geometry (its track beyond the cylinders or
 * heads, its number beyond the sectors, another length, a number twice on
 * a track) is refused first, with a message naming the image. */
int direct_fixed_import(const DirectFixed *f, DriverInstance *self, BlockStore *store);

/* Slot functions for a class record, one set per format descriptor. */
template <const DirectFixed &F>
int direct_slot_read_sector(DriverInstance *self, const DiscGeometry *g, void *buf,
                            uint16_t cylinder, uint16_t head, uint16_t sector)
{
    return direct_fixed_read_sector(&F, self, g, buf, cylinder, head, sector);
}

template <const DirectFixed &F>
int direct_slot_write_sector(DriverInstance *self, const DiscGeometry *g, const void *buf,
                             uint16_t cylinder, uint16_t head, uint16_t sector)
{
    return direct_fixed_write_sector(&F, self, g, buf, cylinder, head, sector);
}

template <const DirectFixed &F>
int direct_slot_probe_geometry(DriverInstance *self, DiscGeometry *g)
{
    return direct_fixed_probe_geometry(&F, self, g);
}

template <const DirectFixed &F>
int direct_slot_seek_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                           uint16_t)
{
    return direct_fixed_seek_track(&F, self, g, cylinder);
}

template <const DirectFixed &F>
int direct_slot_export_to_store(DriverInstance *self, BlockStore **out, const DiscGeometry *)
{
    return direct_fixed_export(&F, self, direct_slot_read_sector<F>, out);
}

template <const DirectFixed &F>
int direct_slot_import_from_store(DriverInstance *self, BlockStore *store, const DiscGeometry *)
{
    return direct_fixed_import(&F, self, store);
}

/* The slots that need nothing but the image file, for a driver of class
 * Cls whose instance record Inst holds it as its member image. */
template <typename Inst, const DriverClass &Cls>
int direct_slot_close(DriverInstance *self)
{
    if (!self || self->cls != &Cls)
        return TAV_ERR_BAD_POINTER;
    return direct_close(&((Inst *)self)->image);
}

template <typename Inst, const DriverClass &Cls>
int direct_slot_drive_status(DriverInstance *self, const DiscGeometry *g, uint16_t,
                             uint8_t *status)
{
    if (!self || self->cls != &Cls || !g || !status)
        return TAV_ERR_BAD_POINTER;
    direct_drive_status(&((Inst *)self)->image, status);
    return TAV_ERR_NONE;
}

}  // namespace tavrin

#endif
