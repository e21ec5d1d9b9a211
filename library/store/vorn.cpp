// The VORN driver: a disc served from a block store.
//
// A VORN file is a named block store of type "DSK\2" (or the older "DSK\1");
// the driver opens it as a disc and every change goes into the store as it
// happens.  The drivers that load their image into a temporary store inherit
// every slot here except open, create and close (see vorn_derived.cpp).
//
// Layout of a disc in the store:
//   track block   key 'T' cyl(le16) head  -> TrackHeader with one SectorEntry
//                                            per sector, in track order
//   sector data   type 'S' cyl head id    -> copies back to back, each of
//                                            data length + trailing bytes;
//                                            copies 0 (or no block): every
//                                            byte is the entry's filler
//   "GEOM", "DPB ", "INFO", "CREA"        -> geometry, CP/M parameters,
//                                            comment, creator
// Status bytes are the uPD765 ST1/ST2 recorded for the sector; ST2 bit 6
// marks a deleted-data address mark.
//
// Only one track header is held in memory; it is written back when another
// track is needed, at sync and at close, and only when it changed.
#include "tavrin/vorn.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <unistd.h>

#include "store_internal.h"
#include "tavrin/formats.h"
#include "tavrin/probe.h"
#include "tavrin/tempfile.h"

namespace tavrin {

namespace {

// Status bits of a stored sector.
constexpr uint8_t kSt1MissingAddressMark = 0x01;
constexpr uint8_t kSt1NoData = 0x04;
constexpr uint8_t kSt1DataError = 0x20;
constexpr uint8_t kSt2MissingDataMark = 0x01;
constexpr uint8_t kSt2DataError = 0x20;
constexpr uint8_t kSt2Deleted = 0x40;

constexpr uint8_t kStatusWriteProtect = 0x40;

// The largest track position a track key can name without aliasing another:
// the cylinder is read back as a signed 16-bit number, the head as a signed
// byte.
constexpr uint16_t kMaxCylinder = 0x7FFF;
constexpr uint16_t kMaxHead = 0x7F;

// What the rate and mode guess of an unlabelled track looks at.
constexpr uint16_t kHdLongLength = 1024;
constexpr uint16_t kHdLongSectors = 7;
constexpr uint16_t kHdShortLength = 512;
constexpr uint16_t kHdShortSectors = 15;
constexpr uint16_t kFmLength = 256;
constexpr uint16_t kFmSectors = 10;

constexpr uint8_t kGcrFirst = 0x10;
constexpr uint8_t kGcrLast = 0x2F;

VornInstance *as_vorn(DriverInstance *self)
{
    if (!self || !tav_is_class(self, &tav_class_vorn)) return nullptr;
    return reinterpret_cast<VornInstance *>(self);
}

bool cpm_params_set(const CpmParams &p)
{
    return p.spt != 0 || p.dsm != 0 || p.drm != 0 || p.al0 != 0;
}

bool cpm_params_complete(const CpmParams &p)
{
    return p.spt != 0 && p.dsm != 0 && p.drm != 0 && p.al0 != 0;
}

// ---------------------------------------------------------------- track cache

void forget_track(VornInstance *vi)
{
    std::free(vi->cached);
    vi->cached = nullptr;
    vi->cached_cylinder = -1;
    vi->cached_head = -1;
}

bool track_cached(const VornInstance *vi, uint16_t cylinder, uint16_t head)
{
    return vi->cached_cylinder >= 0 && (uint16_t)vi->cached_cylinder == cylinder &&
           (uint16_t)vi->cached_head == head;
}

// Writes the cached header back when it changed, then forgets it.  A header
// that cannot be written stays cached (and dirty), so nothing is lost.
int vorn_track_flush(VornInstance *vi)
{
    if (vi->cached && vi->cached->dirty && !vi->read_only) {
        int err = vstore_put_track_header(vi->store, vi->cached, (uint16_t)vi->cached_cylinder,
                                          (uint16_t)vi->cached_head);
        if (err) return err;
        vi->cached->dirty = 0;
    }
    forget_track(vi);
    return TAV_ERR_NONE;
}

int vorn_track_load(VornInstance *vi, uint16_t cylinder, uint16_t head)
{
    if (cylinder > kMaxCylinder || head > kMaxHead) return TAV_ERR_BAD_PARAMETER;
    if (track_cached(vi, cylinder, head)) return TAV_ERR_NONE;
    int err = vorn_track_flush(vi);
    if (err) return err;
    TrackHeader *track = nullptr;
    err = vstore_get_track_header(vi->store, &track, cylinder, head);
    if (err) return err;
    vi->cached = track;
    vi->cached_cylinder = (int16_t)cylinder;
    vi->cached_head = (int16_t)head;
    return TAV_ERR_NONE;
}

// Loads (cylinder, head) and requires a track block there.
int load_existing_track(VornInstance *vi, uint16_t cylinder, uint16_t head)
{
    int err = vorn_track_load(vi, cylinder, head);
    if (err) return err;
    return vi->cached ? TAV_ERR_NONE : TAV_ERR_MISSING_ADDRESS_MARK;
}

// ---------------------------------------------------------- rate and mode

int vorn_check_rate_mode(const VornInstance *vi, const DiscGeometry *g)
{
    const TrackHeader *t = vi->cached;
    if (!t || t->count == 0) return TAV_ERR_NONE;
    const uint16_t first_length = t->sectors[0].data_length;

    uint8_t rate = t->rate;
    if (rate == TRACK_RATE_UNKNOWN) {
        bool hd = (first_length == kHdLongLength && t->count >= kHdLongSectors) ||
                  (first_length == kHdShortLength && t->count >= kHdShortSectors);
        rate = hd ? TRACK_RATE_HD : TRACK_RATE_SD;
    }
    uint8_t mode = t->mode;
    if (mode == TRACK_MODE_UNKNOWN)
        mode = (first_length == kFmLength && t->count == kFmSectors) ? TRACK_MODE_FM
                                                                      : TRACK_MODE_MFM;

    bool rate_ok;
    switch (rate) {
    case TRACK_RATE_SD: rate_ok = g->datarate == RATE_SD || g->datarate == RATE_DD; break;
    case TRACK_RATE_HD: rate_ok = g->datarate == RATE_HD; break;
    case TRACK_RATE_ED: rate_ok = g->datarate == RATE_ED; break;
    default: rate_ok = false; break;
    }
    const uint8_t recmode = (uint8_t)(g->recmode & RECMODE_MASK);
    bool mode_ok;
    switch (mode) {
    case TRACK_MODE_FM: mode_ok = recmode == RECMODE_FM; break;
    case TRACK_MODE_MFM: mode_ok = recmode == RECMODE_MFM; break;
    default: mode_ok = recmode == mode; break;
    }
    return (rate_ok && mode_ok) ? TAV_ERR_NONE : TAV_ERR_MISSING_ADDRESS_MARK;
}

// ------------------------------------------------------------ finding sectors

struct Found {
    SectorEntry *entry = nullptr;
    uint16_t length = 0;   // bytes to transfer
};

// The first entry of the cached track with the given ID.  A length that
// differs from the stored one transfers the smaller of the two and gives
// TAV_ERR_DATA_ERROR with the entry still found.
int vorn_find_sector(VornInstance *vi, uint16_t id_cylinder, uint16_t id_head,
                     uint16_t id_sector, uint16_t length, Found *found)
{
    TrackHeader *t = vi->cached;
    found->entry = nullptr;
    if (!t) return TAV_ERR_MISSING_ADDRESS_MARK;
    for (uint16_t i = 0; i < t->count; ++i) {
        SectorEntry &e = t->sectors[i];
        if (e.id_cylinder != id_cylinder || e.id_head != id_head || e.id_sector != id_sector)
            continue;
        found->entry = &e;
        if (e.data_length == length) {
            found->length = length;
            return TAV_ERR_NONE;
        }
        found->length = e.data_length < length ? e.data_length : length;
        return TAV_ERR_DATA_ERROR;
    }
    return TAV_ERR_MISSING_ADDRESS_MARK;
}

// Copies the found sector's data into buf.  result is the search result so
// far (0 or TAV_ERR_DATA_ERROR); the return value is the read's result.
int read_sector_data(VornInstance *vi, const Found &f, uint8_t *buf, int result)
{
    const SectorEntry &e = *f.entry;
    const uint16_t n = f.length;
    if (e.copies == 0 || e.data_offset == 0 || n == 0) {
        std::memset(buf, e.filler, n);
        return result;
    }
    if (e.copies == 1) {
        uint16_t got = n;
        int err = vstore_get_block(vi->store, e.data_offset, nullptr, buf, &got);
        if (err == TAV_ERR_OVERRUN) return result;   // the block holds more than asked
        if (err) return err;
        if (got < n) {
            std::memset(buf + got, e.filler, n - got);
            if (result == TAV_ERR_NONE) result = TAV_ERR_DATA_ERROR;
        }
        return result;
    }

    void *block = nullptr;
    uint16_t block_length = 0;
    int err = vstore_get_block_alloc(vi->store, e.data_offset, nullptr, &block, &block_length);
    if (err) return err;
    // Copies lie back to back; pick one at random (weak sectors read
    // differently each time), falling back on copy 0 when it does not fit.
    const uint32_t stride = (uint32_t)e.data_length + e.trailing;
    uint32_t start = (uint32_t)(std::rand() % e.copies) * stride;
    if (start + n > block_length) start = 0;
    uint32_t avail = block_length > start ? block_length - start : 0;
    uint32_t take = avail < n ? avail : n;
    std::memcpy(buf, static_cast<uint8_t *>(block) + start, take);
    std::free(block);
    if (take < n) {
        std::memset(buf + take, e.filler, n - take);
        if (result == TAV_ERR_NONE) result = TAV_ERR_DATA_ERROR;
    }
    return result;
}

int map_stored_status(const SectorEntry &e)
{
    if ((e.status1 & kSt1MissingAddressMark) || (e.status2 & kSt2MissingDataMark))
        return TAV_ERR_MISSING_ADDRESS_MARK;
    if (e.status1 & kSt1NoData) return TAV_ERR_NO_DATA;
    if ((e.status1 & kSt1DataError) || (e.status2 & kSt2DataError)) return TAV_ERR_DATA_ERROR;
    return TAV_ERR_NONE;
}

// ------------------------------------------------------------ geometry guess

struct GuessState {
    DiscGeometry g{};
    uint16_t low[2] = {256, 256};
    uint16_t high[2] = {0, 0};
    bool side1_head0 = false;
    // Data length -> (occurrences, order of first occurrence).
    std::unordered_map<uint16_t, std::pair<uint32_t, uint32_t>> lengths;
};

int vorn_guess_sector(BlockStore *, uint16_t cylinder, uint16_t head, SectorEntry *entry,
                      const TrackHeader *track, void *context)
{
    GuessState &s = *static_cast<GuessState *>(context);
    if ((uint32_t)cylinder + 1 > s.g.cylinders) s.g.cylinders = (uint16_t)(cylinder + 1);
    if ((uint32_t)head + 1 > s.g.heads) s.g.heads = (uint16_t)(head + 1);
    if (track->count > s.g.sectors) s.g.sectors = track->count;

    auto it = s.lengths.find(entry->data_length);
    if (it == s.lengths.end())
        s.lengths.emplace(entry->data_length, std::make_pair(1u, (uint32_t)s.lengths.size()));
    else
        ++it->second.first;

    const int side = head == 0 ? 0 : 1;
    if (entry->id_sector < s.low[side]) s.low[side] = entry->id_sector;
    if (entry->id_sector > s.high[side]) s.high[side] = entry->id_sector;
    if (side == 1 && entry->id_head == 0) s.side1_head0 = true;

    switch (track->rate) {
    case TRACK_RATE_SD: s.g.datarate = RATE_SD; break;
    case TRACK_RATE_HD: s.g.datarate = RATE_HD; break;
    case TRACK_RATE_ED: s.g.datarate = RATE_ED; break;
    default: break;
    }
    if (track->mode == TRACK_MODE_FM)
        s.g.recmode = RECMODE_FM;
    else if (track->mode == TRACK_MODE_MFM)
        s.g.recmode = RECMODE_MFM;
    else if (track->mode >= kGcrFirst && track->mode <= kGcrLast)
        s.g.recmode = track->mode;
    return TAV_ERR_NONE;
}

int guess_geometry(BlockStore *store, DiscGeometry *out)
{
    GuessState s;
    tav_get_format(FMT_PCW180, &s.g, nullptr, nullptr);
    s.g.cylinders = s.g.heads = s.g.sectors = 0;
    // A store that cannot be read has no geometry to give; a lack of memory
    // says nothing about the disc and is passed on.
    if (int err = vstore_foreach_sector(store, vorn_guess_sector, SIDES_ALT, &s))
        return err == TAV_ERR_OUT_OF_MEMORY ? err : TAV_ERR_BAD_FORMAT;
    if (s.g.cylinders == 0 || s.g.sectors == 0) return TAV_ERR_BAD_FORMAT;

    uint32_t best_count = 0, best_order = 0;
    for (const auto &[length, stat] : s.lengths) {
        if (stat.first > best_count || (stat.first == best_count && stat.second < best_order)) {
            best_count = stat.first;
            best_order = stat.second;
            s.g.secsize = length;
        }
    }
    s.g.secbase = s.low[0];
    if (s.g.heads == 2 && s.high[0] + 1 == s.low[1] && s.side1_head0)
        s.g.sidedness = SIDES_EXTSURFACE;
    *out = s.g;
    return TAV_ERR_NONE;
}

uint8_t rate_for_track(uint8_t datarate)
{
    switch (datarate) {
    case RATE_HD: return TRACK_RATE_HD;
    case RATE_DD:
    case RATE_SD: return TRACK_RATE_SD;
    case RATE_ED: return TRACK_RATE_ED;
    default: return TRACK_RATE_UNKNOWN;
    }
}

uint8_t mode_for_track(uint16_t recmode)
{
    const uint8_t low = (uint8_t)(recmode & RECMODE_MASK);
    if (low >= kGcrFirst && low <= kGcrLast) return low;
    if (low == RECMODE_MFM) return TRACK_MODE_MFM;
    if (low == RECMODE_FM) return TRACK_MODE_FM;
    return TRACK_MODE_UNKNOWN;
}

// Whether the block a sector entry names is that sector's own data block,
// which a write may replace and a format may free: a block in use, typed
// with the sector's key.  The key's cylinder and head bytes may be the
// physical or the recorded ones (loaders of some formats key by the ID).
// In a damaged file the entry may name the directory, another track's
// block, another sector's data or a free block; replacing or freeing that
// would lose the disc or a track, so such a block answers
// TAV_ERR_IMAGE_CORRUPT.  type and length receive the block's.
int check_sector_block(BlockStore *store, const SectorEntry &e, uint16_t cylinder, uint16_t head,
                       char type[4], uint16_t *length)
{
    int err = vstore_get_block_info(store, e.data_offset, type, length);
    if (err) return err;
    const auto byte = [](char c) { return static_cast<uint8_t>(c); };
    const bool is_own = type[0] == 'S' && byte(type[3]) == e.id_sector &&
                        (byte(type[1]) == (uint8_t)cylinder || byte(type[1]) == e.id_cylinder) &&
                        (byte(type[2]) == (uint8_t)head || byte(type[2]) == e.id_head);
    if (!is_own) return TAV_ERR_IMAGE_CORRUPT;
    return tavrin::store::guarded(store,
                                  [&] { return tavrin::store::check_in_use(store, e.data_offset); });
}

// Deletes the data blocks a track's entries name.  A block that is not the
// sector's own (a damaged link) is left to whatever it belongs to.
int vorn_track_clear_data(VornInstance *vi, TrackHeader *t, uint16_t cylinder, uint16_t head)
{
    int result = TAV_ERR_NONE;
    for (uint16_t i = 0; i < t->count; ++i) {
        SectorEntry &e = t->sectors[i];
        if (e.data_offset) {
            char type[4];
            uint16_t length;
            int err = check_sector_block(vi->store, e, cylinder, head, type, &length);
            if (err == TAV_ERR_NONE) err = vstore_delete_block(vi->store, e.data_offset);
            if (err && err != TAV_ERR_IMAGE_CORRUPT && !result) result = err;
        }
        e.data_offset = 0;
        e.copies = 0;
        e.trailing = 0;
    }
    t->dirty = 1;
    return result;
}

// Whether a file begins with the whole header of a disc-image store: the
// store signature and the type "DSK" 2 or "DSK" 1.
bool is_disc_store_file(const char *filename)
{
    uint8_t head[VSTORE_HEADER_SIZE];
    tavrin::FilePtr fp(tav_open_image(filename, "rb"));
    if (!fp || tavrin::read_exact(fp.get(), head, sizeof head)) return false;
    return std::memcmp(head, VSTORE_FILE_SIG, 4) == 0 &&
           (std::memcmp(head + 4, VSTORE_TYPE_DSK2, 4) == 0 ||
            std::memcmp(head + 4, VSTORE_TYPE_DSK1, 4) == 0);
}

}  // namespace

int vstore_scan_geometry(BlockStore *store, DiscGeometry *g)
{
    if (!store || !g) return TAV_ERR_BAD_POINTER;
    return tavrin::store::guarded(store, [&] { return guess_geometry(store, g); });
}

// ---------------------------------------------------------------- lifecycle

int vorn_post_load(DriverInstance *self)
{
    VornInstance *vi = as_vorn(self);
    if (!vi || !vi->store) return TAV_ERR_BAD_POINTER;
    forget_track(vi);
    int err = vstore_get_dpb(vi->store, &vi->cpm);
    if (err) return err;
    char *comment = nullptr;
    err = vstore_get_comment(vi->store, &comment);
    if (err) return err;
    const uint16_t dirty = self->dirty;
    err = tav_set_comment(self, comment);
    self->dirty = dirty;
    std::free(comment);
    return err;
}

int vorn_sync(DriverInstance *self)
{
    VornInstance *vi = as_vorn(self);
    if (!vi) return TAV_ERR_BAD_POINTER;
    if (!vi->store) return TAV_ERR_NONE;
    int result = vorn_track_flush(vi);
    if (vi->read_only || (!vi->filename && !self->dirty)) {
        // Nothing may be written, or nothing changed.  A VORN file is its own
        // store and is then left alone, so that reading it never writes it;
        // the temporary store of a derived driver is still brought up to
        // date so that it can be copied.
        if (!vi->filename) return result;
    } else {
        if (cpm_params_complete(vi->cpm)) {
            int err = vstore_put_dpb(vi->store, &vi->cpm);
            if (err && !result) result = err;
        }
        int err = vstore_put_comment(vi->store, self->comment);
        if (err && !result) result = err;
    }
    int err = vstore_sync(vi->store);
    if (err && !result) result = err;
    return result;
}

int vorn_open(DriverInstance *self, const char *filename, DumpFn dump)
{
    VornInstance *vi = as_vorn(self);
    if (!vi || !filename) return TAV_ERR_BAD_POINTER;
    vi->read_only = 0;
    vi->id_counter = 0;
    vi->cached = nullptr;
    forget_track(vi);
    int read_only = 0;
    char type[4];
    int err = vstore_open(&vi->store, filename, type, &read_only);
    if (err) {
        vi->store = nullptr;
        // Once the header says "disc store", a file that still cannot be
        // opened (its root is no directory) is a damaged store, not some
        // other format that detection should go on to try.
        if (err == TAV_ERR_DISC_REJECTED && is_disc_store_file(filename)) err = TAV_ERR_IMAGE_CORRUPT;
        if (err == TAV_ERR_IMAGE_CORRUPT)
            tav_message("%s: the directory block that the VORN file header names at offset 16 "
                        "is damaged\n",
                        filename);
        // A damaged store still shows what of it parses.
        if (err == TAV_ERR_IMAGE_CORRUPT && dump) {
            if (FILE *fp = tav_open_image(filename, "rb")) {
                vorn_dump_file(dump, fp);
                std::fclose(fp);
            }
        }
        return err;
    }
    vi->read_only = read_only ? 1 : 0;
    if (std::memcmp(type, VSTORE_TYPE_DSK2, 4) != 0 && std::memcmp(type, VSTORE_TYPE_DSK1, 4) != 0) {
        vstore_close(&vi->store);
        return TAV_ERR_DISC_REJECTED;
    }
    if (dump) {
        if (FILE *fp = tav_open_image(filename, "rb")) {
            vorn_dump_file(dump, fp);
            std::fclose(fp);
        }
    }
    if ((err = vstore_check_file(vi->store))) {
        vstore_close(&vi->store);
        return err;
    }
    err = vorn_post_load(self);
    if (err) {
        vstore_close(&vi->store);
        return err;
    }
    return TAV_ERR_NONE;
}

int vorn_create(DriverInstance *self, const char *filename)
{
    VornInstance *vi = as_vorn(self);
    if (!vi || !filename) return TAV_ERR_BAD_POINTER;
    vi->cached = nullptr;
    forget_track(vi);
    int err = vstore_create(&vi->store, filename, VSTORE_TYPE_DSK2);
    if (err) {
        vi->store = nullptr;
        return err;
    }
    err = vstore_put_creator(vi->store, TAV_CREATOR);
    if (err) {
        // Only a regular file that this create made goes again: the store
        // still holds it open, so that its identity can be checked.
        tavrin::ErrnoKeeper keep;
        const int fd = dup(vi->store->fd);
        const unsigned created = vi->store->created;
        vstore_close(&vi->store);
        tav_create_undo(filename, fd, fd < 0 ? 0 : created);
        return err;
    }
    vi->read_only = 0;
    vi->id_counter = 0;
    std::memset(&vi->cpm, 0, sizeof vi->cpm);
    return TAV_ERR_NONE;
}

int vorn_close(DriverInstance *self)
{
    VornInstance *vi = as_vorn(self);
    if (!vi) return TAV_ERR_BAD_POINTER;
    std::free(vi->filename);
    vi->filename = nullptr;
    if (!vi->store) {
        forget_track(vi);
        return TAV_ERR_NONE;
    }
    int result = vorn_sync(self);
    forget_track(vi);
    int err = vstore_close(&vi->store);
    return result ? result : err;
}

// ---------------------------------------------------------- sector access

int vorn_read_sector_ext(DriverInstance *self, const DiscGeometry *g, void *buf,
                                    uint16_t cylinder, uint16_t head, uint16_t id_cylinder,
                                    uint16_t id_head, uint16_t id_sector, uint16_t length,
                                    int *deleted)
{
    VornInstance *vi = as_vorn(self);
    if (!vi || !vi->store || !g || !buf) return TAV_ERR_BAD_POINTER;
    int err = load_existing_track(vi, cylinder, head);
    if (err) return err;
    err = vorn_check_rate_mode(vi, g);
    if (err) return err;

    const bool want_deleted = deleted && *deleted;
    bool skipping = false;
    uint16_t current_head = head;
    uint32_t sought = id_sector;
    Found f;
    int result;
    for (;;) {
        f = Found{};
        result = sought <= 0xFFFF ? vorn_find_sector(vi, id_cylinder, id_head, (uint16_t)sought,
                                                     length, &f)
                                  : TAV_ERR_MISSING_ADDRESS_MARK;
        const bool not_found = f.entry == nullptr;
        if (skipping && not_found) {
            // Ran off the end of the track while passing sectors of the
            // other mark: a multi-track read goes on at head 1.
            if (!g->nomulti && current_head == 0) {
                err = load_existing_track(vi, cylinder, 1);
                if (err) return err;
                err = vorn_check_rate_mode(vi, g);
                if (err) return err;
                current_head = 1;
                sought = g->secbase;
                continue;
            }
            result = TAV_ERR_NO_DATA;
        }
        skipping = false;
        if (not_found) vi->id_counter = 0;
        if (result != TAV_ERR_NONE && result != TAV_ERR_DATA_ERROR) return result;
        if (deleted) *deleted = 0;
        const bool is_deleted = (f.entry->status2 & kSt2Deleted) != 0;
        if (is_deleted != want_deleted) {
            if (!g->noskip) {
                ++sought;
                skipping = true;
                continue;
            }
            if (deleted) *deleted = 1;
        }
        break;
    }
    result = read_sector_data(vi, f, static_cast<uint8_t *>(buf), result);
    if (result == TAV_ERR_NONE) result = map_stored_status(*f.entry);
    return result;
}

int vorn_write_sector_ext(DriverInstance *self, const DiscGeometry *g, const void *buf,
                                     uint16_t cylinder, uint16_t head, uint16_t id_cylinder,
                                     uint16_t id_head, uint16_t id_sector, uint16_t length,
                                     int deleted)
{
    (void)deleted;   // the stored status bytes are kept as they are
    VornInstance *vi = as_vorn(self);
    if (!vi || !vi->store || !g || !buf) return TAV_ERR_BAD_POINTER;
    if (vi->read_only) return TAV_ERR_READ_ONLY;

    int err = load_existing_track(vi, cylinder, head);
    if (err) return err;
    err = vorn_check_rate_mode(vi, g);
    if (err) return err;
    Found f;
    const int found = vorn_find_sector(vi, id_cylinder, id_head, id_sector, length, &f);
    if (found != TAV_ERR_NONE && found != TAV_ERR_DATA_ERROR) return found;
    const uint16_t n = f.length;   // a length mismatch writes the smaller length
    if (n == 0) return found;

    const uint8_t *data = static_cast<const uint8_t *>(buf);
    bool uniform = true;
    for (uint16_t i = 1; i < n && uniform; ++i) uniform = data[i] == data[0];

    // Nothing changes, neither a block nor the entry, until the new data is
    // stored: a write that fails leaves the sector as it was.
    SectorEntry &e = *f.entry;
    char key[4];
    vstore_sector_key(key, cylinder, head, e.id_sector);
    const uint32_t old = e.copies ? e.data_offset : 0;   // no copies: no data block
    bool in_place = false;
    if (old) {
        char type[4];
        uint16_t length = 0;
        err = check_sector_block(vi->store, e, cylinder, head, type, &length);
        if (err) return err;
        in_place = std::memcmp(type, key, 4) == 0 && length >= n;   // rewritten where it is
    }
    uint32_t offset = old;
    if (uniform) {
        if (old && (err = vstore_delete_block(vi->store, old))) return err;
        offset = 0;
    } else if (in_place) {
        if ((err = vstore_rewrite_block(vi->store, old, data, n))) return err;
    } else {
        // The new block first, so that the old data stays until it is
        // replaced.
        offset = 0;
        if ((err = vstore_add_block(vi->store, &offset, key, data, n))) return err;
        if (old && (err = vstore_delete_block(vi->store, old))) {
            vstore_delete_block(vi->store, offset);
            return err;
        }
    }
    e.data_offset = offset;
    if (uniform) {
        e.filler = data[0];
        e.copies = 0;
    } else {
        e.copies = 1;
        e.trailing = 0;
    }
    vi->cached->dirty = 1;
    // The store changed even when the length did not match, so the disc has
    // to be written back.
    self->dirty = 1;
    return found;
}

int vorn_read_sector(DriverInstance *self, const DiscGeometry *g, void *buf,
                                uint16_t cylinder, uint16_t head, uint16_t sector)
{
    if (!g) return TAV_ERR_BAD_POINTER;
    return vorn_read_sector_ext(self, g, buf, cylinder, head, cylinder, tav_recorded_head(g, head),
                                sector, g->secsize, nullptr);
}

int vorn_write_sector(DriverInstance *self, const DiscGeometry *g, const void *buf,
                                 uint16_t cylinder, uint16_t head, uint16_t sector)
{
    if (!g) return TAV_ERR_BAD_POINTER;
    return vorn_write_sector_ext(self, g, buf, cylinder, head, cylinder,
                                 tav_recorded_head(g, head), sector, g->secsize, 0);
}

// ------------------------------------------------------------------ tracks

int vorn_format_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                                 uint16_t head, const SectorId *ids, uint8_t filler)
{
    VornInstance *vi = as_vorn(self);
    if (!vi || !vi->store || !g || (!ids && g->sectors)) return TAV_ERR_BAD_POINTER;
    if (vi->read_only) return TAV_ERR_READ_ONLY;

    // Drop the old track's data and write its emptied header back.
    int err = vorn_track_load(vi, cylinder, head);
    if (err) return err;
    if (vi->cached) {
        err = vorn_track_clear_data(vi, vi->cached, cylinder, head);
        if (err) return err;
    }
    err = vorn_track_flush(vi);
    if (err) return err;

    TrackHeader *t = vstore_alloc_track_header(g->sectors);
    if (!t) return TAV_ERR_OUT_OF_MEMORY;
    t->rate = rate_for_track(g->datarate);
    t->mode = mode_for_track(g->recmode);
    t->gap3 = g->fmtgap;
    t->filler = filler;
    for (uint16_t i = 0; i < g->sectors; ++i) {
        SectorEntry &e = t->sectors[i];
        e = SectorEntry{};
        e.id_cylinder = (uint8_t)ids[i].cylinder;
        e.id_head = (uint8_t)ids[i].head;
        e.id_sector = (uint8_t)ids[i].sector;
        e.size_code = tav_size_to_psh(ids[i].secsize);
        e.data_length = ids[i].secsize;
        e.filler = filler;
    }
    vi->cached = t;
    vi->cached_cylinder = (int16_t)cylinder;
    vi->cached_head = (int16_t)head;
    err = vstore_put_track_header(vi->store, t, cylinder, head);
    if (err) {
        forget_track(vi);   // the emptied old header stays in the store
        return err;
    }
    self->dirty = 1;

    const uint8_t psh = tav_size_to_psh(g->secsize);
    vi->cpm.spt = (uint16_t)((uint32_t)(g->secsize / 128) * g->sectors);
    vi->cpm.psh = psh;
    vi->cpm.phm = psh < 8 ? (uint8_t)((1u << psh) - 1) : 0xFF;
    return vstore_put_geometry(vi->store, g);
}

