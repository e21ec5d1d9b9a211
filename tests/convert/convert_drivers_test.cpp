// Whole-disc conversion between real drivers: a raw FAT image into the
// VORN driver and back, and an import refused by a read-only destination.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "convert.h"
#include "programs_files.h"
#include "unprivileged.h"
#include "tavrin/store.h"
#include "tavrin/tavrin.h"

namespace {

using tavtest::ScratchDir;

struct Disc {
    DriverInstance *inst = nullptr;
    ~Disc()
    {
        if (inst) tav_close(&inst);
    }
    int close() { return tav_close(&inst); }
};

std::vector<uint8_t> read_all(DriverInstance *disc, const DiscGeometry &g)
{
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buf(g.secsize);
    for (uint16_t c = 0; c < g.cylinders; ++c)
        for (uint16_t h = 0; h < g.heads; ++h)
            for (uint16_t s = 0; s < g.sectors; ++s) {
                if (tav_read_sector(disc, &g, buf.data(), c, h,
                                    static_cast<uint16_t>(g.secbase + s)) != TAV_ERR_NONE)
                    return {};
                bytes.insert(bytes.end(), buf.begin(), buf.end());
            }
    return bytes;
}

class ConvertDriversTest : public testing::Test {
protected:
    void SetUp() override
    {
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
    {
        Disc in, out;
        ASSERT_EQ(tav_open(&in.inst, raw_.c_str(), "raw", nullptr), 0);
        ASSERT_EQ(tav_create(&out.inst, vorn.c_str(), "vorn", nullptr), 0);
        ASSERT_EQ(tav_convert(nullptr, in.inst, out.inst), 0);
        ASSERT_EQ(out.close(), 0);
    }

    // The container holds the creator and the probed geometry.
    BlockStore *store = nullptr;
    char type[4];
    int read_only = 0;
    ASSERT_EQ(vstore_open(&store, vorn.c_str(), type, &read_only), 0);
    char *creator = nullptr;
    ASSERT_EQ(vstore_get_creator(store, &creator), 0);
    ASSERT_NE(creator, nullptr);
    EXPECT_STREQ(creator, "TAVRIN 1.5.19");
    std::free(creator);
    DiscGeometry recorded{};
    ASSERT_EQ(vstore_get_geometry(store, &recorded), 0);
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
        EXPECT_EQ(read_all(in.inst, g), image_);
        ASSERT_EQ(tav_create(&out.inst, back.c_str(), "raw", nullptr), 0);
        ASSERT_EQ(tav_convert(nullptr, in.inst, out.inst), 0);
        ASSERT_EQ(out.close(), 0);
    }
    EXPECT_EQ(tavtest::read_file(back), image_);
}

TEST_F(ConvertDriversTest, ReadOnlyDestinationRefusesTheImport)
{
    const std::string vorn = dir_.file("ro.vorn");
    {
        Disc in, out;
        ASSERT_EQ(tav_open(&in.inst, raw_.c_str(), "raw", nullptr), 0);
        ASSERT_EQ(tav_create(&out.inst, vorn.c_str(), "vorn", nullptr), 0);
        ASSERT_EQ(tav_convert(nullptr, in.inst, out.inst), 0);
    }
    ASSERT_EQ(chmod(vorn.c_str(), 0444), 0);
    const std::vector<uint8_t> before = tavtest::read_file(vorn);

    // Root writes any file, so the refused import runs as a plain user.
    ASSERT_TRUE(tavtest::hand_over(tavtest::directory_of(vorn)));
    const tavtest::ChildChecks r = tavtest::check_unprivileged([&] {
        if (access(vorn.c_str(), W_OK) == 0)
            GTEST_SKIP() << "running with rights to write any file";
        setenv("TMP", dir_.path().c_str(), 1);  // the working directory may not be writable
        Disc in, out;
        ASSERT_EQ(tav_open(&in.inst, raw_.c_str(), "raw", nullptr), 0);
        ASSERT_EQ(tav_open(&out.inst, vorn.c_str(), "vorn", nullptr), 0);
        EXPECT_EQ(tav_convert(nullptr, in.inst, out.inst), TAV_ERR_READ_ONLY);
        out.close();
    });
    if (r == tavtest::ChildChecks::skipped) GTEST_SKIP() << "running with rights to write any file";
    EXPECT_EQ(r, tavtest::ChildChecks::passed);
    EXPECT_EQ(tavtest::read_file(vorn), before);
}

}  // namespace
