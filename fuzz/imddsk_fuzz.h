// The body of the IMD and CPCEMU DSK fuzz targets: open arbitrary bytes with
// the named drivers (with and without the structure dump), read every sector
// of every stored track, write the disc in each of the three formats, close.
// Nothing may crash, hang or leak.
#ifndef TAVRIN_FUZZ_IMDDSK_FUZZ_H
#define TAVRIN_FUZZ_IMDDSK_FUZZ_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "tavrin/store.h"
#include "tavrin/tavrin.h"
#include "tavrin/tempfile.h"

namespace imddsk_fuzz {

// Input bytes go into one temporary file, which run opens twice per driver: first with ignore_line
// swallowing the dump, then with no dump. Only the second pass goes further: the disc is exported
// to a block store, the store's track list steers read_everything over the still open disc, and
// write_everywhere imports the same store into new images. Error codes from reads and imports are
// dropped, as they are acceptable answers.
inline void ignore_line(const char *) {}

struct TrackPos {
    uint16_t cylinder, head;
    uint8_t rate, mode;
};

inline int note_track(BlockStore *, uint16_t c, uint16_t h, const TrackHeader *t, void *ctx)
{
    // ctx must point to the vector that read_everything hands to the walk.
    static_cast<std::vector<TrackPos> *>(ctx)->push_back({c, h, t->rate, t->mode});
    return 0;
}

// A geometry whose rate and mode the track accepts.
inline DiscGeometry geometry_for(const TrackPos &p)
{
    DiscGeometry g{};
    g.cylinders = 1;
    g.heads = 2;
    g.sectors = 9;
    g.secbase = 1;
    g.secsize = 512;
    g.datarate = p.rate == TRACK_RATE_HD ? RATE_HD : p.rate == TRACK_RATE_ED ? RATE_ED : RATE_DD;
    // Modes 0x10 to 0x2F pass through unchanged, so 0x12 stays 0x12; a value outside them that is
    // not FM becomes MFM.
    g.recmode = p.mode == TRACK_MODE_FM ? RECMODE_FM
                : p.mode >= 0x10 && p.mode <= 0x2F ? p.mode
                                                    : RECMODE_MFM;
    return g;
}

inline void read_everything(DriverInstance *disc, BlockStore *store)
{
    std::vector<TrackPos> tracks;
    vstore_foreach_track(store, note_track, SIDES_ALT, &tracks);
    const DriverClass *cls = TAV_SLOT(disc, read_track_ids);
    if (!cls) return;
    // Sector sizes come from the IDs found on the track, not from the 512 in g, so one 65536-byte
    // buffer serves all reads.
    std::vector<uint8_t> buf(0x10000);
    for (const TrackPos &p : tracks) {
        DiscGeometry g = geometry_for(p);
        uint16_t count = 0;
        SectorId *ids = nullptr;
        if (cls->read_track_ids(disc, &g, p.cylinder, p.head, &count, &ids) == TAV_ERR_NONE) {
            for (uint16_t i = 0; i < count; ++i) {
                int deleted = 0;
                tav_read_sector_ext(disc, &g, buf.data(), p.cylinder, p.head, ids[i].cylinder,
                                    ids[i].head, ids[i].sector, ids[i].secsize, &deleted);
            }
        }
        // Runs after a failed call too; ids starts null, which free accepts.
        std::free(ids);
    }
}

inline void write_everywhere(BlockStore *store)
{
    for (const char *format : {"imd", "dsk", "edsk"}) {
        char *name = nullptr;
        if (tav_make_temp("TV", "wb", &name, nullptr) != TAV_ERR_NONE) return;
        DriverInstance *out = nullptr;
        if (tav_create(&out, name, format, "none") == TAV_ERR_NONE) {
            const DriverClass *cls = TAV_SLOT(out, import_from_store);
            if (cls) cls->import_from_store(out, store, nullptr);
            // Closed before the file is removed, whatever the import answered.
            tav_close(&out);
        }
        std::remove(name);
        std::free(name);
    }
}

inline int run(const uint8_t *data, size_t size, std::initializer_list<const char *> drivers)
{
    char *name = nullptr;
    FILE *fp = nullptr;
    if (tav_make_temp("TV", "wb", &name, &fp) != TAV_ERR_NONE) return 0;
    std::fwrite(data, 1, size, fp);
    // Closing flushes the bytes, so the drivers below see the whole input when they open the file
    // by name.
    std::fclose(fp);

    // Diagnostic messages about damaged files go to standard error.
    for (const char *driver : drivers) {
        // The casts give both list elements one type, which the braced list needs.
        for (DumpFn dump : {static_cast<DumpFn>(ignore_line), static_cast<DumpFn>(nullptr)}) {
            DriverInstance *disc = nullptr;
            if (tav_open_ex(&disc, name, driver, "none", dump, nullptr) != TAV_ERR_NONE) continue;
            if (!dump) {
                const DriverClass *cls = TAV_SLOT(disc, export_to_store);
                BlockStore *store = nullptr;
                if (cls && cls->export_to_store(disc, &store, nullptr) == TAV_ERR_NONE) {
                    read_everything(disc, store);
                    write_everywhere(store);
                }
                // A store left behind by a failed export is released here as well.
                if (store) vstore_close(&store);
            }
            tav_close(&disc);
        }
    }
    std::remove(name);
    std::free(name);
    return 0;
}

}  // namespace imddsk_fuzz

#endif