int vorn_read_sector_id(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                                   uint16_t head, SectorId *out)
{
    VornInstance *vi = as_vorn(self);
    if (!vi || !vi->store || !g) return TAV_ERR_BAD_POINTER;
    int err = vorn_track_load(vi, cylinder, head);
    if (err) return err;
    if (!vi->cached || vi->cached->count == 0) {
        vi->id_counter = 0;
        return TAV_ERR_MISSING_ADDRESS_MARK;
    }
    err = vorn_check_rate_mode(vi, g);
    if (err) return err;
    const SectorEntry &e = vi->cached->sectors[vi->id_counter % vi->cached->count];
    if (out) {
        out->cylinder = e.id_cylinder;
        out->head = e.id_head;
        out->sector = e.id_sector;
        out->secsize = e.data_length;
    }
    ++vi->id_counter;
    return TAV_ERR_NONE;
}

int vorn_seek_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                               uint16_t head)
{
    (void)g;
    VornInstance *vi = as_vorn(self);
    if (!vi || !vi->store) return TAV_ERR_BAD_POINTER;
    return vorn_track_load(vi, cylinder, head);
}

int vorn_drive_status(DriverInstance *self, const DiscGeometry *g, uint16_t head,
                                 uint8_t *status)
{
    (void)g;
    (void)head;
    VornInstance *vi = as_vorn(self);
    if (!vi || !status) return TAV_ERR_BAD_POINTER;
    if (vi->read_only) *status |= kStatusWriteProtect;
    return TAV_ERR_NONE;
}

