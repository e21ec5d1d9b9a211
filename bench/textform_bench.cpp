// Timed run of the VORN text form: a disc in a temporary store is written
// as text to a file, and the file is read back into a second store.  The
// speeds are in megabytes of text per second; the text read back is
// written again and must come out the same, byte for byte.
//
//   bench_textform [megabytes of disc, default 4] [repeats, default 5]
//   bench_textform --smoke     one run on a one-cylinder disc (a check of
//                              the result, not a timing)
//
// The disc has 512-byte sectors, 18 to a track and two heads; one sector in
// eight is uniform (written as a filler byte, without data), one in eight
// holds printable text, and the rest hold mixed bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_clock.h"

#include "programs_files.h"
#include "store/textform.h"
#include "store/textform_reader.h"
#include "tavrin/store.h"

using namespace tavrin;

namespace {

using bench::Clock;
using bench::ms_since;

constexpr uint16_t kSectors = 18;
constexpr uint16_t kHeads = 2;
constexpr uint16_t kSectorSize = 512;

int fail(const char *what, int err)
{
    std::fprintf(stderr, "%s failed: %d\n", what, err);
    return 1;
}

int fill_store(BlockStore *s, uint16_t cylinders)
{
    std::vector<uint8_t> buf(kSectorSize);
    uint32_t seed = 12345;
    for (uint16_t c = 0; c < cylinders; ++c)
        for (uint16_t h = 0; h < kHeads; ++h) {
            TrackHeader *t = vstore_alloc_track_header(kSectors);
            if (!t) return TAV_ERR_OUT_OF_MEMORY;
            t->rate = TRACK_RATE_SD;
            t->mode = TRACK_MODE_MFM;
            t->gap3 = 0x54;
            t->filler = 0xE5;
            for (uint16_t k = 0; k < kSectors; ++k) {
                SectorEntry &e = t->sectors[k];
                e.id_cylinder = uint8_t(c);
                e.id_head = uint8_t(h);
                e.id_sector = uint8_t(k + 1);
                e.size_code = 2;
                e.data_length = kSectorSize;
                e.filler = 0xE5;
                const unsigned kind = (c * 37u + h * 11u + k) % 8;
                if (kind == 0) continue;   // uniform: the filler only
                for (size_t i = 0; i < buf.size(); ++i) {
                    seed = seed * 1103515245u + 12345u;
                    buf[i] = kind == 1 ? uint8_t('a' + (seed >> 16) % 26) : uint8_t(seed >> 16);
                }
                char key[4];
                vstore_sector_key(key, c, h, e.id_sector);
                e.copies = 1;
                int err = vstore_add_block(s, &e.data_offset, key, buf.data(), kSectorSize);
                if (err) {
                    std::free(t);
                    return err;
                }
            }
            int err = vstore_put_track_header(s, t, c, h);
            std::free(t);
            if (err) return err;
        }
    return vstore_put_comment(s, "A disc for timing the text form.\nSecond line.");
}

int write_text(BlockStore *s, const std::string &name)
{
    FILE *fp = std::fopen(name.c_str(), "w");
    if (!fp) return TAV_ERR_SYSTEM;
    int err = vornt_write(s, fp);
    if (std::fclose(fp) != 0 && !err) err = TAV_ERR_SYSTEM;
    return err;
}

int read_text(const std::string &name, BlockStore **out)
{
    FILE *fp = std::fopen(name.c_str(), "r");
    if (!fp) return TAV_ERR_SYSTEM;
    int err = vstore_create(out, nullptr, VSTORE_TYPE_DSK2);
    const char *message = nullptr;
    if (!err) err = vornt_parse(fp, *out, &message);
    std::fclose(fp);
    if (err && message) std::fprintf(stderr, "parse: %s\n", message);
    return err;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const long megabytes = smoke ? 0 : argc > 1 ? std::max(0L, std::atol(argv[1])) : 4;
    const int repeats = smoke ? 1 : argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    // Megabytes of disc; 0 asks for the smallest disc (one cylinder).
    const uint16_t cylinders = uint16_t(std::clamp<long>(
        megabytes * 1024 * 1024 / (uint32_t(kHeads) * kSectors * kSectorSize), 1, 255));

    tavtest::ScratchDir dir;
    if (dir.path().empty()) {
        std::perror("temporary directory");
        return 1;
    }
    setenv("TMP", dir.path().c_str(), 1);
    const std::string text = dir.file("disc.txt"), again = dir.file("again.txt");

    BlockStore *src = nullptr;
    int err = vstore_create(&src, nullptr, VSTORE_TYPE_DSK2);
    if (!err) err = fill_store(src, cylinders);
    if (!err) err = vstore_sync(src);
    if (err) return fail("building the disc", err);

    double write_ms = 1e30, read_ms = 1e30;
    for (int r = 0; r < repeats; ++r) {
        auto t = Clock::now();
        if ((err = write_text(src, text))) return fail("writing", err);
        write_ms = std::min(write_ms, ms_since(t));

        BlockStore *back = nullptr;
        t = Clock::now();
        err = read_text(text, &back);
        read_ms = std::min(read_ms, ms_since(t));
        if (err) {
            if (back) vstore_close(&back);
            return fail("reading", err);
        }
        if (r == 0) {
            err = write_text(back, again);
            if (err) return fail("writing again", err);
            if (tavtest::read_file(text) != tavtest::read_file(again)) {
                std::fprintf(stderr, "the text read back does not write the same text\n");
                return 1;
            }
        }
        vstore_close(&back);
    }
    vstore_close(&src);

    const double mb = double(tavtest::read_file(text).size()) / 1e6;
    std::printf("text form of a %u-track disc: %.2f MB of text (best of %d)\n",
                unsigned(cylinders) * kHeads, mb, repeats);
    std::printf("%-8s %10s %10s\n", "", "ms", "MB/s");
    std::printf("%-8s %10.2f %10.1f\n", "write", write_ms, mb / (write_ms / 1000));
    std::printf("%-8s %10.2f %10.1f\n", "read", read_ms, mb / (read_ms / 1000));
    return 0;
}
