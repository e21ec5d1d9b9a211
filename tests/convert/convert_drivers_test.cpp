// Whole-disc conversion between real drivers: a raw FAT image into the
// VORN driver and back, and an import refused by a read-only destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "programs_files.h"
#include "unprivileged.h"
#include "tavrin/store.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

namespace {

using tavtest::ScratchDir;

// Owns one driver handle, so a failed assertion that leaves a test early still closes it. The
// destructor tests inst, so a disc closed by close() must have had its handle set to null by
// tav_close, which gets the address for that.
struct Disc {
    DriverInstance *inst = nullptr;
    ~Disc()
    {
        if (inst) tav_close(&inst);
    }
    // Gives the result of closing to the test, which the destructor drops. Outputs are closed this
    // way because a driver may still have data to write at that point.
    int close() { return tav_close(&inst); }
};

// Collects the sectors by cylinder, then head, then sector, the order in which the raw image holds
// them, so the result can be compared with the image directly. A failed read gives an empty
// vector, which makes that comparison fail.
std::vector<uint8_t> read_all(DriverInstance *disc, const DiscGeometry &g)
{
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buf(g.secsize);
    for (uint16_t c = 0; c < g.cylinders; ++c)
        for (uint16_t h = 0; h < g.heads; ++h)
            for (uint16_t s = 0; s < g.sectors; ++s) {
                // Sector numbers start at secbase: with a base of 1 and nine sectors the loop asks
                // for 1 to 9.
                if (tav_read_sector(disc, &g, buf.data(), c, h,
                                    static_cast<uint16_t>(g.secbase + s)) != TAV_ERR_NONE)
                    return {};
                bytes.insert(bytes.end(), buf.begin(), buf.end());
            }
    return bytes;
}

// Converts the image `from` into a new image `to` of the other driver.
void convert(const std::string &from, const char *from_driver, const std::string &to,
             const char *to_driver)
{
    // A fatal assertion returns from this helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    Disc in, out;
    ASSERT_EQ(tav_open(&in.inst, from.c_str(), from_driver, nullptr), 0);
    ASSERT_EQ(tav_create(&out.inst, to.c_str(), to_driver, nullptr), 0);
    ASSERT_EQ(tav_convert(nullptr, in.inst, out.inst), 0);
    ASSERT_EQ(out.close(), 0);
}

class ConvertDriversTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The image stays in memory as the reference for what comes back.
        image_ = tavtest::make_fat_image(tavtest::kFat720);
        raw_ = dir_.file("disc.img");
        tavtest::write_file(raw_, image_);
    }
    ScratchDir dir_;
    std::vector<uint8_t> image_;
    std::string raw_;
};

TEST_F(ConvertDriversTest, RawToVornAndBackKeepsEverySectorAndRecordsTheGeometry)
{
    const std::string vorn = dir_.file("disc.vorn");
    ASSERT_NO_FATAL_FAILURE(convert(raw_, "raw", vorn, "vorn"));

    // The container holds the creator and the probed geometry.
    BlockStore *store = nullptr;
    char type[4];
    int read_only = 0;
    ASSERT_EQ(vstore_open(&store, vorn.c_str(), type, &read_only), 0);
    char *creator = nullptr;
    ASSERT_EQ(vstore_get_creator(store, &creator), 0);
    ASSERT_NE(creator, nullptr);
    // The raw source brings no creator of its own, so the conversion's text is expected here.
    EXPECT_STREQ(creator, "TAVRIN " TAVRIN_VERSION);
    std::free(creator);
    DiscGeometry recorded{};
    ASSERT_EQ(vstore_get_geometry(store, &recorded), 0);
    // 80 cylinders, 2 heads and 9 sectors of 512 bytes make 737280 bytes, the size of the disc in
    // the raw image.
    EXPECT_EQ(recorded.cylinders, 80);
    EXPECT_EQ(recorded.heads, 2);
    EXPECT_EQ(recorded.sectors, 9);
    EXPECT_EQ(recorded.secsize, 512);
    vstore_close(&store);

    const std::string back = dir_.file("back.img");
    {
        Disc in, out;
        ASSERT_EQ(tav_open(&in.inst, vorn.c_str(), "vorn", nullptr), 0);
        DiscGeometry g{};
        ASSERT_EQ(tav_get_geometry(in.inst, &g), 0);
        // Checking the container before converting it back tells a loss on the way in from one on
        // the way out.
        EXPECT_EQ(read_all(in.inst, g), image_);
        ASSERT_EQ(tav_create(&out.inst, back.c_str(), "raw", nullptr), 0);
        ASSERT_EQ(tav_convert(nullptr, in.inst, out.inst), 0);
        ASSERT_EQ(out.close(), 0);
    }
    EXPECT_EQ(tavtest::read_file(back), image_);
}

