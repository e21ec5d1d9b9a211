// CPCEMU DSK and Extended DSK (EDSK) image files.
//
//   Disk-Info block (256 bytes, little-endian)
//     0  34  magic "MV - CPCEMU Disk-File\r\nDisk-Info\r\n" (plain) or
//            "EXTENDED CPC DSK File\r\nDisk-Info\r\n"; the first 8 bytes decide
//     34 14  creator        48 1 cylinders        49 1 heads
//     50 2   plain: the size of every track, Track-Info block included
//     52 204 EDSK: one byte per track position (cylinder * heads + head),
//            the track's size in 256-byte units; 0: no track stored
//   tracks from offset 256, cylinder-major, each a Track-Info block
//     0 "Track-Info\r\n"  16 cylinder  17 head  18 data rate  19 recording mode
//     20 size code  21 sector count n  22 gap 3  23 filler
//     24 + 8i: ID cylinder, head, sector, size code, ST1, ST2, then (EDSK)
//            the sector's stored length as 16 bits
//     256 bytes for up to 29 sectors, else 24 + 8n rounded up to 256,
//   followed by the sectors' data in list order: 128 << (N & 7) bytes each in
//   plain DSK, the stored length in EDSK.  Tracks are padded to 256 bytes.
//   EDSK may end in an Offset-Info block: "Offset-Info\r\n", two zero bytes,
//   then per stored track its total length and one offset per sector.
//
// An EDSK sector stored longer than its size holds several copies back to
// back (an exact multiple) or one copy followed by trailing bytes; one
// stored shorter keeps what there is.  Plain DSK can hold only discs whose
// tracks all have the same shape; others need EDSK.
#include "dsk.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tavrin/boundary.h"
#include "tavrin/helpers.h"
#include "tavrin/tavrin.h"
#include "tavrin/store/limits.h"

