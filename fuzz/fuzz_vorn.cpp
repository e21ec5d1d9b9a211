// The VORN driver on arbitrary file contents: open (with the structure
// dump), probe the geometry, read every sector and every sector ID the disc
// offers, close.  Nothing may crash, hang or leak.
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
    return 0;
}
