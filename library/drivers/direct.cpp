// The common machinery of the direct drivers: the open image file with its
// recorded length and 0xE5 extension, and the export to and import from a
// block store.
#include "direct.h"

#include <errno.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <memory>
#include <new>

#include "tavrin/boundary.h"
#include "tavrin/helpers.h"
#include "tavrin/store/limits.h"
#include "tavrin/probe.h"
#include "tavrin/tempfile.h"

namespace tavrin {

namespace {

// Longest piece write_run hands to the stream at once, and the size of the static buffer in
// fill_chunk; a longer fill goes out as repeated copies of the same chunk.
constexpr size_t FILL_CHUNK = 4096;
constexpr uint16_t BOOT_SIZE = 512;
// Upper bound of direct_geometry_usable on cylinders * heads * sectors, so that a running sector
// number over the whole disc fits in 16 bits.
constexpr uint32_t MAX_SECTORS = 65535;

// Keeps one static chunk and refills it only when the wanted byte differs from the last one, so a
// long run of 0xE5 fills costs a single memset. The returned bytes hold until the next call with
// another value, so use them before calling again.
const uint8_t *fill_chunk(uint8_t byte)
{
    static uint8_t chunk[FILL_CHUNK];
    // An int, not a uint8_t, so that -1 matches no byte value and the very first call fills the
    // chunk even for byte 0.
    static int filled_with = -1;
    if (filled_with != byte) {
        memset(chunk, byte, sizeof chunk);
        filled_with = byte;
    }
    return chunk;
}

// Positions the stream for a transfer of the given kind, skipping the seek
// when the stream already stands there and the C library allows the
// transfer without one.
int position(DirectFile *f, uint32_t offset, uint8_t kind)
{
    // Standard C streams need a seek between a write and a following read, and between a read that
    // stopped short of the end and a following write. Hence a matching offset is not enough: the
    // last operation must be of the same kind, or a seek.
    if (f->mode != DIRECT_POS_UNKNOWN && f->pos == offset &&
        (f->mode == kind || f->mode == DIRECT_POS_SEEKED))
        return TAV_ERR_NONE;
    return direct_seek(f, offset);
}

// Writes count bytes of one value at the current position, raising the
// recorded length with every byte that reached the file.
int write_run(DirectFile *f, uint8_t byte, uint32_t count)
{
    const uint8_t *chunk = fill_chunk(byte);
    while (count) {
        // A count of 10000 goes out as 4096, 4096 and 1808 bytes.
        size_t piece = std::min<size_t>(count, FILL_CHUNK);
        size_t done = fwrite(chunk, 1, piece, f->file);
        f->pos += (uint32_t)done;
        // Overwriting inside the file leaves the length alone; it grows only once the position
        // passes the old end.
        f->length = std::max(f->length, f->pos);
        if (done != piece) {
            // After a short write the stream's real position is in doubt, so the next transfer has
            // to seek. On success the mode is left as it was, and the callers set DIRECT_POS_WRITE
            // themselves.
            f->mode = DIRECT_POS_UNKNOWN;
            if (errno == 0)
                errno = EIO;
            return TAV_ERR_SYSTEM;
        }
        count -= (uint32_t)piece;
    }
    return TAV_ERR_NONE;
}

// A write to a file that could only be opened for reading fails as the
// open for writing did.
int read_only_failure(const DirectFile *f)
{
    // Hands back the errno that direct_open saved when "r+b" failed, for instance EACCES, since
    // later calls may have overwritten it. EBADF stands in when none was recorded.
    errno = f->write_errno ? f->write_errno : EBADF;
    return TAV_ERR_SYSTEM;
}

// Whole discs are read and written track after track: the stream moves
// them in pieces of 64 KiB, from a buffer that lives as long as it does.
constexpr size_t kStreamBuffer = 1 << 16;

// setvbuf has to come before any other operation on the stream, so this is called straight after
// opening. When malloc fails the stream simply keeps its default buffer, and f->buffer stays null.
void give_buffer(DirectFile *f)
{
    f->buffer = static_cast<char *>(malloc(kStreamBuffer));
    if (f->buffer)
        setvbuf(f->file, f->buffer, _IOFBF, kStreamBuffer);
}

// Call this only after fclose: the stream uses the buffer until then, and closing flushes pending
// bytes out of it.
void drop_buffer(DirectFile *f)
{
    free(f->buffer);
    f->buffer = nullptr;
}

// The size of the open file for a message: the recorded length stops at
// 4 GiB, the file may be longer.
unsigned long long file_size(DirectFile *f)
{
    if (f->length < UINT32_MAX)
        return f->length;
    off_t end = -1;
    tavrin::ErrnoKeeper keep;
    if (fseeko(f->file, 0, SEEK_END) == 0)
        end = ftello(f->file);
    f->mode = DIRECT_POS_UNKNOWN;
    return end < 0 ? f->length : (unsigned long long)end;
}

} // namespace

int direct_open(DirectFile *f, const char *name)
{
    f->read_only = 0;
    f->write_errno = 0;
    f->file = tav_open_image(name, "r+b");
    if (!f->file) {
        f->read_only = 1;
        f->write_errno = errno;
        f->file = tav_open_image(name, "rb");
    }
    if (!f->file && errno == ESPIPE) {
        // Reached by a name that carries the file inside it (a Gotek
        // collection's); a plain name is refused before any driver.
        tav_message("%s is a FIFO or a socket, not a file or a device: it holds no disc "
                    "image.\n", name);
        return TAV_ERR_DISC_UNSUITABLE;
    }
    if (!f->file)
        return TAV_ERR_DISC_REJECTED;
    give_buffer(f);
    f->mode = DIRECT_POS_UNKNOWN;
    // A directory opens for reading on POSIX systems, but holds no disc.
    struct stat st;
    if (fstat(fileno(f->file), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f->file);
        f->file = nullptr;
        drop_buffer(f);
        return TAV_ERR_DISC_REJECTED;
    }
    off_t end = -1;
    if (fseeko(f->file, 0, SEEK_END) != 0 || (end = ftello(f->file)) < 0) {
        tavrin::ErrnoKeeper keep;
        fclose(f->file);
        f->file = nullptr;
        drop_buffer(f);
        return TAV_ERR_SYSTEM;
    }
    // Every offset an image uses is below 4 GiB; a larger file or device
    // (a whole memory stick of Gotek images) is simply longer than that.
    f->length = (uint64_t)end > UINT32_MAX ? UINT32_MAX : (uint32_t)end;
    f->pos = f->length;
    f->mode = (uint64_t)end == f->length ? DIRECT_POS_SEEKED : DIRECT_POS_UNKNOWN;
    return TAV_ERR_NONE;
}

int direct_open_or_create(DirectFile *f, const char *name)
{
    int rc = direct_open(f, name);
    // Only a rejected open leads to a creation attempt. Success and TAV_ERR_SYSTEM, where the file
    // did open but could not be measured, are passed on as they are.
    if (rc != TAV_ERR_DISC_REJECTED)
        return rc;
    rc = direct_create(f, name);
    // A failed creation is reported as a rejected disc, the same answer a plain direct_open gives
    // for a name it cannot use.
    return rc == TAV_ERR_NONE ? rc : TAV_ERR_DISC_REJECTED;
}

int direct_create(DirectFile *f, const char *name)
{
    // Every sector is written at its own offset: a target that cannot seek
    // is refused, and a device is not truncated.
    int fd = -1;
    unsigned what = 0;
    int rc = tav_create_open(name, TAV_CREATE_SEEKS, &fd, &what);
    if (rc)
        return rc;
    // fdopen with "w+b" gives reading and writing but, unlike fopen, does not truncate; any
    // truncation is the business of tav_create_open. From here the stream owns fd, and closing the
    // stream closes it.
    f->file = fdopen(fd, "w+b");
    if (!f->file) {
        // No stream took over fd, so the creation is undone with the descriptor and the record of
        // what tav_create_open did.
        tav_create_undo(name, fd, what);
        return TAV_ERR_SYSTEM;
    }
    give_buffer(f);
    f->read_only = 0;
    f->length = 0;
    f->pos = 0;
    f->mode = DIRECT_POS_SEEKED;
    return TAV_ERR_NONE;
}

int direct_close(DirectFile *f)
{
    if (!f->file)
        return TAV_ERR_NONE;
    // This fclose writes out whatever is still buffered, so an earlier direct_write that reported
    // success can first show its failure here. The stream is gone whatever the result, which is
    // why file is cleared even on failure and a second call does nothing.
    int rc = fclose(f->file) == 0 ? TAV_ERR_NONE : TAV_ERR_SYSTEM;
    f->file = nullptr;
    drop_buffer(f);
    f->mode = DIRECT_POS_UNKNOWN;
    return rc;
}

void direct_resync(DirectFile *f)
{
    if (!f->file)
        return;
    tavrin::ErrnoKeeper keep;
    __fpurge(f->file);
    clearerr(f->file);
    f->mode = DIRECT_POS_UNKNOWN;
    struct stat st;
    if (fstat(fileno(f->file), &st) == 0 && S_ISREG(st.st_mode))
        f->length = (uint64_t)st.st_size > UINT32_MAX ? UINT32_MAX : (uint32_t)st.st_size;
}

// Seeks unconditionally, unlike position, and leaves the stream ready for either a read or a
// write.
int direct_seek(DirectFile *f, uint32_t offset)
{
    if (fseeko(f->file, (off_t)offset, SEEK_SET) != 0) {
        f->mode = DIRECT_POS_UNKNOWN;
        return TAV_ERR_SYSTEM;
    }
    f->pos = offset;
    f->mode = DIRECT_POS_SEEKED;
    return TAV_ERR_NONE;
}

int direct_extend(DirectFile *f, uint32_t offset)
{
    // With a length of 1000 and an offset of 1536, the stream goes to 1000 and 536 bytes of 0xE5
    // follow. Position and length are then both 1536, so the final position call needs no seek.
    if (offset > f->length) {
        int rc = position(f, f->length, DIRECT_POS_WRITE);
        if (rc)
            return rc;
        rc = write_run(f, DIRECT_FILL, offset - f->length);
        if (rc)
            return rc;
        // write_run leaves the mode as position set it, possibly DIRECT_POS_SEEKED. Left like
        // that, a read at this offset would follow the write without the seek the C library
        // requires.
        f->mode = DIRECT_POS_WRITE;
    }
    return position(f, offset, DIRECT_POS_WRITE);
}

int direct_read(DirectFile *f, uint32_t offset, void *buf, size_t n)
{
    if (!f->file)
        return TAV_ERR_NOT_READY;
    int rc = position(f, offset, DIRECT_POS_READ);
    if (rc)
        return rc;
    size_t got = fread(buf, 1, n, f->file);
    f->pos += (uint32_t)got;
    f->mode = DIRECT_POS_READ;
    if (got != n) {
        // Clears the end-of-file and error flags so that they cannot affect later reads. The
        // unknown mode forces a fresh seek, and the caller gets the same code for a short file and
        // for a read error.
        clearerr(f->file);
        f->mode = DIRECT_POS_UNKNOWN;
        return TAV_ERR_MISSING_ADDRESS_MARK;
    }
    return TAV_ERR_NONE;
}

int direct_read_fill(DirectFile *f, uint32_t offset, void *buf, size_t n)
{
    if (!f->file)
        return TAV_ERR_NOT_READY;
    size_t got = 0;
    // At or beyond the recorded end the file is not touched at all: got stays 0 and the whole
    // buffer becomes 0xE5.
    if (offset < f->length) {
        int rc = position(f, offset, DIRECT_POS_READ);
        if (rc)
            return rc;
        got = fread(buf, 1, n, f->file);
        f->pos += (uint32_t)got;
        f->mode = DIRECT_POS_READ;
        if (got != n) {
            // The error flag must be read before clearerr wipes it, because it alone tells a real
            // read error from reaching the end of the file.
            int failed = ferror(f->file);
            clearerr(f->file);
            f->mode = DIRECT_POS_UNKNOWN;
            if (failed)
                return TAV_ERR_SYSTEM;
        }
    }
    // With a length of 1000, a read of 512 bytes at 768 gets 232 from the file, and bytes 232 to
    // 511 of the buffer are filled here.
    memset((uint8_t *)buf + got, DIRECT_FILL, n - got);
    return TAV_ERR_NONE;
}

int direct_in_reach(uint64_t offset, uint64_t n)
{
    // The first test keeps the subtraction from wrapping. The end offset must fit in 32 bits too,
    // since pos and length have to hold it: at offset 0xFFFFFE00, 511 bytes pass and 512 are
    // refused.
    return offset <= UINT32_MAX && n <= UINT32_MAX - offset;
}

int direct_write(DirectFile *f, uint32_t offset, const void *buf, size_t n)
{
    if (int ready = direct_writable(f))
        return ready;
    // Fills any gap up to offset and leaves the stream positioned for writing there.
    int rc = direct_extend(f, offset);
    if (rc)
        return rc;
    // The count is of bytes the stream accepted. Some may still sit in its buffer and fail only at
    // a later write, seek or direct_close.
    size_t done = fwrite(buf, 1, n, f->file);
    f->pos += (uint32_t)done;
    f->length = std::max(f->length, f->pos);
    f->mode = DIRECT_POS_WRITE;
    if (done != n) {
        f->mode = DIRECT_POS_UNKNOWN;
        return TAV_ERR_MISSING_ADDRESS_MARK;
    }
    return TAV_ERR_NONE;
}

int direct_fill(DirectFile *f, uint32_t offset, uint8_t byte, uint32_t count)
{
    if (int ready = direct_writable(f))
        return ready;
    int rc = direct_extend(f, offset);
    if (rc)
        return rc;
    rc = write_run(f, byte, count);
    // Set only on success, so that the unknown mode write_run leaves after a failure survives and
    // the next transfer seeks.
    if (rc == TAV_ERR_NONE)
        f->mode = DIRECT_POS_WRITE;
    return rc;
}

int direct_blank(DirectFile *f, uint32_t offset, uint32_t count)
{
    if (!f->file)
        return TAV_ERR_NOT_READY;
    if (offset > f->length) {
        // Nothing to overwrite between the old end and the area: fill it so
        // that the file keeps no gap.  A read-only file fails here.
        if (f->read_only)
            return read_only_failure(f);
        int rc = direct_extend(f, offset);
        if (rc)
            return rc;
    }
    int rc = position(f, offset, DIRECT_POS_WRITE);
    if (rc)
        return rc;
    // A read-only file passes while there is nothing to overwrite, so blanking an empty one
    // succeeds.
    if (count && f->read_only)
        return read_only_failure(f);
    rc = write_run(f, DIRECT_FILL, count);
    if (rc)
        return rc;
    f->mode = DIRECT_POS_WRITE;
    // Returns to the start of the blanked area. The seek also means that a read or a write may
    // come next.
    return direct_seek(f, offset);
}

void direct_dump_rest(DirectFile *f, DumpFn dump, uint32_t offset, const char *label)
{
    tav_dump_file(dump, f->file, (int32_t)offset, -1, label);
    // The dump works on the stream directly, behind the back of pos and mode, so neither can be
    // relied on afterwards.
    f->mode = DIRECT_POS_UNKNOWN;
}

void direct_dump_raw(DirectFile *f, DumpFn dump, const char *heading)
{
    tav_dump_heading(dump, "%s", heading);
    direct_dump_rest(f, dump, 0, "Raw data");
}

int direct_writable(const DirectFile *f)
{
    if (!f->file)
        return TAV_ERR_NOT_READY;
    // The missing file is tested first, so a closed image answers not ready even though
    // direct_close leaves read_only as it was.
    return f->read_only ? TAV_ERR_READ_ONLY : TAV_ERR_NONE;
}

void direct_drive_status(const DirectFile *f, uint8_t *status)
{
    if (!f->file)
        *status &= (uint8_t)~0x20;
    if (f->read_only)
        *status |= 0x40;
}

int direct_sector_index(const DiscGeometry *g, uint16_t head, uint16_t sector, uint16_t *index)
{
    // The arithmetic wraps on purpose: with a first sector of 1, sector 0 becomes 65535 and fails
    // the range test at the end. Under extended surface with 9 sectors a side, sector 10 of head 1
    // gives 9, then 0 after taking back the 9 of head 0.
    uint16_t i = (uint16_t)(sector - g->secbase);
    if (g->sidedness == SIDES_EXTSURFACE)
        i = (uint16_t)(i - head * g->sectors);
    *index = i;
    return i < g->sectors;
}

int direct_side_sector(const DiscGeometry *g, uint16_t head, uint16_t sector, uint16_t *out)
{
    // The number is not reduced by the first sector and not checked against the sectors per track.
    // With 9 sectors a side, extended-surface sector 10 on head 1 becomes 1, and other sidedness
    // values return the number unchanged.
    if (g->sidedness > SIDES_EXTSURFACE)
        return TAV_ERR_BAD_PARAMETER;
    *out = g->sidedness == SIDES_EXTSURFACE ? (uint16_t)(sector - head * g->sectors) : sector;
    return TAV_ERR_NONE;
}

int direct_geometry_usable(const DiscGeometry *g)
{
    if (!g->cylinders || !g->heads || !g->sectors || !g->secsize)
        return 0;
    // Widened to 64 bits before multiplying, as three 16-bit counts can overflow an int. A disc of
    // 80 cylinders, 2 heads and 18 sectors has 2880 and passes.
    return (uint64_t)g->cylinders * g->heads * g->sectors <= MAX_SECTORS;
}

int direct_boot_geometry(DirectFile *f, DiscGeometry *g, const char *name, int expanded)
{
    if (!f->file)
        return TAV_ERR_NOT_READY;
    uint8_t boot[BOOT_SIZE];
    int rc = direct_seek(f, 0);
    if (rc)
        return rc;
    rc = direct_read(f, 0, boot, sizeof boot);
    if (rc == TAV_ERR_MISSING_ADDRESS_MARK)
        return TAV_ERR_BAD_FORMAT;
    if (rc)
        return rc;
    *g = DiscGeometry{};
    rc = tav_geometry_from_boot(g, boot);
    if (rc)
        return rc;
    if (!direct_geometry_usable(g))
        return TAV_ERR_IMAGE_CORRUPT;
    const uint64_t covered = (uint64_t)g->cylinders * g->heads * g->sectors * g->secsize;
    // The sizes are those of the file read: for a compressed image, of its
    // expanded copy, not of the file the user named.
    const char *holder = expanded && name ? "The expanded image of " : "";
    if (!name)
        name = "The image";
    if (f->length > covered) {
        tav_message("%s%s holds %llu bytes, but the geometry its boot sector gives (%u cylinders, "
                    "%u head%s, %u sectors of %u bytes) covers only %llu of them; name the disc's "
                    "format to convert it whole.\n",
                    holder, name, file_size(f), g->cylinders, g->heads,
                    g->heads == 1 ? "" : "s", g->sectors, g->secsize, (unsigned long long)covered);
        return TAV_ERR_BAD_FORMAT;
    }
    // A file cut short lacks sectors of its disc, as a read past its end
    // answers; the message says how much is missing.
    if (f->length < covered) {
        tav_message("%s%s holds %lu bytes, but the geometry its boot sector gives (%u cylinders, "
                    "%u head%s, %u sectors of %u bytes) needs %llu.\n",
                    holder, name, (unsigned long)f->length, g->cylinders, g->heads,
                    g->heads == 1 ? "" : "s", g->sectors, g->secsize, (unsigned long long)covered);
        return TAV_ERR_MISSING_ADDRESS_MARK;
    }
    return TAV_ERR_NONE;
}

int direct_export(DriverInstance *self, DirectReadFn read, const DiscGeometry *g,
                  int store_geometry, BlockStore **out)
{
    *out = nullptr;
    // Stricter than direct_export_ex, which accepts a geometry without cylinders and far more
    // sectors.
    if (!direct_geometry_usable(g))
        return TAV_ERR_BAD_PARAMETER;
    DirectExportInfo info{};
    info.store_geometry = store_geometry;
    return direct_export_ex(self, read, g, &info, out);
}

int direct_export_headerless(DriverInstance *self, DirectFile *f, DirectReadFn read,
                             const DiscGeometry *g, BlockStore **out)
{
    *out = nullptr;
    DiscGeometry boot{};
    if (!g) {
        int rc = direct_boot_geometry(f, &boot, tav_disc_name(self),
                                      tav_comp_name(self) != nullptr);
        if (rc)
            return rc;
    }
    return direct_export(self, read, g ? g : &boot, g != nullptr, out);
}

int direct_export_ex(DriverInstance *self, DirectReadFn read, const DiscGeometry *g,
                     const DirectExportInfo *info, BlockStore **out)
{
    *out = nullptr;
    if (!g->heads || !g->sectors || !g->secsize ||
        (uint64_t)g->cylinders * g->heads * g->sectors > DIRECT_EXPORT_MAX_SECTORS)
        return TAV_ERR_BAD_PARAMETER;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[g->secsize]);
    if (!buf)
        return TAV_ERR_OUT_OF_MEMORY;

