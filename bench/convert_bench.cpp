// Timed whole-disc conversions, each set against a copy of the same input
// bytes timed in the same run.  The disc is a 1.44 MB FAT disc that is full:
// every sector holds data of its own (none repeats another, none is one
// byte over and over), so nothing is cheaper than it would be on a disc in
// use.
//
//   1. The headline: whole processes, tavconv against cp of the same file
//      (median times), for raw to raw, raw to IMD, IMD to raw, raw to
//      Extended DSK and raw to Teledisk.
//   2. In the process, the way tavconv does them (open the input, create
//      the output, tav_convert, close both): the raw image into IMD,
//      Extended DSK, VORN and its text form and back to raw, and a 720K IMD
//      image to raw, against a plain read-and-write copy (64 KB pieces).
//   3. Discs of many one-sector tracks (1000 and 8000 by default), raw to
//      raw and raw to VORN: the cost of one track, and how the cost of a
//      track at the larger count compares with that at the smaller.
//
// Every way back to raw is checked to give the original bytes, and every
// output of the many-track discs to hold the disc.
//
//   bench_convert [repeats, default 20]
//   bench_convert --smoke      one run of everything on small discs (a
//                              check of the results, not a timing)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_clock.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../tests/support/geometry_builder.h"
#include "../tests/support/programs_files.h"
#include "tavrin/tavrin.h"

extern char **environ;

