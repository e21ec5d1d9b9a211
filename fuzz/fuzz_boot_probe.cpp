// Fuzzes the boot-sector recognisers and the whole geometry probe.  The
// first bytes choose how the disc in memory is recorded (with or without
// sector IDs, sector size, numbering, data rate, recording mode); the rest
// is the image, so its first sector is the boot sector.
#include <cstdint>
#include <cstring>

#include "../tests/support/probe_fake.h"
#include "tavrin/driver.h"
#include "tavrin/probe.h"
#include "fuzz_common.h"

using namespace tavrin;

namespace {

constexpr size_t HEADER = 6;

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    DiscGeometry g{};
    tav_geometry_from_boot_len(&g, data, size);
    if (size < HEADER) return 0;

    const uint8_t kind = data[0];
    const uint16_t secsize = static_cast<uint16_t>(128u << (data[1] & 3));
    const uint16_t secbase = data[2];
    const uint8_t rate = data[3] & 3;
    const uint16_t recmode = (data[3] & 4) ? RECMODE_FM : RECMODE_MFM;
    const uint16_t sectors = static_cast<uint16_t>((data[4] & 0x1F) + 1);
    const uint16_t cylinders = static_cast<uint16_t>((data[5] & 0x7F) + 1);

    FakeDisc disc = FakeDisc::layout(cylinders, 2, sectors, secbase, secsize, rate, recmode);
    disc.image.assign(data + HEADER, data + size);
    if (disc.image.size() >= 512) {
        tav_geometry_from_boot(&g, disc.image.data());
        tav_probe_dos_boot(&g, disc.image.data());
        tav_probe_apricot_boot(&g, disc.image.data());
        tav_probe_mac_mdb(&g, disc.image.data());
        tav_probe_dfs_catalogue(&g, disc.image.data(), disc.image.data() + 256);
    }

    FakeOpen d(disc, (kind & 1) ? "fakedrive" : "fakefile");
    if (d.result() != 0) return 0;
    if (tav_get_geometry(d.get(), &g) == 0 && (g.heads == 0 || g.sectors == 0 || g.secsize == 0))
        __builtin_trap();   // a recognised geometry is always usable
    return 0;
}