    int rc = vstore_create(out, nullptr, VSTORE_TYPE_DSK2);
    if (rc)
        return rc;
    // Every failure after the store exists must leave through here, so that it is closed. The
    // errno of the original failure is kept across the closing.
    auto fail = [out](int err) {
        tavrin::ErrnoKeeper keep;
        vstore_close(out);
        return err;
    };

    if (info->store_geometry && (rc = vstore_put_geometry(*out, g)) != 0)
        return fail(rc);
    if (info->dpb && (rc = vstore_put_dpb(*out, info->dpb)) != 0)
        return fail(rc);

    const uint8_t psh = tav_size_to_psh(g->secsize);
    for (uint32_t c = 0; c < g->cylinders; ++c) {
        for (uint32_t h = 0; h < g->heads; ++h) {
            // A fresh header for each side of each cylinder, freed at the end of the round. Its
            // sector entries are filled in the inner loop, so it can be stored only after that
            // loop.
            tavrin::MallocPtr<TrackHeader> track(vstore_alloc_track_header(g->sectors));
            if (!track)
                return fail(TAV_ERR_OUT_OF_MEMORY);
            track->rate = info->rate;
            track->mode = info->mode;
            track->gap3 = info->gap3;
            track->filler = info->filler;
            const uint16_t id_head = tav_recorded_head(g, (uint16_t)h);
            for (uint32_t k = 0; k < g->sectors; ++k) {
                // The recorded number is used twice: read receives it to find the sector, and its
                // low byte becomes the ID in the entry.
                const uint16_t sector =
                    tav_recorded_sector(g, (uint16_t)h, (uint16_t)(g->secbase + k));
                rc = read(self, g, buf.get(), (uint16_t)c, (uint16_t)h, sector);
                if (rc)
                    return fail(rc);
                SectorEntry &e = track->sectors[k];
                e.id_cylinder = (uint8_t)c;
                e.id_head = (uint8_t)id_head;
                e.id_sector = (uint8_t)sector;
                e.size_code = psh;
                e.data_length = g->secsize;
                rc = vstore_keep_sector(*out, &e, (uint16_t)c, (uint16_t)h, buf.get(),
                                        g->secsize, 0);
                if (rc)
                    return fail(rc);
            }
            rc = vstore_put_track_header(*out, track.get(), (uint16_t)c, (uint16_t)h);
            if (rc)
                return fail(rc);
        }
    }
    rc = vstore_sync(*out);
    return rc ? fail(rc) : TAV_ERR_NONE;
}

