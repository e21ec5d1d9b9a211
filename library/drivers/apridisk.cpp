// APRIDISK image files (Apricot discs).  All numbers little-endian.
//
//   header, 128 bytes: "ACT Apricot disk image", 0x1A, 0x04, 104 zero bytes
//   records to the end of the file, each a 16-byte head and its data:
//     0 type (4)          0xE31D0000 deleted, ...01 sector, ...02 comment,
//                         ...03 creator
//     4 compression (2)   0x9E90 raw, 0x3E5A run-length coded
//     6 header size (2)   the data starts this far from the record's start
//     8 data size (4)     bytes of data in the file
//    12 head (1)   13 sector (1)   14 cylinder (2)
//   Run-length data: groups of a 16-bit count and a byte value; one or two
//   bytes after the last whole group are ignored.
//   Comment and creator: code page 437 text with a NUL; comment line breaks
//   are stored as CR.
//
// Each sector record adds one entry to its track, in file order.  Past the
// signature text, a header byte other than these, a record (its head
// included) cut short by the end of the file, an unknown record type or
// compression, or a size that cannot
// be held, makes the file corrupt (never "not APRIDISK": detection would
// then take the damaged file for a raw disc).  A sector or a comment is
// held in one buffer, so data (or an expansion) longer than 65534 bytes is
// refused as well.  Rate, mode and gap are not recorded: loaded tracks are single
// density MFM.  The writer writes its own creator record, then every sector
// cylinder by cylinder and head by head, then the comment.
#include "apridisk.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tavrin/boundary.h"
#include "tavrin/codepage.h"
#include "tavrin/helpers.h"
#include "tavrin/store/limits.h"
#include "tavrin/tavrin.h"

