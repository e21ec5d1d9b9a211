// Cross-driver checks: a disc read back through the public interface,
// sector by sector, so that two images of the same disc in different formats
// can be compared; the conversion sequence the converter program runs; and
// the table of formats the library can write.
#ifndef TAVRIN_TESTS_ROUNDTRIP_SUPPORT_H
#define TAVRIN_TESTS_ROUNDTRIP_SUPPORT_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "drivers/imd.h"
#include "geometry_builder.h"
#include "scratch_dir.h"
#include "tavrin/driver.h"
#include "tavrin/store/limits.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

namespace roundtrip {

using Bytes = std::vector<uint8_t>;

// ------------------------------------------------------------ reading a disc

// One sector as the public read gives it.  A sector stored with several
// copies reads as one of them at random; variants holds every copy seen.
struct SectorRead {
    uint16_t id_cylinder = 0, id_head = 0, id_sector = 0, size = 0;
    int result = 0;    // 0, or the data-error, no-data or address-mark answer
    int deleted = 0;   // read with a deleted-data mark
    std::vector<Bytes> variants;   // sorted, distinct
};

struct TrackRead {
    uint16_t cylinder = 0, head = 0;
    uint8_t rate = 0;      // the data rate and recording mode the track reads under
    uint16_t mode = 0;
    std::vector<SectorRead> sectors;
};

struct DiscRead {
    std::vector<TrackRead> tracks;   // cylinder-major
    std::string comment;
    bool by_ids = false;             // read by track IDs (else by a geometry)
};

// An open disc, closed at the end of the scope.
struct Disc {
    DriverInstance *inst = nullptr;
    Disc() = default;
    Disc(const Disc &) = delete;
    Disc &operator=(const Disc &) = delete;
    ~Disc()
    {
        if (inst) tav_close(&inst);
    }
    int close() { return inst ? tav_close(&inst) : TAV_ERR_NONE; }
};

constexpr uint16_t kScanCylinders = 256;
constexpr uint16_t kScanHeads = 2;
constexpr int kDetectReads = 4;
constexpr int kVariantReads = 32;

// Results a sector read may give for a sector that is present: its stored
// status shows through them, and the data is in the buffer in every case.
inline bool sector_answer(int err)
{
    return err == TAV_ERR_NONE || err == TAV_ERR_DATA_ERROR || err == TAV_ERR_NO_DATA ||
           err == TAV_ERR_MISSING_ADDRESS_MARK;
}

// Reads one sector a few times, and many times when two reads disagree (a
// sector with several stored copies, of which each read picks one at
// random), collecting its variants.
template <typename ReadFn>
int read_variants(SectorRead &s, ReadFn read)
{
    Bytes first(s.size), next(s.size);
    int deleted = 0;
    int err = read(first.data(), &deleted);
    if (!sector_answer(err)) return err;
    s.result = err;
    s.deleted = deleted;
    std::set<Bytes> seen{first};
    for (int i = 1; i < kDetectReads && seen.size() == 1; ++i)
        if (read(next.data(), &deleted) == err) seen.insert(next);
    if (seen.size() > 1)
        for (int i = 0; i < kVariantReads; ++i)
            if (read(next.data(), &deleted) == err) seen.insert(next);
    s.variants.assign(seen.begin(), seen.end());
    return TAV_ERR_NONE;
}

inline void read_comment(DriverInstance *inst, DiscRead &out)
{
    const char *text = nullptr;
    if (tav_get_comment(inst, &text) == TAV_ERR_NONE && text) out.comment = text;
}

// The data rate and recording mode under which the track's sector IDs read:
// a store-backed driver checks them against the caller's geometry.
inline bool find_track_mode(DriverInstance *inst, DiscGeometry &g, uint16_t cylinder,
                            uint16_t head)
{
    static const uint8_t rates[] = {RATE_DD, RATE_HD, RATE_ED};
    std::vector<uint16_t> modes = {RECMODE_MFM, RECMODE_FM};
    for (uint16_t m = 0x10; m <= 0x2F; ++m) modes.push_back(m);
    for (uint16_t mode : modes)
        for (uint8_t rate : rates) {
            g.datarate = rate;
            g.recmode = mode;
            SectorId id{};
            if (tav_read_sector_id(inst, &g, cylinder, head, &id) == TAV_ERR_NONE) return true;
        }
    return false;
}

// Every track the driver holds, each sector read by its own ID in track
// order.  Needs the driver's track-ID slot.
inline int read_by_ids(DriverInstance *inst, DiscRead &out)
{
    const DriverClass *cls = TAV_SLOT(inst, read_track_ids);
    if (!cls) return TAV_ERR_NOT_SUPPORTED;
    out = DiscRead{};
    out.by_ids = true;
    std::srand(1);
    DiscGeometry g{};
    g.nomulti = 1;   // never continue on the other head
    g.noskip = 1;    // read a deleted sector rather than skip it
    for (uint16_t c = 0; c < kScanCylinders; ++c)
        for (uint16_t h = 0; h < kScanHeads; ++h) {
            uint16_t count = 0;
            SectorId *ids = nullptr;
            int err = cls->read_track_ids(inst, &g, c, h, &count, &ids);
            if (err == TAV_ERR_MISSING_ADDRESS_MARK) continue;
            if (err) return err;
            std::vector<SectorId> list(ids, ids + count);
            std::free(ids);
            TrackRead t;
            t.cylinder = c;
            t.head = h;
            if (count && !find_track_mode(inst, g, c, h)) return TAV_ERR_MISSING_ADDRESS_MARK;
            t.rate = g.datarate;
            t.mode = g.recmode;
            for (const SectorId &id : list) {
                SectorRead s;
                s.id_cylinder = id.cylinder;
                s.id_head = id.head;
                s.id_sector = id.sector;
                s.size = id.secsize;
                err = read_variants(s, [&](uint8_t *buf, int *deleted) {
                    *deleted = 0;
                    return tav_read_sector_ext(inst, &g, buf, c, h, id.cylinder, id.head,
                                               id.sector, id.secsize, deleted);
                });
                if (err) return err;
                t.sectors.push_back(std::move(s));
            }
            out.tracks.push_back(std::move(t));
        }
    read_comment(inst, out);
    return TAV_ERR_NONE;
}

// Every sector of the geometry, read by its address.  With skip_absent, a
// sector the disc does not have (beyond the end of an image) is left out.
inline int read_by_geometry(DriverInstance *inst, const DiscGeometry &geometry, DiscRead &out,
                            bool skip_absent = false)
{
    out = DiscRead{};
    std::srand(1);
    DiscGeometry g = geometry;
    for (uint16_t c = 0; c < g.cylinders; ++c)
        for (uint16_t h = 0; h < g.heads; ++h) {
            TrackRead t;
            t.cylinder = c;
            t.head = h;
            for (uint16_t k = 0; k < g.sectors; ++k) {
                SectorRead s;
                s.id_cylinder = c;
                s.id_head = tav_recorded_head(&g, h);
                s.id_sector = tav_recorded_sector(&g, h, (uint16_t)(g.secbase + k));
                s.size = g.secsize;
                int err = read_variants(s, [&](uint8_t *buf, int *deleted) {
                    *deleted = 0;
                    return tav_read_sector(inst, &g, buf, c, h, s.id_sector);
                });
                if (err) return err;
                if (skip_absent && s.result == TAV_ERR_MISSING_ADDRESS_MARK) continue;
                if (s.result) return s.result;   // a plain image has no stored status
                t.sectors.push_back(std::move(s));
            }
            out.tracks.push_back(std::move(t));
        }
    read_comment(inst, out);
    return TAV_ERR_NONE;
}

// The geometry of a disc whose tracks are all alike (what a headerless
// image can hold): every track of cylinders x heads present, each with the
// same number of sectors of one size numbered first..first+n-1 on every
// side.  Empty when the disc has no such geometry.
inline std::optional<DiscGeometry> uniform_geometry(const DiscRead &d)
{
    if (d.tracks.empty() || d.tracks[0].sectors.empty()) return std::nullopt;
    uint16_t cylinders = 0, heads = 0;
    for (const TrackRead &t : d.tracks) {
        cylinders = std::max<uint16_t>(cylinders, (uint16_t)(t.cylinder + 1));
        heads = std::max<uint16_t>(heads, (uint16_t)(t.head + 1));
    }
    if (d.tracks.size() != size_t{cylinders} * heads) return std::nullopt;
    const TrackRead &first = d.tracks[0];
    const size_t n = first.sectors.size();
    const uint16_t size = first.sectors[0].size;
    uint16_t base = 0xFFFF;
    for (const SectorRead &s : first.sectors) base = std::min(base, s.id_sector);
    for (const TrackRead &t : d.tracks) {
        if (t.sectors.size() != n) return std::nullopt;
        std::vector<uint16_t> ids;
        for (const SectorRead &s : t.sectors) {
            if (s.size != size) return std::nullopt;
            ids.push_back(s.id_sector);
        }
        std::sort(ids.begin(), ids.end());
        for (size_t k = 0; k < n; ++k)
            if (ids[k] != base + k) return std::nullopt;
    }
    return tavtest::disc_geometry({.cylinders = cylinders, .heads = heads,
                                   .sectors = (uint16_t)n, .secbase = base, .secsize = size,
                                   .datarate = first.rate, .recmode = first.mode});
}

// ------------------------------------------------------------ comparing

// Read answers, as bits of a mask of the answers a format keeps.
enum : unsigned {
    kAnswerNone = 1,          // the sector reads without complaint
    kAnswerDataError = 2,
    kAnswerNoData = 4,
    kAnswerAddressMark = 8,
    kEveryAnswer = 15,
};

inline unsigned answer_bit(int result)
{
    switch (result) {
    case TAV_ERR_NONE: return kAnswerNone;
    case TAV_ERR_DATA_ERROR: return kAnswerDataError;
    case TAV_ERR_NO_DATA: return kAnswerNoData;
    default: return kAnswerAddressMark;
    }
}

// What an image format keeps of a disc.
struct Keeps {
    bool ids = false;            // each track's sector IDs, their order, lengths, rate and mode
    bool deleted = false;        // deleted-data marks
    unsigned answers = 0;        // a sector that read with one of these answers still does
    bool copies = false;         // every stored copy of a sector (else one of them)
    bool no_data_bytes = false;  // the bytes of a sector recorded as having no data
    bool comment = false;
};

inline Keeps operator&(Keeps a, Keeps b)
{
    return {a.ids && b.ids,       a.deleted && b.deleted,
            a.answers & b.answers, a.copies && b.copies,
            a.no_data_bytes && b.no_data_bytes, a.comment && b.comment};
}

// A Teledisk file dates its comment, and the comment reads back behind the
// stamp "[yyyy-mm-ddThh:mm:ss] "; a comment that had none gains one.
inline bool same_comment(const std::string &original, const std::string &copy)
{
    if (original == copy) return true;
    constexpr size_t kStamp = 22;
    if (copy.size() < kStamp || copy[0] != '[' || copy[20] != ']' || copy[21] != ' ') return false;
    if (!original.empty() && original[0] == '[') return false;
    return copy.compare(kStamp, std::string::npos, original) == 0;
}

inline std::string sector_name(const TrackRead &t, const SectorRead &s)
{
    std::ostringstream out;
    out << "track " << t.cylinder << "/" << t.head << " sector " << s.id_cylinder << ","
        << s.id_head << "," << s.id_sector << " (" << s.size << " bytes)";
    return out.str();
}

// Whether `copy`'s data of one sector is what `original` held: the same
// variants when the format keeps copies, else one of them.
inline bool same_data(const SectorRead &original, const SectorRead &copy, bool copies)
{
    if (copies) return original.variants == copy.variants;
    return copy.variants.size() == 1 &&
           std::find(original.variants.begin(), original.variants.end(), copy.variants[0]) !=
               original.variants.end();
}

// The differences of `copy` from `original` (at most a few, one per line),
// or "" when copy holds the disc as far as `keeps` says.  Without ids the
// tracks are compared as sets of sector numbers, each with its data.
inline std::string differences(const DiscRead &original, const DiscRead &copy, Keeps keeps)
{
    std::ostringstream out;
    int shown = 0;
    auto note = [&](const std::string &line) {
        if (shown++ < 6) out << line << "\n";
    };
    if (original.tracks.size() != copy.tracks.size())
        note(std::to_string(copy.tracks.size()) + " tracks instead of " +
             std::to_string(original.tracks.size()));
    for (size_t i = 0; i < original.tracks.size() && i < copy.tracks.size(); ++i) {
        const TrackRead &a = original.tracks[i];
        const TrackRead &b = copy.tracks[i];
        std::string where = "track " + std::to_string(a.cylinder) + "/" + std::to_string(a.head);
        if (a.cylinder != b.cylinder || a.head != b.head) {
            note(where + " is " + std::to_string(b.cylinder) + "/" + std::to_string(b.head));
            continue;
        }
        if (a.sectors.size() != b.sectors.size()) {
            note(where + ": " + std::to_string(b.sectors.size()) + " sectors instead of " +
                 std::to_string(a.sectors.size()));
            continue;
        }
        if (keeps.ids && (a.rate != b.rate || a.mode != b.mode))
            note(where + ": reads at rate " + std::to_string(b.rate) + " mode " +
                 std::to_string(b.mode) + " instead of " + std::to_string(a.rate) + " mode " +
                 std::to_string(a.mode));
        std::vector<const SectorRead *> xs, ys;
        for (const SectorRead &s : a.sectors) xs.push_back(&s);
        for (const SectorRead &s : b.sectors) ys.push_back(&s);
        if (!keeps.ids) {
            auto by_number = [](const SectorRead *p, const SectorRead *q) {
                return p->id_sector < q->id_sector;
            };
            std::stable_sort(xs.begin(), xs.end(), by_number);
            std::stable_sort(ys.begin(), ys.end(), by_number);
        }
        for (size_t k = 0; k < xs.size(); ++k) {
            const SectorRead &x = *xs[k];
            const SectorRead &y = *ys[k];
            const std::string name = sector_name(a, x);
            const bool same_id = keeps.ids ? (x.id_cylinder == y.id_cylinder &&
                                              x.id_head == y.id_head && x.id_sector == y.id_sector)
                                           : x.id_sector == y.id_sector;
            if (!same_id || x.size != y.size) {
                note(name + " is " + sector_name(b, y));
                continue;
            }
            const bool bytes_kept = keeps.no_data_bytes || x.result != TAV_ERR_NO_DATA;
            if (bytes_kept && !same_data(x, y, keeps.copies))
                note(name + ": data differ" +
                     (x.variants.size() > 1
                          ? " (" + std::to_string(x.variants.size()) + " stored copies, " +
                                std::to_string(y.variants.size()) + " read back)"
                          : std::string()));
            const bool answer_kept = (keeps.answers & answer_bit(x.result)) != 0;
            if ((keeps.deleted && x.deleted != y.deleted) || (answer_kept && x.result != y.result))
                note(name + ": reads with answer " + std::to_string(y.result) + " deleted " +
                     std::to_string(y.deleted) + " instead of " + std::to_string(x.result) +
                     " deleted " + std::to_string(x.deleted));
        }
    }
    if (keeps.comment && !same_comment(original.comment, copy.comment))
        note("comment \"" + copy.comment + "\" instead of \"" + original.comment + "\"");
    return out.str();
}

// ------------------------------------------------------------ formats

enum class Holds {
    tracks,    // any track layout (within the format's own limits)
    uniform,   // a headerless image: every track alike, read by a geometry
};

// One image format the library writes, with what a file of it keeps.
struct Format {
    const char *label = "";              // test name
    const char *driver = "";
    const char *compression = nullptr;   // null: none
    const char *extension = "";
    Holds holds = Holds::tracks;
    Keeps keeps{};
    bool detected = true;                // detection finds it without the driver's name
    bool import_needs_geometry = false;
    const char *prefix = nullptr;        // disc-name prefix ("gotek:"), or null
    const char *slot = nullptr;          // the slot suffix of a collection (",1"), or null
    // Sectors per track a collection slot holds (0: any).  The slot's
    // shape is the collection's own layout, not a limits record of the
    // writer, so it is written out here.
    uint16_t max_sectors = 0;
    // A collection slot's own format is a high-density one: a disc of the
    // other density is read back out of the slot only with its geometry
    // named (its boot sector does not fit the slot's format).
    bool slot_hd = false;
    // Why the writer refuses the disc, as its driver documents it ("": it
    // does not); null when it never refuses.
    std::string (*refuses)(const DiscRead &disc) = nullptr;
    // Why a file of the format cannot hold the disc although the writer
    // takes it ("": it can); null when it holds every disc it takes.
    std::string (*cannot_hold)(const DiscRead &disc) = nullptr;
};

// The answers of a writer that refuses a disc before it writes anything.
inline bool refusal_answer(int err)
{
    return err == TAV_ERR_DISC_UNSUITABLE || err == TAV_ERR_READ_ONLY || err == TAV_ERR_BAD_FORMAT;
}

inline const DriverClass *find_class(const char *driver)
{
    for (int i = 0; tav_driver_list[i]; ++i) {
        const char *names = tav_driver_list[i]->names;
        for (const char *n = names; *n; n += std::strlen(n) + 1)
            if (std::strcmp(n, driver) == 0) return tav_driver_list[i];
    }
    return nullptr;
}

// Whether the registry has the driver.
inline bool driver_built(const char *driver) { return find_class(driver) != nullptr; }

inline bool compression_built(const char *method)
{
    if (!method) return true;
    // The stand-in layer cannot create a compressed file.
    std::string probe = (std::filesystem::temp_directory_path() / "tavrt-probeXXXXXX").string();
    int fd = mkstemp(probe.data());
    if (fd < 0) return false;
    close(fd);
    DriverInstance *inst = nullptr;
    int err = tav_create(&inst, probe.c_str(), "raw", method);
    if (inst) tav_close(&inst);
    std::remove(probe.c_str());
    return err != TAV_ERR_NOT_SUPPORTED;
}

// Why a writer that checks the disc against its limits record refuses it
// ("": it takes it), from the record itself.  The record's numbering limits
// are read (cylinders, heads, sectors and bytes a track holds, one sector
// length), and what it keeps of IDs, statuses and recording modes as far as
// a sector read shows them (not a size code, nor the data of a sector
// without data); a record that also limits how lengths, IDs or tracks are
// kept says more than these tests predict, and fails the test.
inline std::string limits_refuse(const StoreLimits &l, const DiscRead &d)
{
    if (l.sizes != LIMIT_SIZES_ANY || l.ids != LIMIT_IDS_ANY || l.tracks != LIMIT_TRACKS_ANY ||
        l.surface || l.track_sectors) {
        ADD_FAILURE() << "the " << l.format << " limits record keeps more than the tests read";
        return "";
    }
    for (const TrackRead &t : d.tracks) {
        if (t.sectors.empty()) continue;   // an empty track is never written
        if (l.cylinders && t.cylinder >= l.cylinders)
            return "a cylinder beyond the " + std::to_string(l.cylinders) + " it holds";
        if (l.heads && t.head >= l.heads)
            return "a head beyond the " + std::to_string(l.heads) + " it holds";
        if (l.sectors && t.sectors.size() > l.sectors)
            return "more than " + std::to_string(l.sectors) + " sectors on a track";
        if (l.modes && !(l.modes & LIMIT_MODE_GCR) && (t.mode & RECMODE_MASK) >= RECMODE_GCR_BASE)
            return "a GCR track";
        uint32_t bytes = 0;
        for (const SectorRead &s : t.sectors) {
            if (l.size && s.size != l.size)
                return "a sector of other than " + std::to_string(l.size) + " bytes";
            bytes += s.size;
            if ((l.id_fixed & LIMIT_ID_CYLINDER) && s.id_cylinder != (t.cylinder & 0xFF))
                return "an ID cylinder other than the physical one";
            if ((l.id_fixed & LIMIT_ID_HEAD) && s.id_head != t.head)
                return "an ID head other than the physical one";
            if (!l.statuses) continue;
            if (s.deleted && !(l.statuses & LIMIT_STATUS_DELETED)) return "a deleted-data mark";
            if (s.result == TAV_ERR_DATA_ERROR && !(l.statuses & LIMIT_STATUS_CRC))
                return "a CRC error";
            if (s.result == TAV_ERR_NO_DATA && !(l.statuses & LIMIT_STATUS_NO_DATA))
                return "a sector without data";
            if (s.result == TAV_ERR_MISSING_ADDRESS_MARK && !(l.statuses & LIMIT_STATUS_NO_MARK))
                return "a missing address mark";
        }
        if (l.track_bytes && bytes > l.track_bytes)
            return "a track of more than " + std::to_string(l.track_bytes) + " bytes";
    }
    return "";
}

inline std::string imd_refuses(const DiscRead &d) { return limits_refuse(*imd_store_limits(), d); }

inline void extent(const DiscRead &d, uint16_t &cylinders, uint16_t &heads)
{
    cylinders = heads = 0;
    for (const TrackRead &t : d.tracks) {
        cylinders = std::max<uint16_t>(cylinders, (uint16_t)(t.cylinder + 1));
        heads = std::max<uint16_t>(heads, (uint16_t)(t.head + 1));
    }
}

inline bool size_code_length(uint16_t size)
{
    return size >= 128 && size <= 16384 && (size & (size - 1)) == 0;
}

// The DSK writer checks its limits itself, with no limits record to read
// them from (whether a plain DSK holds the disc depends on the whole disc:
// every track alike), so its numbers are written out here: the 204 tracks
// the Disk-Info block can list, 29 sectors on a plain track, 255 on an
// extended one and 255 units of 256 bytes in an extended track's entry.
//
// Plain DSK: every track alike in sector count and length, at most 29
// sectors, one copy each, and a Disk-Info block that can count the tracks.
inline std::string dsk_refuses(const DiscRead &d)
{
    size_t most = 0, fewest = SIZE_MAX;
    uint16_t longest = 0, shortest = 0xFFFF;
    for (const TrackRead &t : d.tracks) {
        most = std::max(most, t.sectors.size());
        fewest = std::min(fewest, t.sectors.size());
        for (const SectorRead &s : t.sectors) {
            longest = std::max(longest, s.size);
            shortest = std::min(shortest, s.size);
        }
    }
    uint16_t cylinders, heads;
    extent(d, cylinders, heads);
    if (size_t{cylinders} * heads > 204) return "more than 204 tracks";
    if (most != fewest) return "tracks of different sector counts";
    if (most > 29) return "more than 29 sectors on a track";
    if (most && longest != shortest) return "sectors of different lengths";
    for (const TrackRead &t : d.tracks)
        for (const SectorRead &s : t.sectors)
            if (s.variants.size() > 1) return "a sector with several stored copies";
    return "";
}

// Plain DSK reads each sector back as long as its size code says.
inline std::string dsk_cannot_hold(const DiscRead &d)
{
    for (const TrackRead &t : d.tracks)
        for (const SectorRead &s : t.sectors)
            if (!size_code_length(s.size)) return "a sector length no size code gives";
    return "";
}

inline std::string edsk_refuses(const DiscRead &d)
{
    uint16_t cylinders, heads;
    extent(d, cylinders, heads);
    if (size_t{cylinders} * heads > 204) return "more than 204 tracks";
    for (const TrackRead &t : d.tracks) {
        if (t.sectors.size() > 255) return "more than 255 sectors on a track";
        size_t bytes = 256;
        for (const SectorRead &s : t.sectors) bytes += size_t{s.size} * s.variants.size();
        if (bytes > 255 * 256) return "a track longer than its table entry can give";
    }
    return "";
}

// A Teledisk sector holds exactly the bytes its size code gives.
// IMD and Teledisk record only FM and MFM tracks.
inline bool has_gcr_track(const DiscRead &d)
{
    for (const TrackRead &t : d.tracks)
        if (!t.sectors.empty() && (t.mode & RECMODE_MASK) >= RECMODE_GCR_BASE) return true;
    return false;
}

inline std::string imd_cannot_hold(const DiscRead &d)
{
    return has_gcr_track(d) ? "a GCR track" : "";
}

inline std::string tele_cannot_hold(const DiscRead &d)
{
    if (has_gcr_track(d)) return "a GCR track";
    for (const TrackRead &t : d.tracks)
        for (const SectorRead &s : t.sectors)
            if (!size_code_length(s.size)) return "a sector length no size code gives";
    return "";
}

constexpr Keeps kEverything{.ids = true, .deleted = true, .answers = kEveryAnswer, .copies = true,
                            .no_data_bytes = true, .comment = true};
constexpr Keeps kGeometryOnly{};
// No missing address marks, one copy of a sector, no bytes of a sector
// without data.
constexpr Keeps kImd{.ids = true, .deleted = true,
                     .answers = kAnswerNone | kAnswerDataError | kAnswerNoData,
                     .comment = true};
// Teledisk flags an address mark only from the first status byte (a read
// cannot tell which byte it came from), and a sector holds the bytes its
// size code gives.
constexpr Keeps kTele{.ids = true, .deleted = true,
                      .answers = kAnswerNone | kAnswerDataError | kAnswerNoData, .comment = true};
constexpr Keeps kDsk{.ids = true, .deleted = true, .answers = kEveryAnswer, .copies = true,
                     .no_data_bytes = true};

// Every format the library writes, with and without compression.
inline const std::vector<Format> &writable_formats()
{
    static const std::vector<Format> formats = {
        {.label = "vorn", .driver = "vorn", .extension = "vorn", .keeps = kEverything},
        {.label = "vorn_sq", .driver = "vorn", .compression = "sq", .extension = "vqn",
         .keeps = kEverything},
        {.label = "vornt", .driver = "vornt", .extension = "vnt", .keeps = kEverything},
        {.label = "imd", .driver = "imd", .extension = "imd", .keeps = kImd,
         .refuses = imd_refuses, .cannot_hold = imd_cannot_hold},
        {.label = "imd_sq", .driver = "imd", .compression = "sq", .extension = "iqd",
         .keeps = kImd, .refuses = imd_refuses, .cannot_hold = imd_cannot_hold},
        {.label = "dsk", .driver = "dsk", .extension = "dsk", .keeps = kDsk,
         .refuses = dsk_refuses, .cannot_hold = dsk_cannot_hold},
        {.label = "edsk", .driver = "edsk", .extension = "edsk", .keeps = kDsk,
         .refuses = edsk_refuses},
        {.label = "tele", .driver = "tele", .extension = "td0", .keeps = kTele,
         .cannot_hold = tele_cannot_hold},
        {.label = "raw", .driver = "raw", .extension = "img", .holds = Holds::uniform,
         .keeps = kGeometryOnly},
        {.label = "raw_sq", .driver = "raw", .compression = "sq", .extension = "iqg",
         .holds = Holds::uniform, .keeps = kGeometryOnly},
        {.label = "rawoo", .driver = "rawoo", .extension = "img", .holds = Holds::uniform,
         .keeps = kGeometryOnly, .detected = false},
        {.label = "rawob", .driver = "rawob", .extension = "img", .holds = Holds::uniform,
         .keeps = kGeometryOnly, .detected = false},
        {.label = "logical", .driver = "logical", .extension = "img", .holds = Holds::uniform,
         .keeps = kGeometryOnly, .detected = false, .import_needs_geometry = true},
        {.label = "gotek", .driver = "gotek", .extension = "img", .holds = Holds::uniform,
         .keeps = kGeometryOnly, .prefix = "gotek:", .slot = ",2", .max_sectors = 18,
         .slot_hd = true},
        {.label = "gotek72", .driver = "gotek72", .extension = "img", .holds = Holds::uniform,
         .keeps = kGeometryOnly, .prefix = "gotek72:", .slot = ",1", .max_sectors = 9},
    };
    return formats;
}

inline void PrintTo(const Format &f, std::ostream *out) { *out << f.label; }

// Whether reading the disc back out of a file of the format needs its
// geometry named.
inline bool export_needs_geometry(const Format &f, const DiscGeometry &g)
{
    return f.max_sectors && (g.datarate == RATE_HD) != f.slot_hd;
}

// The disc name of a file of this format.
inline std::string disc_name(const Format &f, const std::string &file)
{
    return std::string(f.prefix ? f.prefix : "") + file + (f.slot ? f.slot : "");
}

// Why a file of the format cannot hold the disc ("": it can): a headerless
// image needs a uniform disc, a collection slot one of 512-byte sectors
// numbered from 1 within the slot's tracks (the slot's own layout of at most
// 85 cylinders of two heads, which no limits record of the writer gives).
inline std::string cannot_hold(const Format &f, const DiscRead &d,
                               const std::optional<DiscGeometry> &uniform)
{
    if (f.cannot_hold) return f.cannot_hold(d);
    if (f.holds != Holds::uniform) return "";
    if (!uniform) return "its tracks are not all alike";
    if (f.max_sectors &&
        (uniform->secsize != 512 || uniform->secbase != 1 || uniform->sectors > f.max_sectors ||
         uniform->cylinders > 85 || uniform->heads > 2))
        return "it does not fit a collection slot";
    return "";
}

// ------------------------------------------------------------ converting

// The converter program's sequence: open the input, create the output,
// convert, close the output and then the input.  The first failure is the
// result; both discs are closed on every path.
inline int convert_file(const std::string &input, const char *input_driver,
                        const std::string &output, const char *output_driver,
                        const char *output_compression, const DiscGeometry *geometry)
{
    Disc in, out;
    int err = tav_open(&in.inst, input.c_str(), input_driver, nullptr);
    if (err) return err;
    err = tav_create(&out.inst, output.c_str(), output_driver, output_compression);
    if (err) return err;
    err = tav_convert(geometry, in.inst, out.inst);
    int closed = out.close();
    if (!err) err = closed;
    closed = in.close();
    if (!err) err = closed;
    return err;
}

// Opens a disc (its driver detected when driver is null) and reads it:
// by geometry when one is given, else by its track IDs.
inline int read_disc(const std::string &name, const char *driver, const DiscGeometry *geometry,
                     DiscRead &out, std::string *opened_as = nullptr,
                     std::string *compression = nullptr)
{
    Disc disc;
    int err = tav_open(&disc.inst, name.c_str(), driver, nullptr);
    if (err) return err;
    if (opened_as) *opened_as = tav_driver_name(disc.inst) ? tav_driver_name(disc.inst) : "";
    if (compression) *compression = tav_comp_name(disc.inst) ? tav_comp_name(disc.inst) : "";
    err = geometry ? read_by_geometry(disc.inst, *geometry, out) : read_by_ids(disc.inst, out);
    if (err) return err;
    return disc.close();
}

}  // namespace roundtrip

#endif
