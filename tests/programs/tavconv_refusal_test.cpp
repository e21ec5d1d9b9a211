// tavconv on discs the output type cannot hold, and on headerless images
// whose boot sector describes less than the file: the conversion is
// refused with a message that names the user's file, an existing output
// stays byte for byte as it was, and a new one is not left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "programs_files.h"
#include "run_program.h"
#include "tavrin/compress.h"
#include "tavrin/store.h"

using namespace tavrin;

namespace {

using tavtest::ProgramResult;
using tavtest::read_file;
using tavtest::ScratchDir;
using tavtest::write_file;

class TavconvRefusal : public testing::Test {
protected:
    ProgramResult tavconv(const std::vector<std::string> &args)
    {
        tavtest::RunOptions options =
            tavtest::own_environment(home_.path(), tmp_.path(), dir_.path());
        return tavtest::run_program(tavtest::program_path("tavconv"), args, options);
    }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names = dir_.entries();
        std::sort(names.begin(), names.end());
        return names;
    }
    ScratchDir dir_, tmp_, home_;
};

// A 360K PC disc: QRST and CopyQM hold it, but SIMH (128-byte sectors) and
// MYZ80 (1024-byte sectors) do not.  A QRST output refused at close and a
// SIMH one refused before the import writes anything end alike.
TEST_F(TavconvRefusal, ARefusedOutputIsNamedAsTheUserNamedIt)
{
    const std::string input = dir_.file("in.img");
    write_file(input, tavtest::make_fat_image(tavtest::kFat360));
    // The same disc with a tenth sector on cylinder 5 head 1, which QRST
    // cannot hold: its tracks all have one sector count.
    const std::string odd = dir_.file("odd.vorn");
    {
        const ProgramResult r = tavconv({"-otype", "vorn", input, odd});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        BlockStore *store = nullptr;
        char type[4];
        int read_only = 0;
        ASSERT_EQ(vstore_open(&store, odd.c_str(), type, &read_only), 0);
        TrackHeader *t = nullptr;
        ASSERT_EQ(vstore_get_track_header(store, &t, 5, 1), 0);
        ASSERT_NE(t, nullptr);
        TrackHeader *grown = vstore_resize_track_header(t, 10);
        ASSERT_NE(grown, nullptr);
        grown->sectors[9] = grown->sectors[8];
        grown->sectors[9].id_sector = 10;
        grown->sectors[9].copies = 0;
        grown->sectors[9].data_offset = 0;
        ASSERT_EQ(vstore_put_track_header(store, grown, 5, 1), 0);
        std::free(grown);
        ASSERT_EQ(vstore_close(&store), 0);
    }
    const std::string output = dir_.file("out");
    const struct {
        const char *type;
        std::string input;
        std::string said;   // a part of what standard error must hold
    } cases[] = {
        {"simh", input, "Cannot write SIMH file " + output +
                            ": sector 1 of cylinder 0 head 0 is 512 bytes long; every sector "
                            "must be 128.\n"},
        {"myz80", input, "Cannot write MYZ80 file " + output + ": "},
        {"qrst", odd, output + " cannot be accurately represented in QRST format. Abandoning."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        // A new output is not left behind.
        std::filesystem::remove(output);
        const std::vector<std::string> before = entries();
        ProgramResult r = tavconv({"-otype", c.type, c.input, output});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("/TV"), std::string::npos) << "names the staged file: " << r.err;
        EXPECT_EQ(entries(), before);

        // An existing output stays as it was.
        const std::vector<uint8_t> old(1000, 0x5A);
        write_file(output, old);
        r = tavconv({"-otype", c.type, c.input, output});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(read_file(output), old);
        std::filesystem::remove(output);
        EXPECT_EQ(entries(), before);
    }
    EXPECT_TRUE(tmp_.entries().empty());
}

// A headerless image cut short: the message gives the size of what was
// read, which for a compressed image is its expanded copy, not the file.
TEST_F(TavconvRefusal, ACutShortImageSaysWhatHoldsTooFewBytes)
{
    std::vector<uint8_t> image = tavtest::make_fat_image(tavtest::kFat360);
    image.resize(40 * 512);
    const std::string plain = dir_.file("short.img");
    write_file(plain, image);
    const std::string squeezed = dir_.file("short.bqs");
    CompressInstance *ci = nullptr;
    ASSERT_EQ(comp_create(&ci, squeezed.c_str(), "sq"), TAV_ERR_NONE);
    write_file(ci->tmpname, image);
    ASSERT_EQ(comp_commit(&ci), TAV_ERR_NONE);
    ASSERT_NE(std::filesystem::file_size(squeezed), image.size());

    const std::string geometry =
        " holds 20480 bytes, but the geometry its boot sector gives (40 cylinders, 2 heads, 9 "
        "sectors of 512 bytes) needs 368640.\n";
    const struct {
        std::string input;
        std::string said;
    } cases[] = {
        {plain, plain + geometry},
        {squeezed, "The expanded image of " + squeezed + geometry},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        const std::string output = dir_.file("out.img");
        const ProgramResult r = tavconv({"-otype", "raw", c.input, output});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

// A headerless image whose boot sector gives a geometry smaller than the
// file is refused unless the format is named: the message gives both
// sizes, and nothing is written.
TEST_F(TavconvRefusal, AHeaderlessImageLongerThanItsBootSectorSaysNeedsItsFormat)
{
    std::vector<uint8_t> image = tavtest::make_fat_image(tavtest::kFat360);
    image.resize(image.size() + 18 * 512, 0x6B);
    const std::string input = dir_.file("long.img");
    write_file(input, image);
    const std::string output = dir_.file("out.imd");
    for (const char *type : {"imd", "raw"}) {
        SCOPED_TRACE(type);
        const ProgramResult r = tavconv({"-otype", type, input, output});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(input + " holds 377856 bytes, but the geometry its boot sector "
                                     "gives (40 cylinders, 2 heads, 9 sectors of 512 bytes) "
                                     "covers only 368640 of them"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("-format"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(output));
    }
    // With the format named, the user has said what the disc is.
    const ProgramResult r = tavconv({"-format", "ibm360", "-otype", "raw", input, output});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(output),
              std::vector<uint8_t>(image.begin(), image.begin() + 40 * 2 * 9 * 512));

    // The shared CP/M sample: 256256 bytes, of which its first sector
    // describes 184320.
    const std::string sample = std::string(TAV_SAMPLES_DIR) + "/raw_cpm/digitex_ADC_CPM2_2-4.img";
    if (!std::filesystem::exists(sample)) GTEST_SKIP() << "no raw CP/M sample";
    const ProgramResult s = tavconv({"-otype", "raw", sample, dir_.file("cpm.img")});
    EXPECT_EQ(s.exit_code, 1);
    EXPECT_NE(s.err.find("holds 256256 bytes"), std::string::npos) << s.err;
    EXPECT_NE(s.err.find("covers only 184320"), std::string::npos) << s.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("cpm.img")));
}

}  // namespace
