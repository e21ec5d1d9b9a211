// One disc in every format the library writes: a 720K FAT disc with data in
// every sector, a few uniform sectors, interleaved sector IDs, a sector with
// a deleted-data mark, one with a data error, a track whose IDs name head 0
// on side 1, and a comment, is converted from a VORN file into each format
// and back, and every sector of each file is compared with the original as
// far as the format keeps it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "programs_files.h"
#include "roundtrip_support.h"
#include "tavrin/store.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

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

// Status marks of single sectors (the second status byte of the store).
struct MarkedSector {
    uint16_t cylinder, head, sector;
    uint8_t status2;
};
constexpr MarkedSector kMarked[] = {{5, 1, 3, 0x40}, {7, 0, 9, 0x20}};

// A track recorded with ID head 0 on side 1.
constexpr uint16_t kHeadZeroCylinder = 79;

DiscGeometry corpus_geometry()
{
    return tavtest::mfm_geometry(tavtest::kFat720.cylinders, tavtest::kFat720.heads,
                                 tavtest::kFat720.sectors, 512, RATE_DD, 0, 0x50);
}

// Writes the corpus disc as a VORN file through the disc interface; with
// marked false, without the status marks and the odd IDs.
void make_corpus(const std::string &file, bool marked = true)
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

    // What the disc interface does not write: status marks and IDs that
    // differ from the sector's place, set in the store itself.
    if (!marked) return;
    BlockStore *store = nullptr;
    char type[4];
    int read_only = 0;
    ASSERT_EQ(vstore_open(&store, file.c_str(), type, &read_only), TAV_ERR_NONE);
    auto patch = [&](uint16_t c, uint16_t h, auto change) {
        TrackHeader *t = nullptr;
        ASSERT_EQ(vstore_get_track_header(store, &t, c, h), TAV_ERR_NONE);
        ASSERT_NE(t, nullptr);
        for (uint16_t i = 0; i < t->count; ++i) change(t->sectors[i]);
        EXPECT_EQ(vstore_put_track_header(store, t, c, h), TAV_ERR_NONE);
        std::free(t);
    };
    for (const MarkedSector &m : kMarked)
        patch(m.cylinder, m.head, [&](SectorEntry &e) {
            if (e.id_sector == m.sector) e.status2 = m.status2;
        });
    patch(kHeadZeroCylinder, 1, [](SectorEntry &e) { e.id_head = 0; });
    EXPECT_EQ(vstore_close(&store), TAV_ERR_NONE);
}

// What of the format is not built yet, or "" where all of it is.
std::string not_built(const Format &f)
{
    if (!driver_built(f.driver)) return "driver " + std::string(f.driver) + " is not built yet";
    if (!compression_built(f.compression))
        return "compression " + std::string(f.compression) + " is not built yet";
    return "";
}

class CorpusRoundTrip : public ::testing::TestWithParam<Format> {};

TEST_P(CorpusRoundTrip, EverySectorSurvivesTheFormatAndTheWayBack)
{
    const Format &f = GetParam();
    if (const std::string missing = not_built(f); !missing.empty()) GTEST_SKIP() << missing;

    scratch::ScratchDir dir("tavrt", scratch::Temp::here);
    const DiscGeometry g = corpus_geometry();
    const std::string corpus = dir.file("corpus.vorn");
    // A format that keeps neither statuses nor IDs refuses a disc with
    // them (the conversion matrix shows it): it takes the disc without.
    const bool marked = f.keeps.ids || f.keeps.deleted;
    make_corpus(corpus, marked);
    if (HasFatalFailure()) return;

    DiscRead original;
    ASSERT_EQ(read_disc(corpus, "vorn", nullptr, original), TAV_ERR_NONE);
    ASSERT_EQ(original.tracks.size(), 160u);
    ASSERT_EQ(original.comment, kComment);
    if (marked) {
        ASSERT_EQ(original.tracks[5 * 2 + 1].sectors[4].deleted, 1);
        ASSERT_EQ(original.tracks[7 * 2].sectors[7].result, TAV_ERR_DATA_ERROR);
    }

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

std::string format_name(const ::testing::TestParamInfo<Format> &info)
{
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Formats, CorpusRoundTrip, ::testing::ValuesIn(writable_formats()),
                         format_name);

// A weak sector, stored as several copies, in every format that records
// tracks as they are: a format that stores copies keeps all of them, any
// other refuses it (keeping the first copy only would lose the others).
constexpr uint16_t kWeakSector = 5;
constexpr uint8_t kWeakCopies = 3;

std::vector<uint8_t> weak_copy(unsigned k)
{
    std::vector<uint8_t> b(512);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 3 + k * 85 + 1);
    return b;
}

