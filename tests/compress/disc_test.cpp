// Compressed discs through the disc handle: detection, recompression at
// close, unchanged closes and failed commits.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "compress_disc.h"
#include "compress_testutil.h"
#include "lzhuf_encoder.h"
#include "tavrin/compress.h"
#include "tavrin/driver.h"
#include "tavrin/errors.h"

using namespace tavrin;

using comptest::Bytes;
using comptest::DiscImage;

namespace {

// Fixture whose tests share one disc handle, inst. tav_close sets it back to null, so TearDown
// closes only a disc that a test or a failed ASSERT left open, and does so while dir still exists.
class CompressedDisc : public ::testing::Test {
protected:
    comptest::ScratchDir dir;
    DriverInstance *inst = nullptr;
    DiscGeometry g = comptest::geometry(2, 1, 9);

    void TearDown() override
    {
        if (inst) tav_close(&inst);
    }

    // A squeezed Teledisk disc of two 9 x 512 tracks of random data.
    std::string make_squeezed(const char *name = "disc.td0.sq")
    {
        std::string path = dir.file(name);
        // The checks in this helper are EXPECTs because ASSERT returns without a value, which does
        // not compile in a function returning a string.
        EXPECT_EQ(tav_create(&inst, path.c_str(), "tele", "sq"), TAV_ERR_NONE);
        const DriverClass *fmt = TAV_SLOT(inst, format_track);
        for (uint16_t c = 0; c < 2; ++c) {
            std::vector<SectorId> ids;
            for (uint16_t s = 1; s <= 9; ++s) ids.push_back(SectorId{c, 0, s, 512});
            EXPECT_EQ(fmt->format_track(inst, &g, c, 0, ids.data(), 0xE5), TAV_ERR_NONE);
            for (uint16_t s = 1; s <= 9; ++s) {
                // The seed tells the sectors apart: s stays below 16, so cylinder 0 uses 1 to 9
                // and cylinder 1 uses 17 to 25. The tests rebuild the expected data from the same
                // sum.
                Bytes data = comptest::random_data(512, c * 16u + s);
                EXPECT_EQ(tav_write_sector(inst, &g, data.data(), c, 0, s), TAV_ERR_NONE);
            }
        }
        EXPECT_STREQ(tav_comp_name(inst), "sq");
        EXPECT_EQ(tav_close(&inst), TAV_ERR_NONE);
        return path;
    }
};

}  // namespace

TEST_F(CompressedDisc, SqueezedImageOpensByDetection)
{
    std::string path = make_squeezed();
    Bytes file = comptest::read_file(path);
    ASSERT_GE(file.size(), 2u);
    EXPECT_EQ(file[0], 0x76);
    EXPECT_EQ(file[1], 0xFF);

    ASSERT_EQ(tav_open(&inst, path.c_str(), nullptr, nullptr), TAV_ERR_NONE);
    EXPECT_STREQ(tav_driver_name(inst), "tele");
    EXPECT_STREQ(tav_comp_name(inst), "sq");
    EXPECT_STREQ(tav_comp_desc(inst), "Squeeze (Huffman coding)");
    // The driver works on the expanded temporary file; messages name the user's.
    EXPECT_EQ(tav_disc_name(inst), path);
    Bytes got(512);
    ASSERT_EQ(tav_read_sector(inst, &g, got.data(), 1, 0, 5), TAV_ERR_NONE);
    EXPECT_EQ(got, comptest::random_data(512, 16 + 5));

    // Named compression "none" sees the squeezed bytes: no driver takes them
    // as Teledisk.
    tav_close(&inst);
    EXPECT_EQ(tav_open(&inst, path.c_str(), "tele", "none"), TAV_ERR_DISC_REJECTED);
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
}

// Reading a sector must not count as a change: after the close the file still has the same bytes
// and no temporary file remains.
TEST_F(CompressedDisc, UnchangedCloseLeavesTheFileAlone)
{
    std::string path = make_squeezed();
    Bytes before = comptest::read_file(path);
    ASSERT_EQ(tav_open(&inst, path.c_str(), nullptr, nullptr), TAV_ERR_NONE);
    Bytes got(512);
    ASSERT_EQ(tav_read_sector(inst, &g, got.data(), 0, 0, 1), TAV_ERR_NONE);
    ASSERT_EQ(tav_close(&inst), TAV_ERR_NONE);
    EXPECT_EQ(comptest::read_file(path), before);
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
}

