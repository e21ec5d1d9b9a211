// CFI (Compressed Floppy Image) files.
//
//   No file header: tracks one after another from offset 0 to the end of the
//   file, in logical track order.  Each track is
//     0  2  stored length L (little-endian): the bytes of blocks that follow
//     2  L  blocks, filling exactly L bytes
//   and each block starts with a 16-bit little-endian header h:
//     bit 15 set    run block, 3 bytes: the next byte repeated h & 0x7FFF times
//     bit 15 clear  literal block, h + 2 bytes: the next h bytes (h >= 1)
//   The expanded bytes of a track are its sectors' data, one after another.
//
// The file records no sector IDs and no geometry.  Both come from the first
// track read as a boot sector; when that is not recognised, from its length:
// a PCW 720K, 1200K or 1440K layout with as many 512-byte sectors as the
// track holds.  Every track gets that geometry's sector numbering; a track
// that holds more or fewer bytes keeps all of them, a short last sector
// included.  The geometry is kept in the store ("GEOM"), as the tracks do
// not record their data rate.  A track may expand to at most 65535 bytes,
// its sectors must be numbered below 256, and its cylinder and head must be
// below 256; a file beyond these limits is refused as corrupt.
//
// A track without sectors is left out of the file only at the end: one that
// is followed by a track with sectors is written as an empty track (a run of
// no bytes), so that the tracks after it keep their places.  The writer walks
// the tracks in the order the loader will give them back (that of the
// geometry it will find on the first track), so a disc survives being
// written and read again; a disc whose sectors the loader would cut
// otherwise (another length than that geometry's, but for a shorter last
// sector on a track), number otherwise (each track from the geometry's
// first number on, without a gap) or place otherwise (that geometry's
// cylinders and heads, found for the whole file) is refused before the
// file is touched.
#include "cfi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tavrin/boundary.h"
#include "tavrin/formats.h"
#include "tavrin/helpers.h"
#include "tavrin/store/limits.h"
#include "tavrin/probe.h"
#include "tavrin/tavrin.h"

