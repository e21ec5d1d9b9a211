// Timed run of the Teledisk advanced-compression expander on a large stream
// (a disc-like mix of filler, repeated and random data, coded by the test
// encoder), read from memory.
//
//   bench_tdlzh [megabytes, default 16]
//   bench_tdlzh --smoke        64 KB only (a check of the result, not a
//                              timing)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/support/compress_testutil.h"
#include "bench_clock.h"
#include "../tests/support/lzhuf_encoder.h"

namespace {

using bench::Clock;

}  // namespace

int main(int argc, char **argv)
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
    if (megabytes == 0) megabytes = 1;
    std::vector<uint8_t> plain = comptest::mixed_data(smoke ? 64 << 10 : megabytes << 20, 1);
    comptest::LzhufEncoder encoder;
    std::vector<uint8_t> stream = encoder.encode(plain);

    FILE *in = fmemopen(stream.data(), stream.size(), "rb");
    auto *t = static_cast<TdlzhInstance *>(std::calloc(1, sizeof(TdlzhInstance)));
    t->in = in;
    std::vector<uint8_t> out(plain.size() + TDLZH_BLOCK);
    size_t produced = 0;
    auto start = Clock::now();
    tdlzh_init(t);
    for (;;) {
        uint16_t got = tdlzh_decode(t, TDLZH_BLOCK, out.data() + produced);
        produced += got;
        if (got < TDLZH_BLOCK) break;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::fclose(in);
    std::free(t);

    bool same = produced == plain.size() &&
                std::equal(plain.begin(), plain.end(), out.begin());
    std::printf("tdlzh expand: %zu bytes from %zu (%.1f%%) in %.3f s: %.1f MB/s%s\n", produced,
                stream.size(), 100.0 * stream.size() / plain.size(), seconds,
                produced / 1e6 / seconds, same ? "" : "  (MISMATCH)");
    return same ? 0 : 1;
}