int direct_entry_bytes(BlockStore *store, const SectorEntry *entry, uint8_t *buf, uint16_t size,
                       int pad)
{
    // An entry without copies has no data block, so its filler stands for every byte and the store
    // is not asked.
    if (!entry->copies) {
        memset(buf, entry->filler, size);
        return TAV_ERR_NONE;
    }
    // The padding goes in first and the data is read over its beginning. For a size of 512 with
    // 128 bytes of data, bytes 128 to 511 keep the padding.
    memset(buf, pad < 0 ? entry->filler : pad, size);
    // Only the data of the first copy belongs to the sector: trailing bytes
    // and further copies follow it in the same block.
    uint16_t want = entry->data_length ? std::min(size, entry->data_length) : size;
    if (!want)
        return TAV_ERR_NONE;
    uint16_t got = want;
    int rc = vstore_get_block(store, entry->data_offset, nullptr, buf, &got);
    // An overrun only says that the block holds more than was asked for, which is normal when
    // trailing bytes or further copies follow the first one.
    return rc == TAV_ERR_OVERRUN ? TAV_ERR_NONE : rc;
}

int direct_import_done(DriverInstance *self, int result)
{
    // A failed import leaves the flag as it was.
    if (result == TAV_ERR_NONE)
        self->dirty = 1;
    return result;
}