namespace tavrin {

namespace {

// Disk-Info block.
constexpr size_t kDiskInfoSize = 256;
constexpr char kDskMagic[] = "MV - CPCEMU Disk-File\r\nDisk-Info\r\n";
constexpr char kEdskMagic[] = "EXTENDED CPC DSK File\r\nDisk-Info\r\n";
constexpr size_t kMagicCheck = 8;
constexpr size_t kDiMagic = 0;
constexpr size_t kDiMagicLength = 34;
constexpr size_t kDiCreator = 34;
constexpr size_t kDiCreatorLength = 14;
constexpr size_t kDiCylinders = 48;
constexpr size_t kDiHeads = 49;
constexpr size_t kDiTrackSize = 50;
constexpr size_t kDiTable = 52;
constexpr size_t kTableEntries = 204;
constexpr uint32_t kTableUnit = 256;

// Track-Info block.
constexpr char kTrackSig[] = "Track-Info\r\n";
constexpr size_t kTrackSigLength = 12;
constexpr size_t kTiUnused = 12;        // two 2-byte fields, both 0
constexpr size_t kTiCylinder = 16;
constexpr size_t kTiHead = 17;
constexpr size_t kTiRate = 18;
constexpr size_t kTiMode = 19;
constexpr size_t kTiSizeCode = 20;
constexpr size_t kTiCount = 21;
constexpr size_t kTiGap = 22;
constexpr size_t kTiFiller = 23;
constexpr size_t kTiList = 24;
constexpr size_t kTiEntry = 8;
constexpr size_t kTeCylinder = 0;
constexpr size_t kTeHead = 1;
constexpr size_t kTeSector = 2;
constexpr size_t kTeSizeCode = 3;
constexpr size_t kTeSt1 = 4;
constexpr size_t kTeSt2 = 5;
constexpr size_t kTeLength = 6;
constexpr uint32_t kTiMinSize = 256;
constexpr uint32_t kTrackAlign = 256;
constexpr uint8_t kWriteFiller = 0xE5;   // empty tracks and their padding

// Offset-Info block.
constexpr char kOffsetSig[] = "Offset-Info\r\n";
constexpr size_t kOffsetSigLength = 13;
constexpr size_t kOffsetHeader = 15;
constexpr size_t kOffsetDumpMagic = 14;   // the dump shows the last zero as "Unused"

// What the headers can hold.
constexpr uint16_t kMaxCylinders = 255;
constexpr uint16_t kMaxHeads = 255;
constexpr uint16_t kMaxSectors = 255;
constexpr uint16_t kMaxPlainSectors = 29;
constexpr uint32_t kMaxEdskTrack = 255 * kTableUnit;
constexpr uint32_t kMaxPlainTrack = 0xFFFF;
constexpr uint32_t kMaxCopies = 255;

using TrackPtr = tavrin::MallocPtr<TrackHeader>;
using tavrin::ReportScope;
using tavrin::short_read;
using tavrin::write_exact;

const char kEdskRequired[] = "Input file cannot be converted to DSK -- EDSK format is required.\n";

bool is_extended(const VornInstance *vi) { return vi->head.cls == &tav_class_edsk; }

// A short read with its message on standard error; the system error behind
// it, if any, stays the one the caller reports.
int short_read_message(FILE *fp, const char *format, ...) TAV_PRINTF(2, 3);
int short_read_message(FILE *fp, const char *format, ...)
{
    const int err = short_read(fp);
    tavrin::ErrnoKeeper keep;
    va_list args;
    va_start(args, format);
    tav_vmessage(format, args);
    va_end(args);
    return err;
}

int seek_to(FILE *fp, uint32_t offset)
{
    return fseeko(fp, static_cast<off_t>(offset), SEEK_SET) == 0 ? TAV_ERR_NONE : TAV_ERR_SYSTEM;
}

// Bytes of the Track-Info block of a track with n sectors.
uint32_t track_info_size(uint32_t n)
{
    const uint32_t list_end = static_cast<uint32_t>(kTiList + kTiEntry * n);
    return list_end <= kTiMinSize ? kTiMinSize
                                  : (list_end + kTrackAlign - 1) / kTrackAlign * kTrackAlign;
}

uint32_t align_track(uint32_t n) { return (n + kTrackAlign - 1) / kTrackAlign * kTrackAlign; }

void cpcemu_make_disk_info(bool extended, uint8_t *di)
{
    std::memset(di, 0, kDiskInfoSize);
    std::memcpy(di + kDiMagic, extended ? kEdskMagic : kDskMagic, kDiMagicLength);
    std::memcpy(di + kDiCreator, TAV_CREATOR, sizeof TAV_CREATOR);
}

// ---------------------------------------------------------------- dump

void dump_disk_info(DumpFn dump, const uint8_t *di, bool extended)
{
    if (!dump) return;
    tav_dump_heading(dump, "CPCEMU-format disk image");
    tav_dump_hex(dump, kDiMagic, di + kDiMagic, kDiMagicLength, "Magic number");
    tav_dump_hex(dump, kDiCreator, di + kDiCreator, kDiCreatorLength, "Creator");
    tav_dump_hex(dump, kDiCylinders, di + kDiCylinders, 1, "Cylinders");
    tav_dump_hex(dump, kDiHeads, di + kDiHeads, 1, "Heads");
    tav_dump_hex(dump, kDiTrackSize, di + kDiTrackSize, 2, extended ? "Unused" : "Track length");
    tav_dump_hex(dump, kDiTable, di + kDiTable, kTableEntries,
                 extended ? "Track lengths" : "Unused");
}

void dump_track_info(DumpFn dump, uint32_t at, const uint8_t *ti, uint32_t block, int index)
{
    if (!dump) return;
    static const char *const kRows[] = {"Track number", "Head number",  "Data rate",
                                        "Recording mode", "Sector size", "Sector count",
                                        "GAP#3 length", "Filler byte"};
    static const char *const kEntryRows[] = {"Cylinder",      "Head",     "Sector number",
                                             "Sector length", "status 1", "status 2"};
    tav_dump_heading(dump, "Track %d", index);
    tav_dump_hex(dump, at, ti, kTrackSigLength - 1, "Magic number");
    tav_dump_hex(dump, at + kTiUnused, ti + kTiUnused, 2, "Unused");
    tav_dump_hex(dump, at + kTiUnused + 2, ti + kTiUnused + 2, 2, "Unused");
    for (size_t r = 0; r < sizeof kRows / sizeof kRows[0]; ++r)
        tav_dump_hex(dump, at + kTiCylinder + r, ti + kTiCylinder + r, 1, "%s", kRows[r]);
    const uint32_t n = ti[kTiCount];
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t e = static_cast<uint32_t>(kTiList + kTiEntry * i);
        for (size_t r = 0; r < sizeof kEntryRows / sizeof kEntryRows[0]; ++r)
            tav_dump_hex(dump, at + e + r, ti + e + r, 1, "Sector %u ID: %s", i, kEntryRows[r]);
        tav_dump_hex(dump, at + e + kTeLength, ti + e + kTeLength, 2, "Sector %u ID: data length",
                     i);
    }
    const uint32_t used = static_cast<uint32_t>(kTiList + kTiEntry * n);
    tav_dump_hex(dump, at + used, ti + used, static_cast<uint16_t>(block - used), "Unused");
}

// ---------------------------------------------------------------- loader

// The Offset-Info values, consumed in file order by the loader.
struct OffsetCursor {
    const std::vector<uint16_t> &values;
    size_t next = 0;
    uint16_t take() { return next < values.size() ? values[next++] : 0; }
};

// Loads the track of size bytes at file offset `at` into the store.  *need
// is what the track takes of its size: its Track-Info block and its
// sectors, at least as many sectors as the block names of its size code.
// An EDSK track's size is that rounded up to 256 bytes; more is bytes that
// no sector covers.
int cpcemu_load_track(VornInstance *vi, FILE *fp, DumpFn dump, uint16_t cylinder, uint16_t head,
                      int index, uint32_t at, uint32_t size, OffsetCursor *cursor, uint32_t *need)
{
    const bool extended = is_extended(vi);
    std::vector<uint8_t> buf(size);
    if (std::fread(buf.data(), 1, size, fp) != size)
        return short_read_message(fp, "%s: Unexpected EOF reading track for cylinder %d head %d\n",
                                  vi->filename, cylinder, head);
    if (size < kTrackSigLength || std::memcmp(buf.data(), kTrackSig, kTrackSigLength) != 0) {
        // The Disk-Info magic matched: a damaged image, not some other format.
        tav_message("%s: Track-Info block %d not found at offset %u\n", vi->filename, index, at);
        return TAV_ERR_IMAGE_CORRUPT;
    }
    const uint16_t count = buf[kTiCount];
    const uint32_t block = track_info_size(count);
    if (block > size) {
        tav_message("%s: Track-Info block %d is longer than its track\n", vi->filename,
                    index);
        return TAV_ERR_IMAGE_CORRUPT;
    }
    dump_track_info(dump, at, buf.data(), block, index);

    TrackPtr track(vstore_alloc_track_header(count));
    if (!track) return TAV_ERR_OUT_OF_MEMORY;
    track->rate = buf[kTiRate];
    track->mode = buf[kTiMode];
    track->gap3 = buf[kTiGap];
    track->filler = buf[kTiFiller];
    if (cursor) track->total_length = cursor->take();

    uint32_t pos = block;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t *list = &buf[kTiList + kTiEntry * i];
        SectorEntry &e = track->sectors[i];
        e.id_cylinder = list[kTeCylinder];
        e.id_head = list[kTeHead];
        e.id_sector = list[kTeSector];
        e.size_code = list[kTeSizeCode];
        e.status1 = list[kTeSt1];
        e.status2 = list[kTeSt2];
        e.filler = track->filler;
        // A plain DSK sector takes as many bytes as its size code says; in
        // EDSK the list gives what is stored of it.
        const uint16_t length = tav_psh_to_size(extended ? e.size_code & 7 : e.size_code);
        e.data_length = length;
        uint32_t stored = extended ? vstore_get_le16(list + kTeLength) : length;
        if (extended && cursor) e.offset_info = cursor->take();
        if (stored > size - pos) {
            tav_message("%s: sector %u of track %d (%u bytes at offset %u) runs past the end "
                        "of its track at offset %u\n",
                        vi->filename, i, index, stored, at + pos, at + size);
            return TAV_ERR_IMAGE_CORRUPT;
        }
        const uint8_t *data = buf.data() + pos;   // pos may be the end of the track
        tav_dump_blank(dump);
        tav_dump_hex(dump, at + pos, data, static_cast<uint16_t>(stored), "Sector %d data", i);
        pos += stored;

        // Nothing recorded, or all one byte: the sector is all filler.
        int err = vstore_keep_sector(vi->store, &e, cylinder, head, data,
                                     static_cast<uint16_t>(stored), 0);
        if (err) return err;
        if (e.copies == 0) continue;
        // Copies lie back to back, each of data length plus trailing bytes.
        if (stored >= length && stored % length == 0 && stored / length <= kMaxCopies) {
            e.copies = static_cast<uint8_t>(stored / length);
        } else {
            e.trailing = stored > length ? static_cast<uint16_t>(stored - length) : 0;
        }
    }
    const uint32_t by_code =
        block + count * static_cast<uint32_t>(tav_psh_to_size(buf[kTiSizeCode] & 7));
    *need = pos > by_code ? pos : by_code;
    if (extended && align_track(pos) < size) {
        tav_message("%s: bytes at offset %u to %u of track %d are in no sector\n", vi->filename,
                    at + align_track(pos), at + size - 1, index);
        return TAV_ERR_IMAGE_CORRUPT;
    }
    return vstore_put_track_header(vi->store, track.get(), cylinder, head);
}

