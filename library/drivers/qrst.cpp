// QRST (Quick Release Sector Transfer) image files.
//
//   header, 796 bytes
//     0 "QRST" and a zero byte      5 three bytes, written 00 80 3F
//     8 checksum (32-bit LE)        12 capacity 1-7 (the geometry, below)
//    13 volume number              14 volume count
//    15 title, 60 bytes            75 description, 721 bytes (code page
//       437, zero-ended when shorter); the last description byte (795) is
//       2 in a compressed version 5 file, which the compression layer
//       expands into this plain form first
//   track records to the end of the file, one for each track of the
//   capacity's geometry
//     0 cylinder  1 head  2 type: 0 raw (track size bytes follow), 1 fill
//       (one byte, the value of the whole track), 2 packed (16-bit LE
//       length n, then n bytes of packed groups)
//   packed groups: literal count L, L bytes, repeat count R, repeat value;
//   the data may end right after a group's literal bytes.
//
// The checksum is the sum of every track byte times its 1-based position
// in the disc (alternate-sides order), 32 bits wrapping; it is not checked
// on reading.  Sectors are 512 bytes numbered from 1; the capacity names
// the disc's geometry, so only discs of exactly one of the seven shapes can
// be written.
#include "qrst.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/boundary.h"
#include "tavrin/codepage.h"
#include "tavrin/helpers.h"
#include "tavrin/store/limits.h"
#include "tavrin/tavrin.h"