// One track of nine 512-byte sectors, sector 5 weak, in a VORN file.
void make_weak_disc(const std::string &file)
{
    BlockStore *store = nullptr;
    ASSERT_EQ(vstore_create(&store, file.c_str(), VSTORE_TYPE_DSK2), TAV_ERR_NONE);
    TrackHeader *t = vstore_alloc_track_header(9);
    ASSERT_NE(t, nullptr);
    t->rate = TRACK_RATE_SD;
    t->mode = TRACK_MODE_MFM;
    t->filler = 0xE5;
    for (uint16_t s = 1; s <= 9; ++s) {
        SectorEntry &e = t->sectors[s - 1];
        e.id_sector = static_cast<uint8_t>(s);
        e.size_code = 2;
        e.data_length = 512;
        e.filler = 0xE5;
        std::vector<uint8_t> data;
        const unsigned copies = s == kWeakSector ? kWeakCopies : 1;
        for (unsigned k = 0; k < copies; ++k) {
            std::vector<uint8_t> copy = weak_copy(k + s * 7);
            data.insert(data.end(), copy.begin(), copy.end());
        }
        char key[4];
        vstore_sector_key(key, 0, 0, s);
        ASSERT_EQ(vstore_put_block(store, &e.data_offset, key, data.data(),
                                   static_cast<uint16_t>(data.size())),
                  TAV_ERR_NONE);
        e.copies = static_cast<uint8_t>(copies);
    }
    EXPECT_EQ(vstore_put_track_header(store, t, 0, 0), TAV_ERR_NONE);
    std::free(t);
    EXPECT_EQ(vstore_close(&store), TAV_ERR_NONE);
}

std::vector<Format> track_formats()
{
    std::vector<Format> formats;
    for (const Format &f : writable_formats())
        if (f.holds == Holds::tracks) formats.push_back(f);
    return formats;
}

class WeakSector : public ::testing::TestWithParam<Format> {};

TEST_P(WeakSector, KeepsAllCopiesOrIsRefused)
{
    const Format &f = GetParam();
    if (const std::string missing = not_built(f); !missing.empty()) GTEST_SKIP() << missing;
    scratch::ScratchDir dir("tavrt", scratch::Temp::here);
    const std::string weak = dir.file("source.vorn");
    make_weak_disc(weak);
    if (HasFatalFailure()) return;
    DiscRead original;
    ASSERT_EQ(read_disc(weak, "vorn", nullptr, original), TAV_ERR_NONE);
    ASSERT_EQ(original.tracks.size(), 1u);
    ASSERT_EQ(original.tracks[0].sectors[kWeakSector - 1].variants.size(), kWeakCopies);

    const std::string file = dir.file(std::string("weak.") + f.extension);
    const int err = convert_file(weak, "vorn", file, f.driver, f.compression, nullptr);
    if (!f.keeps.copies || (f.refuses && !f.refuses(original).empty())) {
        EXPECT_TRUE(refusal_answer(err)) << "answered " << err;
        return;
    }
    ASSERT_EQ(err, TAV_ERR_NONE);
    DiscRead copy;
    ASSERT_EQ(read_disc(file, f.driver, nullptr, copy), TAV_ERR_NONE);
    EXPECT_EQ(differences(original, copy, f.keeps), "");
    ASSERT_EQ(copy.tracks.size(), 1u);
    EXPECT_EQ(copy.tracks[0].sectors[kWeakSector - 1].variants.size(), kWeakCopies);
}

INSTANTIATE_TEST_SUITE_P(Formats, WeakSector, ::testing::ValuesIn(track_formats()), format_name);

}  // namespace