namespace tavrin {

namespace {

constexpr size_t kLengthSize = 2;              // the stored length before each track
constexpr size_t kBlockHeaderSize = 2;
constexpr uint16_t kRunFlag = 0x8000;
constexpr uint16_t kCountMask = 0x7FFF;
constexpr size_t kRunBlockSize = 3;            // header and the repeated byte
constexpr uint16_t kMinStoredLength = 3;       // the smallest block there is
constexpr uint32_t kMaxStoredLength = 0xFFFF;
constexpr uint16_t kMaxBlockCount = 0x7FFF;    // longest run or literal block
constexpr size_t kShortestRun = 6;             // shorter runs stay literal bytes

// The most that one track may expand to: what the store can hand back as
// one track's data when the file is written again.
constexpr uint32_t kMaxExpanded = 0xFFFF;
// What a sector ID and a track position in the store can hold.
constexpr uint32_t kMaxIdSector = 0xFF;
constexpr uint16_t kMaxCylinder = 0xFF;
constexpr uint16_t kMaxHead = 0xFF;

// Geometry when the first track is no boot sector: by 512-byte sectors per
// track, up to 10 / up to 16 / more.
constexpr uint16_t kGuessSectorSize = 512;
constexpr uint32_t kPcw720Sectors = 10;
constexpr uint32_t kPcw1200Sectors = 16;

constexpr uint8_t kTrackFiller = 0xF6;

using TrackPtr = tavrin::MallocPtr<TrackHeader>;
using BytePtr = tavrin::MallocPtr<uint8_t>;

CfiInstance *as_cfi(VornInstance *vi) { return reinterpret_cast<CfiInstance *>(vi); }

// A 16-bit little-endian value; TAV_ERR_SEEK_FAIL when either byte is missing.
int cfi_read_u16(uint16_t *value, FILE *fp)
{
    uint8_t b[2];
    if (std::fread(b, 1, sizeof b, fp) != sizeof b) return TAV_ERR_SEEK_FAIL;
    *value = vstore_get_le16(b);
    return TAV_ERR_NONE;
}

// Walks the blocks of one track: checks them, adds up the expanded length
// and, when out is given, expands into it and dumps each block at its file
// offset (at is the offset of the first block).
int cfi_decode_track(uint16_t stored_length, const uint8_t *stored, uint8_t *out,
                     uint32_t *expanded, uint32_t at, DumpFn dump)
{
    uint32_t pos = 0, total = 0;
    while (pos < stored_length) {
        const uint32_t left = stored_length - pos;
        if (left < kBlockHeaderSize) return TAV_ERR_DISC_REJECTED;
        const uint8_t *block = stored + pos;
        const uint16_t h = vstore_get_le16(block);
        const uint16_t count = h & kCountMask;
        const bool run = (h & kRunFlag) != 0;
        const uint32_t size = run ? kRunBlockSize : kBlockHeaderSize + uint32_t{count};
        if ((!run && count == 0) || left < size) return TAV_ERR_DISC_REJECTED;
        if (total + count > kMaxExpanded) return TAV_ERR_IMAGE_CORRUPT;
        if (out) {
            tav_dump_hex(dump, at + pos, block, kBlockHeaderSize, "Block length = %d %s", count,
                         run ? "Compressed" : "Uncompressed");
            if (run) {
                std::memset(out + total, block[kBlockHeaderSize], count);
                tav_dump_hex(dump, at + pos + kBlockHeaderSize, block + kBlockHeaderSize, 1,
                             "Pattern");
            } else {
                std::memcpy(out + total, block + kBlockHeaderSize, count);
                tav_dump_hex(dump, at + pos + kBlockHeaderSize, block + kBlockHeaderSize, count,
                             "Uncompressed data");
            }
        }
        total += count;
        pos += size;
    }
    *expanded = total;
    return TAV_ERR_NONE;
}

// The number of complete tracks from the current position to the end of
// the file; the position is left at the start again.
int count_tracks(FILE *fp, uint32_t *count)
{
    const off_t start = ftello(fp);
    if (start < 0 || fseeko(fp, 0, SEEK_END) != 0) return TAV_ERR_SYSTEM;
    const off_t end = ftello(fp);
    if (end < 0 || fseeko(fp, start, SEEK_SET) != 0) return TAV_ERR_SYSTEM;
    uint32_t n = 0;
    for (off_t pos = start; end - pos >= static_cast<off_t>(kLengthSize); ++n) {
        uint16_t length;
        if (cfi_read_u16(&length, fp) != TAV_ERR_NONE) break;
        pos += static_cast<off_t>(kLengthSize) + length;
        if (pos > end || fseeko(fp, pos, SEEK_SET) != 0) break;
    }
    if (std::ferror(fp)) return TAV_ERR_SYSTEM;
    std::clearerr(fp);
    *count = n;
    return fseeko(fp, start, SEEK_SET) == 0 ? TAV_ERR_NONE : TAV_ERR_SYSTEM;
}

// A geometry that every track of the file can be placed and numbered by.
bool usable(DiscGeometry &g, uint32_t tracks)
{
    if (g.heads == 0 || g.heads > kMaxHead || g.sectors == 0 || g.secsize == 0 ||
        g.cylinders > kMaxCylinder || g.sidedness > SIDES_EXTSURFACE)
        return false;
    if (g.sidedness == SIDES_OUTBACK && g.heads > 2) return false;
    // A file with more tracks than the geometry has gets more cylinders.
    const uint32_t needed = (tracks + g.heads - 1) / g.heads;
    if (needed > g.cylinders) g.cylinders = static_cast<uint16_t>(needed > 0xFFFF ? 0xFFFF : needed);
    if (g.cylinders == 0) g.cylinders = 1;
    return tav_logical_to_track(&g, 0, nullptr, nullptr) == TAV_ERR_NONE;
}

// The geometry of the whole disc, from the first track's expanded data.
int geometry_of(const std::vector<uint8_t> &data, uint32_t tracks, DiscGeometry *out)
{
    DiscGeometry g{};
    if (tav_geometry_from_boot_len(&g, data.data(), data.size()) == TAV_ERR_NONE &&
        usable(g, tracks)) {
        *out = g;
        return TAV_ERR_NONE;
    }
    const uint32_t s = static_cast<uint32_t>(data.size()) / kGuessSectorSize;
    const int format = s <= kPcw720Sectors    ? FMT_PCW720
                       : s <= kPcw1200Sectors ? FMT_PCW1200
                                              : FMT_PCW1440;
    g = DiscGeometry{};
    int err = tav_get_format(format, &g, nullptr, nullptr);
    if (err) return err;
    if (s) g.sectors = static_cast<uint16_t>(s);   // an empty first track keeps the format's
    if (!usable(g, tracks)) return TAV_ERR_BAD_FORMAT;   // (never for the built-in formats)
    *out = g;
    return TAV_ERR_NONE;
}

// Loads the next track of the file; TAV_ERR_OVERRUN when there is none.
int cfi_load_track(uint32_t track_no, CfiInstance *ci, FILE *fp, DumpFn dump, uint32_t tracks)
{
    VornInstance *vi = &ci->vorn;
    const off_t start = ftello(fp);
    if (start < 0) return TAV_ERR_SYSTEM;
    uint8_t length_field[kLengthSize];
    const size_t got = std::fread(length_field, 1, kLengthSize, fp);
    if (got < kLengthSize) {
        if (std::ferror(fp)) return TAV_ERR_SYSTEM;
        return got ? TAV_ERR_DISC_REJECTED : TAV_ERR_OVERRUN;   // half a length, or the end
    }
    const uint16_t stored_length = vstore_get_le16(length_field);
    if (stored_length < kMinStoredLength) return TAV_ERR_DISC_REJECTED;
    const uint32_t at = static_cast<uint32_t>(start);
    uint8_t length_bytes[kLengthSize];
    vstore_put_le16(stored_length, length_bytes);
    tav_dump_heading(dump, "Track %u", track_no);
    tav_dump_hex(dump, at, length_bytes, kLengthSize, "Stored length = %d", stored_length);

    std::vector<uint8_t> stored(stored_length);
    if (std::fread(stored.data(), 1, stored.size(), fp) != stored.size())
        return std::ferror(fp) ? TAV_ERR_SYSTEM : TAV_ERR_DISC_REJECTED;
    uint32_t expanded = 0;
    int err = cfi_decode_track(stored_length, stored.data(), nullptr, &expanded,
                               at + kLengthSize, nullptr);
    if (err == TAV_ERR_IMAGE_CORRUPT)
        tav_message("%s: CFI track %u expands to more than %u bytes\n", vi->filename,
                    track_no, kMaxExpanded);
    if (err) return err;
    std::vector<uint8_t> data(expanded);
    if ((err = cfi_decode_track(stored_length, stored.data(), data.data(), &expanded,
                                at + kLengthSize, dump)))
        return err;

    if (track_no == 0 && (err = geometry_of(data, tracks, &ci->geometry))) return err;
    const DiscGeometry &g = ci->geometry;
    uint16_t cylinder, head;
    if (track_no > 0xFFFF || tav_logical_to_track(&g, static_cast<uint16_t>(track_no), &cylinder,
                                                  &head) != TAV_ERR_NONE ||
        cylinder > kMaxCylinder || head > kMaxHead) {
        tav_message("%s: CFI file has more tracks than a disc can hold\n", vi->filename);
        return TAV_ERR_IMAGE_CORRUPT;
    }

    // Whole sectors, then whatever is left as a short last one.
    const uint32_t size = g.secsize;
    const uint32_t count = (expanded + size - 1) / size;
    const uint32_t first = tav_recorded_sector(&g, head, g.secbase);
    if (count > 0 && first + count - 1 > kMaxIdSector) {
        tav_message("%s: CFI track %u holds more sectors than can be numbered\n",
                    vi->filename, track_no);
        return TAV_ERR_IMAGE_CORRUPT;
    }
    TrackPtr track(vstore_alloc_track_header(static_cast<uint16_t>(count)));
    if (!track) return TAV_ERR_OUT_OF_MEMORY;
    track->rate = TRACK_RATE_UNKNOWN;
    track->mode = static_cast<uint8_t>(g.recmode & RECMODE_MASK);
    track->gap3 = g.fmtgap;
    track->filler = kTrackFiller;
    const uint8_t id_head = static_cast<uint8_t>(tav_recorded_head(&g, head));
    for (uint32_t i = 0; i < count; ++i) {
        SectorEntry &e = track->sectors[i];
        const uint32_t offset = i * size;
        const uint32_t length = expanded - offset < size ? expanded - offset : size;
        e.id_cylinder = static_cast<uint8_t>(cylinder);
        e.id_head = id_head;
        e.id_sector = static_cast<uint8_t>(first + i);
        e.size_code = tav_size_to_psh(g.secsize);
        e.data_length = static_cast<uint16_t>(length);
        const uint8_t *p = data.data() + offset;
        if ((err = vstore_keep_sector(vi->store, &e, cylinder, head, p,
                                      static_cast<uint16_t>(length), 0)))
            return err;
    }
    return vstore_put_track_header(vi->store, track.get(), cylinder, head);
}

int cfi_load(VornInstance *vi, FILE *fp, DumpFn dump)
{
    CfiInstance *ci = as_cfi(vi);
    ci->geometry = DiscGeometry{};
    tav_dump_heading(dump, "Compressed Floppy Image disk file");
    uint32_t tracks = 0;
    int err = count_tracks(fp, &tracks);
    if (err) return err;
    uint32_t track_no = 0;
    for (;; ++track_no) {
        const off_t at = ftello(fp);
        if (at < 0) return TAV_ERR_SYSTEM;
        err = cfi_load_track(track_no, ci, fp, dump, tracks);
        if (err == TAV_ERR_OVERRUN) break;
        // The file has no signature, so a first track that does not read
        // says it is no CFI file; a later one says it is a damaged one.
        if (err == TAV_ERR_DISC_REJECTED && track_no > 0) {
            tav_message("%s: CFI track %u at offset %lu is cut short or damaged\n",
                        vi->filename, track_no, static_cast<unsigned long>(at));
            return TAV_ERR_IMAGE_CORRUPT;
        }
        if (err) return err;
    }
    // The file records no geometry: keep the one the tracks were numbered
    // by, so that the disc is read with it (its data rate above all, which
    // the tracks do not record).
    return track_no ? vstore_put_geometry(vi->store, &ci->geometry) : TAV_ERR_NONE;
}

// The number of bytes equal to the first, counting from the first, at most
// left and at most the longest block.
uint32_t cfi_run_length(uint32_t left, const uint8_t *data)
{
    const uint32_t limit = left < kMaxBlockCount ? left : kMaxBlockCount;
    uint32_t n = 1;
    while (n < limit && data[n] == data[0]) ++n;
    return left ? n : 0;
}

void put_header(std::vector<uint8_t> &out, uint16_t h)
{
    uint8_t b[kBlockHeaderSize];
    vstore_put_le16(h, b);
    out.insert(out.end(), b, b + kBlockHeaderSize);
}

// Packs one track's data into its stored length and blocks.
void pack_track(const uint8_t *data, uint32_t length, std::vector<uint8_t> &out)
{
    out.assign(kLengthSize, 0);
    uint32_t literal = 0, literal_start = 0;
    auto flush = [&] {
        if (!literal) return;
        put_header(out, static_cast<uint16_t>(literal));
        out.insert(out.end(), data + literal_start, data + literal_start + literal);
        literal = 0;
    };
    for (uint32_t i = 0; i < length;) {
        const uint32_t run = cfi_run_length(length - i, data + i);
        if (run >= kShortestRun) {
            flush();
            put_header(out, static_cast<uint16_t>(kRunFlag | run));
            out.push_back(data[i]);
            i += run;
            continue;
        }
        if (!literal) literal_start = i;
        ++i;
        if (++literal == kMaxBlockCount) flush();
    }
    flush();
    if (out.size() == kLengthSize) {   // nothing to hold: a run of no bytes
        put_header(out, kRunFlag);
        out.push_back(0);
    }
}

struct WriteContext {
    FILE *fp;
    const char *name;                 // the image's name in messages
    uint32_t pending_empty;           // tracks without sectors not yet written
    std::vector<uint8_t> record;
};

int write_record(FILE *fp, std::vector<uint8_t> &record)
{
    const size_t stored = record.size() - kLengthSize;
    if (stored > kMaxStoredLength) return TAV_ERR_DISC_UNSUITABLE;
    vstore_put_le16(static_cast<uint16_t>(stored), record.data());
    return tavrin::write_exact(fp, record.data(), record.size());
}

// Writes one stored track; tracks without sectors wait until a later track
// with sectors needs them to hold its place.
int cfi_write_track(BlockStore *store, uint16_t cylinder, uint16_t head, const TrackHeader *t,
                    void *context)
{
    auto *ctx = static_cast<WriteContext *>(context);
    void *raw = nullptr;
    uint16_t length = 0;
    int err = t->count ? vstore_load_track_data(store, t, &raw, &length, 0, VSTORE_GATHER_DATA)
                       : TAV_ERR_NONE;
    BytePtr data(static_cast<uint8_t *>(raw));
    if (err == TAV_ERR_IMAGE_CORRUPT)   // more data than one track can hold
        return vstore_refuse("CFI", ctx->name, "cylinder %u head %u holds more than %u bytes",
                             cylinder, head, kMaxExpanded);
    if (err) return err;
    if (length == 0) {
        ++ctx->pending_empty;
        return TAV_ERR_NONE;
    }
    for (; ctx->pending_empty; --ctx->pending_empty) {
        pack_track(nullptr, 0, ctx->record);
        if ((err = write_record(ctx->fp, ctx->record))) return err;
    }
    pack_track(data.get(), length, ctx->record);
    err = write_record(ctx->fp, ctx->record);
    if (err == TAV_ERR_DISC_UNSUITABLE)
        return vstore_refuse("CFI", ctx->name, "cylinder %u head %u does not pack into %u bytes",
                             cylinder, head, kMaxStoredLength);
    return err;
}

// Counts a track position the store has no track at as a track without
// sectors.
int write_position(BlockStore *store, uint16_t cylinder, uint16_t head, WriteContext *ctx)
{
    TrackHeader *t = nullptr;
    int err = vstore_get_track_header(store, &t, cylinder, head);
    TrackPtr track(t);
    if (err) return err;
    if (!track) {
        ++ctx->pending_empty;
        return TAV_ERR_NONE;
    }
    return cfi_write_track(store, cylinder, head, track.get(), ctx);
}

// The geometry the loader will find for the file the writer makes of the
// store: the one geometry_of gives for the first track's data (an empty
// first track when the store has none at cylinder 0 head 0).
// TAV_ERR_IMAGE_CORRUPT when the first track holds more than a track of the
// file can.
int loader_geometry(BlockStore *store, DiscGeometry *g, uint32_t tracks = 0)
{
    TrackHeader *t = nullptr;
    int err = vstore_get_track_header(store, &t, 0, 0);
    if (err) return err;
    TrackPtr first(t);
    std::vector<uint8_t> boot;
    if (first && first->count) {
        void *raw = nullptr;
        uint16_t length = 0;
        err = vstore_load_track_data(store, first.get(), &raw, &length, 0, VSTORE_GATHER_DATA);
        BytePtr data(static_cast<uint8_t *>(raw));
        if (err) return err;
        boot.assign(data.get(), data.get() + length);
    }
    return geometry_of(boot, tracks, g);
}

// The order in which the loader will place the tracks of the file: that of
// the geometry it finds on the first track, over every stored position.
int write_order(BlockStore *store, DiscGeometry *order)
{
    uint16_t cylinders = 0, heads = 0;
    int err = vstore_track_extent(store, &cylinders, &heads);
    if (err) return err;
    *order = DiscGeometry{};
    order->sidedness = SIDES_ALT;
    order->cylinders = cylinders;
    order->heads = heads;
    if (!cylinders || !heads) return TAV_ERR_NONE;

    DiscGeometry g{};
    err = loader_geometry(store, &g);
    if (err == TAV_ERR_IMAGE_CORRUPT) return TAV_ERR_NONE;   // refused when it is written
    if (err == TAV_ERR_BAD_FORMAT) return TAV_ERR_NONE;      // (never for the built-in formats)
    if (err) return err;
    // Every stored track must have a place: a geometry with fewer heads than
    // the store is read alternately.
    if (heads > g.heads && g.sidedness != SIDES_ALT && g.sidedness != SIDES_EXTSURFACE)
        return TAV_ERR_NONE;
    if (g.heads > heads) heads = g.heads;
    order->sidedness = g.sidedness;
    order->heads = heads;
    order->cylinders = cylinders > g.cylinders ? cylinders : g.cylinders;
    return TAV_ERR_NONE;
}

// What the check of the sector lengths carries from track to track.
struct LengthCheck {
    uint16_t size;       // the loader's sector length
    const char *name;
};

// The loader cuts a track's data into sectors of its geometry's length,
// and the last one takes what is left: every sector of a track, in the
// order of their numbers, must be that long, but for the last, which may
// be shorter.
int check_lengths(BlockStore *, uint16_t cylinder, uint16_t head, const TrackHeader *t,
                  void *context)
{
    const LengthCheck &k = *static_cast<const LengthCheck *>(context);
    std::vector<const SectorEntry *> order;
    for (uint16_t i = 0; i < t->count; ++i) order.push_back(&t->sectors[i]);
    std::stable_sort(order.begin(), order.end(), [](const SectorEntry *a, const SectorEntry *b) {
        return a->id_sector < b->id_sector;
    });
    for (size_t i = 0; i < order.size(); ++i) {
        const uint16_t length = order[i]->data_length;
        const bool last = i + 1 == order.size();
        if (length == k.size || (last && length > 0 && length < k.size)) {
            // Every sector comes back with the size code of that length,
            // a short last one too.
            if (order[i]->size_code == tav_size_to_psh(k.size)) continue;
            return vstore_refuse("CFI", k.name,
                                 "sector %u of cylinder %u head %u has size code %u; the file "
                                 "gives its sectors the size code of %u bytes",
                                 order[i]->id_sector, cylinder, head, order[i]->size_code, k.size);
        }
        return vstore_refuse("CFI", k.name,
                             "sector %u of cylinder %u head %u is %u bytes long; the file cuts its "
                             "tracks into sectors of %u",
                             order[i]->id_sector, cylinder, head, length, k.size);
    }
    return TAV_ERR_NONE;
}

// The loader places the file's tracks by the geometry it finds for the
// whole file (its first track and the number of tracks): every track with
// sectors must come back at the place the writer took it from.
int check_places(BlockStore *store, const char *name)
{
    DiscGeometry order{};
    int err = write_order(store, &order);
    if (err) return err;
    const uint32_t positions = uint32_t{order.cylinders} * order.heads;
    uint32_t tracks = 0;   // the tracks the file will hold
    for (uint32_t k = 0; k < positions && k <= 0xFFFF; ++k) {
        uint16_t cylinder, head;
        if ((err = tav_logical_to_track(&order, static_cast<uint16_t>(k), &cylinder, &head)))
            return err;
        TrackHeader *t = nullptr;
        if ((err = vstore_get_track_header(store, &t, cylinder, head))) return err;
        TrackPtr track(t);
        if (track && track->count) tracks = k + 1;
    }
    DiscGeometry g{};
    err = loader_geometry(store, &g, tracks);
    if (err == TAV_ERR_IMAGE_CORRUPT || err == TAV_ERR_BAD_FORMAT) return TAV_ERR_NONE;
    if (err) return err;
    for (uint32_t k = 0; k < tracks; ++k) {
        uint16_t cylinder, head, back_cylinder = 0, back_head = 0;
        if ((err = tav_logical_to_track(&order, static_cast<uint16_t>(k), &cylinder, &head)))
            return err;
        TrackHeader *t = nullptr;
        if ((err = vstore_get_track_header(store, &t, cylinder, head))) return err;
        TrackPtr track(t);
        if (!track || !track->count) continue;
        if (tav_logical_to_track(&g, static_cast<uint16_t>(k), &back_cylinder, &back_head) ||
            back_cylinder != cylinder || back_head != head)
            return vstore_refuse("CFI", name,
                                 "cylinder %u head %u would be read back as another track, as "
                                 "the file keeps no geometry and the disc's first track gives "
                                 "%u cylinders of %u heads",
                                 cylinder, head, g.cylinders, g.heads);
    }
    return TAV_ERR_NONE;
}

// Refuses, before the image is touched, a disc that the file cannot give
// back: tracks where the file cannot place them again, sectors of another
// length than the loader will cut the tracks into, a sector number twice
// on a track (the file keeps only the order of the numbers).
int cfi_check(VornInstance *vi)
{
    const char *name = tav_disc_name(&vi->head);
    uint16_t cylinders = 0, heads = 0;
    int err = vstore_track_extent(vi->store, &cylinders, &heads);
    if (err) return err;
    if (cylinders > kMaxCylinder + 1u || heads > kMaxHead + 1u)
        return vstore_refuse("CFI", name, "the disc has tracks beyond cylinder %u or head %u",
                             kMaxCylinder, kMaxHead);
    DiscGeometry g{};
    err = loader_geometry(vi->store, &g);
    if (err == TAV_ERR_IMAGE_CORRUPT)
        return vstore_refuse("CFI", name, "cylinder 0 head 0 holds more than %u bytes",
                             kMaxExpanded);
    if (err) return err;
    // The loader numbers each track's sectors from the geometry's first
    // number on.
    StoreLimits limits{};
    limits.format = "CFI";
    limits.ids = LIMIT_IDS_RUN;
    limits.first = static_cast<int16_t>(g.secbase);
    limits.id_fixed = LIMIT_ID_CYLINDER | LIMIT_ID_HEAD;
    if (g.sidedness == SIDES_EXTSURFACE) {
        limits.surface = 1;
        limits.sectors = g.sectors;
    }
    if ((err = vstore_check_limits(vi->store, &limits, name))) return err;
    LengthCheck lengths{g.secsize, name};
    if ((err = vstore_foreach_track(vi->store, check_lengths, SIDES_ALT, &lengths))) return err;
    return check_places(vi->store, name);
}

int cfi_save(VornInstance *vi, FILE *fp)
{
    DiscGeometry order{};
    int err = write_order(vi->store, &order);
    if (err) return err;
    WriteContext ctx{fp, tav_disc_name(&vi->head), 0, {}};
    const uint32_t tracks = uint32_t{order.cylinders} * order.heads;
    if (tracks > 0xFFFF) return TAV_ERR_DISC_UNSUITABLE;   // (cfi_check keeps it far lower)
    for (uint32_t k = 0; k < tracks; ++k) {
        uint16_t cylinder, head;
        if ((err = tav_logical_to_track(&order, static_cast<uint16_t>(k), &cylinder, &head)))
            return err;
        if ((err = write_position(vi->store, cylinder, head, &ctx))) return err;
    }
    return TAV_ERR_NONE;
}

const VornFormat kCfiFormat = {
    .cls = &tav_class_cfi,
    .load_message = "Loading CFI file into memory",
    .save_message = "Compressing CFI file",
    // no detect: there is no signature, the driver is used only when named
    .load = cfi_load,
    // no write_empty: a new image is an empty file
    .check = cfi_check,
    .save = cfi_save,
};

}  // namespace

const DriverClass tav_class_cfi = {
    .inst_size = tav_instance_size<CfiInstance>(),
    .parent = &tav_class_vorn,
    .names = "cfi\0CFI\0",
    .desc = "CFI file driver",
    .open = vorn_derived_open_slot<kCfiFormat>,
    .create = vorn_derived_create_slot<kCfiFormat>,
    .close = vorn_derived_close_slot<kCfiFormat>,
    // the disc operations are the VORN driver's, served from the store
};

}  // namespace tavrin
