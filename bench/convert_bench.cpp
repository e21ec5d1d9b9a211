// Timed whole-disc conversions, done the way tavconv does them (open the
// input, create the output, tav_convert, close both): a 1.44 MB FAT disc
// with data in every sector, as a raw image, into IMD, Extended DSK and
// VORN and back to raw, and a 720K IMD image to raw.  Each time is the best
// of several runs and is set against a plain copy of the same input file.
// Every way back is checked to give the original bytes.
//
//   bench_convert_bench [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "../tests/support/programs_files.h"
#include "convert.h"
#include "tavrin/tavrin.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One conversion as tavconv runs it; the first failure is the result.
int convert(const std::string &input, const std::string &output, const char *output_type)
{
    DriverInstance *in = nullptr, *out = nullptr;
    int err = tav_open(&in, input.c_str(), nullptr, nullptr);
    if (!err) err = tav_create(&out, output.c_str(), output_type, nullptr);
    if (!err) err = tav_convert(nullptr, in, out);
    if (out) {
        int closed = tav_close(&out);
        if (!err) err = closed;
    }
    if (in) {
        int closed = tav_close(&in);
        if (!err) err = closed;
    }
    return err;
}

struct Step {
    const char *label;
    std::string input, output;
    const char *output_type;
    std::string must_equal;   // a file the output must equal byte for byte, or ""
};

// The best time of `repeats` runs of fn, or a negative value when one fails.
template <typename Fn>
double best_of(int repeats, Fn fn)
{
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        auto t = Clock::now();
        if (!fn()) return -1;
        best = std::min(best, ms_since(t));
    }
    return best;
}

bool plain_copy(const std::string &from, const std::string &to)
{
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec;
}

}  // namespace

int main(int argc, char **argv)
{
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    tavtest::ScratchDir dir;
    if (dir.path().empty()) {
        std::perror("temporary directory");
        return 1;
    }
    // The library's own temporary stores go there too.
    setenv("TMP", dir.path().c_str(), 1);

    const std::string raw144 = dir.file("disc1440.img");
    const std::string raw720 = dir.file("disc720.img");
    const std::string imd720 = dir.file("disc720.imd");
    tavtest::write_file(raw144, tavtest::make_fat_image(tavtest::kFat1440));
    tavtest::write_file(raw720, tavtest::make_fat_image(tavtest::kFat720));
    if (int err = convert(raw720, imd720, "imd")) {
        std::fprintf(stderr, "making the 720K IMD image: %s\n", tav_strerror(err));
        return 1;
    }

    const Step steps[] = {
        {"1.44M raw -> imd", raw144, dir.file("out.imd"), "imd", ""},
        {"1.44M imd -> raw", dir.file("out.imd"), dir.file("back-imd.img"), "raw", raw144},
        {"1.44M raw -> edsk", raw144, dir.file("out.dsk"), "edsk", ""},
        {"1.44M edsk -> raw", dir.file("out.dsk"), dir.file("back-edsk.img"), "raw", raw144},
        {"1.44M raw -> vorn", raw144, dir.file("out.vorn"), "vorn", ""},
        {"1.44M vorn -> raw", dir.file("out.vorn"), dir.file("back-vorn.img"), "raw", raw144},
        {"720K imd -> raw", imd720, dir.file("back720.img"), "raw", raw720},
    };

    std::printf("%-20s %10s %10s %8s   (best of %d)\n", "conversion", "ms", "copy ms", "ratio",
                repeats);
    for (const Step &s : steps) {
        double ms = best_of(repeats, [&] {
            std::remove(s.output.c_str());
            return convert(s.input, s.output, s.output_type) == TAV_ERR_NONE;
        });
        if (ms < 0) {
            std::fprintf(stderr, "%s failed\n", s.label);
            return 1;
        }
        if (!s.must_equal.empty() &&
            tavtest::read_file(s.output) != tavtest::read_file(s.must_equal)) {
            std::fprintf(stderr, "%s: the result differs from the original\n", s.label);
            return 1;
        }
        const std::string copy = dir.file("copy.bin");
        double copy_ms = best_of(repeats, [&] { return plain_copy(s.input, copy); });
        if (copy_ms < 0) {
            std::fprintf(stderr, "copying %s failed\n", s.input.c_str());
            return 1;
        }
        std::printf("%-20s %10.3f %10.3f %8.1f\n", s.label, ms, copy_ms, ms / copy_ms);
    }
    return 0;
}
