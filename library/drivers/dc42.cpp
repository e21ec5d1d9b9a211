// DiskCopy 4.2 image files, bare or in a MacBinary wrapper.
//
//   MacBinary header (optional, 128 bytes): byte 0 is 0, byte 1 the length
//     of the Macintosh file name (1-63), bytes 65-68 "dImg"; big-endian data
//     fork length at 83 and resource fork length at 87.  The DiskCopy image
//     is the data fork at 128; the resource fork follows it, starting at the
//     next multiple of 128.
//   DiskCopy header (84 bytes, big-endian):
//     0 description length (low 6 bits)   1 description (63, Mac OS Roman)
//     64 data bytes (u32)   68 tag bytes (u32)
//     72 data checksum (u32)   76 tag checksum (u32)
//     80 encoding: 0 GCR 400K, 1 GCR 800K, 2 MFM 720K, 3 MFM 1440K
//     81 format byte: 0x20 two sides (GCR); bits 0-4 the GCR variant, or
//        for MFM the sector size in units of 256 bytes
//     82 magic 0x01 0x00
//   Then the data of every sector, cylinder-major and in sector order, then
//   the tag bytes of every sector in the same order.  The checksums: each
//   big-endian word is added and the sum rotated right by one; the tag
//   checksum leaves out the first 12 tag bytes of the disc.
//
// The file holds no geometry: the loader takes it from the disc's Macintosh
// volume header or boot sector, else from the encoding's built-in format,
// whichever holds exactly the data bytes the header declares (a file that
// neither fits is corrupt).  Every GCR encoding is a 3.5-inch disc of five
// speed zones, 12 to 8 sectors a track.  The tags of a sector are (tag
// bytes x 512 / data bytes) bytes, 12 on real discs.  The writer chooses the
// encoding from the store's statistics and never writes a wrapper.  A disc
// whose sectors the loader could not find again in such a file is refused
// before the file is touched: mixed sector lengths, more than two heads,
// GCR sectors other than 512 bytes, MFM sizes the format byte cannot say,
// and any disc that is not exactly the geometry the loader will take from
// its first sectors and its encoding, every track in place and numbered as
// the loader numbers it.
#include "dc42.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "tavrin/boundary.h"
#include "tavrin/codepage.h"
#include "tavrin/formats.h"
#include "tavrin/helpers.h"
#include "tavrin/store/limits.h"
#include "tavrin/probe.h"
#include "tavrin/tavrin.h"

