// Real images written by other tools: each opens by detection and converts
// into every format the library writes and back without a changed sector.
// A format is left out where it cannot hold the disc (a headerless image of
// a disc whose tracks differ, say), and a writer that refuses a disc must do
// so exactly where its driver documents it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "programs_files.h"
#include "roundtrip_support.h"
#include "tavrin/driver.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

using namespace roundtrip;

namespace {

struct Sample {
    const char *file;          // under the samples folder
    const char *driver;        // the class detection must pick
    const char *compression;   // the method detection must pick, or null
    // The geometry a user names for a headerless image whose boot sector
    // does not tell it (tavconv -format).
    std::optional<DiscGeometry> geometry;
    // Why the sample is not taken by its driver, when the driver by its
    // own rules refuses it.
    const char *refused_by_driver = nullptr;
    // The driver stands after raw, which takes every file, so detection
    // never reaches it: the sample is opened by naming its driver.
    bool named = false;
    // Its sectors carry tag bytes behind their data (Lisa discs), which a
    // sector read does not show: only the formats that keep such bytes take
    // the disc.
    bool tagged = false;
};

// The formats whose files keep the bytes stored behind a sector's data.
bool keeps_tag_bytes(const char *driver)
{
    for (const char *d : {"dc42", "vorn", "vornt"})
        if (std::strcmp(d, driver) == 0) return true;
    return false;
}

const Sample kSamples[] = {
    {"raw_fat/freedos.boot.disk.360K.img", "raw", nullptr, std::nullopt},
    {"raw_fat/hxc_FAT_720kB.img", "raw", nullptr, std::nullopt},
    {"raw_fat/sanyo_dos125_360K_noBPB.img", "raw", nullptr,
     tavtest::mfm_geometry(40, 2, 9, 512)},
    {"raw_cpm/digitex_ADC_CPM2_2-4.img", "raw", nullptr,
     tavtest::disc_geometry(
         {.cylinders = 77, .heads = 1, .sectors = 26, .secsize = 128, .recmode = RECMODE_FM})},
    {"raw_cpm/izkaypro_cpm22-rom149.img", "raw", nullptr,
     tavtest::disc_geometry({.cylinders = 40, .heads = 1, .sectors = 10, .secbase = 0})},
    {"imd/digitex_ADC6BOOT.IMD", "imd", nullptr, std::nullopt,
     "its signature line begins \"IMDU\"; the IMD reader takes only \"IMD \""},
    {"imd/digitex_MORTPAY.IMD", "imd", nullptr, std::nullopt},
    {"imd/ibc_OASIS_MU_CADET_CACHE.imd", "imd", nullptr, std::nullopt},
    {"cpcemu_dsk/cpcrogue_rogue.dsk", "dsk", nullptr, std::nullopt},
    {"edsk/muckypaws_Appleby.dsk", "edsk", nullptr, std::nullopt},
    {"edsk/muckypaws_8kSectAndSpeedlock.dsk", "edsk", nullptr, std::nullopt},
    {"td0/hp85disk_85-SS80.TD0", "tele", nullptr, std::nullopt},
    {"td0/fluxfox_sector_test_360k_adv.td0", "tele", "tdlzh", std::nullopt},
    {"apridisk/hxc_apridisk.dsk", "apridisk", nullptr, std::nullopt},
    {"dc42/LisaMandelbrot_sony.dc42", "dc42", nullptr, std::nullopt, nullptr, true, true},
    {"dc42/LisaMandelbrot_twiggy_1132bytes.dc42", "dc42", nullptr, std::nullopt,
     "its encoding byte 0x54 names no encoding the format has", true},
    {"jv3/gmesoft_CPM230-80T.jv3", "jv3", nullptr, std::nullopt, nullptr, true},
    {"jv3/xtrs_cpmutil.dsk", "jv3", nullptr, std::nullopt, nullptr, true},
    {"sap/to8engine_goldorak_0.sap", "sap", nullptr, std::nullopt},
    {"simh_altairz80/lifeboat-cpm2-altair-24k.dsk", "simh", nullptr, std::nullopt, nullptr, true},
    {"ydsk/yaze_disksort.ydsk", "ydsk", nullptr, std::nullopt},
    {"ydsk/yaze_testdsk.ydsk", "ydsk", nullptr, std::nullopt},
};

// Files of the folder that hold no disc.
const char *const kNotDiscs[] = {"README.md", "SOURCES.tsv", "squeeze/80un_555-ic.bqs"};

std::string samples_dir() { return TAV_SAMPLES_DIR; }

void PrintTo(const Sample &s, std::ostream *out) { *out << s.file; }

std::string test_name(const ::testing::TestParamInfo<Sample> &info)
{
    std::string name;
    for (const char *p = info.param.file; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// The format a sample goes back into: its own when the library writes it.
const Format *own_format(const Sample &s)
{
    const Format *vorn = nullptr;
    for (const Format &f : writable_formats()) {
        if (f.compression) continue;
        if (std::strcmp(f.driver, s.driver) == 0) return &f;
        if (std::strcmp(f.driver, "vorn") == 0) vorn = &f;
    }
    return vorn;
}

// Reads a file of the format: by geometry for a headerless image.
int read_format(const Format &f, const std::string &name, const DiscGeometry &uniform,
                DiscRead &out)
{
    return read_disc(name, f.detected ? nullptr : f.driver,
                     f.holds == Holds::uniform ? &uniform : nullptr, out);
}

class SampleRoundTrip : public ::testing::TestWithParam<Sample> {};

TEST_P(SampleRoundTrip, ConvertsToEveryWritableFormatAndBack)
{
    const Sample &sample = GetParam();
    const std::string path = samples_dir() + "/" + sample.file;
    if (!std::filesystem::is_regular_file(path)) GTEST_SKIP() << path << " is not there";
    if (!driver_built(sample.driver)) GTEST_SKIP() << "driver " << sample.driver << " is not built yet";
    if (sample.refused_by_driver) {
        Disc disc;
        EXPECT_EQ(tav_open(&disc.inst, path.c_str(), sample.driver, nullptr),
                  TAV_ERR_DISC_REJECTED);
        GTEST_SKIP() << sample.driver << " refuses the sample: " << sample.refused_by_driver;
    }

    // Detection (or the name, where it cannot reach the driver) picks the
    // sample's own driver and compression.
    DiscRead original;
    std::optional<DiscGeometry> uniform;
    {
        Disc disc;
        ASSERT_EQ(tav_open(&disc.inst, path.c_str(), sample.named ? sample.driver : nullptr, nullptr),
                  TAV_ERR_NONE);
        ASSERT_STREQ(tav_driver_name(disc.inst), sample.driver);
        const char *comp = tav_comp_name(disc.inst);
        EXPECT_STREQ(comp ? comp : "", sample.compression ? sample.compression : "");
        if (TAV_SLOT(disc.inst, read_track_ids)) {
            ASSERT_EQ(read_by_ids(disc.inst, original), TAV_ERR_NONE);
            uniform = uniform_geometry(original);
        } else {
            DiscGeometry g{};
            if (sample.geometry)
                g = *sample.geometry;
            else
                ASSERT_EQ(tav_get_geometry(disc.inst, &g), TAV_ERR_NONE);
            ASSERT_EQ(read_by_geometry(disc.inst, g, original), TAV_ERR_NONE);
            uniform = g;
        }
        ASSERT_EQ(disc.close(), TAV_ERR_NONE);
    }
    ASSERT_FALSE(original.tracks.empty());
    const Keeps source_keeps = original.by_ids ? kEverything : kGeometryOnly;
    const DiscGeometry *named = sample.geometry ? &*sample.geometry : nullptr;
    const Format *back_format = own_format(sample);
    ASSERT_NE(back_format, nullptr);

    scratch::ScratchDir dir("tavrt", scratch::Temp::here);
    std::ostringstream left_out;
    for (const Format &f : writable_formats()) {
        SCOPED_TRACE(std::string("format ") + f.label);
        if (!driver_built(f.driver) || !compression_built(f.compression)) {
            left_out << f.label << ": not built\n";
            continue;
        }
        const std::string reason = cannot_hold(f, original, uniform);
        if (!reason.empty()) {
            left_out << f.label << ": cannot hold the disc, " << reason << "\n";
            continue;
        }
        std::string refusal = f.refuses ? f.refuses(original) : "";
        if (refusal.empty() && sample.tagged && !keeps_tag_bytes(f.driver))
            refusal = "tag bytes behind the sectors' data";
        const DiscGeometry *into = f.import_needs_geometry ? &*uniform : named;
        const std::string plain = dir.file(std::string("disc.") + f.extension);
        std::remove(plain.c_str());
        const std::string file = disc_name(f, plain);
        int err = convert_file(path, sample.named ? sample.driver : nullptr, file, f.driver,
                               f.compression, into);
        if (!refusal.empty()) {
            EXPECT_TRUE(refusal_answer(err))
                << f.label << " should refuse the disc (" << refusal << "), answered " << err;
            left_out << f.label << ": refused, " << refusal << "\n";
            continue;
        }
        ASSERT_EQ(err, TAV_ERR_NONE) << tav_strerror(err);

        DiscRead copy;
        ASSERT_EQ(read_format(f, file, *uniform, copy), TAV_ERR_NONE);
        const Keeps keeps = f.keeps & source_keeps;
        EXPECT_EQ(differences(original, copy, keeps), "") << "in the " << f.label << " file";

        // Back into the sample's own format; out of a headerless image the
        // geometry is named, as its file does not hold it.
        const std::string back = dir.file(std::string("back.") + back_format->extension);
        std::remove(back.c_str());
        ASSERT_EQ(convert_file(file, f.detected ? nullptr : f.driver, back, back_format->driver,
                               nullptr, f.holds == Holds::uniform ? &*uniform : named),
                  TAV_ERR_NONE);
        DiscRead again;
        ASSERT_EQ(read_format(*back_format, back, *uniform, again), TAV_ERR_NONE);
        EXPECT_EQ(differences(original, again, keeps & back_format->keeps), "")
            << "after " << f.label << " and back to " << back_format->label;
    }
    for (const std::string &name : dir.entries())
        EXPECT_TRUE(name.rfind("disc.", 0) == 0 || name.rfind("back.", 0) == 0)
            << name << " was left behind";
    RecordProperty("left_out", left_out.str());
    std::printf("%s", left_out.str().c_str());
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleRoundTrip, ::testing::ValuesIn(kSamples), test_name);

// Every disc of the folder is in the table above, so that a new sample is
// not silently left untested.
TEST(SampleTable, CoversEveryFileOfTheFolder)
{
    if (!std::filesystem::is_directory(samples_dir())) GTEST_SKIP() << "no samples folder";
    std::set<std::string> listed;
    for (const Sample &s : kSamples) listed.insert(s.file);
    for (const char *name : kNotDiscs) listed.insert(name);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(samples_dir())) {
        if (!entry.is_regular_file()) continue;
        const std::string name =
            std::filesystem::relative(entry.path(), samples_dir()).generic_string();
        EXPECT_TRUE(listed.count(name)) << name << " is in no table";
    }
}

}  // namespace