namespace tavrin {

namespace {

// ---- layout ----

constexpr char kSignature[] = "ACT Apricot disk image\x1a\x04";
constexpr size_t kSignatureLength = sizeof kSignature - 1;
// The text alone tells the format; the two bytes after it are header bytes
// like the zeros behind them.
constexpr size_t kSignatureText = sizeof "ACT Apricot disk image" - 1;
constexpr size_t kHeaderLength = 128;

constexpr size_t kRecType = 0;
constexpr size_t kRecCompression = 4;
constexpr size_t kRecHeaderSize = 6;
constexpr size_t kRecDataSize = 8;
constexpr size_t kRecHead = 12;
constexpr size_t kRecSector = 13;
constexpr size_t kRecCylinder = 14;
constexpr uint16_t kRecHeadLength = 16;

constexpr size_t kRleGroup = 3;            // 16-bit count, byte value
constexpr uint32_t kMaxData = 65534;       // one buffer and its NUL
constexpr uint16_t kMaxHead = 255;         // the record's head is one byte

constexpr uint8_t kLoadFiller = 0xF6;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;
constexpr char kCreatorText[] = "TAVRIN v" TAVRIN_VERSION;

using TrackPtr = tavrin::MallocPtr<TrackHeader>;
using TextPtr = tavrin::MallocPtr<char>;
using tavrin::write_exact;

void make_header(uint8_t *h)
{
    std::memset(h, 0, kHeaderLength);
    std::memcpy(h, kSignature, kSignatureLength);
}

bool known_type(uint32_t type)
{
    return type == APRIDISK_DELETED || type == APRIDISK_SECTOR || type == APRIDISK_COMMENT ||
           type == APRIDISK_CREATOR;
}

const char *type_name(uint32_t type)
{
    switch (type) {
    case APRIDISK_DELETED: return "Deleted";
    case APRIDISK_SECTOR: return "Data";
    case APRIDISK_COMMENT: return "Comment";
    case APRIDISK_CREATOR: return "Creator";
    default: return "Unknown";
    }
}

// ---- loader ----

// The signature text is one that no other kind of file carries by chance:
// once it is there, a header or first record that does not check out is a
// damaged APRIDISK file, which the loader reports.  Only a sound header with
// nothing behind it is not taken (it holds no record to tell it by).
int apridisk_detect(FILE *fp)
{
    uint8_t h[kHeaderLength], expected[kHeaderLength], type[4];
    make_header(expected);
    const size_t got = std::fread(h, 1, sizeof h, fp);
    if (got < kSignatureText || std::memcmp(h, kSignature, kSignatureText) != 0)
        return TAV_ERR_DISC_REJECTED;
    if (got == sizeof h && std::memcmp(h, expected, sizeof h) == 0 &&
        std::fread(type, 1, sizeof type, fp) != sizeof type)
        return std::ferror(fp) ? TAV_ERR_SYSTEM : TAV_ERR_DISC_REJECTED;
    return TAV_ERR_NONE;
}

// Reads the record head at the current position and skips the header bytes
// past its fixed 16.  TAV_ERR_SEEK_FAIL when the file ends first.
int apridisk_read_record_header(FILE *fp, ApridiskRecordHeader *out, DumpFn dump)
{
    const off_t at = ftello(fp);
    if (at < 0) return TAV_ERR_SYSTEM;
    const uint32_t p = static_cast<uint32_t>(at);
    uint8_t b[kRecHeadLength];
    if (std::fread(b, 1, sizeof b, fp) != sizeof b)
        return std::ferror(fp) ? TAV_ERR_SYSTEM : TAV_ERR_SEEK_FAIL;
    out->type = vstore_get_le32(b + kRecType);
    out->compression = vstore_get_le16(b + kRecCompression);
    out->header_size = vstore_get_le16(b + kRecHeaderSize);
    out->data_size = vstore_get_le32(b + kRecDataSize);
    out->head = b[kRecHead];
    out->sector = b[kRecSector];
    out->cylinder = vstore_get_le16(b + kRecCylinder);

    tav_dump_heading(dump, "Block");
    tav_dump_hex(dump, p + kRecType, b + kRecType, 4, "Block type: %s", type_name(out->type));
    tav_dump_hex(dump, p + kRecCompression, b + kRecCompression, 2, "Compression");
    tav_dump_hex(dump, p + kRecHeaderSize, b + kRecHeaderSize, 2, "Header size");
    tav_dump_hex(dump, p + kRecDataSize, b + kRecDataSize, 4, "Data size");
    tav_dump_hex(dump, p + kRecHead, b + kRecHead, 1, "Head");
    tav_dump_hex(dump, p + kRecSector, b + kRecSector, 1, "Sector");
    tav_dump_hex(dump, p + kRecCylinder, b + kRecCylinder, 2, "Cylinder");

    // A header shorter than its own fixed part cannot be told apart from
    // garbage: the data would start inside the head just read.
    if (out->header_size < kRecHeadLength) {
        tav_message("APRIDISK record at offset %u has a header size of %u\n", p,
                    out->header_size);
        return TAV_ERR_IMAGE_CORRUPT;
    }
    if (out->header_size > kRecHeadLength) {
        const uint16_t extra = static_cast<uint16_t>(out->header_size - kRecHeadLength);
        tav_dump_file(dump, fp, static_cast<int32_t>(p + kRecHeadLength), extra, "Block data");
        uint8_t skip[256];
        for (uint16_t left = extra; left > 0;) {
            const size_t piece = left < sizeof skip ? left : sizeof skip;
            if (std::fread(skip, 1, piece, fp) != piece)
                return std::ferror(fp) ? TAV_ERR_SYSTEM : TAV_ERR_SEEK_FAIL;
            left = static_cast<uint16_t>(left - piece);
        }
    }
    return TAV_ERR_NONE;
}

// Stores a code page 437 text as the disc's comment or creator.
int put_text(VornInstance *vi, const char *cp437, bool comment)
{
    const int need = tav_cp437_to_utf8(cp437, nullptr, -1);
    std::vector<char> text(static_cast<size_t>(need > 0 ? need : 1), '\0');
    if (need > 0) tav_cp437_to_utf8(cp437, text.data(), need);
    return comment ? vstore_put_comment(vi->store, text.data())
                   : vstore_put_creator(vi->store, text.data());
}

// The track that sector records are being added to.  Records of one track
// usually follow each other, so the track is kept in memory until a record
// of another track comes (or the load ends) instead of being read and
// written back for every sector.
struct PendingTrack {
    TrackPtr track;
    uint16_t cylinder = 0, head = 0;
};

int flush(VornInstance *vi, PendingTrack &p)
{
    if (!p.track) return TAV_ERR_NONE;
    int err = vstore_put_track_header(vi->store, p.track.get(), p.cylinder, p.head);
    p.track.reset();
    return err;
}

// Adds one sector to the end of its track's list.
int put_sector(VornInstance *vi, PendingTrack &p, const ApridiskRecordHeader &r,
               const uint8_t *data, uint16_t length)
{
    const uint16_t c = r.cylinder, h = r.head, s = r.sector;
    // The sector's data goes into the store before its track is fetched;
    // an empty sector keeps filler 0.
    SectorEntry kept{};
    kept.id_sector = static_cast<uint8_t>(s);
    kept.filler = length ? kLoadFiller : 0;
    if (int err = vstore_keep_sector(vi->store, &kept, c, h, data, length, 0)) return err;

    if (!p.track || p.cylinder != c || p.head != h) {
        int err = flush(vi, p);
        if (err) return err;
        TrackHeader *raw = nullptr;
        if ((err = vstore_get_track_header(vi->store, &raw, c, h))) return err;
        p.track.reset(raw);
        p.cylinder = c;
        p.head = h;
    }
    if (p.track) {
        if (p.track->count == UINT16_MAX) return TAV_ERR_IMAGE_CORRUPT;
        TrackHeader *grown =
            vstore_resize_track_header(p.track.get(), static_cast<uint16_t>(p.track->count + 1));
        if (!grown) return TAV_ERR_OUT_OF_MEMORY;
        (void)p.track.release();
        p.track.reset(grown);
    } else {
        p.track.reset(vstore_alloc_track_header(1));
        if (!p.track) return TAV_ERR_OUT_OF_MEMORY;
        p.track->rate = TRACK_RATE_SD;
        p.track->mode = TRACK_MODE_MFM;
        p.track->filler = kLoadFiller;
    }
    TrackHeader &t = *p.track;
    t.gap3 = vstore_format_gap3(t.count);

    SectorEntry &e = t.sectors[t.count - 1];
    e = kept;
    e.id_cylinder = static_cast<uint8_t>(c);
    e.id_head = static_cast<uint8_t>(h);
    e.size_code = tav_size_to_psh(length);
    e.data_length = length;
    return TAV_ERR_NONE;
}

// Loads the record at the current position; the file ending inside it is
// damage.
int apridisk_load_record(VornInstance *vi, PendingTrack &pending, FILE *fp, DumpFn dump)
{
    const off_t start = ftello(fp);
    if (start < 0) return TAV_ERR_SYSTEM;
    ApridiskRecordHeader r;
    int err = apridisk_read_record_header(fp, &r, dump);
    if (err == TAV_ERR_SEEK_FAIL) {
        tav_message("%s: APRIDISK file ends inside the record at offset %lld\n", vi->filename,
                    static_cast<long long>(start));
        return TAV_ERR_IMAGE_CORRUPT;
    }
    if (err) return err;

    if (!known_type(r.type) ||
        (r.compression != APRIDISK_RAW && r.compression != APRIDISK_RLE)) {
        tav_message("%s: unknown APRIDISK record type 0x%08lx or compression 0x%04x at "
                    "offset %lld\n",
                    vi->filename, static_cast<unsigned long>(r.type), r.compression,
                    static_cast<long long>(start));
        return TAV_ERR_IMAGE_CORRUPT;
    }
    if (r.data_size > kMaxData || (r.compression == APRIDISK_RLE && r.data_size < kRleGroup)) {
        tav_message("%s: APRIDISK record at offset %lld with a data size of %lu\n",
                    vi->filename, static_cast<long long>(start),
                    static_cast<unsigned long>(r.data_size));
        return TAV_ERR_IMAGE_CORRUPT;
    }

    const off_t at = ftello(fp);
    if (at < 0) return TAV_ERR_SYSTEM;
    if (r.type == APRIDISK_DELETED) {
        tav_dump_file(dump, fp, static_cast<int32_t>(at), static_cast<int32_t>(r.data_size),
                      "Deleted data");
        return fseeko(fp, static_cast<off_t>(r.data_size), SEEK_CUR) == 0 ? TAV_ERR_NONE
                                                                            : TAV_ERR_SYSTEM;
    }

    std::vector<uint8_t> data(r.data_size + 1u, 0);
    if (std::fread(data.data(), 1, r.data_size, fp) != r.data_size) {
        if (std::ferror(fp)) return TAV_ERR_SYSTEM;
        tav_message("%s: APRIDISK file ends inside the record at offset %lld\n", vi->filename,
                    static_cast<long long>(start));
        return TAV_ERR_IMAGE_CORRUPT;
    }
    const bool coded = r.compression == APRIDISK_RLE;
    tav_dump_hex(dump, static_cast<uint32_t>(at), data.data(), static_cast<uint16_t>(r.data_size),
                 coded ? "Compressed data" : "Uncompressed data");
    uint32_t length = r.data_size;
    if (coded) {
        length = apridisk_rle_expand(r.data_size, data.data(), nullptr);
        if (length > kMaxData) {
            tav_message("%s: APRIDISK record expands to %lu bytes\n", vi->filename,
                        static_cast<unsigned long>(length));
            return TAV_ERR_IMAGE_CORRUPT;
        }
        std::vector<uint8_t> plain(length + 1u, 0);
        apridisk_rle_expand(r.data_size, data.data(), plain.data());
        data.swap(plain);
    }

    char *text = reinterpret_cast<char *>(data.data());
    switch (r.type) {
    case APRIDISK_COMMENT:
        for (uint32_t k = 0; k < length; ++k)
            if (data[k] == kCr && data[k + 1] != kLf) data[k] = kLf;
        return put_text(vi, text, true);
    case APRIDISK_CREATOR:
        return put_text(vi, text, false);
    default:
        return put_sector(vi, pending, r, data.data(), static_cast<uint16_t>(length));
    }
}

int apridisk_load(VornInstance *vi, FILE *fp, DumpFn dump)
{
    uint8_t h[kHeaderLength], expected[kHeaderLength];
    make_header(expected);
    const size_t got = std::fread(h, 1, sizeof h, fp);
    if (got < kSignatureText || std::memcmp(h, kSignature, kSignatureText) != 0)
        return std::ferror(fp) ? TAV_ERR_SYSTEM : TAV_ERR_DISC_REJECTED;
    tav_dump_heading(dump, "Apridisk disk image");
    tav_dump_hex(dump, 0, h, static_cast<uint16_t>(got), "Magic number");
    if (got != sizeof h) {
        if (std::ferror(fp)) return TAV_ERR_SYSTEM;
        tav_message("%s: APRIDISK file ends at offset %u inside its %u-byte header\n",
                    vi->filename, static_cast<unsigned>(got), static_cast<unsigned>(kHeaderLength));
        return TAV_ERR_IMAGE_CORRUPT;
    }
    for (size_t i = kSignatureText; i < sizeof h; ++i) {
        if (h[i] != expected[i]) {
            tav_message("%s: APRIDISK header byte at offset %u is 0x%02x, not 0x%02x\n",
                        vi->filename, static_cast<unsigned>(i), h[i], expected[i]);
            return TAV_ERR_IMAGE_CORRUPT;
        }
    }
    PendingTrack pending;
    for (;;) {
        int c = std::getc(fp);
        if (c == EOF) return std::ferror(fp) ? TAV_ERR_SYSTEM : flush(vi, pending);
        std::ungetc(c, fp);
        int err = apridisk_load_record(vi, pending, fp, dump);
        if (err) return err;
    }
}

// ---- writer ----

void put_record_head(uint8_t *b, uint32_t type, uint16_t compression, uint32_t data_size,
                     uint8_t head, uint8_t sector, uint16_t cylinder)
{
    vstore_put_le32(type, b + kRecType);
    vstore_put_le16(compression, b + kRecCompression);
    vstore_put_le16(kRecHeadLength, b + kRecHeaderSize);
    vstore_put_le32(data_size, b + kRecDataSize);
    b[kRecHead] = head;
    b[kRecSector] = sector;
    vstore_put_le16(cylinder, b + kRecCylinder);
}

int apridisk_write_empty(VornInstance *, FILE *fp)
{
    uint8_t h[kHeaderLength];
    make_header(h);
    return write_exact(fp, h, sizeof h);
}

int apridisk_write_creator(FILE *fp)
{
    std::vector<uint8_t> rec(kRecHeadLength + sizeof kCreatorText);
    put_record_head(rec.data(), APRIDISK_CREATOR, APRIDISK_RAW, sizeof kCreatorText, 0, 0, 0);
    std::memcpy(rec.data() + kRecHeadLength, kCreatorText, sizeof kCreatorText);
    return write_exact(fp, rec.data(), rec.size());
}

int apridisk_write_comment(BlockStore *store, FILE *fp)
{
    char *raw = nullptr;
    int err = vstore_get_comment(store, &raw);   // not written without it
    if (err) return err;
    TextPtr comment(raw);
    if (!comment) return TAV_ERR_NONE;
    const int need = tav_utf8_to_cp437(comment.get(), nullptr, -1);
    if (need <= 0) return TAV_ERR_NONE;
    std::vector<uint8_t> rec(kRecHeadLength + static_cast<size_t>(need), 0);
    char *text = reinterpret_cast<char *>(rec.data() + kRecHeadLength);
    tav_utf8_to_cp437(comment.get(), text, need);
    // The loader holds a record in one buffer of at most kMaxData bytes.
    size_t length = std::strlen(text) + 1;
    if (length > kMaxData) {
        length = kMaxData;
        text[length - 1] = '\0';
    }
    // A line end is judged by the text's own bytes, not by one this loop
    // has just turned into CR: "a\n\nb" keeps both its line ends.
    for (size_t k = 1, before = static_cast<uint8_t>(text[0]); k < length; ++k) {
        const uint8_t here = static_cast<uint8_t>(text[k]);
        if (here == kLf && before != kCr) text[k] = static_cast<char>(kCr);
        before = here;
    }
    put_record_head(rec.data(), APRIDISK_COMMENT, APRIDISK_RAW, static_cast<uint32_t>(length), 0,
                    0, 0);
    return write_exact(fp, rec.data(), kRecHeadLength + length);
}

struct WriteContext {
    FILE *fp;
    std::vector<uint8_t> record;
};

int apridisk_write_sector_record(BlockStore *store, uint16_t cylinder, uint16_t head,
                                 SectorEntry *e, const TrackHeader *, void *context)
{
    auto *ctx = static_cast<WriteContext *>(context);
    std::vector<uint8_t> &rec = ctx->record;
    const uint8_t h = static_cast<uint8_t>(head);
    if (e->copies == 0 || e->data_offset == 0) {
        rec.assign(kRecHeadLength + kRleGroup, 0);
        put_record_head(rec.data(), APRIDISK_SECTOR, APRIDISK_RLE, kRleGroup, h, e->id_sector,
                        cylinder);
        vstore_put_le16(e->data_length, rec.data() + kRecHeadLength);
        rec[kRecHeadLength + 2] = e->filler;
    } else {
        // The block's first data-length bytes; the filler where it holds less.
        rec.assign(kRecHeadLength + e->data_length, e->filler);
        put_record_head(rec.data(), APRIDISK_SECTOR, APRIDISK_RAW, e->data_length, h,
                        e->id_sector, cylinder);
        uint16_t got = e->data_length;
        if (got) {
            int err = vstore_get_block(store, e->data_offset, nullptr, rec.data() + kRecHeadLength,
                                       &got);
            if (err && err != TAV_ERR_OVERRUN) return err;
        }
    }
    return write_exact(ctx->fp, rec.data(), rec.size());
}

int apridisk_check_track(BlockStore *, uint16_t cylinder, uint16_t head, const TrackHeader *t,
                         void *context)
{
    const char *name = static_cast<const char *>(context);
    if (head > kMaxHead)
        return vstore_refuse("APRIDISK", name,
                             "track at cylinder %u head %u is outside what APRIDISK can hold "
                             "(heads 0-%u)",
                             cylinder, head, kMaxHead);
    for (uint16_t i = 0; i < t->count; ++i) {
        if (t->sectors[i].data_length > kMaxData)
            return vstore_refuse("APRIDISK", name,
                                 "a sector of cylinder %u head %u holds %u bytes; at most %lu can "
                                 "be read back",
                                 cylinder, head, t->sectors[i].data_length,
                                 static_cast<unsigned long>(kMaxData));
    }
    return TAV_ERR_NONE;
}

int apridisk_check(VornInstance *vi)
{
    const char *name = tav_disc_name(&vi->head);
    int err = vstore_foreach_track(vi->store, apridisk_check_track, SIDES_ALT,
                                   const_cast<char *>(name));
    if (err) return err;
    // A sector record names the sector by its place and number; its size
    // code is the length's, and every track loads as MFM.
    StoreLimits limits{};
    limits.format = "APRIDISK";
    limits.id_fixed = LIMIT_ID_CYLINDER | LIMIT_ID_HEAD | LIMIT_ID_SIZE;
    limits.modes = LIMIT_MODE_MFM;
    return vstore_check_limits(vi->store, &limits, name);
}

int apridisk_save(VornInstance *vi, FILE *fp)
{
    int err = apridisk_write_empty(vi, fp);
    if (!err) err = apridisk_write_creator(fp);
    if (!err) {
        WriteContext ctx{fp, {}};
        err = vstore_foreach_sector(vi->store, apridisk_write_sector_record, SIDES_ALT, &ctx);
    }
    if (!err) err = apridisk_write_comment(vi->store, fp);
    return err;
}

const VornFormat kApridiskFormat = {
    .cls = &tav_class_apridisk,
    .load_message = "Loading APRIDISK file into memory",
    .save_message = "Compressing APRIDISK file",
    .detect = apridisk_detect,
    .load = apridisk_load,
    .write_empty = apridisk_write_empty,
    .check = apridisk_check,
    .save = apridisk_save,
};

}  // namespace

uint32_t apridisk_rle_expand(uint32_t length, const uint8_t *data, uint8_t *out)
{
    uint32_t total = 0;
    for (uint32_t at = 0; at + kRleGroup <= length; at += kRleGroup) {
        const uint16_t count = vstore_get_le16(data + at);
        if (out) std::memset(out + total, data[at + 2], count);
        total += count;
    }
    return total;
}

const DriverClass tav_class_apridisk = {
    .inst_size = tav_instance_size<ApridiskInstance>(),
    .parent = &tav_class_vorn,
    .names = "apridisk\0",
    .desc = "APRIDISK file driver",
    .open = vorn_derived_open_slot<kApridiskFormat>,
    .create = vorn_derived_create_slot<kApridiskFormat>,
    .close = vorn_derived_close_slot<kApridiskFormat>,
    // the disc operations are the VORN driver's, served from the store
};

}  // namespace tavrin