// A disc loaded whole (IMD here) is converted from its own store; what the
// conversion records in it on the way (creator, geometry) comes out again,
// so a second conversion from the same open disc writes what one from a
// freshly opened disc writes.
TEST_F(ConvertDriversTest, ALoadedSourceIsLeftAsItWasByAConversion)
{
    const std::string imd = dir_.file("disc.imd");
    ASSERT_NO_FATAL_FAILURE(convert(raw_, "raw", imd, "imd"));
    const std::string fresh = dir_.file("fresh.vorn");
    ASSERT_NO_FATAL_FAILURE(convert(imd, "imd", fresh, "vorn"));
    const std::vector<uint8_t> imd_bytes = tavtest::read_file(imd);

    const std::string once = dir_.file("once.img"), again = dir_.file("again.vorn");
    Disc in;
    ASSERT_EQ(tav_open(&in.inst, imd.c_str(), "imd", nullptr), 0);
    for (const auto &[to, driver] : {std::pair{once, "raw"}, std::pair{again, "vorn"}}) {
        Disc out;
        ASSERT_EQ(tav_create(&out.inst, to.c_str(), driver, nullptr), 0);
        ASSERT_EQ(tav_convert(nullptr, in.inst, out.inst), 0) << driver;
        ASSERT_EQ(out.close(), 0);
    }
    EXPECT_EQ(tavtest::read_file(once), image_);
    EXPECT_EQ(tavtest::read_file(again), tavtest::read_file(fresh));
    DiscGeometry g{};
    ASSERT_EQ(tav_get_geometry(in.inst, &g), 0);
    EXPECT_EQ(read_all(in.inst, g), image_);
    EXPECT_EQ(in.close(), 0);
    EXPECT_EQ(tavtest::read_file(imd), imd_bytes);
}

TEST_F(ConvertDriversTest, ReadOnlyDestinationRefusesTheImport)
{
    const std::string vorn = dir_.file("ro.vorn");
    ASSERT_NO_FATAL_FAILURE(convert(raw_, "raw", vorn, "vorn"));
    ASSERT_EQ(chmod(vorn.c_str(), 0444), 0);
    // The bytes are taken after the chmod and before the attempt, to show later that the refusal
    // left the file alone.
    const std::vector<uint8_t> before = tavtest::read_file(vorn);

    // Root writes any file, so the refused import runs as a plain user.
    ASSERT_TRUE(tavtest::hand_over(tavtest::directory_of(vorn)));
    const tavtest::ChildChecks r = tavtest::check_unprivileged([&] {
        // Mode 0444 does not stop a privileged process, so the case proves nothing if write access
        // is still granted. This skip ends only the lambda; its result is turned into a skip of
        // the test further down.
        if (access(vorn.c_str(), W_OK) == 0)
            GTEST_SKIP() << "running with rights to write any file";
        setenv("TMP", dir_.path().c_str(), 1);  // the working directory may not be writable
        Disc in, out;
        ASSERT_EQ(tav_open(&in.inst, raw_.c_str(), "raw", nullptr), 0);
        // Opening must succeed on the read-only file: the error under test has to come from the
        // conversion.
        ASSERT_EQ(tav_open(&out.inst, vorn.c_str(), "vorn", nullptr), 0);
        EXPECT_EQ(tav_convert(nullptr, in.inst, out.inst), TAV_ERR_READ_ONLY);
        out.close();
    });
    if (r == tavtest::ChildChecks::skipped) GTEST_SKIP() << "running with rights to write any file";
    EXPECT_EQ(r, tavtest::ChildChecks::passed);
    EXPECT_EQ(tavtest::read_file(vorn), before);
}

