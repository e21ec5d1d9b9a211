// The check every writer makes before it touches its file: can the format
// hold every sector of the store?  A format describes what it keeps (the
// cylinders, heads and sectors it numbers, how it keeps sector lengths and
// IDs, which tracks) in a StoreLimits record, and one walk over the store
// answers for all of them, so that the refusals read alike.
#include "tavrin/store/limits.h"

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "tavrin/boundary.h"

namespace tavrin {


namespace {

struct Check {
    const StoreLimits *limits;
    uint16_t first_id = 0;       // the disc's first ID, for NUMBERED and RUN
    bool have_count = false;     // the first track with sectors, for EQUAL and FULL
    uint16_t count = 0, count_cylinder = 0, count_head = 0;
    bool have_size = false;      // the first sector's length, for PER_DISC
    uint16_t size = 0;
    uint8_t mode = 0;            // the first known recording mode, for LIMIT_MODE_ONE
    uint16_t mode_cylinder = 0, mode_head = 0;
    std::string why;
};

// Returns the refusal code, so a check can leave with the reason and the result in one statement.
// Text beyond 255 characters is cut.
template <typename... Args>
int fail(Check &k, const char *format, Args... args)
{
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    k.why = text;
    return TAV_ERR_DISC_UNSUITABLE;
}

// Widens 16-bit and 8-bit values, which would otherwise reach the variadic call as int, to the
// type that %u expects.
unsigned u(unsigned v) { return v; }

// A size of 0 in the limits sets no fixed length. A track without sectors passes, as the loop
// never runs.
int check_sizes(Check &k, uint16_t c, uint16_t h, const TrackHeader *t)
{
    const StoreLimits &l = *k.limits;
    for (uint16_t i = 0; i < t->count; ++i) {
        const SectorEntry &e = t->sectors[i];
        const uint16_t length = e.data_length;
        if (l.size && length != l.size)
            return fail(k,
                        "sector %u of cylinder %u head %u is %u bytes long; every sector must "
                        "be %u",
                        u(e.id_sector), u(c), u(h), u(length), u(l.size));
        if (l.sizes == LIMIT_SIZES_PER_TRACK && length != t->sectors[0].data_length)
            return fail(k, "cylinder %u head %u has sectors of %u and %u bytes; a track holds "
                           "sectors of one length",
                        u(c), u(h), u(t->sectors[0].data_length), u(length));
        // The reference length outlives the track: if the first sector of the walk has 512 bytes,
        // a 256-byte sector on a later cylinder is refused.
        if (l.sizes == LIMIT_SIZES_PER_DISC) {
            if (!k.have_size) {
                k.have_size = true;
                k.size = length;
            } else if (length != k.size) {
                return fail(k, "the disc has sectors of %u and %u bytes; the format holds sectors "
                               "of one length",
                            u(k.size), u(length));
            }
        }
    }
    return TAV_ERR_NONE;
}

int check_ids(Check &k, uint16_t c, uint16_t h, const TrackHeader *t)
{
    const StoreLimits &l = *k.limits;
    if (l.ids == LIMIT_IDS_ANY) return TAV_ERR_NONE;
    uint32_t first = k.first_id;
    if (l.surface) first += uint32_t{h} * l.sectors;
    std::bitset<256> seen;
    for (uint16_t i = 0; i < t->count; ++i) {
        const uint8_t id = t->sectors[i].id_sector;
        if (seen[id])
            return fail(k, "cylinder %u head %u has two sectors numbered %u", u(c), u(h), u(id));
        seen[id] = true;
        if ((l.ids == LIMIT_IDS_NUMBERED || l.ids == LIMIT_IDS_ALL) &&
            (id < first || id >= first + l.sectors))
            return fail(k,
                        "sector %u of cylinder %u head %u is outside the numbers %u to %u it "
                        "holds",
                        u(id), u(c), u(h), u(first), u(first + l.sectors - 1));
        if (l.ids == LIMIT_IDS_RUN && (id < first || id >= first + t->count))
            return fail(k,
                        "the sectors of cylinder %u head %u are not numbered %u to %u without "
                        "a gap",
                        u(c), u(h), u(first), u(first + t->count - 1));
    }
    // A format that places each sector by its number gives back every
    // number of a track: one that is not on the disc would come back as
    // a sector the disc never had.
    if (l.ids == LIMIT_IDS_ALL)
        for (uint32_t id = first; id < first + l.sectors; ++id)
            if (id > 0xFF || !seen[id])
                return fail(k, "cylinder %u head %u has no sector %u, and the format places "
                               "every sector by its number",
                            u(c), u(h), u(id));
    return TAV_ERR_NONE;
}

// The status bits of a sector entry (the controller's ST1 and ST2).
constexpr uint8_t kSt1MissingMark = 0x01, kSt1NoData = 0x04, kSt1DataError = 0x20;
constexpr uint8_t kSt2MissingMark = 0x01, kSt2DataError = 0x20, kSt2Deleted = 0x40;
// The track modes of the GCR encodings, as a disc geometry names them.
constexpr uint8_t kGcrFirst = 0x10, kGcrLast = 0x2F;

// The statuses of a sector, as LIMIT_STATUS_... bits.
uint8_t statuses_of(const SectorEntry &e)
{
    uint8_t s = 0;
    if (e.status2 & kSt2Deleted) s |= LIMIT_STATUS_DELETED;
    // ST1's CRC bit with ST2's data-field bit is an error in the data;
    // without it the error lies in the ID field.
    if (e.status2 & kSt2DataError) s |= LIMIT_STATUS_CRC;
    else if (e.status1 & kSt1DataError) s |= LIMIT_STATUS_ID_CRC;
    if (e.status1 & kSt1NoData)
        s |= (e.copies && e.data_offset) ? LIMIT_STATUS_NO_DATA_BYTES : LIMIT_STATUS_NO_DATA;
    if (e.status1 & kSt1MissingMark) s |= LIMIT_STATUS_NO_MARK;
    if (e.status2 & kSt2MissingMark) s |= LIMIT_STATUS_NO_DATA_MARK;
    return s;
}

const char *status_name(uint8_t bit)
{
    switch (bit) {
    case LIMIT_STATUS_DELETED: return "a deleted-data mark";
    case LIMIT_STATUS_CRC: return "a CRC error";
    case LIMIT_STATUS_NO_DATA: return "a no-data mark";
    case LIMIT_STATUS_NO_DATA_BYTES: return "a no-data mark over data it holds";
    case LIMIT_STATUS_ID_CRC: return "a CRC error in its ID field";
    case LIMIT_STATUS_NO_DATA_MARK: return "a missing data address mark";
    default: return "a missing address mark";
    }
}

uint8_t mode_bit(uint8_t mode)
{
    if (mode == TRACK_MODE_FM) return LIMIT_MODE_FM;
    if (mode == TRACK_MODE_MFM) return LIMIT_MODE_MFM;
    if (mode >= kGcrFirst && mode <= kGcrLast) return LIMIT_MODE_GCR;
    return 0;   // not known
}

const char *mode_name(uint8_t bit)
{
    return bit == LIMIT_MODE_FM ? "FM" : bit == LIMIT_MODE_MFM ? "MFM" : "GCR";
}

std::string mode_list(uint8_t modes)
{
    std::string list;
    for (uint8_t bit : {LIMIT_MODE_FM, LIMIT_MODE_MFM, LIMIT_MODE_GCR})
        if (modes & bit) list += std::string(list.empty() ? "" : " and ") + mode_name(bit);
    return list;
}

// What the format keeps of each sector besides its data: the parts of its
// ID that are its own, its status, its track's recording mode.
int check_keeps(Check &k, uint16_t c, uint16_t h, const TrackHeader *t)
{
    const StoreLimits &l = *k.limits;
    const uint8_t mode = mode_bit(t->mode);
    const uint8_t kinds = l.modes & (LIMIT_MODE_FM | LIMIT_MODE_MFM | LIMIT_MODE_GCR);
    if (kinds && mode && !(kinds & mode))
        return fail(k, "cylinder %u head %u is recorded in %s; the format holds %s tracks only",
                    u(c), u(h), mode_name(mode), mode_list(kinds).c_str());
    if ((l.modes & LIMIT_MODE_ONE) && mode && t->count) {
        if (!k.mode) {
            k.mode = mode;
            k.mode_cylinder = c;
            k.mode_head = h;
        } else if (mode != k.mode) {
            return fail(k, "cylinder %u head %u is recorded in %s and cylinder %u head %u in %s; "
                           "the format keeps one recording mode for the disc",
                        u(k.mode_cylinder), u(k.mode_head), mode_name(k.mode), u(c), u(h),
                        mode_name(mode));
        }
    }
    for (uint16_t i = 0; i < t->count; ++i) {
        const SectorEntry &e = t->sectors[i];
        if ((l.id_fixed & LIMIT_ID_CYLINDER) && e.id_cylinder != (c & 0xFF))
            return fail(k, "sector %u of cylinder %u head %u has ID cylinder %u; the format "
                           "records the physical cylinder",
                        u(e.id_sector), u(c), u(h), u(e.id_cylinder));
        if ((l.id_fixed & LIMIT_ID_HEAD) && e.id_head != h)
            return fail(k, "sector %u of cylinder %u head %u has ID head %u; the format "
                           "records the physical head",
                        u(e.id_sector), u(c), u(h), u(e.id_head));
        if ((l.id_fixed & LIMIT_ID_SIZE) && e.size_code != tav_size_to_psh(e.data_length))
            return fail(k, "sector %u of cylinder %u head %u has size code %u for %u bytes; the "
                           "format records the size code of the length",
                        u(e.id_sector), u(c), u(h), u(e.size_code), u(e.data_length));
        const bool block = e.copies && e.data_offset;
        if (block && e.copies > 1 && !(l.extras & LIMIT_EXTRA_COPIES))
            return fail(k, "sector %u of cylinder %u head %u is weak (%u copies), and the format "
                           "keeps one copy of a sector",
                        u(e.id_sector), u(c), u(h), u(e.copies));
        if (block && e.trailing && !(l.extras & LIMIT_EXTRA_TRAILING))
            return fail(k, "sector %u of cylinder %u head %u has %u bytes behind its data, which "
                           "the format cannot record",
                        u(e.id_sector), u(c), u(h), u(e.trailing));
        const uint8_t lost = statuses_of(e) & static_cast<uint8_t>(~l.statuses);
        const uint8_t first_lost = static_cast<uint8_t>(lost & -lost);
        if (lost)
            return fail(k, "sector %u of cylinder %u head %u has %s, which the format cannot "
                           "record",
                        u(e.id_sector), u(c), u(h), status_name(first_lost));
    }
    return TAV_ERR_NONE;
}

int check_track(BlockStore *, uint16_t c, uint16_t h, const TrackHeader *t, void *context)
{
    Check &k = *static_cast<Check *>(context);
    const StoreLimits &l = *k.limits;
    if (t->count == 0 && l.tracks != LIMIT_TRACKS_FULL) return TAV_ERR_NONE;
    if (l.cylinders && c >= l.cylinders)
        return fail(k, "cylinder %u head %u lies beyond the %u cylinders it holds", u(c), u(h),
                    u(l.cylinders));
    if (l.heads && h >= l.heads)
        return fail(k, "cylinder %u head %u lies beyond the %u heads it holds", u(c), u(h),
                    u(l.heads));
    if (l.sectors && t->count > l.sectors && l.ids != LIMIT_IDS_NUMBERED &&
        l.ids != LIMIT_IDS_ALL)
        return fail(k, "cylinder %u head %u has %u sectors; a track holds at most %u", u(c), u(h),
                    u(t->count), u(l.sectors));
    if (l.track_sectors) {
        const uint16_t want = l.track_sectors(c);
        if (t->count != want)
            return fail(k, "cylinder %u head %u has %u sectors; a track there holds %u", u(c), u(h),
                        u(t->count), u(want));
    } else if (l.tracks != LIMIT_TRACKS_ANY) {
        if (!k.have_count) {
            k.have_count = true;
            k.count = t->count;
            k.count_cylinder = c;
            k.count_head = h;
        } else if (t->count != k.count) {
            return fail(k, "cylinder %u head %u has %u sectors and cylinder %u head %u %u; every "
                           "track must have the same number",
                        u(k.count_cylinder), u(k.count_head), u(k.count), u(c), u(h), u(t->count));
        }
    }
    if (l.track_bytes) {
        uint32_t bytes = 0;
        for (uint16_t i = 0; i < t->count; ++i) bytes += t->sectors[i].data_length;
        if (bytes > l.track_bytes)
            return fail(k, "cylinder %u head %u holds %lu bytes; a track holds at most %lu", u(c),
                        u(h), static_cast<unsigned long>(bytes),
                        static_cast<unsigned long>(l.track_bytes));
    }
    int err = check_sizes(k, c, h, t);
    if (!err) err = check_ids(k, c, h, t);
    return err ? err : check_keeps(k, c, h, t);
}

// Every place of the extent must hold a track (FULL).
int check_places(BlockStore *store, Check &k)
{
    uint16_t cylinders = 0, heads = 0;
    int err = vstore_track_extent(store, &cylinders, &heads);
    if (err) return err;
    for (uint16_t c = 0; c < cylinders; ++c)
        for (uint16_t h = 0; h < heads; ++h) {
            TrackHeader *t = nullptr;
            if ((err = vstore_get_track_header(store, &t, c, h))) return err;
            const bool present = t != nullptr;
            // The header is this function's to free, and is released before the refusal can
            // return. A null pointer without an error means that the place has no track.
            std::free(t);
            if (!present)
                return fail(k, "cylinder %u head %u holds no track, and the format keeps no gap "
                               "between tracks",
                            u(c), u(h));
        }
    return TAV_ERR_NONE;
}

}  // namespace

int vstore_limits_why(BlockStore *store, const StoreLimits *limits, char *why,
                                 size_t size)
{
    return tavrin::guard([&]() -> int {
        if (!store || !limits) return TAV_ERR_BAD_POINTER;
        Check k;
        k.limits = limits;
        if (limits->first == LIMIT_FIRST_LOWEST) {
            StoreStats stats;
            int err = vstore_get_stats(store, &stats);
            if (err) return err;
            k.first_id = stats.empty ? 0 : stats.min_sector_id;
        } else {
            k.first_id = static_cast<uint16_t>(limits->first);
        }
        int err = vstore_foreach_track(store, check_track, SIDES_ALT, &k);
        if (!err && limits->tracks == LIMIT_TRACKS_FULL) err = check_places(store, k);
        if (err == TAV_ERR_DISC_UNSUITABLE && why && size)
            std::snprintf(why, size, "%s", k.why.c_str());
        return err;
    });
}

int vstore_refuse(const char *format, const char *name, const char *why, ...)
{
    // One message, so that a program that takes the library's messages
    // gets the refusal whole.
    char room[512];
    va_list args;
    va_start(args, why);
    char *reason = tav_vformat(room, sizeof room, why, args);
    va_end(args);
    tav_message("Cannot write %s file %s: %s.\n", format ? format : "image",
                name ? name : "(unnamed disc)", reason ? reason : "");
    if (reason != room) std::free(reason);
    return TAV_ERR_DISC_UNSUITABLE;
}

int vstore_check_limits(BlockStore *store, const StoreLimits *limits, const char *name)
{
    char why[256];
    int err = vstore_limits_why(store, limits, why, sizeof why);
    if (err == TAV_ERR_DISC_UNSUITABLE) return vstore_refuse(limits->format, name, "%s", why);
    return err;
}

}  // namespace tavrin