DirectInstance *direct_fixed_self(const DirectFixed *f, DriverInstance *self)
{
    // The class pointer proves that the record is a DirectInstance. The cast works because head is
    // its first member, so both share one address. The slots turn the null into
    // TAV_ERR_BAD_POINTER.
    return self && self->cls == f->cls ? (DirectInstance *)self : nullptr;
}

void direct_fixed_store_options(const DirectFixed *f, DriverInstance *self)
{
    tav_cpm_to_options(self, f->export_info.dpb);
}

namespace {

// Where a sector of a fixed-layout image lies in the file.
int fixed_sector_offset(const DirectFixed *f, const DiscGeometry *g, uint16_t cylinder,
                        uint16_t head, uint16_t sector, uint64_t *offset)
{
    uint16_t number = 0;
    int rc = direct_side_sector(g, head, sector, &number);
    if (rc)
        return rc;
    *offset = f->sector_offset(cylinder, head, number);
    return TAV_ERR_NONE;
}

} // namespace

int direct_fixed_read_sector(const DirectFixed *f, DriverInstance *self, const DiscGeometry *g,
                             void *buf, uint16_t cylinder, uint16_t head, uint16_t sector)
{
    DirectInstance *di = direct_fixed_self(f, self);
    if (!di || !g || !buf)
        return TAV_ERR_BAD_POINTER;
    if (!di->image.file)
        return TAV_ERR_NOT_READY;
    uint64_t offset = 0;
    int rc = fixed_sector_offset(f, g, cylinder, head, sector, &offset);
    if (rc)
        return rc;
    // The format's rule gives a 64-bit offset, and it has to be checked before it is narrowed to
    // the 32 bits a DirectFile works with.
    if (!direct_in_reach(offset, g->secsize))
        return TAV_ERR_BAD_PARAMETER;
    // A sector beyond the end of the file reads as 0xE5 with success, which is what lets an import
    // leave out unwritten sectors at the tail.
    return direct_read_fill(&di->image, (uint32_t)offset, buf, g->secsize);
}

