// One disc in every format the library writes: a 720K FAT disc with data in
// every sector, a few uniform sectors, interleaved sector IDs and a comment
// is converted from a VORN file into each format and back, and every sector
// of each file is compared with the original.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "programs_files.h"
#include "roundtrip_support.h"
#include "tavrin/tavrin.h"

using namespace roundtrip;

namespace {

constexpr char kComment[] = "[2001-02-03T04:05:06] Tavrin corpus disc\r\nsecond line";

// Sectors that hold one byte value throughout (stored without data).
struct UniformSector {
    uint32_t logical;
    uint8_t value;
};
constexpr UniformSector kUniform[] = {{30, 0xE5}, {31, 0xE5}, {400, 0x00}, {777, 0xF6},
                                      {1439, 0xE5}};

// 2:1 interleave: the order of the sector IDs along each track.
constexpr uint16_t kInterleave[] = {1, 6, 2, 7, 3, 8, 4, 9, 5};

DiscGeometry corpus_geometry()
{
    DiscGeometry g{};
    g.sidedness = SIDES_ALT;
    g.cylinders = tavtest::kFat720.cylinders;
    g.heads = tavtest::kFat720.heads;
    g.sectors = tavtest::kFat720.sectors;
    g.secbase = 1;
    g.secsize = 512;
    g.datarate = RATE_DD;
    g.recmode = RECMODE_MFM;
    g.fmtgap = 0x50;
    return g;
}

// Writes the corpus disc as a VORN file through the disc interface.
void make_corpus(const std::string &file)
{
    const DiscGeometry g = corpus_geometry();
    std::vector<uint8_t> image = tavtest::make_fat_image(tavtest::kFat720);
    for (const UniformSector &u : kUniform)
        std::fill_n(image.begin() + long{u.logical} * g.secsize, g.secsize, u.value);

    Disc disc;
    ASSERT_EQ(tav_create(&disc.inst, file.c_str(), "vorn", nullptr), TAV_ERR_NONE);
    const DriverClass *fmt = TAV_SLOT(disc.inst, format_track);
    ASSERT_NE(fmt, nullptr);
    for (uint16_t c = 0; c < g.cylinders; ++c)
        for (uint16_t h = 0; h < g.heads; ++h) {
            std::vector<SectorId> ids;
            for (uint16_t s : kInterleave) ids.push_back({c, h, s, g.secsize});
            ASSERT_EQ(fmt->format_track(disc.inst, &g, c, h, ids.data(), 0xE5), TAV_ERR_NONE);
            for (uint16_t s = 1; s <= g.sectors; ++s) {
                uint32_t logical = 0;
                ASSERT_EQ(tav_sector_to_logical(&g, c, h, s, &logical), TAV_ERR_NONE);
                ASSERT_EQ(tav_write_sector(disc.inst, &g, &image[size_t{logical} * g.secsize], c,
                                           h, s),
                          TAV_ERR_NONE);
            }
        }
    ASSERT_EQ(tav_set_comment(disc.inst, kComment), TAV_ERR_NONE);
    ASSERT_EQ(disc.close(), TAV_ERR_NONE);
}

class CorpusRoundTrip : public ::testing::TestWithParam<Format> {};

TEST_P(CorpusRoundTrip, EverySectorSurvivesTheFormatAndTheWayBack)
{
    const Format &f = GetParam();
    if (!driver_built(f.driver)) GTEST_SKIP() << "driver " << f.driver << " is not built yet";
    if (!compression_built(f.compression))
        GTEST_SKIP() << "compression " << f.compression << " is not built yet";

    tavtest::ScratchDir dir;
    TempInScratch temp(dir.path());
    const DiscGeometry g = corpus_geometry();
    const std::string corpus = dir.file("corpus.vorn");
    make_corpus(corpus);
    if (HasFatalFailure()) return;

    DiscRead original;
    ASSERT_EQ(read_disc(corpus, "vorn", nullptr, original), TAV_ERR_NONE);
    ASSERT_EQ(original.tracks.size(), 160u);
    ASSERT_EQ(original.comment, kComment);

    // Into the format, as the converter program does it; a format whose
    // import needs a geometry is given the disc's, as with -format.
    const std::string file = disc_name(f, dir.file(std::string("disc.") + f.extension));
    ASSERT_EQ(convert_file(corpus, nullptr, file, f.driver, f.compression,
                           f.import_needs_geometry ? &g : nullptr),
              TAV_ERR_NONE);

    // The file reads back as the original disc, found by detection where
    // the format is detected.
    DiscRead copy;
    std::string opened_as, compression;
    ASSERT_EQ(read_disc(file, f.detected ? nullptr : f.driver,
                        f.holds == Holds::uniform ? &g : nullptr, copy, &opened_as, &compression),
              TAV_ERR_NONE);
    EXPECT_EQ(opened_as, f.driver);
    EXPECT_EQ(compression, f.compression ? f.compression : "");
    EXPECT_EQ(differences(original, copy, f.keeps), "") << "in the " << f.label << " file";

    // And back into a VORN file, naming the geometry only where the format
    // cannot tell it.
    const std::string back = dir.file("back.vorn");
    ASSERT_EQ(convert_file(file, f.detected ? nullptr : f.driver, back, "vorn", nullptr,
                           export_needs_geometry(f, g) ? &g : nullptr),
              TAV_ERR_NONE);
    DiscRead again;
    ASSERT_EQ(read_disc(back, "vorn", nullptr, again), TAV_ERR_NONE);
    EXPECT_EQ(differences(original, again, f.keeps), "") << "after the way back from " << f.label;

    // Nothing but the three images is left in the directory.
    std::vector<std::string> left = dir.entries();
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {"back.vorn", "corpus.vorn",
                                         std::string("disc.") + f.extension};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, CorpusRoundTrip, ::testing::ValuesIn(writable_formats()),
                         [](const ::testing::TestParamInfo<Format> &info) {
                             return std::string(info.param.label);
                         });

}  // namespace
