// JV3 image files.
//
//   The file is one or more sections, each a header block followed by the
//   data of its entries:
//     header block   8704 bytes: 2901 entries of three bytes (cylinder,
//                    ID sector, flags), then one byte that marks the disc
//                    write-protected when it is 0 (only in the first block;
//                    later blocks carry padding there)
//     data           every entry's bytes, used or free, in table order, up
//                    to the end of the file
//   Flags of a used entry: 0x80 double density (MFM), 0x60 data address
//   mark (0 normal, else one of three other marks, 0x60 the deleted one),
//   0x10 side 1, 0x08 CRC error in the data, 0x03 size code
//   (0 256, 1 128, 2 1024, 3 512 bytes).  A free entry has cylinder and
//   sector 0xFF and flags 0xFC-0xFF; its size code counts the other way round
//   (0 512, 1 1024, 2 128, 3 256).
//
// A section may end at any entry boundary at the end of the file: the
// writer leaves the free entries of its last table without data.  The
// writer fills each table from its first entry, writes every header block
// blank first and again in place once its entries are known, and always
// leaves the disc writable.  A disc the format cannot hold (a cylinder past
// 255, a head past 1, a sector length other than 128, 256, 512 or 1024) is
// refused before the file is touched.
#include "jv3.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tavrin/boundary.h"
#include "tavrin/helpers.h"
#include "tavrin/store/limits.h"
#include "tavrin/tavrin.h"