int vorn_read_track_ids(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                                   uint16_t head, uint16_t *count, SectorId **ids)
{
    (void)g;
    VornInstance *vi = as_vorn(self);
    if (!vi || !vi->store || !count || !ids) return TAV_ERR_BAD_POINTER;
    *count = 0;
    *ids = nullptr;
    int err = load_existing_track(vi, cylinder, head);
    if (err) return err;
    const TrackHeader *t = vi->cached;
    auto *out = static_cast<SectorId *>(std::malloc(sizeof(SectorId) * (t->count ? t->count : 1)));
    if (!out) return TAV_ERR_OUT_OF_MEMORY;
    for (uint16_t i = 0; i < t->count; ++i) {
        out[i].cylinder = t->sectors[i].id_cylinder;
        out[i].head = t->sectors[i].id_head;
        out[i].sector = t->sectors[i].id_sector;
        out[i].secsize = t->sectors[i].data_length;
    }
    *count = t->count;
    *ids = out;
    return TAV_ERR_NONE;
}

// ---------------------------------------------------------------- geometry

int vorn_probe_geometry(DriverInstance *self, DiscGeometry *g)
{
    VornInstance *vi = as_vorn(self);
    if (!vi || !vi->store || !g) return TAV_ERR_BAD_POINTER;
    int err = tav_probe_geometry(self, g);
    // The stored geometry serves a disc whose sectors tell nothing; a probe
    // that ran out of memory has not said so.
    if (err == TAV_ERR_NONE || err == TAV_ERR_OUT_OF_MEMORY) return err;

    DiscGeometry stored{};
    err = vstore_get_geometry(vi->store, &stored);
    if (err) return err;
    if (stored.cylinders && stored.heads && stored.sectors && stored.secsize)
        *g = stored;
    else if ((err = guess_geometry(vi->store, g)))
        return err;
    // The probe finds no sector of a GCR disc with the geometries it tries:
    // its file system is looked for with the geometry found here.
    const uint8_t recmode = (uint8_t)(g->recmode & RECMODE_MASK);
    if (recmode >= kGcrFirst && recmode <= kGcrLast &&
        tav_probe_gcr_filesystem(self, g) == TAV_ERR_OUT_OF_MEMORY)
        return TAV_ERR_OUT_OF_MEMORY;
    return TAV_ERR_NONE;
}