// Reads the Disk-Info block; a short one or another magic is not this format.
int read_disk_info(FILE *fp, bool extended, uint8_t *di)
{
    if (std::fread(di, 1, kDiskInfoSize, fp) != kDiskInfoSize ||
        std::memcmp(di, extended ? kEdskMagic : kDskMagic, kMagicCheck) != 0)
        return TAV_ERR_DISC_REJECTED;
    return TAV_ERR_NONE;
}

int dsk_detect(FILE *fp)
{
    uint8_t di[kDiskInfoSize];
    return read_disk_info(fp, false, di);
}

int edsk_detect(FILE *fp)
{
    uint8_t di[kDiskInfoSize];
    return read_disk_info(fp, true, di);
}

// Walks the EDSK tracks ahead of loading, checking every Track-Info block,
// and reads the Offset-Info values when the file has them.
int scan_offsets(VornInstance *vi, FILE *fp, const uint8_t *di, std::vector<uint16_t> &values,
                 bool &found, uint32_t &at)
{
    const uint16_t cylinders = di[kDiCylinders], heads = di[kDiHeads];
    uint32_t pos = kDiskInfoSize;
    size_t wanted = 0;
    found = false;
    for (uint16_t c = 0; c < cylinders; ++c) {
        for (uint16_t h = 0; h < heads; ++h) {
            const uint8_t units = di[kDiTable + c * heads + h];
            if (units == 0) continue;
            uint8_t ti[kTiMinSize];
            int err = seek_to(fp, pos);
            if (err) return err;
            if (std::fread(ti, 1, kTiMinSize, fp) != kTiMinSize)
                return short_read_message(
                    fp, "%s: Unexpected EOF reading track header for cylinder %d head %d\n",
                    vi->filename, c, h);
            if (std::memcmp(ti, kTrackSig, kTrackSigLength) != 0) {
                tav_message("%s: Track header signature not found for cylinder %d head %d\n",
                            vi->filename, c, h);
                return TAV_ERR_IMAGE_CORRUPT;
            }
            wanted += ti[kTiCount] + 1u;
            pos += units * kTableUnit;
        }
    }
    at = pos;
    int err = seek_to(fp, pos);
    if (err) return err;
    uint8_t head[kOffsetHeader];
    if (std::fread(head, 1, kOffsetHeader, fp) != kOffsetHeader ||
        std::memcmp(head, kOffsetSig, kOffsetSigLength) != 0)
        return std::ferror(fp) ? TAV_ERR_SYSTEM : TAV_ERR_NONE;
    std::vector<uint8_t> raw(2 * wanted);
    if (std::fread(raw.data(), 1, raw.size(), fp) != raw.size())
        return short_read_message(fp, "%s: Unexpected end of file reading offset info",
                                  vi->filename);
    values.resize(wanted);
    for (size_t i = 0; i < wanted; ++i) values[i] = vstore_get_le16(&raw[2 * i]);
    found = true;
    return TAV_ERR_NONE;
}

