// Walks over the tracks and sectors of a disc-image store, its statistics,
// and the gathering of a track's sector data in sector-ID order.
//
// Track orders (the values of the sidedness codes):
//   SIDES_OUTBACK  head pairs (0,1), (2,3), ...: cylinders up on the even
//                  head, then down on the odd one
//   SIDES_OUTOUT   each head in turn, cylinders up
//   anything else  each cylinder in turn, heads up
// Only positions that hold a track block are visited; they are taken from
// the directory, so a walk costs what the store holds, not the extent.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "store_internal.h"

namespace tavrin {

using namespace tavrin::store;

namespace {

struct Position {
    uint32_t rank;   // place in the walk order
    uint16_t cylinder;
    uint16_t head;
};

// A position's place in the walk order as one number (cylinders below
// 0x8000, heads below 0x80).
uint32_t walk_rank(uint8_t order, uint32_t c, uint32_t h)
{
    switch (order) {
    case SIDES_OUTBACK: return (h / 2) << 17 | (h % 2) << 16 | (h % 2 ? 0xFFFF - c : c);
    case SIDES_OUTOUT: return h << 16 | c;
    default: return c << 8 | h;
    }
}

// The tracks of the directory in walk order.  Cylinders and heads that read
// as negative (signed 16 and 8 bits) lie outside the extent and are left out.
// The directory usually lists them in walk order already; then no sort is
// needed.
int track_positions(BlockStore *store, uint8_t order, std::vector<Position> *out)
{
    if (!store) return TAV_ERR_BAD_POINTER;
    const StoreDirectory *d = store->dir;
    if (!d) return TAV_ERR_DISC_REJECTED;
    out->clear();
    for (uint16_t i = 0; i < d->count; ++i) {
        int16_t c, h;
        if (!d->entries[i].offset || !vstore_parse_track_key(d->entries[i].key, &c, &h)) continue;
        if (c < 0 || h < 0) continue;
        out->push_back({walk_rank(order, uint16_t(c), uint16_t(h)), uint16_t(c), uint16_t(h)});
    }
    auto by_rank = [](const Position &a, const Position &b) { return a.rank < b.rank; };
    if (!std::is_sorted(out->begin(), out->end(), by_rank))
        std::sort(out->begin(), out->end(), by_rank);
    out->erase(std::unique(out->begin(), out->end(),
                           [](const Position &a, const Position &b) { return a.rank == b.rank; }),
               out->end());
    return TAV_ERR_NONE;
}

struct SectorWalk {
    SectorVisitFn fn;
    void *context;
};

int visit_sectors(BlockStore *store, uint16_t cylinder, uint16_t head, const TrackHeader *track,
                  void *context)
{
    auto *w = static_cast<SectorWalk *>(context);
    for (uint16_t i = 0; i < track->count; ++i) {
        int r = w->fn(store, cylinder, head, &track->sectors[i], track, w->context);
        if (r) return r;
    }
    return TAV_ERR_NONE;
}

int widen_stats(BlockStore *, uint16_t cylinder, uint16_t head, const TrackHeader *t, void *context)
{
    auto *s = static_cast<StoreStats *>(context);
    if (s->empty && t->count > 0) {
        s->empty = 0;
        s->min_cylinder = s->max_cylinder = cylinder;
        s->min_head = s->max_head = head;
        s->min_sectors = s->max_sectors = t->count;
        s->min_length = s->max_length = t->sectors[0].data_length;
        s->min_sector_id = s->max_sector_id = t->sectors[0].id_sector;
    }
    s->min_cylinder = std::min(s->min_cylinder, cylinder);
    s->max_cylinder = std::max(s->max_cylinder, cylinder);
    s->min_head = std::min(s->min_head, head);
    s->max_head = std::max(s->max_head, head);
    s->min_sectors = std::min(s->min_sectors, t->count);
    s->max_sectors = std::max(s->max_sectors, t->count);
    for (uint16_t i = 0; i < t->count; ++i) {
        const SectorEntry &e = t->sectors[i];
        s->min_sector_id = std::min(s->min_sector_id, e.id_sector);
        s->max_sector_id = std::max(s->max_sector_id, e.id_sector);
        s->min_length = std::min(s->min_length, e.data_length);
        s->max_length = std::max(s->max_length, e.data_length);
    }
    return TAV_ERR_NONE;
}

uint32_t gathered_size(const SectorEntry &e, uint8_t kind)
{
    switch (kind) {
    case VSTORE_GATHER_TRAILING: return e.trailing;
    case VSTORE_GATHER_BOTH: return uint32_t(e.data_length) + e.trailing;
    default: return e.data_length;
    }
}

}  // namespace

int vstore_track_extent(BlockStore *store, uint16_t *cylinders, uint16_t *heads)
{
    if (!store) return TAV_ERR_BAD_POINTER;
    const StoreDirectory *d = store->dir;
    if (!d) return TAV_ERR_DISC_REJECTED;
    int max_c = -1, max_h = -1;
    for (uint16_t i = 0; i < d->count; ++i) {
        int16_t c, h;
        if (!d->entries[i].offset || !vstore_parse_track_key(d->entries[i].key, &c, &h)) continue;
        max_c = std::max<int>(max_c, c);
        max_h = std::max<int>(max_h, h);
    }
    if (cylinders) *cylinders = uint16_t(max_c + 1);
    if (heads) *heads = uint16_t(max_h + 1);
    return TAV_ERR_NONE;
}

int vstore_visit_track(BlockStore *store, uint16_t cylinder, uint16_t head,
                                  TrackVisitFn fn, void *context)
{
    if (!store || !fn) return TAV_ERR_BAD_POINTER;
    return guarded(nullptr, [&]() -> int {
        TrackHeader *t;
        int err = vstore_get_track_header(store, &t, cylinder, head);
        if (err || !t) return err;
        // The visitor may be the library's own C++ code: the track is freed
        // also when it throws.
        tavrin::MallocPtr<TrackHeader> track(t);
        return fn(store, cylinder, head, t, context);
    });
}

int vstore_foreach_track(BlockStore *store, TrackVisitFn fn, uint8_t order,
                                    void *context)
{
    if (!store || !fn) return TAV_ERR_BAD_POINTER;
    return guarded(nullptr, [&]() -> int {
        std::vector<Position> pos;
        int err = track_positions(store, order, &pos);
        if (err) return err;
        for (const Position &p : pos) {
            int r = vstore_visit_track(store, p.cylinder, p.head, fn, context);
            if (r) return r;
        }
        return TAV_ERR_NONE;
    });
}

int vstore_foreach_sector(BlockStore *store, SectorVisitFn fn, uint8_t order,
                                     void *context)
{
    if (!store || !fn) return TAV_ERR_BAD_POINTER;
    SectorWalk w{fn, context};
    return vstore_foreach_track(store, visit_sectors, order, &w);
}

int vstore_get_stats(BlockStore *store, StoreStats *stats)
{
    if (!store || !stats) return TAV_ERR_BAD_POINTER;
    std::memset(stats, 0, sizeof *stats);
    stats->empty = 1;
    return vstore_foreach_track(store, widen_stats, SIDES_ALT, stats);
}

int vstore_same_stats(const StoreStats *a, const StoreStats *b)
{
    return a->empty == b->empty && a->max_cylinder == b->max_cylinder &&
           a->min_cylinder == b->min_cylinder && a->max_head == b->max_head &&
           a->min_head == b->min_head && a->max_sectors == b->max_sectors &&
           a->min_sectors == b->min_sectors && a->max_length == b->max_length &&
           a->min_length == b->min_length && a->max_sector_id == b->max_sector_id &&
           a->min_sector_id == b->min_sector_id;
}

int vstore_load_track_data(BlockStore *store, const TrackHeader *track, void **buf,
                                      uint16_t *length, uint16_t fixed_length, uint8_t kind)
{
    if (!store || !track || !buf || !length) return TAV_ERR_BAD_POINTER;
    *buf = nullptr;
    *length = 0;
    if (track->count == 0) return TAV_ERR_NONE;
    if (kind != VSTORE_GATHER_TRAILING && kind != VSTORE_GATHER_BOTH) kind = VSTORE_GATHER_DATA;
    return guarded(nullptr, [&]() -> int {
        const SectorEntry *s = track->sectors;
        uint32_t total = 0;
        if (fixed_length) total = uint32_t(fixed_length) * track->count;
        else
            for (uint16_t i = 0; i < track->count; ++i) total += gathered_size(s[i], kind);
        if (total == 0) return TAV_ERR_NONE;
        // Refused before it is built: the length is handed back in 16 bits.
        if (total > kMaxBlockData) return TAV_ERR_IMAGE_CORRUPT;

        // Ascending sector IDs; of entries sharing an ID only the first in
        // track order is taken.
        std::vector<uint16_t> idx(track->count);
        std::iota(idx.begin(), idx.end(), uint16_t(0));
        std::stable_sort(idx.begin(), idx.end(),
                         [s](uint16_t a, uint16_t b) { return s[a].id_sector < s[b].id_sector; });
        idx.erase(std::unique(idx.begin(), idx.end(),
                              [s](uint16_t a, uint16_t b) {
                                  return s[a].id_sector == s[b].id_sector;
                              }),
                  idx.end());

        // Held until it is handed over: a failure below frees it.
        tavrin::MallocPtr<uint8_t> gathered(static_cast<uint8_t *>(std::malloc(total)));
        uint8_t *out = gathered.get();
        if (!out) return TAV_ERR_OUT_OF_MEMORY;
        std::memset(out, track->filler, total);
        std::unique_ptr<uint8_t[]> block;  // for the trailing bytes, read whole
        uint32_t pos = 0;
        for (uint16_t i : idx) {
            const SectorEntry &e = s[i];
            uint32_t slot = fixed_length ? fixed_length : gathered_size(e, kind);
            uint8_t *p = out + pos;
            switch (kind) {
            case VSTORE_GATHER_TRAILING: std::memset(p, 0, slot); break;
            case VSTORE_GATHER_BOTH:
                if (fixed_length) {
                    std::memset(p, e.filler, slot);
                } else {
                    std::memset(p, e.filler, e.data_length);
                    std::memset(p + e.data_length, 0, e.trailing);
                }
                break;
            default: std::memset(p, e.filler, slot); break;
            }
            // A sector without a data block (no copies, or none recorded)
            // is its filler byte.
            if (e.copies != 0 && e.data_offset != 0 && slot != 0) {
                int err;
                if (kind == VSTORE_GATHER_TRAILING) {
                    if (!block) block.reset(new uint8_t[kMaxBlockData]);
                    uint16_t got = kMaxBlockData;
                    err = vstore_get_block(store, e.data_offset, nullptr, block.get(), &got);
                    uint32_t avail = got > e.data_length ? got - e.data_length : 0;
                    if (!err) std::memcpy(p, block.get() + e.data_length, std::min(slot, avail));
                } else {
                    uint16_t got = uint16_t(slot);
                    err = vstore_get_block(store, e.data_offset, nullptr, p, &got);
                    if (err == TAV_ERR_OVERRUN) err = TAV_ERR_NONE;  // the slot is full
                }
                if (err) return err;
            }
            pos += slot;
        }
        *buf = gathered.release();
        *length = uint16_t(total);
        return TAV_ERR_NONE;
    });
}

}  // namespace tavrin