// ----------------------------------------------------------------- options
//
// Only a disc of the VORN class itself answers the CP/M options; a derived
// disc answers "not available" so that the generic options serve it.

namespace {

int option_instance(DriverInstance *self, VornInstance **vi)
{
    if (!self || !self->cls) return TAV_ERR_BAD_POINTER;
    if (self->cls != &tav_class_vorn) return TAV_ERR_FEATURE_NOT_AVAILABLE;
    *vi = reinterpret_cast<VornInstance *>(self);
    return TAV_ERR_NONE;
}

}  // namespace

int vorn_option_enum(DriverInstance *self, int index, const char **name)
{
    if (name) *name = nullptr;
    VornInstance *vi = nullptr;
    int err = option_instance(self, &vi);
    if (err) return err;
    const char *option = tav_cpm_option_name(index);
    if (!option) return TAV_ERR_FEATURE_NOT_AVAILABLE;
    if (name) *name = option;
    return TAV_ERR_NONE;
}

int vorn_option_set(DriverInstance *self, const char *name, int16_t value)
{
    VornInstance *vi = nullptr;
    int err = option_instance(self, &vi);
    if (err) return err;
    if (!name) return TAV_ERR_BAD_POINTER;
    const CpmParams before = vi->cpm;
    err = tav_cpm_option_set(&vi->cpm, name, value);
    // A VORN file keeps its CP/M parameters: a new value is a change that
    // its close writes.
    if (!vi->filename && std::memcmp(&before, &vi->cpm, sizeof before) != 0) self->dirty = 1;
    return err;
}