int cpcemu_load(VornInstance *vi, FILE *fp, DumpFn dump)
{
    const bool extended = is_extended(vi);
    uint8_t di[kDiskInfoSize];
    int err = read_disk_info(fp, extended, di);
    if (err) return err;

    ReportScope progress("Parsing CPCEMU-format disk image");
    dump_disk_info(dump, di, extended);
    const uint16_t cylinders = di[kDiCylinders], heads = di[kDiHeads];
    const uint32_t positions = static_cast<uint32_t>(cylinders) * heads;
    const uint32_t track_size = vstore_get_le16(di + kDiTrackSize);
    if (extended && positions > kTableEntries) {
        tav_message("%s: %u cylinders of %u heads are more tracks than the %u the "
                    "Disk-Info block can list\n",
                    vi->filename, cylinders, heads, static_cast<unsigned>(kTableEntries));
        return TAV_ERR_IMAGE_CORRUPT;
    }
    if (!extended && positions > 0 && track_size < kTiMinSize) {
        tav_message("%s: Track length %u cannot hold a Track-Info block\n",
                    vi->filename, track_size);
        return TAV_ERR_IMAGE_CORRUPT;
    }

    std::vector<uint16_t> offsets;
    bool have_offsets = false;
    uint32_t offsets_at = 0;
    if (extended) {
        tav_report("Checking for Offset-Info extension");
        err = scan_offsets(vi, fp, di, offsets, have_offsets, offsets_at);
        if (err) return err;
    }

    tav_report("Loading DSK file  ");
    OffsetCursor cursor{offsets};
    uint32_t pos = kDiskInfoSize;
    uint32_t most = 0;   // the most that a plain track needs of the track size
    bool formatted = false;
    for (uint16_t c = 0; c < cylinders; ++c) {
        for (uint16_t h = 0; h < heads; ++h) {
            const int index = c * heads + h;
            const uint32_t size = extended ? di[kDiTable + index] * kTableUnit : track_size;
            if (size == 0) continue;
            if ((err = seek_to(fp, pos))) return err;
            uint32_t need = 0;
            err = cpcemu_load_track(vi, fp, dump, c, h, index, pos, size,
                                    have_offsets ? &cursor : nullptr, &need);
            if (err) return err;
            if (need > most) most = need;
            if (need > kTiMinSize) formatted = true;
            pos += size;
        }
    }
    // Plain DSK tracks share one size, so a track may have spare room (one
    // unformatted, or of fewer sectors); room that no track needs, beyond
    // 256-byte rounding, is damage.
    if (!extended && formatted && align_track(most) < track_size) {
        tav_message("%s: the track size %u at offset %u is more than any track needs (%u): "
                    "bytes from offset %u on are in no sector\n",
                    vi->filename, track_size, static_cast<unsigned>(kDiTrackSize), most,
                    static_cast<unsigned>(kDiskInfoSize + align_track(most)));
        return TAV_ERR_IMAGE_CORRUPT;
    }
    if (dump && have_offsets) {
        uint8_t head[kOffsetHeader];
        if (seek_to(fp, offsets_at) == TAV_ERR_NONE &&
            std::fread(head, 1, kOffsetHeader, fp) == kOffsetHeader) {
            tav_dump_heading(dump, "Offset info block");
            tav_dump_hex(dump, offsets_at, head, kOffsetDumpMagic, "Magic number");
            tav_dump_hex(dump, offsets_at + kOffsetDumpMagic, head + kOffsetDumpMagic,
                         kOffsetHeader - kOffsetDumpMagic, "Unused");
            tav_dump_file(dump, fp, static_cast<int32_t>(offsets_at + kOffsetHeader),
                          static_cast<int32_t>(2 * offsets.size()), "Offset data");
        }
    }
    // Every byte belongs to the tracks the Disk-Info block lists (and to
    // the Offset-Info block): more tracks behind them are a damaged count
    // or track table, which a write-back would cut off.
    const uint32_t end =
        have_offsets ? offsets_at + static_cast<uint32_t>(kOffsetHeader + 2 * offsets.size()) : pos;
    if ((err = seek_to(fp, end))) return err;
    if (std::getc(fp) != EOF) {
        tav_message("%s: data at offset %u after the last track that the Disk-Info block "
                    "lists\n",
                    vi->filename, end);
        return TAV_ERR_IMAGE_CORRUPT;
    }
    return std::ferror(fp) ? TAV_ERR_SYSTEM : TAV_ERR_NONE;
}

