// MAME's floptool as an independent reader of PC discs.  FAT discs made by
// mkfs.fat and mformat and filled by mcopy are converted by tavconv into
// each format floptool reads; floptool's raw image of our file and
// tavconv's raw image of it must both be the original bytes.  For the PC
// discs among the real samples, floptool's raw image and ours agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "oracle_tool.h"
#include "programs_files.h"
#include "run_program.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Tools {
    std::string floptool, mkfs_fat, mformat, mcopy;
};

Tools find_tools()
{
    return {tavtest::find_tool("floptool"), tavtest::find_tool("mkfs.fat"),
            tavtest::find_tool("mformat"), tavtest::find_tool("mcopy")};
}


int run(const std::string &program, const std::vector<std::string> &args, std::string *err = nullptr)
{
    tavtest::ProgramResult r = tavtest::run_program(program, args, tavtest::mtools_options());
    if (err) *err = r.err;
    return r.exit_code;
}

std::string tavconv() { return tavtest::program_path("tavconv"); }

// Bytes of a file that tell every offset apart.
Bytes file_content(unsigned seed, size_t size)
{
    Bytes b(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

enum class Maker { mkfs_fat, mformat };

// A FAT floppy image of the size, made by the tool and filled with files
// over most of its data area by mcopy; empty when a tool fails.
Bytes make_filled_disc(const Tools &tools, const tavtest::ScratchDir &dir, Maker maker,
                       unsigned kilobytes)
{
    const std::string img = dir.file("made.img");
    std::remove(img.c_str());
    const std::string size = std::to_string(kilobytes);
    const int made = maker == Maker::mkfs_fat
                         ? run(tools.mkfs_fat, {"-C", img, size})
                         : run(tools.mformat, {"-C", "-f", size, "-i", img, "::"});
    if (made != 0) return {};
    const size_t sizes[] = {1000, 20000, size_t{kilobytes} * 1024 / 2, size_t{kilobytes} * 1024 / 5};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::string file = dir.file("file" + std::to_string(i) + ".bin");
        tavtest::write_file(file, file_content(kilobytes + static_cast<unsigned>(i), sizes[i]));
        if (run(tools.mcopy, {"-i", img, file, "::FILE" + std::to_string(i) + ".BIN"}) != 0)
            return {};
    }
    return tavtest::read_file(img);
}

// The formats floptool reads that tavconv writes: the tavconv output type,
// floptool's name for the format and whether floptool lays out
// high-density discs in it.
struct OracleFormat {
    const char *otype;
    const char *floptool_format;
    const char *extension;
    bool reads_hd;
};

const OracleFormat kFormats[] = {
    {"raw", "pc", "img", true},
    {"imd", "imd", "imd", true},
    {"dsk", "dsk", "dsk", false},    // floptool lays CPC DSK tracks out at double density
    {"edsk", "dsk", "edsk", false},
    {"tele", "td0", "td0", true},
};

struct MadeDisc {
    Maker maker;
    unsigned kilobytes;
};

void PrintTo(const MadeDisc &d, std::ostream *out)
{
    *out << (d.maker == Maker::mkfs_fat ? "mkfs.fat " : "mformat ") << d.kilobytes << "K";
}

const MadeDisc kMadeDiscs[] = {
    {Maker::mkfs_fat, 360}, {Maker::mkfs_fat, 720}, {Maker::mkfs_fat, 1440},
    {Maker::mformat, 360},  {Maker::mformat, 720},  {Maker::mformat, 1440},
};

class RawOracleMade : public ::testing::TestWithParam<MadeDisc> {};

TEST_P(RawOracleMade, FloptoolAndTavconvReadOurFilesAsTheOriginalDisc)
{
    TAVTEST_REQUIRE_TOOLS("floptool", "mkfs.fat", "mformat", "mcopy");
    const Tools tools = find_tools();
    const MadeDisc &disc = GetParam();
    tavtest::ScratchDir dir;
    const Bytes original = make_filled_disc(tools, dir, disc.maker, disc.kilobytes);
    ASSERT_EQ(original.size(), size_t{disc.kilobytes} * 1024) << "the tools made no disc";
    for (const OracleFormat &f : kFormats) {
        SCOPED_TRACE(f.otype);
        const std::string ours = dir.file(std::string("ours.") + f.extension);
        const std::string theirs_raw = dir.file("floptool.img");
        const std::string ours_raw = dir.file("tavconv.img");
        for (const std::string &name : {ours, theirs_raw, ours_raw}) std::remove(name.c_str());

        std::string err;
        ASSERT_EQ(run(tavconv(), {"-otype", f.otype, dir.file("made.img"), ours}, &err), 0) << err;
        ASSERT_EQ(run(tavconv(), {"-otype", "raw", ours, ours_raw}, &err), 0) << err;
        EXPECT_TRUE(tavtest::read_file(ours_raw) == original)
            << "tavconv's raw image of our " << f.otype << " file is not the original";

        if (disc.kilobytes == 1440 && !f.reads_hd) continue;
        ASSERT_EQ(run(tools.floptool, {"flopconvert", f.floptool_format, "pc", ours, theirs_raw},
                      &err),
                  0)
            << err;
        EXPECT_TRUE(tavtest::read_file(theirs_raw) == original)
            << "floptool reads our " << f.otype << " file differently";
    }
}

INSTANTIATE_TEST_SUITE_P(Discs, RawOracleMade, ::testing::ValuesIn(kMadeDiscs),
                         [](const ::testing::TestParamInfo<MadeDisc> &info) {
                             return std::string(info.param.maker == Maker::mkfs_fat ? "mkfs_fat_"
                                                                                    : "mformat_") +
                                    std::to_string(info.param.kilobytes) + "K";
                         });

// Real PC discs written by other tools: floptool's raw image of each and
// tavconv's raw output of it are the same bytes.
struct PcSample {
    const char *file;              // under the samples folder
    const char *floptool_format;
    const char *format;            // tavconv -format, for a boot sector without a BPB
};

const PcSample kPcSamples[] = {
    {"raw_fat/freedos.boot.disk.360K.img", "pc", nullptr},
    {"raw_fat/hxc_FAT_720kB.img", "pc", nullptr},
    {"raw_fat/sanyo_dos125_360K_noBPB.img", "pc", "ibm360"},
    {"td0/fluxfox_sector_test_360k_adv.td0", "td0", nullptr},
};

TEST(RawOracle, FloptoolAndTavconvAgreeOnRealPcDiscs)
{
    TAVTEST_REQUIRE_TOOLS("floptool");
    const std::string floptool = tavtest::find_tool("floptool");
    const std::string samples = TAV_SAMPLES_DIR;
    tavtest::ScratchDir dir;
    int checked = 0;
    for (const PcSample &s : kPcSamples) {
        SCOPED_TRACE(s.file);
        const std::string path = samples + "/" + s.file;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        const std::string theirs = dir.file("floptool.img");
        const std::string ours = dir.file("tavconv.img");
        std::remove(theirs.c_str());
        std::remove(ours.c_str());
        std::string err;
        ASSERT_EQ(run(floptool, {"flopconvert", s.floptool_format, "pc", path, theirs}, &err), 0)
            << err;
        std::vector<std::string> args = {"-otype", "raw"};
        if (s.format) args.insert(args.end(), {"-format", s.format});
        args.insert(args.end(), {path, ours});
        ASSERT_EQ(run(tavconv(), args, &err), 0) << err;
        const Bytes expected = tavtest::read_file(theirs);
        EXPECT_FALSE(expected.empty());
        EXPECT_TRUE(tavtest::read_file(ours) == expected) << "tavconv and floptool disagree";
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "no PC samples in " << samples;
}

}  // namespace