int vorn_option_get(DriverInstance *self, const char *name, int16_t *value)
{
    VornInstance *vi = nullptr;
    int err = option_instance(self, &vi);
    if (err) return err;
    if (!name || !value) return TAV_ERR_BAD_POINTER;
    if ((err = tav_cpm_option_get(&vi->cpm, name, nullptr))) return err;
    if (!cpm_params_set(vi->cpm)) return TAV_ERR_OPTION_NOT_SET;
    return tav_cpm_option_get(&vi->cpm, name, value);
}

// ------------------------------------------------------- whole-disc copies

int vorn_export_to_store(DriverInstance *self, BlockStore **out, const DiscGeometry *g)
{
    (void)g;
    VornInstance *vi = as_vorn(self);
    if (!vi || !vi->store || !out) return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    int err = vstore_create(out, nullptr, VSTORE_TYPE_DSK2);
    if (err) {
        *out = nullptr;
        return err;
    }
    err = vorn_sync(self);
    if (err) {
        vstore_close(out);
        *out = nullptr;
        return err;
    }
    err = vstore_copy(vi->store, *out);
    int post = vorn_post_load(self);
    return err ? err : post;
}

int vorn_import_from_store(DriverInstance *self, BlockStore *src, const DiscGeometry *g)
{
    (void)g;
    VornInstance *vi = as_vorn(self);
    if (!vi || !vi->store || !src) return TAV_ERR_BAD_POINTER;
    if (vi->read_only) return TAV_ERR_READ_ONLY;
    int err = vorn_sync(self);
    if (err) return err;
    err = vstore_copy(src, vi->store);
    if (err) return err;
    self->dirty = 1;
    return vorn_post_load(self);
}