// ---------------------------------------------------------------- writer

// Whether a sector's bytes come from a data block (else they are filler).
bool has_block(const SectorEntry &e) { return e.copies != 0 && e.data_offset != 0; }

// The bytes a sector takes in the file: its whole stored block (every copy
// and its trailing bytes), or its data length of filler.
int written_length(BlockStore *store, const SectorEntry &e, uint32_t *length)
{
    if (!has_block(e)) {
        *length = e.data_length;
        return TAV_ERR_NONE;
    }
    uint16_t n = 0;
    int err = vstore_get_block_info(store, e.data_offset, nullptr, &n);
    *length = n;
    return err;
}

// What the writer needs to know about the store before it starts.
struct Survey {
    BlockStore *store;
    bool extended;
    const char *name = nullptr;  // the image's name in messages
    uint32_t sectors = 0;        // over all stored tracks
    bool offsets = false;        // some track or sector has Offset-Info values
    bool plain_fits = true;      // every sector is written at its ID's size
    bool any_track = false;
    uint16_t sector_count = 0;   // of the first stored track
    uint16_t data_length = 0;    // of the first sector
    bool any_sector = false;
};

// Counts the sectors and looks for offsets while checking that each track
// fits the headers of the format.
int survey_track(BlockStore *store, uint16_t cylinder, uint16_t head, const TrackHeader *t,
                 void *context)
{
    auto *s = static_cast<Survey *>(context);
    if (t->count > kMaxSectors)
        return vstore_refuse(s->extended ? "EDSK" : "DSK", s->name,
                             "cylinder %u head %u has %u sectors; a track holds at most %u",
                             cylinder, head, t->count, kMaxSectors);
    // Plain DSK: every stored track (empty ones too) has the same number of
    // sectors, every sector the same length.
    if (!s->any_track) s->sector_count = t->count;
    s->any_track = true;
    if (t->count != s->sector_count || t->count > kMaxPlainSectors) s->plain_fits = false;
    if (t->total_length != 0) s->offsets = true;
    uint32_t size = track_info_size(t->count);
    for (uint16_t i = 0; i < t->count; ++i) {
        const SectorEntry &e = t->sectors[i];
        ++s->sectors;
        if (e.offset_info != 0) s->offsets = true;
        uint32_t length;
        int err = written_length(store, e, &length);
        if (err) return err;
        size += length;
        if (!s->any_sector) s->data_length = e.data_length;
        s->any_sector = true;
        const uint16_t id_size = tav_psh_to_size(e.size_code & 7);
        if (e.data_length != s->data_length || e.data_length != id_size || length != id_size)
            s->plain_fits = false;
        // A sector reads back as long as its size code says; only what is
        // stored of it may be shorter or longer (copies).
        if (s->extended && e.data_length != id_size)
            return vstore_refuse("EDSK", s->name,
                                 "sector %u of cylinder %u head %u is %u bytes long; its size "
                                 "code gives %u",
                                 e.id_sector, cylinder, head, e.data_length, id_size);
        // A stored block of one byte value reads back as a plain sector of
        // that value: the bytes behind its data, or its further copies,
        // would not come back.
        if (s->extended && has_block(e) && (e.trailing || e.copies > 1) && length > 1) {
            std::vector<uint8_t> block(length);
            uint16_t got = static_cast<uint16_t>(length);
            if ((err = vstore_get_block(store, e.data_offset, nullptr, block.data(), &got)))
                return err;
            if (std::all_of(block.begin(), block.begin() + got,
                            [&](uint8_t b) { return b == block[0]; }))
                return vstore_refuse("EDSK", s->name,
                                     "sector %u of cylinder %u head %u holds bytes of one value "
                                     "with %u bytes behind its data, which EDSK reads back as a "
                                     "plain sector",
                                     e.id_sector, cylinder, head, e.trailing);
        }
    }
    if (s->extended && align_track(size) > kMaxEdskTrack)
        return vstore_refuse("EDSK", s->name,
                             "cylinder %u head %u needs %u bytes; a track holds at most %u",
                             cylinder, head, align_track(size), kMaxEdskTrack);
    return TAV_ERR_NONE;
}