namespace tavrin {

namespace {

// Header layout.
constexpr size_t kSigOffset = 0;
constexpr size_t kSigLength = 5;
constexpr size_t kSigCompare = 4;
constexpr char kSignature[] = "QRST";
constexpr size_t kUnknownOffset = 5;
constexpr size_t kUnknownLength = 3;
constexpr uint8_t kUnknownBytes[kUnknownLength] = {0x00, 0x80, 0x3F};
constexpr size_t kChecksumOffset = 8;
constexpr size_t kVolumeOffset = 13;
constexpr size_t kVolumeCountOffset = 14;
constexpr size_t kTitleOffset = 15;
constexpr size_t kTitleLength = 60;
constexpr size_t kDescOffset = 75;
constexpr size_t kDescLength = 721;
static_assert(kDescOffset + kDescLength == QRST_HEADER_SIZE);
// The writer leaves the description's last byte, the version 5 marker, 0.
constexpr size_t kDescWriteLength = kDescLength - 1;

// Track records.
constexpr size_t kRecHeadLength = 3;
constexpr size_t kRecCylinder = 0;
constexpr size_t kRecHead = 1;
constexpr size_t kRecType = 2;
constexpr uint8_t kTypeRaw = 0;
constexpr uint8_t kTypeFill = 1;
constexpr uint8_t kTypePacked = 2;
constexpr uint16_t kMaxGroupCount = 255;

constexpr char kPrivateKey[4] = {'u', 'q', 'r', 's'};
constexpr uint8_t kLoadFiller = 0xF6;
constexpr uint8_t kUnreachedFill = 0xE5;   // packed bytes no group reaches
constexpr uint16_t kHdSectors = 14;        // more per track: high density
constexpr uint16_t kSectorSize = 512;

using TrackPtr = tavrin::MallocPtr<TrackHeader>;
using BufPtr = tavrin::MallocPtr<uint8_t>;
using tavrin::short_read;
using tavrin::write_exact;

QrstInstance *as_qrst(VornInstance *vi) { return reinterpret_cast<QrstInstance *>(vi); }

// "QRST" and its zero byte begin no other kind of file by chance: such a
// file whose header is cut short or names no capacity is a damaged QRST
// file (the loader says so), never a raw disc.
bool has_signature(const uint8_t *h, size_t n)
{
    return n >= kSigLength && std::memcmp(h + kSigOffset, kSignature, kSigLength) == 0;
}

int read_header(FILE *fp, uint8_t *h, size_t *got)
{
    *got = std::fread(h, 1, QRST_HEADER_SIZE, fp);
    if (has_signature(h, *got)) return TAV_ERR_NONE;
    if (*got != QRST_HEADER_SIZE || std::memcmp(h + kSigOffset, kSignature, kSigCompare) != 0)
        return TAV_ERR_DISC_REJECTED;
    DiscGeometry g;
    return qrst_capacity_geometry(h[QRST_CAPACITY_OFFSET], &g);
}

int qrst_detect(FILE *fp)
{
    uint8_t h[QRST_HEADER_SIZE];
    size_t got = 0;
    return read_header(fp, h, &got);
}

// A text field up to its first zero byte, in UTF-8.
std::vector<char> field_text(const uint8_t *field, size_t size)
{
    std::string raw(reinterpret_cast<const char *>(field), strnlen(reinterpret_cast<const char *>(field), size));
    const int need = tav_cp437_to_utf8(raw.c_str(), nullptr, -1);
    std::vector<char> out(static_cast<size_t>(need > 0 ? need : 1), 0);
    tav_cp437_to_utf8(raw.c_str(), out.data(), need);
    return out;
}

void dump_header(DumpFn dump, const uint8_t *h)
{
    tav_dump_heading(dump, "Quick Release Sector Transfer disk image");
    tav_dump_hex(dump, kSigOffset, h + kSigOffset, kSigLength, "Magic number");
    tav_dump_hex(dump, kUnknownOffset, h + kUnknownOffset, kUnknownLength, "Unknown");
    tav_dump_hex(dump, kChecksumOffset, h + kChecksumOffset, 4, "Checksum");
    tav_dump_hex(dump, QRST_CAPACITY_OFFSET, h + QRST_CAPACITY_OFFSET, 1, "Disk capacity");
    tav_dump_hex(dump, kVolumeOffset, h + kVolumeOffset, 1, "Volume %d", h[kVolumeOffset]);
    tav_dump_hex(dump, kVolumeCountOffset, h + kVolumeCountOffset, 1, " of %d",
                 h[kVolumeCountOffset]);
    tav_dump_hex(dump, kTitleOffset, h + kTitleOffset, kTitleLength, "Title");
    tav_dump_hex(dump, kDescOffset, h + kDescOffset, kDescLength, "Description");
}

// Stores one track's sectors; a sector whose bytes are all the same keeps
// only that byte as its filler.
int store_track(VornInstance *vi, const DiscGeometry &g, uint8_t cylinder, uint8_t head,
                const uint8_t *data)
{
    int err = TAV_ERR_NONE;
    TrackPtr track(vstore_alloc_track_header(g.sectors));
    if (!track) return TAV_ERR_OUT_OF_MEMORY;
    track->rate = g.sectors > kHdSectors ? TRACK_RATE_HD : TRACK_RATE_SD;
    track->mode = TRACK_MODE_MFM;
    track->gap3 = g.fmtgap;
    track->filler = kLoadFiller;
    for (uint16_t j = 0; j < g.sectors; ++j) {
        SectorEntry &e = track->sectors[j];
        const uint8_t *p = data + static_cast<size_t>(j) * g.secsize;
        e.id_cylinder = cylinder;
        e.id_head = head;
        e.id_sector = static_cast<uint8_t>(g.secbase + j);
        e.size_code = tav_size_to_psh(g.secsize);
        e.data_length = g.secsize;
        e.filler = kLoadFiller;
        if ((err = vstore_keep_sector(vi->store, &e, cylinder, head, p, g.secsize, 0)))
            return err;
    }
    return vstore_put_track_header(vi->store, track.get(), cylinder, head);
}

// Reads one track record; TAV_ERR_OVERRUN at the end of the file.  A
// record cut short, one for a track outside the capacity's geometry and a
// second one for a track are damage.
int load_track(VornInstance *vi, FILE *fp, const DiscGeometry &g, std::vector<uint8_t> &buf,
               DumpFn dump)
{
    const long start = std::ftell(fp);
    if (start < 0) return TAV_ERR_SYSTEM;
    uint8_t rec[kRecHeadLength];
    const size_t got = std::fread(rec, 1, kRecHeadLength, fp);
    if (got != kRecHeadLength) {
        if (std::ferror(fp)) return TAV_ERR_SYSTEM;
        if (got == 0) return TAV_ERR_OVERRUN;
        tav_message("%s: QRST file ends inside the track record at offset %ld\n", vi->filename,
                    start);
        return TAV_ERR_IMAGE_CORRUPT;
    }
    const uint32_t addr = static_cast<uint32_t>(start);
    const unsigned long behind = static_cast<unsigned long>(start) + kRecHeadLength;
    const uint16_t size = static_cast<uint16_t>(buf.size());

    tav_dump_blank(dump);
    tav_dump_heading(dump, "Cylinder %d head %d", rec[kRecCylinder], rec[kRecHead]);
    tav_dump_hex(dump, addr + kRecCylinder, &rec[kRecCylinder], 1, "Cylinder");
    tav_dump_hex(dump, addr + kRecHead, &rec[kRecHead], 1, "Head");
    tav_dump_hex(dump, addr + kRecType, &rec[kRecType], 1, "Compression");
    if (rec[kRecCylinder] >= g.cylinders || rec[kRecHead] >= g.heads) {
        tav_message("%s: QRST track record at offset %ld is for cylinder %u head %u, outside "
                    "the %u cylinders of %u heads its capacity holds\n",
                    vi->filename, start, rec[kRecCylinder], rec[kRecHead], g.cylinders, g.heads);
        return TAV_ERR_IMAGE_CORRUPT;
    }
    if (vstore_has_track(vi->store, rec[kRecCylinder], rec[kRecHead])) {
        tav_message("%s: QRST track record at offset %ld is a second one for cylinder %u "
                    "head %u\n",
                    vi->filename, start, rec[kRecCylinder], rec[kRecHead]);
        return TAV_ERR_IMAGE_CORRUPT;
    }

    switch (rec[kRecType]) {
    case kTypeRaw:
        if (std::fread(buf.data(), 1, size, fp) != size) {
            tav_message("QRST: Short type 0 block @ 0x%lx\n", behind);
            return short_read(fp);
        }
        tav_dump_hex(dump, static_cast<uint32_t>(behind), buf.data(), size, "Uncompressed data");
        break;
    case kTypeFill: {
        const int c = std::getc(fp);
        if (c == EOF) {
            tav_message("QRST: Short type 1 block @ 0x%lx\n", behind);
            return short_read(fp);
        }
        const uint8_t value = static_cast<uint8_t>(c);
        tav_dump_hex(dump, static_cast<uint32_t>(behind), &value, 1, "Fill track with 0x%02x",
                     value);
        std::memset(buf.data(), value, size);
        break;
    }
    case kTypePacked: {
        uint8_t le[2];
        if (std::fread(le, 1, 2, fp) != 2) {
            tav_message("QRST: Short type 2 block @ 0x%lx\n", behind);
            return short_read(fp);
        }
        tav_dump_hex(dump, static_cast<uint32_t>(behind), le, 2, "Length of compressed data");
        int err = qrst_unpack_track(fp, buf.data(), size, vstore_get_le16(le), dump,
                                    static_cast<uint32_t>(behind + 2));
        if (err) return err;
        break;
    }
    default:
        tav_message("QRST: Unknown compression type %02x @ 0x%lx\n", rec[kRecType],
                    behind);
        return TAV_ERR_IMAGE_CORRUPT;
    }
    return store_track(vi, g, rec[kRecCylinder], rec[kRecHead], buf.data());
}

int qrst_load(VornInstance *vi, FILE *fp, DumpFn dump)
{
    uint8_t h[QRST_HEADER_SIZE];
    size_t got = 0;
    int err = read_header(fp, h, &got);
    if (err) return err;
    if (got != QRST_HEADER_SIZE) {
        if (std::ferror(fp)) return TAV_ERR_SYSTEM;
        tav_message("%s: QRST file ends at offset %u inside its %u-byte header\n",
                    vi->filename, static_cast<unsigned>(got),
                    static_cast<unsigned>(QRST_HEADER_SIZE));
        return TAV_ERR_IMAGE_CORRUPT;
    }
    dump_header(dump, h);

    DiscGeometry g{};
    if (qrst_capacity_geometry(h[QRST_CAPACITY_OFFSET], &g) != TAV_ERR_NONE) {
        tav_message("%s: QRST disk capacity %u at offset %u is none of 1 to %u\n",
                    vi->filename, h[QRST_CAPACITY_OFFSET],
                    static_cast<unsigned>(QRST_CAPACITY_OFFSET),
                    static_cast<unsigned>(QRST_CAPACITIES));
        return TAV_ERR_IMAGE_CORRUPT;
    }
    as_qrst(vi)->track_size = static_cast<uint16_t>(g.sectors * g.secsize);

    std::vector<char> title = field_text(h + kTitleOffset, kTitleLength);
    std::vector<char> desc = field_text(h + kDescOffset, kDescLength);
    std::string comment(title.data());
    comment += "\r\n";
    comment += desc.data();
    if ((err = vstore_put_comment(vi->store, comment.c_str()))) return err;
    if ((err = vstore_put_keyed_block(vi->store, kPrivateKey, h + kVolumeOffset, 2))) return err;

    std::vector<uint8_t> buf(as_qrst(vi)->track_size);
    unsigned loaded = 0;
    for (;; ++loaded) {
        err = load_track(vi, fp, g, buf, dump);
        if (err == TAV_ERR_OVERRUN) break;   // the image ends here
        if (err) return err;
    }
    // Each record is for a track of its own inside the geometry: as many
    // records as tracks is every track.
    const unsigned tracks = static_cast<unsigned>(g.cylinders) * g.heads;
    if (loaded != tracks) {
        tav_message("%s: QRST file ends at offset %ld after %u of the %u tracks its capacity "
                    "holds\n",
                    vi->filename, std::ftell(fp), loaded, tracks);
        return TAV_ERR_IMAGE_CORRUPT;
    }
    return vstore_put_geometry(vi->store, &g);
}

// ---- writer ----

// The statistics an image of each capacity gives.
StoreStats capacity_stats(const QrstCapacity &c)
{
    StoreStats s{};
    s.empty = 0;
    s.min_cylinder = 0;
    s.max_cylinder = static_cast<uint16_t>(c.cylinders - 1);
    s.min_head = 0;
    s.max_head = static_cast<uint16_t>(c.heads - 1);
    s.min_sectors = s.max_sectors = c.sectors;
    s.min_length = s.max_length = kSectorSize;
    s.min_sector_id = 1;
    s.max_sector_id = static_cast<uint8_t>(c.sectors);
    return s;
}

// The capacity byte of the store, 0 when it matches none of the seven.
int capacity_of(BlockStore *store, StoreStats *stats, uint8_t *capacity)
{
    int err = vstore_get_stats(store, stats);
    if (err) return err;
    *capacity = 0;
    for (uint8_t i = 0; i < QRST_CAPACITIES; ++i) {
        const StoreStats want = capacity_stats(qrst_capacities[i]);
        if (vstore_same_stats(stats, &want)) {
            *capacity = static_cast<uint8_t>(i + 1);
            break;
        }
    }
    return TAV_ERR_NONE;
}

// Refuses, before the file is touched, a disc that QRST cannot hold: a
// track of another sector count, a sector of another length, sectors not
// numbered 1 to n, or a shape that is none of the capacities.
int qrst_check(VornInstance *vi)
{
    StoreLimits limits{};
    limits.format = "QRST";
    limits.size = kSectorSize;
    limits.ids = LIMIT_IDS_RUN;
    limits.first = 1;
    limits.tracks = LIMIT_TRACKS_EQUAL;
    // Sectors are known by their place alone, on MFM tracks.
    limits.id_fixed = LIMIT_ID_CYLINDER | LIMIT_ID_HEAD | LIMIT_ID_SIZE;
    limits.modes = LIMIT_MODE_MFM;
    char why[256] = "";
    int err = vstore_limits_why(vi->store, &limits, why, sizeof why);
    if (err && err != TAV_ERR_DISC_UNSUITABLE) return err;
    StoreStats s;
    uint8_t capacity = 0;
    if (!err) {
        if ((err = capacity_of(vi->store, &s, &capacity))) return err;
        if (capacity == 0)
            std::snprintf(why, sizeof why,
                          "its %u cylinders of %u heads of %u sectors are none of the seven "
                          "capacities",
                          s.empty ? 0u : s.max_cylinder + 1u, s.empty ? 0u : s.max_head + 1u,
                          unsigned{s.max_sectors});
    }
    if (!why[0]) return TAV_ERR_NONE;
    // What does not fit, then the format's own refusal (no line end).
    const char *name = tav_disc_name(&vi->head);
    vstore_refuse("QRST", name, "%s", why);
    tav_message("%s cannot be accurately represented in QRST format. Abandoning.", name);
    return TAV_ERR_READ_ONLY;
}

// A track's bytes in ascending sector ID order (null for a track without
// sectors).
int track_data(BlockStore *store, const TrackHeader *t, BufPtr &data, uint16_t *length)
{
    void *raw = nullptr;
    int err = vstore_load_track_data(store, t, &raw, length, 0, VSTORE_GATHER_DATA);
    data.reset(static_cast<uint8_t *>(raw));
    return err;
}

int qrst_checksum_track(BlockStore *store, uint16_t, uint16_t, const TrackHeader *t, void *context)
{
    QrstInstance *q = static_cast<QrstInstance *>(context);
    if (t->count == 0) {
        for (uint16_t i = 0; i < q->track_size; ++i) q->checksum += t->filler * ++q->position;
        return TAV_ERR_NONE;
    }
    BufPtr data;
    uint16_t length = 0;
    int err = track_data(store, t, data, &length);
    if (err) return err;
    for (uint16_t i = 0; i < length; ++i) q->checksum += data.get()[i] * ++q->position;
    return TAV_ERR_NONE;
}

int qrst_write_track(BlockStore *store, uint16_t cylinder, uint16_t head, const TrackHeader *t,
                     void *context)
{
    QrstInstance *q = static_cast<QrstInstance *>(context);
    uint8_t rec[kRecHeadLength + 2] = {static_cast<uint8_t>(cylinder), static_cast<uint8_t>(head),
                                       kTypeFill, t->filler, 0};
    if (t->count == 0) return write_exact(q->file, rec, kRecHeadLength + 1);
    bool fill = true;
    for (uint16_t i = 0; i < t->count && fill; ++i)
        fill = (t->sectors[i].copies == 0 || t->sectors[i].data_offset == 0) &&
               t->sectors[i].filler == t->sectors[0].filler;
    if (fill) {
        rec[kRecHeadLength] = t->sectors[0].filler;
        return write_exact(q->file, rec, kRecHeadLength + 1);
    }

    BufPtr data;
    uint16_t length = 0;
    int err = track_data(store, t, data, &length);
    if (err) return err;
    const uint32_t packed = qrst_pack_track(data.get(), length, nullptr);
    if (packed < length) {
        std::vector<uint8_t> out(packed);
        qrst_pack_track(data.get(), length, out.data());
        rec[kRecType] = kTypePacked;
        vstore_put_le16(static_cast<uint16_t>(packed), rec + kRecHeadLength);
        if ((err = write_exact(q->file, rec, sizeof rec))) return err;
        return write_exact(q->file, out.data(), out.size());
    }
    rec[kRecType] = kTypeRaw;
    if ((err = write_exact(q->file, rec, kRecHeadLength))) return err;
    return write_exact(q->file, data.get(), length);
}

// Puts UTF-8 text into a header field in code page 437, zero-ended when
// shorter than the field.
void put_field(uint8_t *field, size_t size, const std::string &text)
{
    const int need = tav_utf8_to_cp437(text.c_str(), nullptr, -1);
    std::vector<char> out(static_cast<size_t>(need > 0 ? need : 1), 0);
    tav_utf8_to_cp437(text.c_str(), out.data(), need);
    const size_t n = strnlen(out.data(), size);
    std::memcpy(field, out.data(), n);
}

int qrst_save(VornInstance *vi, FILE *fp)
{
    QrstInstance *q = as_qrst(vi);
    uint8_t h[QRST_HEADER_SIZE] = {};
    std::memcpy(h + kSigOffset, kSignature, kSigLength);
    std::memcpy(h + kUnknownOffset, kUnknownBytes, kUnknownLength);
    h[kVolumeOffset] = 1;
    h[kVolumeCountOffset] = 1;
    uint8_t volume[2];
    uint16_t got = sizeof volume;
    if (vstore_get_keyed_block(vi->store, kPrivateKey, volume, &got) == TAV_ERR_NONE && got >= 2) {
        h[kVolumeOffset] = volume[0];
        h[kVolumeCountOffset] = volume[1];
    }

    const char *comment = nullptr;
    if (tav_get_comment(&vi->head, &comment) == TAV_ERR_NONE && comment) {
        const std::string text(comment);
        const size_t cr = text.find('\r');
        if (cr == std::string::npos) {
            put_field(h + kTitleOffset, kTitleLength, text);
        } else {
            put_field(h + kTitleOffset, kTitleLength, text.substr(0, cr));
            const size_t rest = text.find_first_not_of("\r\n", cr);
            if (rest != std::string::npos)
                put_field(h + kDescOffset, kDescWriteLength, text.substr(rest));
        }
    }

    StoreStats s;
    uint8_t capacity;
    int err = capacity_of(vi->store, &s, &capacity);
    if (err) return err;
    h[QRST_CAPACITY_OFFSET] = capacity;
    q->track_size = static_cast<uint16_t>(s.max_length * s.max_sectors);
    q->position = 0;
    q->checksum = 0;
    if ((err = vstore_foreach_track(vi->store, qrst_checksum_track, SIDES_ALT, q))) return err;
    vstore_put_le32(q->checksum, h + kChecksumOffset);

    if ((err = write_exact(fp, h, sizeof h))) return err;
    q->file = fp;
    err = vstore_foreach_track(vi->store, qrst_write_track, SIDES_ALT, q);
    q->file = nullptr;
    return err;
}

const VornFormat kQrstFormat = {
    .cls = &tav_class_qrst,
    .save_message = "Writing QRST file",
    .detect = qrst_detect,
    .load = qrst_load,
    .check = qrst_check,
    .save = qrst_save,
};

}  // namespace

int qrst_unpack_track(FILE *fp, uint8_t *track, uint16_t track_size,
                                 uint16_t packed_length, DumpFn dump, uint32_t address)
{
    std::memset(track, kUnreachedFill, track_size);
    uint32_t n = packed_length;
    uint32_t pos = 0;
    uint8_t lit[kMaxGroupCount];
    while (n != 0) {
        int c = std::getc(fp);
        if (c == EOF) {
            tav_message("QRST1: Unexpected EOF\n");
            return short_read(fp);
        }
        uint8_t count = static_cast<uint8_t>(c);
        tav_dump_hex(dump, address++, &count, 1, "Literal run of %d bytes", count);
        if (--n == 0) {
            tav_message("QRST2: Compression ends mid-block\n");
            return TAV_ERR_IMAGE_CORRUPT;
        }
        uint32_t l = count;
        if (l > n) {
            tav_message("QRST3: Overlong literal run\n");
            l = n;
        }
        if (l > track_size - pos) {
            tav_message("QRST4: Overlong literal run\n");
            l = track_size - pos;
        }
        if (l && std::fread(lit, 1, l, fp) != l) {
            tav_message("QRST5: Unexpected EOF\n");
            return short_read(fp);
        }
        tav_dump_hex(dump, address, lit, static_cast<uint16_t>(l), "Literal data");
        address += l;
        std::memcpy(track + pos, lit, l);
        pos += l;
        n -= l;
        if (n == 0) break;

        if ((c = std::getc(fp)) == EOF) {
            tav_message("QRST6: Unexpected EOF\n");
            return short_read(fp);
        }
        count = static_cast<uint8_t>(c);
        tav_dump_hex(dump, address++, &count, 1, "RLE run of %d bytes", count);
        if (--n == 0) return TAV_ERR_IMAGE_CORRUPT;
        if ((c = std::getc(fp)) == EOF) {
            tav_message("QRST7: Unexpected EOF\n");
            return short_read(fp);
        }
        const uint8_t value = static_cast<uint8_t>(c);
        tav_dump_hex(dump, address++, &value, 1, "RLE pattern");
        --n;
        uint32_t r = count;
        if (r > track_size - pos) {
            tav_message("QRST8: Overlong repeat run\n");
            r = track_size - pos;
        }
        std::memset(track + pos, value, r);
        pos += r;
    }
    return TAV_ERR_NONE;
}

uint32_t qrst_pack_track(const uint8_t *data, uint16_t length, uint8_t *out)
{
    uint32_t size = 0;
    auto emit = [&](uint8_t b) {
        if (out) out[size] = b;
        ++size;
    };
    const uint32_t len = length;
    uint32_t p = 0;
    while (p < len) {
        uint32_t j = p;
        while (j - p < kMaxGroupCount && j < len &&
               !(j + 2 < len && data[j] == data[j + 1] && data[j] == data[j + 2]))
            ++j;
        emit(static_cast<uint8_t>(j - p));
        for (uint32_t k = p; k < j; ++k) emit(data[k]);
        p = j;
        uint32_t r = 0;
        const uint8_t value = p < len ? data[p] : 0;
        while (r < kMaxGroupCount && p + r < len && data[p + r] == value) ++r;
        emit(static_cast<uint8_t>(r));
        emit(value);
        p += r;
    }
    return size;
}

const DriverClass tav_class_qrst = {
    .inst_size = tav_instance_size<QrstInstance>(),
    .parent = &tav_class_vorn,
    .names = "qrst\0QRST\0",
    .desc = "Quick Release Sector Transfer",
    .open = vorn_derived_open_slot<kQrstFormat>,
    .create = vorn_derived_create_slot<kQrstFormat>,
    .close = vorn_derived_close_slot<kQrstFormat>,
    // the disc operations are the VORN driver's, served from the store
};

}  // namespace tavrin
