// A disc's whole content as the tests compare it: every track and sector
// as the VORN slots export them, with the data of each sector's first copy.
#ifndef TAVRIN_TESTS_COMPRESS_DISC_H
#define TAVRIN_TESTS_COMPRESS_DISC_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disc_copy.h"
#include "geometry_builder.h"
#include "tavrin/driver.h"
#include "tavrin/store.h"

using namespace tavrin;

namespace comptest {

struct SectorImage {
    uint8_t c, h, s, n, status1, status2;
    std::vector<uint8_t> data;  // data_length bytes: the first copy, or the filler
    bool operator==(const SectorImage &) const = default;
};

struct TrackImage {
    uint16_t cylinder, head;
    uint8_t rate, mode;
    std::vector<SectorImage> sectors;
    bool operator==(const TrackImage &) const = default;
};

using DiscImage = std::vector<TrackImage>;

inline int collect_track(BlockStore *store, uint16_t cylinder, uint16_t head,
                         const TrackHeader *track, void *context)
{
    TrackImage t{cylinder, head, track->rate, track->mode, {}};
    for (uint16_t i = 0; i < track->count; ++i) {
        const SectorEntry &e = track->sectors[i];
        SectorImage s{e.id_cylinder, e.id_head, e.id_sector, e.size_code, e.status1, e.status2,
                      std::vector<uint8_t>(e.data_length, e.filler)};
        if (e.copies && e.data_offset) {
            void *buf = nullptr;
            uint16_t len = 0;
            if (vstore_get_block_alloc(store, e.data_offset, nullptr, &buf, &len) != 0) return -1;
            for (uint16_t k = 0; k < len && k < e.data_length; ++k)
                s.data[k] = static_cast<uint8_t *>(buf)[k];
            std::free(buf);
        }
        t.sectors.push_back(std::move(s));
    }
    static_cast<DiscImage *>(context)->push_back(std::move(t));
    return 0;
}

// The content of an open disc (through its class chain's export slot).
inline int disc_image(DriverInstance *inst, DiscImage *out)
{
    out->clear();
    const DriverClass *cls = TAV_SLOT(inst, export_to_store);
    if (!cls) return TAV_ERR_NOT_SUPPORTED;
    BlockStore *store = nullptr;
    int err = cls->export_to_store(inst, &store, nullptr);
    if (!err) err = vstore_foreach_track(store, collect_track, SIDES_ALT, out);
    if (store) vstore_close(&store);
    return err;
}

// Opens a file and takes its content.
inline int disc_image_of(const std::string &path, DiscImage *out, const char *driver = nullptr,
                         const char *compression = nullptr)
{
    DriverInstance *inst = nullptr;
    int err = tav_open(&inst, path.c_str(), driver, compression);
    if (err) return err;
    err = disc_image(inst, out);
    int closed = tav_close(&inst);
    return err ? err : closed;
}

using tavtest::copy_disc;

// Opens from, creates to with the driver, copies, closes both.
inline int convert_file(const std::string &from, const std::string &to, const char *driver,
                        const char *compression = nullptr)
{
    DriverInstance *src = nullptr, *dst = nullptr;
    int err = tav_open(&src, from.c_str(), nullptr, nullptr);
    if (err) return err;
    err = tav_create(&dst, to.c_str(), driver, compression);
    if (!err) err = copy_disc(src, dst);
    int closed = dst ? tav_close(&dst) : 0;
    tav_close(&src);
    return err ? err : closed;
}

inline DiscGeometry geometry(uint16_t cylinders, uint16_t heads, uint16_t sectors,
                             uint16_t secsize = 512, uint8_t rate = RATE_DD)
{
    return tavtest::mfm_geometry(cylinders, heads, sectors, secsize, rate, 0x2A, 0x50);
}

}  // namespace comptest

#endif