int survey(VornInstance *vi, Survey &s)
{
    s.store = vi->store;
    s.extended = is_extended(vi);
    s.name = tav_disc_name(&vi->head);
    return vstore_foreach_track(vi->store, survey_track, SIDES_ALT, &s);
}

// The size of every track of a plain DSK image of the surveyed store.
uint32_t plain_track_size(const Survey &s)
{
    return kTiMinSize + static_cast<uint32_t>(s.data_length) * s.sector_count;
}

// Refuses, before the image is touched, a disc whose tracks the format's
// headers cannot describe.
int cpcemu_check(VornInstance *vi)
{
    const bool extended = is_extended(vi);
    uint16_t cylinders = 0, heads = 0;
    int err = vstore_track_extent(vi->store, &cylinders, &heads);
    if (err) return err;
    if (cylinders > kMaxCylinders || heads > kMaxHeads ||
        (extended && static_cast<uint32_t>(cylinders) * heads > kTableEntries))
        return vstore_refuse(extended ? "EDSK" : "DSK", tav_disc_name(&vi->head),
                             "%u cylinders of %u heads%s", cylinders, heads,
                             extended ? " are more than the 204 tracks the format can list"
                                      : " are more than the format can hold");
    Survey s;
    if ((err = survey(vi, s))) return err;
    if (extended) return TAV_ERR_NONE;

    // Every track must come out exactly as long as the Disk-Info block says.
    const uint32_t track_size = plain_track_size(s);
    if (!s.plain_fits || s.offsets || track_size > kMaxPlainTrack ||
        track_size % kTrackAlign != 0) {
        vstore_refuse("DSK", tav_disc_name(&vi->head),
                      "a plain DSK file holds tracks of one sector count, each sector as long "
                      "as its size code says, without offsets");
        tav_message("%s", kEdskRequired);
        return TAV_ERR_READ_ONLY;
    }
    return TAV_ERR_NONE;
}