TEST_F(CompressedDisc, SectorWriteRecompressesAtClose)
{
    std::string path = make_squeezed();
    Bytes before = comptest::read_file(path);
    ASSERT_EQ(tav_open(&inst, path.c_str(), nullptr, nullptr), TAV_ERR_NONE);
    Bytes data(512, 0x42);
    // One byte differs from the rest, so a sector filled with a single repeated value would not
    // match when read back.
    data[0] = 1;
    ASSERT_EQ(tav_write_sector(inst, &g, data.data(), 1, 0, 9), TAV_ERR_NONE);
    ASSERT_EQ(tav_close(&inst), TAV_ERR_NONE);

    Bytes after = comptest::read_file(path);
    EXPECT_NE(after, before);
    EXPECT_EQ(after[0], 0x76);
    EXPECT_EQ(scratch::file_names(dir.path()), (std::vector<std::string>{"disc.td0.sq"}));
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());

    // Reopened so that the data comes from the recompressed file. Sector 9 must hold the new data,
    // and sector 8, not written here, still the data of seed 24.
    ASSERT_EQ(tav_open(&inst, path.c_str(), nullptr, nullptr), TAV_ERR_NONE);
    Bytes got(512);
    ASSERT_EQ(tav_read_sector(inst, &g, got.data(), 1, 0, 9), TAV_ERR_NONE);
    EXPECT_EQ(got, data);
    ASSERT_EQ(tav_read_sector(inst, &g, got.data(), 1, 0, 8), TAV_ERR_NONE);
    EXPECT_EQ(got, comptest::random_data(512, 16 + 8));
}

TEST_F(CompressedDisc, FailedCommitLeavesTheCompressedFileIntact)
{
    // The image gets a directory of its own, which can be moved away while the disc is open and
    // takes the old file along for the comparison.
    std::filesystem::create_directory(dir.file("sub"));
    std::string path = make_squeezed("sub/disc.td0.sq");
    Bytes before = comptest::read_file(path);
    ASSERT_EQ(tav_open(&inst, path.c_str(), nullptr, nullptr), TAV_ERR_NONE);
    Bytes noise = comptest::random_data(512, 999);
    ASSERT_EQ(tav_write_sector(inst, &g, noise.data(), 0, 0, 1), TAV_ERR_NONE);

    // The directory goes away under the open disc: the squeezed file cannot
    // be written where it was.
    std::filesystem::rename(dir.file("sub"), dir.file("moved"));
    // The message about the kept file goes to stderr, so the capture spans the close.
    testing::internal::CaptureStderr();
    int err = tav_close(&inst);
    std::string note = testing::internal::GetCapturedStderr();

    EXPECT_EQ(err, TAV_ERR_SYSTEM);
    // Even a failed close gives up the handle, so TearDown has nothing left to close.
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(comptest::read_file(dir.file("moved/disc.td0.sq")), before);
    EXPECT_EQ(scratch::file_names(dir.file("moved")), (std::vector<std::string>{"disc.td0.sq"}));
    // The changed disc is kept as a plain Teledisk file in TMP, and the
    // message says where.
    std::vector<std::string> kept = scratch::file_names(dir.tmp());
    // An ASSERT, because kept[0] is used from here on.
    ASSERT_EQ(kept.size(), 1u) << note;
    EXPECT_NE(note.find(kept[0]), std::string::npos) << note;
    DiscImage changed;
    ASSERT_EQ(comptest::disc_image_of(dir.tmp() + "/" + kept[0], &changed, "tele"), 0);
    ASSERT_EQ(changed.size(), 2u);
    // The first sector of the first track is cylinder 0, sector 1, the one written above: the
    // failed commit must not lose the change.
    EXPECT_EQ(changed[0].sectors[0].data, noise);
}

TEST_F(CompressedDisc, AdvancedTelediskOpensReadOnly)
{
    // A plain Teledisk image, then its advanced-compression form.
    std::string plain = make_squeezed("plain.sq");
    // The compression layer is opened without a driver to get at the plain Teledisk bytes. They
    // lie in the file tmpname, which has to be read before comp_abort ends the instance.
    CompressInstance *ci = nullptr;
    ASSERT_EQ(comp_open(&ci, plain.c_str(), "sq"), TAV_ERR_NONE);
    Bytes td0 = comptest::read_file(ci->tmpname);
    comp_abort(&ci);
    comptest::LzhufEncoder enc;
    // Only what follows the 12-byte Teledisk header is compressed. The header itself is handed
    // over from offset 2, past its two signature bytes.
    Bytes body(td0.begin() + 12, td0.end());
    Bytes adv = comptest::LzhufEncoder::teledisk_file(body, &td0[2]);
    std::string path = dir.file("adv.td0");
    comptest::write_file(path, adv);

    // The same disc reached through two compressions must give equal images; the squeezed file
    // serves as the reference.
    DiscImage ours, reference;
    ASSERT_EQ(comptest::disc_image_of(path, &ours), TAV_ERR_NONE);
    ASSERT_EQ(comptest::disc_image_of(plain, &reference), TAV_ERR_NONE);
    EXPECT_EQ(ours, reference);

    ASSERT_EQ(tav_open(&inst, path.c_str(), nullptr, nullptr), TAV_ERR_NONE);
    EXPECT_STREQ(tav_comp_desc(inst), "TeleDisk advanced compression");
    Bytes data(512, 7);
    // The write is refused, so the close has nothing to commit: it must succeed and leave the
    // file's bytes as they were.
    EXPECT_EQ(tav_write_sector(inst, &g, data.data(), 0, 0, 1), TAV_ERR_READ_ONLY);
    EXPECT_EQ(tav_close(&inst), TAV_ERR_NONE);
    EXPECT_EQ(comptest::read_file(path), adv);
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
}
