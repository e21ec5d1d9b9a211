// tavconv on real PC floppy images written by other tools: converted to each
// image format and back to a raw image, every byte comes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "programs_files.h"
#include "run_program.h"

namespace {

using tavtest::ProgramResult;

struct Sample {
    const char *file;    // under the samples folder
    const char *format;  // a format to force, or null when the boot sector tells
};

const Sample kSamples[] = {
    {"raw_fat/freedos.boot.disk.360K.img", nullptr},
    {"raw_fat/hxc_FAT_720kB.img", nullptr},
    {"raw_fat/sanyo_dos125_360K_noBPB.img", "ibm360"},  // no BPB to probe
};

TEST(TavconvSamples, RawImagesSurviveEveryFormat)
{
    tavtest::ScratchDir dir, tmp, home;
    tavtest::RunOptions options;
    options.env = {{"TAVRIN", std::nullopt}, {"HOME", home.path()}, {"TMP", tmp.path()}};
    options.cwd = dir.path();
    auto tavconv = [&](const std::vector<std::string> &args) {
        return tavtest::run_program(tavtest::program_path("tavconv"), args, options);
    };

    int found = 0;
    for (const Sample &sample : kSamples) {
        const std::string file = std::string(TAV_SAMPLES_DIR) + "/" + sample.file;
        if (!std::filesystem::is_regular_file(file)) continue;
        ++found;
        const std::vector<uint8_t> original = tavtest::read_file(file);
        for (const char *type : {"vorn", "imd", "dsk", "edsk"}) {
            SCOPED_TRACE(std::string(sample.file) + " as " + type);
            std::vector<std::string> there = {"-otype", type, file, "mid"};
            if (sample.format) there.insert(there.begin(), {"-format", sample.format});
            ProgramResult r = tavconv(there);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            r = tavconv({"-itype", type, "-otype", "raw", "mid", "back.img"});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(tavtest::read_file(dir.file("back.img")), original);
            std::filesystem::remove(dir.file("mid"));
            std::filesystem::remove(dir.file("back.img"));
        }
    }
    if (found == 0) GTEST_SKIP() << "no sample images in " << TAV_SAMPLES_DIR;
    EXPECT_TRUE(tmp.entries().empty());
}

}  // namespace