// The Offset-Info values being written, after the block's header.
struct OffsetWriter {
    std::vector<uint8_t> buf;
    size_t pos = kOffsetHeader;
    void put(uint16_t v)
    {
        if (pos + 2 > buf.size()) return;
        vstore_put_le16(v, &buf[pos]);
        pos += 2;
    }
};

struct TrackWriter {
    FILE *fp;
    BlockStore *store;
    bool extended;
    uint8_t *di;
    uint16_t heads;
    uint32_t track_size;          // plain DSK
    OffsetWriter *offsets;        // null when none are written
    std::vector<uint8_t> track;   // the track being written
    std::vector<uint8_t> data;    // its sectors' bytes
    std::vector<uint32_t> lengths;
    std::vector<uint8_t> block;   // one stored data block
};

int cpcemu_write_track(TrackWriter &w, uint16_t cylinder, uint16_t head)
{
    TrackHeader *raw = nullptr;
    int err = vstore_get_track_header(w.store, &raw, cylinder, head);
    if (err) return err;
    TrackPtr t(raw);
    const uint32_t index = static_cast<uint32_t>(cylinder) * w.heads + head;
    const uint16_t count = t ? t->count : 0;
    if (count > kMaxSectors) return TAV_ERR_DISC_UNSUITABLE;

    const uint32_t block = track_info_size(count);
    std::vector<uint8_t> &out = w.track;
    out.assign(block, 0);
    std::memcpy(out.data(), kTrackSig, kTrackSigLength);
    out[kTiCylinder] = static_cast<uint8_t>(cylinder);
    out[kTiHead] = static_cast<uint8_t>(head);
    out[kTiFiller] = kWriteFiller;

    if (!t) {
        // No track stored here: an empty Track-Info block.
        if (w.extended) {
            w.di[kDiTable + index] = 1;
            if (w.offsets) w.offsets->put(0);
        } else {
            out.resize(w.track_size, kWriteFiller);
        }
        return write_exact(w.fp, out.data(), out.size());
    }

    out[kTiRate] = t->rate;
    out[kTiMode] = t->mode;
    out[kTiSizeCode] = count ? t->sectors[count - 1].size_code : 0;
    out[kTiCount] = static_cast<uint8_t>(count);
    out[kTiGap] = t->gap3;
    out[kTiFiller] = t->filler;
    if (w.offsets) w.offsets->put(t->total_length);

    w.data.clear();
    w.lengths.assign(count, 0);
    for (uint16_t i = 0; i < count; ++i) {
        const SectorEntry &e = t->sectors[i];
        if (has_block(e)) {
            uint16_t got = static_cast<uint16_t>(w.block.size());
            if ((err = vstore_get_block(w.store, e.data_offset, nullptr, w.block.data(), &got)))
                return err;
            w.data.insert(w.data.end(), w.block.begin(), w.block.begin() + got);
            w.lengths[i] = got;
        } else {
            w.data.insert(w.data.end(), e.data_length, e.filler);
            w.lengths[i] = e.data_length;
        }
        uint8_t *list = &out[kTiList + kTiEntry * i];
        list[kTeCylinder] = e.id_cylinder;
        list[kTeHead] = e.id_head;
        list[kTeSector] = e.id_sector;
        list[kTeSizeCode] = e.size_code;
        list[kTeSt1] = e.status1;
        list[kTeSt2] = e.status2;
        if (w.extended) vstore_put_le16(static_cast<uint16_t>(w.lengths[i]), list + kTeLength);
        if (w.extended && w.offsets) w.offsets->put(e.offset_info);
    }
    out.insert(out.end(), w.data.begin(), w.data.end());
    out.resize(align_track(static_cast<uint32_t>(out.size())), 0);

    if (w.extended) {
        if (out.size() > kMaxEdskTrack) return TAV_ERR_DISC_UNSUITABLE;
        w.di[kDiTable + index] = static_cast<uint8_t>(out.size() / kTableUnit);
    } else if (out.size() != w.track_size) {
        tav_message("ERROR: Cylinder %d head %d unexpected track length\n", cylinder,
                    head);
        return TAV_ERR_BAD_FORMAT;   // would leave every later track misaligned
    }
    return write_exact(w.fp, out.data(), out.size());
}