// A disc of 40 cylinders of ten 512-byte sectors whose first sector reads
// as a boot sector of 69 cylinders, 2 heads and 65 sectors of 32 KiB: the
// conversion records the geometry of the stored tracks, so that a format
// that keeps a geometry (YDSK) holds the disc as it is, sector for sector.
TEST(ConvertProbe, AMisleadingBootSectorDoesNotShapeTheOutput)
{
    ScratchDir dir;
    const std::string source = dir.file("disc.vorn");
    std::vector<uint8_t> disc;
    {
        BlockStore *store = nullptr;
        ASSERT_EQ(vstore_create(&store, source.c_str(), VSTORE_TYPE_DSK2), 0);
        for (uint16_t c = 0; c < 40; ++c) {
            TrackHeader *t = vstore_alloc_track_header(10);
            ASSERT_NE(t, nullptr);
            t->rate = TRACK_RATE_SD;
            t->mode = TRACK_MODE_MFM;
            for (uint16_t k = 0; k < 10; ++k) {
                std::vector<uint8_t> data(512);
                // The value changes with byte, cylinder and sector: byte 3 of the third sector (k
                // = 2) on cylinder 1 is 21 + 13 + 58 + 1 = 93.
                for (size_t i = 0; i < data.size(); ++i)
                    data[i] = static_cast<uint8_t>(i * 7 + c * 13 + k * 29 + 1);
                if (c == 0 && k == 0) {
                    data[0] = 0x18;
                    data[2] = 69;
                    data[3] = 2;
                    data[4] = 65;
                }
                // Appended after the boot bytes are patched in, so the expected disc includes
                // them.
                disc.insert(disc.end(), data.begin(), data.end());
                SectorEntry &e = t->sectors[k];
                e.id_cylinder = static_cast<uint8_t>(c);
                e.id_sector = static_cast<uint8_t>(k + 1);
                // Size code 2 stands for 128 << 2 = 512 bytes, in step with data_length.
                e.size_code = 2;
                e.data_length = 512;
                e.copies = 1;
                char key[4];
                vstore_sector_key(key, c, 0, e.id_sector);
                // Storing the block fills in data_offset, so the track header can be written only
                // once its ten blocks are in.
                ASSERT_EQ(vstore_put_block(store, &e.data_offset, key, data.data(), 512), 0);
            }
            ASSERT_EQ(vstore_put_track_header(store, t, c, 0), 0);
            std::free(t);
        }
        // The store has to be closed before the conversion opens the same file.
        ASSERT_EQ(vstore_close(&store), 0);
    }
    const std::string ydsk = dir.file("disc.ydsk");
    ASSERT_NO_FATAL_FAILURE(convert(source, "vorn", ydsk, "ydsk"));
    const std::vector<uint8_t> file = tavtest::read_file(ydsk);
    // 40 * 10 * 512 = 204800 bytes of sectors follow 128 bytes of header, 204928 in all. Following
    // the boot sector's figures would give another size.
    ASSERT_EQ(file.size(), 128 + disc.size());
    EXPECT_TRUE(std::equal(disc.begin(), disc.end(), file.begin() + 128));
    Disc back;
    ASSERT_EQ(tav_open(&back.inst, ydsk.c_str(), "ydsk", nullptr), 0);
    DiscGeometry g{};
    ASSERT_EQ(tav_get_geometry(back.inst, &g), 0);
    EXPECT_EQ(g.cylinders, 40);
    EXPECT_EQ(g.sectors, 10);
    EXPECT_EQ(g.secsize, 512);
}

}  // namespace
