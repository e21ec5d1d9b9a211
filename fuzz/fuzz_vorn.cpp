// The VORN driver on arbitrary file contents: open (with the structure
// dump), probe the geometry, read every sector and every sector ID the disc
// offers, close.  Then, on a copy of the input, the write path: write every
// sector that a stored track lists (uniform and varied data in turn, so
// that blocks are freed, rewritten and replaced), format one track, export
// the disc, close it, and open it again to read everything back.  A damaged file may name
// any block from a sector entry; nothing may crash, hang or leak.
#include <cstring>

#include "fuzz_common.h"

namespace {

constexpr uint16_t kMaxCylinders = 84;
constexpr uint16_t kMaxHeads = 2;
constexpr uint16_t kMaxSectors = 40;
constexpr uint16_t kMaxSectorSize = 16384;

void read_track(DriverInstance *disc, const DiscGeometry &g, uint16_t c, uint16_t h,
                std::vector<uint8_t> &buf)
{
    SectorId id{};
    for (uint16_t i = 0; i <= g.sectors && i < kMaxSectors; ++i)
        tav_read_sector_id(disc, &g, c, h, &id);
    for (uint16_t s = 0; s < g.sectors && s < kMaxSectors; ++s)
        tav_read_sector(disc, &g, buf.data(), c, h, (uint16_t)(g.secbase + s));

    const DriverClass *cls = TAV_SLOT(disc, read_track_ids);
    if (!cls) return;
    uint16_t count = 0;
    SectorId *ids = nullptr;
    if (cls->read_track_ids(disc, &g, c, h, &count, &ids) == TAV_ERR_NONE) {
        for (uint16_t i = 0; i < count && i < kMaxSectors; ++i) {
            uint16_t length = ids[i].secsize < kMaxSectorSize ? ids[i].secsize : kMaxSectorSize;
            int deleted = i & 1;
            tav_read_sector_ext(disc, &g, buf.data(), c, h, ids[i].cylinder, ids[i].head,
                                ids[i].sector, length, &deleted);
        }
    }
    std::free(ids);
}

constexpr unsigned kMaxWrites = 256;

// A read of one sector: its result, and its data where the read delivers
// data (with or without a stored error status).  Copies are chosen with
// rand(), so it is seeded the same for every read.
struct SectorRead {
    int result;
    std::vector<uint8_t> data;
};

SectorRead read_back(DriverInstance *disc, const DiscGeometry &g, const fuzz_common::TrackPos &p,
                     const SectorId &id, uint16_t length)
{
    SectorRead r{0, std::vector<uint8_t>(length)};
    std::srand(1);
    r.result = tav_read_sector_ext(disc, &g, r.data.data(), p.cylinder, p.head, id.cylinder,
                                   id.head, id.sector, length, nullptr);
    const bool has_data = r.result == TAV_ERR_NONE || r.result == TAV_ERR_DATA_ERROR ||
                          r.result == TAV_ERR_NO_DATA || r.result == TAV_ERR_MISSING_ADDRESS_MARK;
    if (!has_data) r.data.clear();
    return r;
}

// Writes the sectors that the stored tracks list; the data alternates
// between one byte repeated (no data block) and a pattern (a block).  A
// write that succeeds reads back as written; one that fails leaves the
// sector reading as before.
void write_tracks(DriverInstance *disc, BlockStore *store, std::vector<uint8_t> &buf)
{
    std::vector<fuzz_common::TrackPos> tracks;
    vstore_foreach_track(store, fuzz_common::note_track, SIDES_ALT, &tracks);
    const DriverClass *cls = TAV_SLOT(disc, read_track_ids);
    if (!cls) return;
    unsigned writes = 0;
    for (const fuzz_common::TrackPos &p : tracks) {
        DiscGeometry g = fuzz_common::geometry_for(p);
        g.noskip = 1;   // deleted sectors are read as they are
        uint16_t count = 0;
        SectorId *ids = nullptr;
        if (cls->read_track_ids(disc, &g, p.cylinder, p.head, &count, &ids) == TAV_ERR_NONE) {
            for (uint16_t i = 0; i < count && writes < kMaxWrites; ++i, ++writes) {
                const uint16_t length = ids[i].secsize < kMaxSectorSize ? ids[i].secsize : kMaxSectorSize;
                for (uint16_t k = 0; k < length; ++k)
                    buf[k] = writes % 2 ? (uint8_t)(k * 7 + writes) : (uint8_t)writes;
                const SectorRead before = read_back(disc, g, p, ids[i], length);
                const int err = tav_write_sector_ext(disc, &g, buf.data(), p.cylinder, p.head,
                                                     ids[i].cylinder, ids[i].head, ids[i].sector,
                                                     length, 0);
                const SectorRead after = read_back(disc, g, p, ids[i], length);
                if (err == TAV_ERR_NONE) {
                    if (!after.data.empty() && std::memcmp(after.data.data(), buf.data(), length) != 0)
                        __builtin_trap();   // a write that succeeded stored something else
                } else if (err != TAV_ERR_DATA_ERROR) {
                    if (after.result != before.result || after.data != before.data)
                        __builtin_trap();   // a write that failed changed the sector
                }
            }
        }
        std::free(ids);
    }
}

// Formats the first stored track again with its own sector IDs.
void format_first_track(DriverInstance *disc, BlockStore *store)
{
    std::vector<fuzz_common::TrackPos> tracks;
    vstore_foreach_track(store, fuzz_common::note_track, SIDES_ALT, &tracks);
    const DriverClass *ids_cls = TAV_SLOT(disc, read_track_ids);
    const DriverClass *fmt_cls = TAV_SLOT(disc, format_track);
    if (tracks.empty() || !ids_cls || !fmt_cls) return;
    const fuzz_common::TrackPos &p = tracks.front();
    DiscGeometry g = fuzz_common::geometry_for(p);
    uint16_t count = 0;
    SectorId *ids = nullptr;
    if (ids_cls->read_track_ids(disc, &g, p.cylinder, p.head, &count, &ids) == TAV_ERR_NONE &&
        count) {
        g.sectors = count;
        g.secsize = ids[0].secsize;
        fmt_cls->format_track(disc, &g, p.cylinder, p.head, ids, 0xE5);
    }
    std::free(ids);
}

void write_and_reopen(const uint8_t *data, size_t size)
{
    fuzz_common::InputFile input(data, size);
    if (!input.name()) return;
    DriverInstance *disc = nullptr;
    if (tav_open(&disc, input.name(), "vorn", "none") != TAV_ERR_NONE) return;
    std::vector<uint8_t> buf(kMaxSectorSize);
    const DriverClass *cls = TAV_SLOT(disc, export_to_store);
    BlockStore *store = nullptr;
    if (cls && cls->export_to_store(disc, &store, nullptr) == TAV_ERR_NONE) {
        write_tracks(disc, store, buf);
        format_first_track(disc, store);
        // The store copy of the changed disc.
        BlockStore *after = nullptr;
        if (cls->export_to_store(disc, &after, nullptr) == TAV_ERR_NONE)
            fuzz_common::read_everything(disc, after);
        if (after) vstore_close(&after);
    }
    if (store) vstore_close(&store);
    tav_close(&disc);

    if (tav_open(&disc, input.name(), "vorn", "none") != TAV_ERR_NONE) return;
    fuzz_common::with_export(disc, fuzz_common::read_everything);
    tav_close(&disc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    fuzz_common::InputFile input(data, size);
    if (!input.name()) return 0;
    DriverInstance *disc = nullptr;
    if (tav_open_ex(&disc, input.name(), "vorn", "none", fuzz_common::ignore_line, nullptr) ==
        TAV_ERR_NONE) {
        DiscGeometry g{};
        if (tav_get_geometry(disc, &g) == TAV_ERR_NONE && g.secsize <= kMaxSectorSize) {
            std::vector<uint8_t> buf(kMaxSectorSize);
            for (uint16_t c = 0; c < g.cylinders && c < kMaxCylinders; ++c)
                for (uint16_t h = 0; h < g.heads && h < kMaxHeads; ++h)
                    read_track(disc, g, c, h, buf);
        }
        tav_close(&disc);
    }
    write_and_reopen(data, size);
    return 0;
}