int cpcemu_save(VornInstance *vi, FILE *fp)
{
    const bool extended = is_extended(vi);
    uint8_t di[kDiskInfoSize];
    cpcemu_make_disk_info(extended, di);
    uint16_t cylinders = 0, heads = 0;
    int err = vstore_track_extent(vi->store, &cylinders, &heads);
    if (err) return err;
    if (cylinders > kMaxCylinders || heads > kMaxHeads ||
        (extended && static_cast<uint32_t>(cylinders) * heads > kTableEntries))
        return TAV_ERR_DISC_UNSUITABLE;
    Survey s;
    if ((err = survey(vi, s))) return err;

    TrackWriter w{fp, vi->store, extended, di, heads, 0, nullptr, {}, {}, {},
                  std::vector<uint8_t>(0xFFFF)};
    di[kDiCylinders] = static_cast<uint8_t>(cylinders);
    di[kDiHeads] = static_cast<uint8_t>(heads);
    if (!extended) {
        w.track_size = plain_track_size(s);
        if (w.track_size > kMaxPlainTrack) return TAV_ERR_DISC_UNSUITABLE;
        vstore_put_le16(static_cast<uint16_t>(w.track_size), di + kDiTrackSize);
    }
    OffsetWriter offsets;
    if (extended && s.offsets) {
        offsets.buf.assign(kOffsetHeader + 2 * (static_cast<size_t>(cylinders) * heads + s.sectors),
                           0);
        std::memcpy(offsets.buf.data(), kOffsetSig, kOffsetSigLength);
        w.offsets = &offsets;
    }

    if ((err = write_exact(fp, di, kDiskInfoSize))) return err;
    for (uint16_t c = 0; c < cylinders; ++c)
        for (uint16_t h = 0; h < heads; ++h)
            if ((err = cpcemu_write_track(w, c, h))) return err;
    if (w.offsets && (err = write_exact(fp, offsets.buf.data(), offsets.pos))) return err;
    if (fseeko(fp, 0, SEEK_SET) != 0) return TAV_ERR_SYSTEM;
    return write_exact(fp, di, kDiskInfoSize);   // now with the track table
}

int cpcemu_write_empty(VornInstance *vi, FILE *fp)
{
    uint8_t di[kDiskInfoSize];
    cpcemu_make_disk_info(is_extended(vi), di);
    return write_exact(fp, di, kDiskInfoSize);
}

const VornFormat kDskFormat = {
    .cls = &tav_class_dsk,
    .flags = VORN_FORMAT_SEEKS,
    .save_message = "Writing CPCEMU DSK file",
    .detect = dsk_detect,
    .load = cpcemu_load,
    .write_empty = cpcemu_write_empty,
    .check = cpcemu_check,
    .save = cpcemu_save,
};

const VornFormat kEdskFormat = {
    .cls = &tav_class_edsk,
    .flags = VORN_FORMAT_SEEKS,
    .save_message = "Writing CPCEMU EDSK file",
    .detect = edsk_detect,
    .load = cpcemu_load,
    .write_empty = cpcemu_write_empty,
    .check = cpcemu_check,
    .save = cpcemu_save,
};

}  // namespace

const DriverClass tav_class_dsk = {
    .inst_size = tav_instance_size<CpcemuInstance>(),
    .parent = &tav_class_vorn,
    .names = "dsk\0",
    .desc = "CPCEMU .DSK driver",
    .open = vorn_derived_open_slot<kDskFormat>,
    .create = vorn_derived_create_slot<kDskFormat>,
    .close = vorn_derived_close_slot<kDskFormat>,
    // the disc operations are the VORN driver's, served from the store
};

const DriverClass tav_class_edsk = {
    .inst_size = tav_instance_size<CpcemuInstance>(),
    .parent = &tav_class_vorn,
    .names = "edsk\0cpcemu\0",
    .desc = "Extended .DSK driver",
    .open = vorn_derived_open_slot<kEdskFormat>,
    .create = vorn_derived_create_slot<kEdskFormat>,
    .close = vorn_derived_close_slot<kEdskFormat>,
    // the disc operations are the VORN driver's, served from the store
};

}  // namespace tavrin