namespace {

using bench::Clock;
using bench::ms_since;

// One conversion as tavconv runs it; the first failure is the result.
int convert(const std::string &input, const std::string &output, const char *output_type,
            const DiscGeometry *geometry = nullptr, const char *input_type = nullptr)
{
    DriverInstance *in = nullptr, *out = nullptr;
    int err = tav_open(&in, input.c_str(), input_type, nullptr);
    if (!err) err = tav_create(&out, output.c_str(), output_type, nullptr);
    if (!err) err = tav_convert(geometry, in, out);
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

// The plain copy the conversions are set against.
bool plain_copy(const std::string &from, const std::string &to)
{
    int in = ::open(from.c_str(), O_RDONLY);
    if (in < 0) return false;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = out >= 0;
    std::vector<char> buf(64 * 1024);
    while (ok) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = ::write(out, buf.data(), size_t(n)) == n;
    }
    ::close(in);
    if (out >= 0 && ::close(out) != 0) ok = false;
    return ok;
}

// Runs a program with its output going to log; true when it exits with 0.
bool run(const std::vector<std::string> &args, const std::string &log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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

// The median time of `repeats` runs of fn, or a negative value when one fails.
template <typename Fn>
double median_of(int repeats, Fn fn)
{
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        auto t = Clock::now();
        if (!fn()) return -1;
        times.push_back(ms_since(t));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

bool same_file(const std::string &a, const std::string &b)
{
    return tavtest::read_file(a) == tavtest::read_file(b);
}

// One conversion of a benchmark table.
struct Step {
    std::string label;
    std::string input, output;
    const char *output_type;
    std::string must_equal;   // a file the output must equal byte for byte, or ""
};

// Times a step's conversion (each run starts without the output) with
// `time`, checks its output against must_equal (when given), times the copy
// it is set against, and prints the row; 1 on a failure.
template <typename Time, typename Convert, typename Copy>
int timed_row(const Step &step, Time time, Convert convert_once, Copy copy_once)
{
    double ms = time([&] {
        std::remove(step.output.c_str());
        return convert_once();
    });
    if (ms < 0) {
        std::fprintf(stderr, "%s failed\n", step.label.c_str());
        return 1;
    }
    if (!step.must_equal.empty() && !same_file(step.output, step.must_equal)) {
        std::fprintf(stderr, "%s: the result differs from the original\n", step.label.c_str());
        return 1;
    }
    double copy_ms = time(copy_once);
    if (copy_ms < 0) {
        std::fprintf(stderr, "%s: the copy failed\n", step.label.c_str());
        return 1;
    }
    std::printf("%-22s %10.3f %10.3f %8.1f\n", step.label.c_str(), ms, copy_ms, ms / copy_ms);
    return 0;
}

int in_process(const tavtest::ScratchDir &dir, int repeats, const std::string &size,
               const std::string &raw, const std::string &raw720, const std::string &imd720)
{
    const Step steps[] = {
        {size + " raw -> raw", raw, dir.file("out.img"), "raw", raw},
        {size + " raw -> imd", raw, dir.file("out.imd"), "imd", ""},
        {size + " imd -> raw", dir.file("out.imd"), dir.file("back-imd.img"), "raw", raw},
        {size + " raw -> edsk", raw, dir.file("out.dsk"), "edsk", ""},
        {size + " edsk -> raw", dir.file("out.dsk"), dir.file("back-edsk.img"), "raw", raw},
        {size + " raw -> vorn", raw, dir.file("out.vorn"), "vorn", ""},
        {size + " vorn -> raw", dir.file("out.vorn"), dir.file("back-vorn.img"), "raw", raw},
        {size + " raw -> vornt", raw, dir.file("out.txt"), "vornt", ""},
        {size + " vornt -> raw", dir.file("out.txt"), dir.file("back-txt.img"), "raw", raw},
        {"720K imd -> raw", imd720, dir.file("back720.img"), "raw", raw720},
    };
    std::printf("\nIn the process (best of %d)\n", repeats);
    std::printf("%-22s %10s %10s %8s\n", "conversion", "ms", "copy ms", "ratio");
    const std::string copy = dir.file("copy.bin");
    auto time = [repeats](auto fn) { return best_of(repeats, fn); };
    for (const Step &s : steps) {
        if (timed_row(s, time,
                      [&] { return convert(s.input, s.output, s.output_type) == TAV_ERR_NONE; },
                      [&] { return plain_copy(s.input, copy); }))
            return 1;
    }
    return 0;
}

int whole_process(const tavtest::ScratchDir &dir, int repeats, const std::string &size,
                  const std::string &raw)
{
    const std::string tavconv = std::string(TAV_BIN_DIR) + "/tavconv";
    if (::access(tavconv.c_str(), X_OK) != 0) {
        std::printf("Whole processes: %s not built, left out\n", tavconv.c_str());
        return 0;
    }
    const std::string log = dir.file("run.log");
    const std::string imd = dir.file("whole.imd");
    const Step runs[] = {
        {size + " raw -> raw", raw, dir.file("whole.img"), "raw", raw},
        {size + " raw -> imd", raw, imd, "imd", ""},
        {size + " imd -> raw", imd, dir.file("whole-back.img"), "raw", raw},
        {size + " raw -> edsk", raw, dir.file("whole.dsk"), "edsk", ""},
        {size + " raw -> tele", raw, dir.file("whole.td0"), "tele", ""},
    };
    std::printf("Whole processes, a full disc: tavconv against cp (median of %d)\n", repeats);
    std::printf("%-22s %10s %10s %8s\n", "conversion", "ms", "cp ms", "ratio");
    const std::string copy = dir.file("copy.bin");
    auto time = [repeats](auto fn) { return median_of(repeats, fn); };
    for (const Step &r : runs) {
        if (timed_row(r, time,
                      [&] { return run({tavconv, "-otype", r.output_type, r.input, r.output}, log); },
                      [&] { return run({"cp", r.input, copy}, log); })) {
            std::fprintf(stderr, "(the programs' output is in %s)\n", log.c_str());
            return 1;
        }
    }
    return 0;
}

// A FAT disc of the layout whose every sector after the boot sector holds
// bytes of its own.
std::vector<uint8_t> full_disc(const tavtest::FatLayout &layout)
{
    std::vector<uint8_t> disc = tavtest::make_fat_image(layout);
    uint32_t seed = 1440;
    for (size_t i = 512; i < disc.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        disc[i] = uint8_t(seed >> 16);
    }
    return disc;
}

// Raw image of `tracks` one-sector tracks of 512 bytes, every sector
// different.
std::vector<uint8_t> many_tracks_image(unsigned tracks)
{
    std::vector<uint8_t> image(size_t(tracks) * 512);
    uint32_t seed = tracks;
    for (uint8_t &b : image) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    return image;
}

int many_tracks(const tavtest::ScratchDir &dir, int repeats, unsigned few, unsigned many)
{
    std::printf("\nDiscs of one-sector tracks (best of %d)\n", repeats);
    std::printf("%-22s %8s %10s %10s %12s\n", "conversion", "tracks", "ms", "copy ms", "us per track");
    struct Kind {
        const char *label;
        const char *type;
    };
    const Kind kinds[] = {{"raw -> raw", "raw"}, {"raw -> vorn", "vorn"}};
    const std::string copy = dir.file("copy.bin");
    for (const Kind &k : kinds) {
        double per_track[2] = {};
        for (int i = 0; i < 2; ++i) {
            const unsigned tracks = i ? many : few;
            const std::string in = dir.file("tracks.img");
            const std::string out = dir.file(std::string("tracks.out.") + k.type);
            tavtest::write_file(in, many_tracks_image(tracks));
            const DiscGeometry g = tavtest::mfm_geometry(uint16_t(tracks), 1, 1, 512);
            double ms = best_of(repeats, [&] {
                std::remove(out.c_str());
                return convert(in, out, k.type, &g, "raw") == TAV_ERR_NONE;
            });
            if (ms < 0) {
                std::fprintf(stderr, "%s of %u tracks failed\n", k.label, tracks);
                return 1;
            }
            // The output holds the disc: raw directly, VORN converted back.
            const std::string back = dir.file("tracks.back.img");
            std::remove(back.c_str());
            bool same = std::strcmp(k.type, "raw") == 0
                            ? same_file(out, in)
                            : convert(out, back, "raw") == TAV_ERR_NONE && same_file(back, in);
            if (!same) {
                std::fprintf(stderr, "%s of %u tracks: the disc did not come through\n", k.label,
                             tracks);
                return 1;
            }
            double copy_ms = best_of(repeats, [&] { return plain_copy(in, copy); });
            per_track[i] = ms * 1000 / tracks;
            std::printf("%-22s %8u %10.3f %10.3f %12.3f\n", k.label, tracks, ms, copy_ms,
                        per_track[i]);
        }
        std::printf("%-22s cost of a track at %u against %u tracks: %.2f\n", k.label, many, few,
                    per_track[1] / per_track[0]);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const int repeats = smoke ? 1 : argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    tavtest::ScratchDir dir;
    if (dir.path().empty()) {
        std::perror("temporary directory");
        return 1;
    }
    // The library's own temporary stores go there too.
    setenv("TMP", dir.path().c_str(), 1);

    // The main disc: 1.44 MB, or 360K for the check.
    const std::string size = smoke ? "360K" : "1.44M";
    const std::string raw = dir.file("disc.img");
    const std::string raw720 = dir.file("disc720.img");
    const std::string imd720 = dir.file("disc720.imd");
    tavtest::write_file(raw, full_disc(smoke ? tavtest::kFat360 : tavtest::kFat1440));
    tavtest::write_file(raw720, full_disc(tavtest::kFat720));
    if (int err = convert(raw720, imd720, "imd")) {
        std::fprintf(stderr, "making the 720K IMD image: %s\n", tav_strerror(err));
        return 1;
    }
    if (smoke) std::printf("(a check of the results on small discs, not a timing)\n\n");
    if (whole_process(dir, smoke ? 1 : std::max(repeats, 11), size, raw)) return 1;
    if (in_process(dir, repeats, size, raw, raw720, imd720)) return 1;
    if (many_tracks(dir, std::min(repeats, 5), smoke ? 10 : 1000, smoke ? 80 : 8000)) return 1;
    return 0;
}