namespace tavrin {

namespace {

// Header block.
constexpr uint16_t kEntries = 2901;
constexpr size_t kEntrySize = 3;
constexpr size_t kEntryCylinder = 0;
constexpr size_t kEntrySector = 1;
constexpr size_t kEntryFlags = 2;
constexpr size_t kHeaderSize = 8704;
constexpr size_t kProtectOffset = 8703;
constexpr uint8_t kProtected = 0x00;
constexpr uint8_t kBlank = 0xFF;   // free entries, and a writable disc

// Flags.
constexpr uint8_t kFlagDouble = 0x80;
constexpr uint8_t kFlagMarks = 0x60;
constexpr uint8_t kFlagSide = 0x10;
constexpr uint8_t kFlagCrcError = 0x08;
constexpr uint8_t kFlagSize = 0x03;
constexpr uint8_t kFreeFlags = 0xFC;   // bits 2-7 all set
constexpr uint8_t kFreeId = 0xFF;      // cylinder and sector of a free entry

// Sizes by size code, used and free entries.
constexpr uint16_t kUsedSizes[4] = {256, 128, 1024, 512};
constexpr uint16_t kFreeSizes[4] = {512, 1024, 128, 256};
constexpr uint16_t kMaxSectorSize = 1024;

// What the store keeps for the marks.  Every mark other than the normal
// one is a deleted-data mark to the store (and to the other formats); which
// of the three it was goes into two status bits the uPD765 never sets, so
// that a JV3 image written back carries every mark as it was read.  On FM
// tracks the marks 0x20 and 0x40 are 0xFA and 0xF9.
constexpr uint8_t kSt2Deleted = 0x40;
constexpr uint8_t kSt2DataError = 0x20;
constexpr uint8_t kSt2Mark20 = 0x80;   // ST2 bit 7: mark 0x20
constexpr uint8_t kSt1Mark40 = 0x40;   // ST1 bit 6: mark 0x40
constexpr uint8_t kMark20 = 0x20;
constexpr uint8_t kMark40 = 0x40;
constexpr uint8_t kTrackFiller = 0xE5;

// What an entry can address.
constexpr uint16_t kCylinders = 256;
constexpr uint16_t kHeads = 2;
// Most entries a track can have in the store.
constexpr size_t kMaxTrackEntries = 0xFFFF;

using TrackPtr = tavrin::MallocPtr<TrackHeader>;
using tavrin::short_read;
using tavrin::write_exact;

bool is_free(const uint8_t *entry)
{
    return entry[kEntryCylinder] == kFreeId && entry[kEntrySector] == kFreeId &&
           (entry[kEntryFlags] & kFreeFlags) == kFreeFlags;
}

void dump_entries(DumpFn dump, uint32_t at, const uint8_t *header)
{
    if (!dump) return;
    for (uint32_t i = 0; i < kEntries; ++i) {
        const uint8_t *e = header + i * kEntrySize;
        const uint32_t a = at + i * kEntrySize;
        tav_dump_hex(dump, a + kEntryCylinder, e + kEntryCylinder, 1, "Cylinder %d",
                     e[kEntryCylinder]);
        tav_dump_hex(dump, a + kEntrySector, e + kEntrySector, 1, "Sector %d", e[kEntrySector]);
        tav_dump_hex(dump, a + kEntryFlags, e + kEntryFlags, 1, "Flags");
    }
}

// The tracks being loaded, kept in memory and stored once at the end: each
// track's recording mode is that of its first sector.
struct LoadTrack {
    uint8_t mode = TRACK_MODE_UNKNOWN;
    std::vector<SectorEntry> sectors;
};

struct Loader {
    VornInstance *vi;
    std::vector<LoadTrack> tracks = std::vector<LoadTrack>(kCylinders * kHeads);
};

// Adds one used entry's sector to its track.
int add_sector(Loader &ld, uint8_t cylinder, uint8_t sector, uint8_t flags, const uint8_t *data,
               uint16_t length)
{
    const uint8_t head = (flags & kFlagSide) ? 1 : 0;
    LoadTrack &t = ld.tracks[cylinder * kHeads + head];
    if (t.sectors.size() >= kMaxTrackEntries) {
        tav_message("JV3 image has too many sectors on cylinder %u head %u\n", cylinder,
                    head);
        return TAV_ERR_IMAGE_CORRUPT;
    }
    if (t.sectors.empty()) t.mode = (flags & kFlagDouble) ? TRACK_MODE_MFM : TRACK_MODE_FM;

    SectorEntry e{};
    e.id_cylinder = cylinder;
    e.id_head = head;
    e.id_sector = sector;
    e.size_code = tav_size_to_psh(length);
    e.data_length = length;
    const uint8_t mark = flags & kFlagMarks;
    if (mark) e.status2 |= kSt2Deleted;
    if (mark == kMark20) e.status2 |= kSt2Mark20;
    if (mark == kMark40) e.status1 |= kSt1Mark40;
    if (flags & kFlagCrcError) e.status2 |= kSt2DataError;
    e.filler = kTrackFiller;
    int err = vstore_keep_sector(ld.vi->store, &e, cylinder, head, data, length, 0);
    if (err) return err;
    t.sectors.push_back(e);
    return TAV_ERR_NONE;
}

int store_tracks(Loader &ld)
{
    for (uint16_t c = 0; c < kCylinders; ++c) {
        for (uint16_t h = 0; h < kHeads; ++h) {
            const LoadTrack &lt = ld.tracks[c * kHeads + h];
            if (lt.sectors.empty()) continue;
            const uint16_t n = static_cast<uint16_t>(lt.sectors.size());
            TrackPtr t(vstore_alloc_track_header(n));
            if (!t) return TAV_ERR_OUT_OF_MEMORY;
            t->rate = TRACK_RATE_SD;
            t->mode = lt.mode;
            t->gap3 = vstore_format_gap3(n);
            t->filler = kTrackFiller;
            std::memcpy(t->sectors, lt.sectors.data(), n * sizeof(SectorEntry));
            int err = vstore_put_track_header(ld.vi->store, t.get(), c, h);
            if (err) return err;
        }
    }
    return TAV_ERR_NONE;
}

// A JV3 file has no signature: it must hold at least its first header
// block.  Checked before anything is made for the disc.
int jv3_detect(FILE *fp)
{
    std::vector<uint8_t> header(kHeaderSize);
    return std::fread(header.data(), 1, kHeaderSize, fp) == kHeaderSize ? TAV_ERR_NONE
                                                                         : TAV_ERR_DISC_REJECTED;
}

int jv3_load(VornInstance *vi, FILE *fp, DumpFn dump)
{
    std::vector<uint8_t> header(kHeaderSize);
    if (std::fread(header.data(), 1, kHeaderSize, fp) != kHeaderSize)
        return TAV_ERR_DISC_REJECTED;   // not even one header block
    tav_dump_heading(dump, "JV3 disk image");
    tav_dump_heading(dump, "Header area");
    dump_entries(dump, 0, header.data());
    tav_dump_hex(dump, kProtectOffset, &header[kProtectOffset], 1, "Read-only flag");
    if (header[kProtectOffset] == kProtected) vi->read_only = 1;

    tav_dump_heading(dump, "Data area");
    Loader ld{vi};
    uint8_t data[kMaxSectorSize];
    uint32_t pos = kHeaderSize;
    for (;;) {
        bool ended = false;
        // The free entries behind the block's last sector: the file may end
        // before their data or hold all of it, with a further block behind;
        // bytes that end among them belong to nothing.
        uint16_t used = kEntries;
        while (used > 0 && is_free(&header[(used - 1) * kEntrySize])) --used;
        uint32_t tail = 0;
        for (uint16_t i = 0; i < kEntries; ++i) {
            const uint8_t *e = &header[i * kEntrySize];
            const bool free_entry = is_free(e);
            const uint16_t size = jv3_sector_size(e[kEntryFlags], free_entry);
            if (i == used) tail = pos;
            const size_t got = std::fread(data, 1, size, fp);
            if (got == 0) {
                if (std::ferror(fp)) return TAV_ERR_SYSTEM;
                if (i > used) {
                    tav_message("%s: data at offset %lu after the last sector of its header "
                                "block\n",
                                vi->filename, static_cast<unsigned long>(tail));
                    return TAV_ERR_IMAGE_CORRUPT;
                }
                ended = true;   // the section ends at the end of the file
                break;
            }
            if (got < size && i >= used) {
                tav_message("%s: data at offset %lu after the last sector of its header block\n",
                            vi->filename, static_cast<unsigned long>(tail));
                return TAV_ERR_IMAGE_CORRUPT;
            }
            if (got < size) {
                tav_message("JV3 image ends inside the data of cylinder %u sector %u\n",
                            e[kEntryCylinder], e[kEntrySector]);
                return short_read(fp);
            }
            tav_dump_hex(dump, pos, data, size, "Data for cylinder %d sector %d",
                         e[kEntryCylinder], e[kEntrySector]);
            pos += size;
            if (!free_entry) {
                int err = add_sector(ld, e[kEntryCylinder], e[kEntrySector], e[kEntryFlags], data,
                                     size);
                if (err) return err;
            }
        }
        if (ended) break;

        const size_t got = std::fread(header.data(), 1, kHeaderSize, fp);
        if (got == 0) {
            if (std::ferror(fp)) return TAV_ERR_SYSTEM;
            break;
        }
        if (got < kHeaderSize) {
            tav_message("JV3 image ends inside a header block\n");
            return short_read(fp);
        }
        tav_dump_heading(dump, "Additional header");
        dump_entries(dump, pos, header.data());
        tav_dump_hex(dump, pos + kProtectOffset, &header[kProtectOffset], 1, "Padding");
        pos += kHeaderSize;
    }
    return store_tracks(ld);
}

int jv3_write_empty(VornInstance *, FILE *fp)
{
    std::vector<uint8_t> header(kHeaderSize, kBlank);
    return write_exact(fp, header.data(), header.size());
}

uint8_t flags_for(const SectorEntry &e, const TrackHeader *t, uint16_t head)
{
    uint8_t flags = jv3_size_flags(e.data_length, 0);
    if (t->mode != TRACK_MODE_FM) flags |= kFlagDouble;
    if (e.status2 & kSt2DataError) flags |= kFlagCrcError;
    if (e.status2 & kSt2Deleted)
        flags |= (e.status2 & kSt2Mark20)   ? kMark20
                  : (e.status1 & kSt1Mark40) ? kMark40
                                             : kFlagMarks;
    if (head != 0) flags |= kFlagSide;
    return flags;
}

// The writer never sets flags bit 2, so no used entry it writes reads as a
// free one.
int jv3_check_sector(BlockStore *, uint16_t cylinder, uint16_t head, SectorEntry *e,
                     const TrackHeader *, void *context)
{
    const char *why = nullptr;
    if (cylinder >= kCylinders || head >= kHeads)
        why = "JV3 holds cylinders 0-255 on heads 0 and 1";
    else if (e->data_length != 128 && e->data_length != 256 && e->data_length != 512 &&
             e->data_length != 1024)
        why = "JV3 holds sectors of 128, 256, 512 and 1024 bytes";
    if (!why) return TAV_ERR_NONE;
    return vstore_refuse("JV3", static_cast<const char *>(context),
                         "sector %u (%u bytes) at cylinder %u head %u: %s", e->id_sector,
                         e->data_length, cylinder, head, why);
}

int jv3_check(VornInstance *vi)
{
    const char *name = tav_disc_name(&vi->head);
    int err = vstore_foreach_sector(vi->store, jv3_check_sector, SIDES_OUTOUT,
                                    const_cast<char *>(name));
    if (err) return err;
    // An entry keeps the ID sector; its cylinder and side are the track's,
    // its size code the length's; its flags hold FM or MFM, a deleted-data
    // mark and a CRC error.
    StoreLimits limits{};
    limits.format = "JV3";
    limits.id_fixed = LIMIT_ID_CYLINDER | LIMIT_ID_HEAD | LIMIT_ID_SIZE;
    limits.statuses = LIMIT_STATUS_RECORDED | LIMIT_STATUS_DELETED | LIMIT_STATUS_CRC;
    limits.modes = LIMIT_MODE_FM | LIMIT_MODE_MFM;
    return vstore_check_limits(vi->store, &limits, name);
}

struct Writer {
    FILE *fp;
    std::vector<uint8_t> header = std::vector<uint8_t>(kHeaderSize, kBlank);
    uint16_t entries_used = 0;
    off_t header_offset = 0;
    uint8_t data[kMaxSectorSize];
};

// Writes the header block being built at its offset and starts a fresh one
// at the end of the file.
int flush_header(Writer &w)
{
    const off_t end = ftello(w.fp);
    if (end < 0 || fseeko(w.fp, w.header_offset, SEEK_SET) != 0 ||
        write_exact(w.fp, w.header.data(), kHeaderSize) != TAV_ERR_NONE ||
        fseeko(w.fp, end, SEEK_SET) != 0)
        return TAV_ERR_SYSTEM;
    std::memset(w.header.data(), kBlank, kHeaderSize);
    w.header_offset = end;
    return TAV_ERR_NONE;
}

int jv3_write_sector(BlockStore *store, uint16_t cylinder, uint16_t head, SectorEntry *e,
                     const TrackHeader *t, void *context)
{
    Writer &w = *static_cast<Writer *>(context);
    if (w.entries_used == kEntries) {
        int err = flush_header(w);
        if (!err) err = write_exact(w.fp, w.header.data(), kHeaderSize);
        if (err) return err;
        w.entries_used = 0;
    }
    uint8_t *entry = &w.header[w.entries_used * kEntrySize];
    entry[kEntryCylinder] = static_cast<uint8_t>(cylinder);
    entry[kEntrySector] = e->id_sector;
    entry[kEntryFlags] = flags_for(*e, t, head);

    const uint16_t n = e->data_length;   // checked: at most 1024
    std::memset(w.data, e->filler, n);
    if (e->copies != 0 && e->data_offset != 0) {
        uint16_t got = n;
        int err = vstore_get_block(store, e->data_offset, nullptr, w.data, &got);
        if (err && err != TAV_ERR_OVERRUN) return err;
    }
    int err = write_exact(w.fp, w.data, n);
    if (err) return err;
    ++w.entries_used;
    return TAV_ERR_NONE;
}

int jv3_save(VornInstance *vi, FILE *fp)
{
    auto w = std::make_unique<Writer>();
    w->fp = fp;
    int err = write_exact(fp, w->header.data(), kHeaderSize);
    if (err) return err;
    err = vstore_foreach_sector(vi->store, jv3_write_sector, SIDES_OUTOUT, w.get());
    if (!err && w->entries_used != 0) err = flush_header(*w);
    return err;
}

const VornFormat kJv3Format = {
    .cls = &tav_class_jv3,
    .flags = VORN_FORMAT_SEEKS,
    .save_message = "Writing JV3 file",
    .detect = jv3_detect,
    .load = jv3_load,
    .write_empty = jv3_write_empty,
    .check = jv3_check,
    .save = jv3_save,
};

}  // namespace

uint16_t jv3_sector_size(uint8_t flags, int free_entry)
{
    return (free_entry ? kFreeSizes : kUsedSizes)[flags & kFlagSize];
}

uint8_t jv3_size_flags(uint16_t length, int free_entry)
{
    const uint16_t *sizes = free_entry ? kFreeSizes : kUsedSizes;
    for (uint8_t code = 0; code < 4; ++code)
        if (sizes[code] == length) return code;
    for (uint8_t code = 0; code < 4; ++code)
        if (sizes[code] == 256) return code;
    return 0;
}

const DriverClass tav_class_jv3 = {
    .inst_size = tav_instance_size<Jv3Instance>(),
    .parent = &tav_class_vorn,
    .names = "jv3\0JV3\0",
    .desc = "JV3 file driver",
    .open = vorn_derived_open_slot<kJv3Format>,
    .create = vorn_derived_create_slot<kJv3Format>,
    .close = vorn_derived_close_slot<kJv3Format>,
    // the disc operations are the VORN driver's, served from the store
};

}  // namespace tavrin