int direct_fixed_write_sector(const DirectFixed *f, DriverInstance *self, const DiscGeometry *g,
                              const void *buf, uint16_t cylinder, uint16_t head, uint16_t sector)
{
    DirectInstance *di = direct_fixed_self(f, self);
    if (!di || !g || !buf)
        return TAV_ERR_BAD_POINTER;
    if (int ready = direct_writable(&di->image))
        return ready;
    uint64_t offset = 0;
    int rc = fixed_sector_offset(f, g, cylinder, head, sector, &offset);
    if (rc)
        return rc;
    // Counts the trailer as well, so a sector whose trailer would not fit is refused before its
    // data is written.
    if (!direct_in_reach(offset, (uint64_t)g->secsize + f->trailer_size))
        return TAV_ERR_BAD_PARAMETER;
    rc = direct_write(&di->image, (uint32_t)offset, buf, g->secsize);
    if (rc || !f->trailer_size)
        return rc;
    return direct_write(&di->image, (uint32_t)offset + g->secsize, f->trailer, f->trailer_size);
}

int direct_fixed_format(const DirectFixed *f, DriverInstance *self, const DiscGeometry *g,
                        uint64_t offset, uint32_t count, uint8_t filler)
{
    DirectInstance *di = direct_fixed_self(f, self);
    if (!di || !g)
        return TAV_ERR_BAD_POINTER;
    if (int ready = direct_writable(&di->image))
        return ready;
    if (!direct_in_reach(offset, count))
        return TAV_ERR_BAD_PARAMETER;
    return direct_fill(&di->image, (uint32_t)offset, filler, count);
}