namespace tavrin {

namespace {

// MacBinary wrapper.
constexpr size_t kMacBinarySize = 128;
constexpr size_t kMbNameLength = 1;
constexpr uint8_t kMbNameMax = 63;
constexpr size_t kMbType = 65;
constexpr char kMbImageType[] = "dImg";
constexpr size_t kMbDataFork = 83;
constexpr size_t kMbResourceFork = 87;
constexpr uint32_t kMbAlign = 128;
constexpr uint32_t kMaxResourceFork = 32767;
constexpr char kKeyMacBinary[] = "MBIN";
constexpr char kKeyResource[] = "RSRC";

// DiskCopy header.
constexpr size_t kHeaderSize = 84;
constexpr size_t kDescLength = 0;
constexpr size_t kDesc = 1;
constexpr size_t kDescSize = 63;
constexpr uint8_t kDescLengthBits = 0x3F;
constexpr size_t kDataBytes = 64;
constexpr size_t kTagBytes = 68;
constexpr size_t kDataChecksum = 72;
constexpr size_t kTagChecksum = 76;
constexpr size_t kEncoding = 80;
constexpr size_t kFormat = 81;
constexpr size_t kMagic = 82;
constexpr uint8_t kMagic0 = 0x01;
constexpr uint8_t kMagic1 = 0x00;
constexpr char kNoDescription[] = "-not a Macintosh disk";

constexpr DumpField kFields[] = {
    {kDescLength, 1, "Description length"},
    {kDesc, kDescSize, "Description"},
    {kDataBytes, 4, "Data bytes"},
    {kTagBytes, 4, "Tag bytes"},
    {kDataChecksum, 4, "Data checksum"},
    {kTagChecksum, 4, "Tag checksum"},
    {kEncoding, 1, "Encoding"},
    {kFormat, 1, "Sidedness / GCR type / MFM sector size"},
    {kMagic, 2, "Magic number"},
};

// Encodings and the format byte.
constexpr uint8_t kEncGcr400 = 0;
constexpr uint8_t kEncGcr800 = 1;
constexpr uint8_t kEncMfm720 = 2;
constexpr uint8_t kEncMfm1440 = 3;
constexpr uint8_t kEncLast = kEncMfm1440;
constexpr int kBuiltinFormat[] = {FMT_MAC400, FMT_MAC800, FMT_PCW720, FMT_PCW1440};
constexpr uint8_t kFmtTwoSides = 0x20;
constexpr uint8_t kFmtLowBits = 0x1F;
constexpr uint16_t kFmtSizeUnit = 256;
constexpr uint16_t kGcrSectorSize = 512;
constexpr uint16_t kGcrBase = 0x10;
constexpr uint16_t kGcrLast = 0x2F;

// Tags.  The tag checksum leaves out the first kTagSkip tag bytes.
constexpr uint16_t kTagSkip = 12;
constexpr uint16_t kMaxTagSize = 512;

// What the loader accepts as a geometry.
constexpr uint16_t kMaxCylinders = 255;
constexpr uint16_t kMaxHeads = 2;
constexpr uint16_t kMaxSectors = 255;
constexpr uint16_t kBootSize = 512;
constexpr uint8_t kTrackFiller = 0xE5;

using TrackPtr = tavrin::MallocPtr<TrackHeader>;
using BytesPtr = tavrin::MallocPtr<uint8_t>;
using tavrin::read_exact;
using tavrin::write_exact;

bool is_gcr(unsigned mode) { return mode >= kGcrBase && mode <= kGcrLast; }

bool usable(const DiscGeometry &g)
{
    if (g.cylinders == 0 || g.cylinders > kMaxCylinders || g.heads == 0 || g.heads > kMaxHeads)
        return false;
    return is_gcr(g.recmode & RECMODE_MASK) || (g.sectors > 0 && g.sectors <= kMaxSectors);
}

// A 3.5-inch GCR disc (Macintosh, Apple II or Lisa alike) turns at five
// speeds: its tracks hold 12 sectors on the outer cylinders down to 8 on
// the inner ones.
bool zoned(const DiscGeometry &g) { return is_gcr(g.recmode & RECMODE_MASK); }

uint16_t track_sectors(const DiscGeometry &g, uint16_t cylinder)
{
    return zoned(g) ? static_cast<uint16_t>(tav_gcr_mac_sectors(cylinder)) : g.sectors;
}

uint16_t zone_sectors(uint16_t cylinder)
{
    return static_cast<uint16_t>(tav_gcr_mac_sectors(cylinder));
}

// Bytes of sector data the geometry holds.
uint64_t capacity(const DiscGeometry &g)
{
    uint64_t sectors = 0;
    for (uint16_t c = 0; c < g.cylinders; ++c) sectors += track_sectors(g, c);
    return sectors * g.heads * g.secsize;
}

// The disc's geometry: from its Macintosh volume header or boot sector,
// else the encoding's built-in format; a GCR encoding's format byte names
// the sides and the GCR variant.  Whichever is taken must hold exactly the
// data bytes the header declares, so that every sector of the image is
// loaded and nothing is read from beyond its data: a boot sector that only
// looks like one (a Lisa disc's, or a blank one) gives way to the built-in
// format, and an image that neither fits is damaged.  first is the image's
// first sector, third its third one, read only when the first is a
// Macintosh boot block (null otherwise); both hold at least 512 bytes.
int choose_geometry(const uint8_t *first, const uint8_t *third, uint16_t sector_size,
                    uint8_t encoding, uint8_t format, uint32_t data_bytes, DiscGeometry &g)
{
    auto finish = [&](DiscGeometry &d) {
        if (encoding == kEncGcr400 || encoding == kEncGcr800) {
            d.heads = (format & kFmtTwoSides) ? 2 : 1;
            d.recmode = static_cast<uint16_t>(kGcrBase + (format & kFmtLowBits));
        }
        // The sectors are the size the header says, whatever the boot
        // sector claims.
        d.secsize = sector_size;
        return usable(d) && capacity(d) == data_bytes;
    };
    DiscGeometry builtin{};
    int err = tav_get_format(kBuiltinFormat[encoding], &builtin, nullptr, nullptr);
    if (err) return err;
    const bool builtin_fits = finish(builtin);

    g = DiscGeometry{};
    int rc = third ? tav_probe_mac_mdb(&g, third) : TAV_ERR_BAD_FORMAT;
    if (rc) rc = tav_geometry_from_boot(&g, third ? third : first);
    if (rc == TAV_ERR_NONE && finish(g)) return TAV_ERR_NONE;
    if (!builtin_fits) return TAV_ERR_IMAGE_CORRUPT;
    g = builtin;
    return TAV_ERR_NONE;
}

uint8_t track_rate(const DiscGeometry &g)
{
    if (g.datarate == RATE_HD) return TRACK_RATE_HD;
    if (g.datarate == RATE_ED) return TRACK_RATE_ED;
    return TRACK_RATE_SD;
}

uint8_t track_mode(const DiscGeometry &g)
{
    const unsigned low = g.recmode & RECMODE_MASK;
    if (is_gcr(low)) return static_cast<uint8_t>(low);
    if (low == RECMODE_MFM) return TRACK_MODE_MFM;
    if (low == RECMODE_FM) return TRACK_MODE_FM;
    return TRACK_MODE_UNKNOWN;
}

int put_description(VornInstance *vi, const uint8_t *header)
{
    char text[kDescSize + 1];
    const size_t n = header[kDescLength] & kDescLengthBits;
    std::memcpy(text, header + kDesc, n);
    text[n] = 0;
    if (std::strlen(text) == 0) return TAV_ERR_NONE;   // no description
    const int need = tav_macroman_to_utf8(text, nullptr, -1);
    std::vector<char> utf8(static_cast<size_t>(need > 0 ? need : 0) + 2);
    tav_macroman_to_utf8(text, utf8.data(), static_cast<int>(utf8.size()));
    return vstore_put_comment(vi->store, utf8.data());
}

// Keeps the wrapper's header and resource fork in the store.
int put_wrapper(VornInstance *vi, FILE *fp, const uint8_t *mb, DumpFn dump)
{
    int err = vstore_put_keyed_block(vi->store, kKeyMacBinary, mb, kMacBinarySize);
    if (err) return err;
    const uint32_t length = tav_get_be32(mb + kMbResourceFork);
    if (length == 0) return TAV_ERR_NONE;
    if (length > kMaxResourceFork) {
        tav_message("DiskCopy image: resource fork of %lu bytes is too long\n",
                    static_cast<unsigned long>(length));
        return TAV_ERR_IMAGE_CORRUPT;
    }
    const uint64_t data_fork = tav_get_be32(mb + kMbDataFork);
    const uint64_t at = kMacBinarySize + (data_fork + kMbAlign - 1) / kMbAlign * kMbAlign;
    // Without memory for the fork the open fails (TAV_ERR_OUT_OF_MEMORY):
    // a disc without it would lose the fork at the next write.
    std::vector<uint8_t> fork(length);
    if (at > static_cast<uint64_t>(INT64_MAX) || fseeko(fp, static_cast<off_t>(at), SEEK_SET) != 0)
        return TAV_ERR_SYSTEM;
    if ((err = read_exact(fp, fork.data(), length))) {
        if (err == TAV_ERR_IMAGE_CORRUPT)
            tav_message("DiskCopy image: the resource fork is cut short\n");
        return err;
    }
    err = vstore_put_keyed_block(vi->store, kKeyResource, fork.data(),
                                 static_cast<uint16_t>(length));
    if (err) return err;
    tav_dump_blank(dump);
    tav_dump_hex(dump, static_cast<uint32_t>(at), fork.data(), static_cast<uint16_t>(length),
                 "Resource fork");
    return TAV_ERR_NONE;
}

// Reads the MacBinary wrapper (when there is one) and the DiskCopy header
// behind it; false when the file holds no DiskCopy header.
bool read_header(FILE *fp, uint8_t *mb, uint8_t *header, bool *wrapped)
{
    *wrapped = read_exact(fp, mb, kMacBinarySize) == TAV_ERR_NONE && mb[0] == 0 &&
               mb[kMbNameLength] >= 1 && mb[kMbNameLength] <= kMbNameMax &&
               std::memcmp(mb + kMbType, kMbImageType, 4) == 0;
    return fseeko(fp, *wrapped ? kMacBinarySize : 0, SEEK_SET) == 0 &&
           read_exact(fp, header, kHeaderSize) == TAV_ERR_NONE &&
           header[kEncoding] <= kEncLast && header[kMagic] == kMagic0 &&
           header[kMagic + 1] == kMagic1;
}

// The signature check, before anything is made for the disc.
int dc42_detect(FILE *fp)
{
    uint8_t mb[kMacBinarySize], header[kHeaderSize];
    bool wrapped;
    return read_header(fp, mb, header, &wrapped) ? TAV_ERR_NONE : TAV_ERR_DISC_REJECTED;
}

int dc42_load(VornInstance *vi, FILE *fp, DumpFn dump)
{
    uint8_t mb[kMacBinarySize];
    uint8_t header[kHeaderSize];
    bool wrapped;
    if (!read_header(fp, mb, header, &wrapped)) return TAV_ERR_DISC_REJECTED;
    const uint32_t base = wrapped ? kMacBinarySize : 0;

    tav_dump_heading(dump, "DiskCopy 4.2 disk image");
    if (wrapped) tav_dump_file(dump, fp, 0, kMacBinarySize, "MacBinary header");
    tav_dump_fields(dump, base, header, kFields, std::size(kFields));

    int err = put_description(vi, header);
    if (err) return err;

    const uint8_t encoding = header[kEncoding];
    const uint8_t format = header[kFormat];
    const uint32_t data_bytes = tav_get_be32(header + kDataBytes);
    const uint32_t tag_bytes = tav_get_be32(header + kTagBytes);
    uint16_t sector_size, tag_size = 0;
    if (encoding == kEncGcr400 || encoding == kEncGcr800) {
        sector_size = kGcrSectorSize;
        // Without data bytes there is no ratio: the tags are left alone.
        const uint64_t ratio =
            data_bytes ? static_cast<uint64_t>(tag_bytes) * kGcrSectorSize / data_bytes : 0;
        if (ratio > kMaxTagSize) {
            tav_message("DiskCopy image: %lu tag bytes for %lu data bytes\n",
                        static_cast<unsigned long>(tag_bytes),
                        static_cast<unsigned long>(data_bytes));
            return TAV_ERR_IMAGE_CORRUPT;
        }
        tag_size = static_cast<uint16_t>(ratio);
    } else {
        sector_size = static_cast<uint16_t>((format & kFmtLowBits) * kFmtSizeUnit);
        if (sector_size == 0) {
            tav_message("DiskCopy image: the format byte gives no sector size\n");
            return TAV_ERR_IMAGE_CORRUPT;
        }
    }
    // The header says how many bytes of data and tags follow it: a file
    // that holds fewer is cut short, and bytes behind them (in a file
    // without a MacBinary wrapper, whose resource fork lies there) belong
    // to nothing.
    const uint64_t end = uint64_t{base} + kHeaderSize + data_bytes + tag_bytes;
    if (fseeko(fp, 0, SEEK_END) != 0) return TAV_ERR_SYSTEM;
    const off_t file_size = ftello(fp);
    if (file_size < 0) return TAV_ERR_SYSTEM;
    const uint64_t size = static_cast<uint64_t>(file_size);
    if (size < end || (!wrapped && size > end)) {
        if (size < end)
            tav_message("%s: DiskCopy image is cut short: its header gives %llu bytes of data "
                        "and tags, the file ends at offset %llu\n",
                        vi->filename, static_cast<unsigned long long>(end - base - kHeaderSize),
                        static_cast<unsigned long long>(size));
        else
            tav_message("%s: DiskCopy image has data at offset %llu after its tags\n",
                        vi->filename, static_cast<unsigned long long>(end));
        return TAV_ERR_IMAGE_CORRUPT;
    }
    std::vector<uint8_t> buf(std::max<size_t>(kBootSize, size_t(sector_size) + tag_size), 0);

    off_t data_pos = static_cast<off_t>(base + kHeaderSize);
    off_t tag_pos = data_pos + static_cast<off_t>(data_bytes);
    if (fseeko(fp, data_pos, SEEK_SET) != 0 ||
        read_exact(fp, buf.data(), sector_size) != TAV_ERR_NONE)
        return TAV_ERR_DISC_REJECTED;
    // The volume header of a Macintosh disc is its third sector.
    std::vector<uint8_t> third;
    if (tav_is_mac_boot_block(buf.data())) {
        third.assign(buf.size(), 0);
        if (fseeko(fp, sector_size, SEEK_CUR) != 0 ||
            read_exact(fp, third.data(), sector_size) != TAV_ERR_NONE)
            return TAV_ERR_DISC_REJECTED;
    }
    DiscGeometry g{};
    if ((err = choose_geometry(buf.data(), third.empty() ? nullptr : third.data(), sector_size,
                               encoding, format, data_bytes, g))) {
        if (err == TAV_ERR_IMAGE_CORRUPT)
            tav_message("DiskCopy image: %lu data bytes fit neither the disc's own geometry nor "
                        "that of its encoding\n",
                        static_cast<unsigned long>(data_bytes));
        return err;
    }
    if (fseeko(fp, data_pos, SEEK_SET) != 0) return TAV_ERR_DISC_REJECTED;

    for (uint16_t c = 0; c < g.cylinders; ++c) {
        for (uint16_t h = 0; h < g.heads; ++h) {
            const uint16_t n = track_sectors(g, c);
            tav_dump_heading(dump, "Cylinder %d head %d (%d sectors)", c, h, n);
            TrackPtr t(vstore_alloc_track_header(n));
            if (!t) return TAV_ERR_OUT_OF_MEMORY;
            t->rate = track_rate(g);
            t->mode = track_mode(g);
            t->gap3 = g.fmtgap;
            t->filler = kTrackFiller;
            t->total_length = 0;
            for (uint16_t k = 0; k < n; ++k) {
                if (tag_size) {
                    if (fseeko(fp, tag_pos, SEEK_SET) != 0 ||
                        read_exact(fp, buf.data() + sector_size, tag_size) != TAV_ERR_NONE)
                        return TAV_ERR_DISC_REJECTED;
                    tav_dump_blank(dump);
                    tav_dump_hex(dump, static_cast<uint32_t>(tag_pos), buf.data() + sector_size,
                                 tag_size, "Sector %d tags", k);
                    tag_pos += tag_size;
                    if (fseeko(fp, data_pos, SEEK_SET) != 0) return TAV_ERR_DISC_REJECTED;
                }
                if (read_exact(fp, buf.data(), sector_size) != TAV_ERR_NONE)
                    return TAV_ERR_DISC_REJECTED;
                tav_dump_hex(dump, static_cast<uint32_t>(data_pos), buf.data(), sector_size,
                             "Sector %d data", k);
                data_pos += sector_size;

                SectorEntry &e = t->sectors[k];
                e.id_cylinder = static_cast<uint8_t>(c);
                e.id_head = static_cast<uint8_t>(h);
                e.id_sector = static_cast<uint8_t>(k + g.secbase);
                e.size_code = tav_size_to_psh(sector_size);
                e.data_length = sector_size;
                e.filler = kTrackFiller;
                if ((err = vstore_keep_sector(vi->store, &e, c, h, buf.data(), sector_size,
                                              tag_size)))
                    return err;
            }
            if ((err = vstore_put_track_header(vi->store, t.get(), c, h))) return err;
        }
    }
    if ((err = vstore_put_geometry(vi->store, &g))) return err;
    return wrapped ? put_wrapper(vi, fp, mb, dump) : TAV_ERR_NONE;
}

// What close learns about the store before it writes.  Every sector's tags
// take the same room in the file (the most any sector has), so a sector
// that lost its tags when it was rewritten reads back with zero tags rather
// than shifting the tags of every later sector.
struct Dc42Counts {
    uint64_t data_total = 0;
    uint64_t tag_total = 0;
    uint64_t sectors = 0;
    uint16_t tag_size = 0;
    uint32_t per_mode[256] = {};
    uint32_t per_rate[4] = {};
};

int dc42_count_track(BlockStore *, uint16_t, uint16_t, SectorEntry *e, const TrackHeader *t,
                     void *context)
{
    Dc42Counts &n = *static_cast<Dc42Counts *>(context);
    n.data_total += e->data_length;
    ++n.sectors;
    n.tag_size = std::max(n.tag_size, e->trailing);
    n.tag_total = n.sectors * n.tag_size;
    ++n.per_mode[t->mode];
    ++n.per_rate[t->rate & 3];
    return TAV_ERR_NONE;
}

struct Template {
    uint8_t encoding;
    StoreStats stats;
};
// empty, cylinders (max, min), heads, sectors per track, data length, sector IDs
constexpr Template kTemplates[] = {
    {kEncGcr400, {0, 79, 0, 0, 0, 12, 8, 512, 512, 12, 1}},
    {kEncGcr800, {0, 79, 0, 1, 0, 12, 8, 512, 512, 12, 1}},
    {kEncMfm720, {0, 79, 0, 1, 0, 9, 9, 512, 512, 9, 1}},
    {kEncMfm1440, {0, 79, 0, 1, 0, 18, 18, 512, 512, 18, 1}},
};

struct Analysis {
    StoreStats stats{};
    Dc42Counts counts;
    uint8_t mode = 0;   // most common recording mode
    uint8_t rate = 0;   // most common data rate
    uint8_t encoding = 0;
    uint8_t format = 0;
};

int analyse(BlockStore *store, Analysis &a)
{
    int err = vstore_get_stats(store, &a.stats);
    if (!err) err = vstore_foreach_sector(store, dc42_count_track, SIDES_ALT, &a.counts);
    if (err) return err;
    for (unsigned i = 1; i < 256; ++i)
        if (a.counts.per_mode[i] > a.counts.per_mode[a.mode]) a.mode = static_cast<uint8_t>(i);
    for (unsigned i = 1; i < 4; ++i)
        if (a.counts.per_rate[i] > a.counts.per_rate[a.rate]) a.rate = static_cast<uint8_t>(i);

    StoreStats s = a.stats;
    s.empty = 0;
    bool matched = false;
    for (const Template &t : kTemplates) {
        if (vstore_same_stats(&s, &t.stats)) {
            a.encoding = t.encoding;
            matched = true;
            break;
        }
    }
    if (!matched) {
        if (is_gcr(a.mode))
            a.encoding = a.stats.max_head != 0 ? kEncGcr800 : kEncGcr400;
        else
            a.encoding = a.rate >= TRACK_RATE_HD ? kEncMfm1440 : kEncMfm720;
    }
    a.format = is_gcr(a.mode) ? static_cast<uint8_t>((a.mode - kGcrBase) & kFmtLowBits)
                              : static_cast<uint8_t>(a.stats.max_length / kFmtSizeUnit);
    if (a.stats.max_head != 0) a.format |= kFmtTwoSides;
    return TAV_ERR_NONE;
}

// The first bytes of the data the writer puts into the file, as many as
// want (fewer when the disc holds fewer): the disc's sectors in the order
// they are written.
// A track's sector data (kind VSTORE_GATHER_DATA) or tag bytes (VSTORE_GATHER_TRAILING)
// in ascending order of the sector numbers, every sector taking fixed bytes
// when fixed is not 0.
int track_bytes(BlockStore *store, const TrackHeader *t, uint16_t fixed, uint8_t kind,
                BytesPtr &data, uint16_t &length)
{
    void *raw = nullptr;
    length = 0;
    int err = vstore_load_track_data(store, t, &raw, &length, fixed, kind);
    data.reset(static_cast<uint8_t *>(raw));
    return err;
}

struct Leading {
    size_t want;
    std::vector<uint8_t> bytes;
};
constexpr int kEnough = 1;   // ends the walk early; no error code

int gather_leading(BlockStore *store, uint16_t, uint16_t, const TrackHeader *t, void *context)
{
    Leading &l = *static_cast<Leading *>(context);
    BytesPtr data;
    uint16_t length = 0;
    if (int err = track_bytes(store, t, 0, VSTORE_GATHER_DATA, data, length)) return err;
    l.bytes.insert(l.bytes.end(), data.get(), data.get() + length);
    return l.bytes.size() >= l.want ? kEnough : TAV_ERR_NONE;
}

// The geometry the loader will find for the file the writer makes of the
// store: from the same first sectors and the same header values.
int reader_geometry(BlockStore *store, const Analysis &a, DiscGeometry &g)
{
    const uint16_t size = a.stats.max_length;
    Leading l{size_t{3} * size, {}};
    int err = vstore_foreach_track(store, gather_leading, SIDES_ALT, &l);
    if (err && err != kEnough) return err;
    l.bytes.resize(std::max<size_t>(l.bytes.size(), size_t{3} * size), 0);
    std::vector<uint8_t> first(std::max<size_t>(kBootSize, size), 0);
    std::vector<uint8_t> third(first.size(), 0);
    std::memcpy(first.data(), l.bytes.data(), size);
    std::memcpy(third.data(), l.bytes.data() + size_t{2} * size, size);
    const uint8_t *volume = tav_is_mac_boot_block(first.data()) ? third.data() : nullptr;
    return choose_geometry(first.data(), volume, size, a.encoding, a.format,
                           static_cast<uint32_t>(a.counts.data_total), g);
}

// Refuses a disc whose sectors a DiskCopy file would not give back.  The
// file holds no geometry: its loader takes one from the disc's first
// sectors or its encoding, so the disc must be exactly that geometry, every
// track in place and numbered as the loader numbers it.
int dc42_check(VornInstance *vi)
{
    Analysis a;
    int err = analyse(vi->store, a);
    if (err) return err;
    if (a.stats.empty) return TAV_ERR_NONE;
    const char *name = tav_disc_name(&vi->head);
    const bool gcr = a.encoding == kEncGcr400 || a.encoding == kEncGcr800;
    const uint16_t length = a.stats.max_length;
    const char *why = nullptr;
    if (a.stats.max_head >= kMaxHeads)
        why = "it has more than two sides";
    else if (length != a.stats.min_length)
        why = "its sectors differ in length";
    else if (gcr && length != kGcrSectorSize)
        why = "its GCR sectors are not 512 bytes long";
    else if (!gcr && (length == 0 || length % kFmtSizeUnit != 0 ||
                      length / kFmtSizeUnit > kFmtLowBits))
        why = "DiskCopy cannot record its sector length";
    else if (a.counts.tag_size > kMaxTagSize)
        why = "its sectors have too many tag bytes";
    else if (a.counts.data_total > UINT32_MAX || a.counts.tag_total > UINT32_MAX)
        why = "it is too large";
    if (why) return vstore_refuse("DiskCopy 4.2", name, "%s", why);

    DiscGeometry g{};
    err = reader_geometry(vi->store, a, g);
    if (err == TAV_ERR_IMAGE_CORRUPT)
        return vstore_refuse("DiskCopy 4.2", name,
                             "the file keeps no geometry, and neither the disc's first sectors "
                             "nor its encoding give one of %llu bytes",
                             static_cast<unsigned long long>(a.counts.data_total));
    if (err) return err;
    StoreLimits limits{};
    limits.format = "DiskCopy 4.2";
    limits.cylinders = g.cylinders;
    limits.heads = g.heads;
    limits.sectors = zoned(g) ? 0 : g.sectors;
    limits.size = g.secsize;
    limits.ids = LIMIT_IDS_RUN;
    limits.first = static_cast<int16_t>(g.secbase);
    limits.tracks = LIMIT_TRACKS_FULL;
    limits.id_fixed = LIMIT_ID_CYLINDER | LIMIT_ID_HEAD | LIMIT_ID_SIZE;
    limits.modes = LIMIT_MODE_GCR | LIMIT_MODE_MFM | LIMIT_MODE_ONE;
    limits.extras = LIMIT_EXTRA_TRAILING;   // the tags
    limits.track_sectors = zoned(g) ? zone_sectors : nullptr;
    return vstore_check_limits(vi->store, &limits, name);
}

struct Writer {
    FILE *fp;
    uint16_t tag_size;
    uint32_t data_checksum = 0;
    uint32_t tag_checksum = 0;
    uint16_t tags_to_skip = kTagSkip;
};

int dc42_write_data(BlockStore *store, uint16_t, uint16_t, const TrackHeader *t, void *context)
{
    Writer &w = *static_cast<Writer *>(context);
    BytesPtr data;
    uint16_t length = 0;
    int err = track_bytes(store, t, 0, VSTORE_GATHER_DATA, data, length);
    if (err || length == 0) return err;
    dc42_checksum(&w.data_checksum, data.get(), length);
    return write_exact(w.fp, data.get(), length);
}

int dc42_write_tags(BlockStore *store, uint16_t, uint16_t, const TrackHeader *t, void *context)
{
    Writer &w = *static_cast<Writer *>(context);
    BytesPtr tags;
    uint16_t length = 0;
    int err = track_bytes(store, t, w.tag_size, VSTORE_GATHER_TRAILING, tags, length);
    if (err || length == 0) return err;
    if (length <= w.tags_to_skip) {
        w.tags_to_skip = static_cast<uint16_t>(w.tags_to_skip - length);
    } else {
        dc42_checksum(&w.tag_checksum, tags.get() + w.tags_to_skip,
                      static_cast<uint16_t>(length - w.tags_to_skip));
        w.tags_to_skip = 0;
    }
    return write_exact(w.fp, tags.get(), length);
}

int dc42_save(VornInstance *vi, FILE *fp)
{
    Analysis a;
    int err = analyse(vi->store, a);
    if (err) return err;

    uint8_t header[kHeaderSize] = {};
    char *raw = nullptr;
    if ((err = vstore_get_comment(vi->store, &raw))) return err;   // not written without it
    BytesPtr comment(reinterpret_cast<uint8_t *>(raw));
    char *desc = reinterpret_cast<char *>(header + kDesc);
    if (comment)
        tav_utf8_to_macroman(raw, desc, static_cast<int>(kDescSize));
    else
        std::memcpy(desc, kNoDescription, sizeof kNoDescription);
    header[kDescLength] = static_cast<uint8_t>(strnlen(desc, kDescSize));
    tav_put_be32(static_cast<uint32_t>(a.counts.data_total), header + kDataBytes);
    tav_put_be32(static_cast<uint32_t>(a.counts.tag_total), header + kTagBytes);
    header[kEncoding] = a.encoding;
    header[kFormat] = a.format;
    header[kMagic] = kMagic0;
    header[kMagic + 1] = kMagic1;
    if ((err = write_exact(fp, header, kHeaderSize))) return err;

    Writer w{fp, a.counts.tag_size};
    err = vstore_foreach_track(vi->store, dc42_write_data, SIDES_ALT, &w);
    if (!err) err = vstore_foreach_track(vi->store, dc42_write_tags, SIDES_ALT, &w);
    if (err) return err;
    tav_put_be32(w.data_checksum, header + kDataChecksum);
    tav_put_be32(w.tag_checksum, header + kTagChecksum);
    if (fseeko(fp, 0, SEEK_SET) != 0) return TAV_ERR_SYSTEM;
    return write_exact(fp, header, kHeaderSize);
}

const VornFormat kDc42Format = {
    .cls = &tav_class_dc42,
    .flags = VORN_FORMAT_SEEKS,
    .detect = dc42_detect,
    .load = dc42_load,
    .check = dc42_check,
    .save = dc42_save,
};

}  // namespace

void dc42_checksum(uint32_t *sum, const void *data, uint16_t length)
{
    if (!sum || !data) return;
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t s = *sum;
    for (uint16_t i = 0; i + 1 < length; i += 2) {
        s += tav_get_be16(p + i);
        s = (s >> 1) | (s << 31);
    }
    *sum = s;
}

const DriverClass tav_class_dc42 = {
    .inst_size = tav_instance_size<Dc42Instance>(),
    .parent = &tav_class_vorn,
    .names = "dc42\0DC42\0",
    .desc = "Disk Copy 4.2",
    .open = vorn_derived_open_slot<kDc42Format>,
    .create = vorn_derived_create_slot<kDc42Format>,
    .close = vorn_derived_close_slot<kDc42Format>,
    // the disc operations are the VORN driver's, served from the store
};

}  // namespace tavrin