int vorn_adopt_store(DriverInstance *self, BlockStore **src)
{
    VornInstance *vi = as_vorn(self);
    if (!vi || !vi->store || !src || !*src) return TAV_ERR_BAD_POINTER;
    if (!vstore_is_temporary(vi->store) || !vstore_is_temporary(*src)) return TAV_ERR_NOT_SUPPORTED;
    if (vi->read_only) return TAV_ERR_READ_ONLY;
    int err = vorn_sync(self);
    if (err) return err;
    // The disc's old content goes, as a copy would replace it.
    BlockStore *old = vi->store;
    vi->store = *src;
    *src = nullptr;
    vstore_close(&old);
    self->dirty = 1;
    return vorn_post_load(self);
}

int vorn_lend_store(DriverInstance *self, BlockStore **out)
{
    VornInstance *vi = as_vorn(self);
    if (!vi || !vi->store || !out) return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    if (!vstore_is_temporary(vi->store)) return TAV_ERR_NOT_SUPPORTED;
    int err = vorn_sync(self);
    if (err) return err;
    *out = vi->store;
    return TAV_ERR_NONE;
}

int vorn_end_loan(DriverInstance *self)
{
    // As after an export: the disc forgets what it had cached.
    return vorn_post_load(self);
}

const DriverClass tav_class_vorn = {
    .inst_size = tav_instance_size<VornInstance>(),
    .names = "vorn\0VORN\0",
    .desc = "Tavrin block store",
    .open = vorn_open,
    .create = vorn_create,
    .close = vorn_close,
    .read_sector = vorn_read_sector,
    .write_sector = vorn_write_sector,
    .format_track = vorn_format_track,
    .probe_geometry = vorn_probe_geometry,
    .read_sector_id = vorn_read_sector_id,
    .seek_track = vorn_seek_track,
    .drive_status = vorn_drive_status,
    .read_sector_ext = vorn_read_sector_ext,
    .write_sector_ext = vorn_write_sector_ext,
    .option_enum = vorn_option_enum,
    .option_set = vorn_option_set,
    .option_get = vorn_option_get,
    .read_track_ids = vorn_read_track_ids,
    .export_to_store = vorn_export_to_store,
    .import_from_store = vorn_import_from_store,
};

}  // namespace tavrin