int direct_fixed_probe_geometry(const DirectFixed *f, DriverInstance *self, DiscGeometry *g)
{
    if (!direct_fixed_self(f, self) || !g)
        return TAV_ERR_BAD_POINTER;
    // noskip belongs to the caller, while everything else comes from the format; it is saved
    // because the assignment replaces the whole structure.
    uint16_t noskip = g->noskip;
    *g = f->geometry;
    g->noskip = noskip;
    return TAV_ERR_NONE;
}

int direct_fixed_seek_track(const DirectFixed *f, DriverInstance *self, const DiscGeometry *g,
                            uint16_t cylinder)
{
    if (!direct_fixed_self(f, self) || !g)
        return TAV_ERR_BAD_POINTER;
    return cylinder < f->seek_limit ? TAV_ERR_NONE : TAV_ERR_SEEK_FAIL;
}

int direct_fixed_export(const DirectFixed *f, DriverInstance *self, DirectReadFn read,
                        BlockStore **out)
{
    if (!direct_fixed_self(f, self) || !out)
        return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    DiscGeometry g = f->geometry;
    // The export has no caller geometry to take noskip from, so it is given a definite value.
    g.noskip = 0;
    return direct_export_ex(self, read, &g, &f->export_info, out);
}

namespace {

// What the import of a fixed-layout image carries from sector to sector.
struct FixedImport {
    const DirectFixed *format;
    DirectFile *image;
    uint8_t *buf; /* one sector */
};

// Called for each sector of the store. It builds the sector's bytes in the shared buffer, then
// writes them and the trailer at the offset the format computes from the recorded sector number.
// An answer other than 0 is an error.
int fixed_import_sector(BlockStore *store, uint16_t cylinder, uint16_t head, SectorEntry *entry,
                        const TrackHeader *, void *context)
{
    const FixedImport &x = *(const FixedImport *)context;
    const DiscGeometry &g = x.format->geometry;
    // Reached with an empty read-only image, which direct_blank lets through when
    // import_refuses_read_only is not set.
    if (x.image->read_only)
        return TAV_ERR_READ_ONLY;
    if (cylinder >= g.cylinders || head >= g.heads || entry->id_sector >= g.sectors)
        return TAV_ERR_NONE;
    int rc = direct_entry_bytes(store, entry, x.buf, g.secsize, -1);
    if (rc)
        return rc;
    const uint32_t offset = (uint32_t)x.format->sector_offset(cylinder, head, entry->id_sector);
    // Skipping loses nothing: if a later sector lands further on, direct_write first fills the
    // space in between with the same 0xE5. The test uses the current length, so it moves along as
    // sectors are written.
    if (x.format->import_trims_tail && offset >= x.image->length &&
        std::all_of(x.buf, x.buf + g.secsize, [](uint8_t b) { return b == DIRECT_FILL; }))
        return TAV_ERR_NONE;
    rc = direct_write(x.image, offset, x.buf, g.secsize);
    // A short write is reported to the import's caller as a system error, since a missing address
    // mark describes a single sector access.
    if (rc)
        return rc == TAV_ERR_MISSING_ADDRESS_MARK ? TAV_ERR_SYSTEM : rc;
    if (!x.format->trailer_size)
        return TAV_ERR_NONE;
    return direct_write(x.image, offset + g.secsize, x.format->trailer, x.format->trailer_size);
}

} // namespace

