// Timed run of the block store on whole discs: write every sector of a disc
// into a temporary store, sync it, copy it into a second store, and read
// every sector back from the copy (checked against what was written).
//
//   bench_store [repeats, default 5]
//   bench_store --smoke        one run on a small disc (a check of the
//                              results, not a timing)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "bench_clock.h"

#include "tavrin/store.h"

using namespace tavrin;

namespace {

// sectors counts one track under one head and size is the bytes in a sector, so 80, 2, 18, 512
// makes 1,474,560 bytes.
struct Disc {
    const char *name;
    uint16_t cylinders, heads, sectors, size;
};

using bench::Clock;
using bench::ms_since;

// Fills all of buf from the sector's position alone, so the read-back pass can rebuild the
// expected bytes instead of keeping the disc. For c=1, h=1, s=2 byte 0 is 7+13+62 = 82, and byte
// 174 wraps round to 0.
void sector_bytes(std::vector<uint8_t> &buf, uint16_t c, uint16_t h, uint16_t s)
{
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(c * 7 + h * 13 + s * 31 + i);
}

int fail(const char *what, int err)
{
    std::fprintf(stderr, "%s failed: %d\n", what, err);
    return 1;
}

// Sets times to the milliseconds of write, sync, copy and read back, in that order. After a
// nonzero result the later entries are unset, so the caller must not use them.
int run(const Disc &d, double times[4])
{
    std::vector<uint8_t> buf(d.size);
    BlockStore *src = nullptr, *dst = nullptr;
    int err;

    auto t = Clock::now();
    if ((err = vstore_create(&src, nullptr, VSTORE_TYPE_DSK2))) return fail("create", err);
    // Finds the smallest code whose 128 << psh reaches the sector size: 512 passes over 128 and
    // 256 and gives 2.
    uint8_t psh = 0;
    while ((128u << psh) < d.size) ++psh;
    for (uint16_t c = 0; c < d.cylinders; ++c)
        for (uint16_t h = 0; h < d.heads; ++h) {
            TrackHeader *tr = vstore_alloc_track_header(d.sectors);
            tr->rate = TRACK_RATE_HD;
            tr->mode = TRACK_MODE_MFM;
            tr->filler = 0xE5;
            for (uint16_t s = 0; s < d.sectors; ++s) {
                SectorEntry &e = tr->sectors[s];
                e.id_cylinder = uint8_t(c);
                e.id_head = uint8_t(h);
                e.id_sector = uint8_t(s + 1);
                e.size_code = psh;
                e.copies = 1;
                e.data_length = d.size;
                // Making the pattern is part of the measured write time, as it is of the read-back
                // time below.
                sector_bytes(buf, c, h, s);
                char key[4];
                vstore_sector_key(key, c, h, s + 1);
                if ((err = vstore_add_block(src, &e.data_offset, key, buf.data(), d.size)))
                    return fail("add", err);
            }
            // The header goes in after its sectors, because each vstore_add_block call above fills
            // in the data_offset that the read-back needs.
            if ((err = vstore_put_track_header(src, tr, c, h))) return fail("put track", err);
            std::free(tr);
        }
    times[0] = ms_since(t);

    t = Clock::now();
    if ((err = vstore_sync(src))) return fail("sync", err);
    times[1] = ms_since(t);

    t = Clock::now();
    // Creating the second store counts towards the copy time.
    if ((err = vstore_create(&dst, nullptr, VSTORE_TYPE_DSK2))) return fail("create", err);
    if ((err = vstore_copy(src, dst))) return fail("copy", err);
    times[2] = ms_since(t);

    t = Clock::now();
    std::vector<uint8_t> got(d.size);
    for (uint16_t c = 0; c < d.cylinders; ++c)
        for (uint16_t h = 0; h < d.heads; ++h) {
            TrackHeader *tr = nullptr;
            if ((err = vstore_get_track_header(dst, &tr, c, h)) || !tr) return fail("get track", err);
            for (uint16_t s = 0; s < tr->count; ++s) {
                // Set again for each sector, since the call gets its address and may change it.
                uint16_t len = d.size;
                if ((err = vstore_get_block(dst, tr->sectors[s].data_offset, nullptr, got.data(), &len)))
                    return fail("read", err);
                sector_bytes(buf, c, h, s);
                if (buf != got) return fail("compare", -1);
            }
            std::free(tr);
        }
    times[3] = ms_since(t);

    // Closing comes after the last reading of the clock, so no phase includes it.
    vstore_close(&src);
    vstore_close(&dst);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    // atoi gives 0 for text that is no number, which the max raises to one run.
    int repeats = smoke ? 1 : argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const Disc discs[] = {
        {"1.44 MB (80x2x18x512)", 80, 2, 18, 512},
        {"8 MB (256x2x32x512)", 256, 2, 32, 512},
    };
    const Disc small[] = {{"45 KB (10x1x9x512)", 10, 1, 9, 512}};
    std::printf("%-24s %10s %10s %10s %10s   (best of %d, ms)\n", "disc", "write", "sync", "copy",
                "read back", repeats);
    // Both arms of the conditional need one type, and the arrays differ in length, hence the
    // vectors.
    for (const Disc &d : smoke ? std::vector<Disc>(std::begin(small), std::end(small))
                               : std::vector<Disc>(std::begin(discs), std::end(discs))) {
        double best[4] = {1e9, 1e9, 1e9, 1e9};
        for (int r = 0; r < repeats; ++r) {
            double t[4];
            if (run(d, t)) return 1;
            // Each phase keeps its own minimum, so one row can mix runs: writes of 5 and 4 with
            // syncs of 1 and 2 print 4 and 1.
            for (int i = 0; i < 4; ++i) best[i] = std::min(best[i], t[i]);
        }
        std::printf("%-24s %10.2f %10.2f %10.2f %10.2f\n", d.name, best[0], best[1], best[2], best[3]);
    }
    return 0;
}