int direct_fixed_import(const DirectFixed *f, DriverInstance *self, BlockStore *store)
{
    DirectInstance *di = direct_fixed_self(f, self);
    if (!di || !store)
        return TAV_ERR_BAD_POINTER;
    if (!di->image.file)
        return TAV_ERR_NOT_READY;
    if (f->import_refuses_read_only && di->image.read_only)
        return TAV_ERR_READ_ONLY;
    const DiscGeometry &g = f->geometry;
    StoreLimits limits{};
    limits.format = f->format;
    limits.cylinders = g.cylinders;
    limits.heads = g.heads;
    limits.sectors = g.sectors;
    limits.size = g.secsize;
    limits.ids = LIMIT_IDS_NUMBERED;
    limits.first = (int16_t)g.secbase;
    // Checked, like the buffer allocation below, before direct_blank, so a store that does not fit
    // or a lack of memory leaves the old contents of the image intact.
    int rc = vstore_check_limits(store, &limits, tav_disc_name(self));
    if (rc)
        return rc;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[g.secsize]);
    if (!buf)
        return TAV_ERR_OUT_OF_MEMORY;
    // Overwrites the existing bytes but does not shorten the file, so an image that was longer
    // than the new contents keeps its length, with 0xE5 in the rest.
    rc = direct_blank(&di->image, 0, di->image.length);
    if (rc)
        return rc;
    FixedImport x{f, &di->image, buf.get()};
    rc = vstore_foreach_sector(store, fixed_import_sector, SIDES_ALT, &x);
    return direct_import_done(self, rc);
}

}  // namespace tavrin
