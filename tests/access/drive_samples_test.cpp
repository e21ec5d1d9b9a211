// Real disc images written by other tools, played as drives A: (through the
// BIOS floppy driver) and C: (through the DOS driver): every sector read
// through the drive equals the image's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "access_env.h"
#include "file_bytes.h"
#include "tavrin/driver.h"

using namespace tavrin;

using namespace access_test;

namespace {

TEST(DriveSamples, FatImageReadsTheSameThroughBothDrives)
{
    const std::string sample = std::string(TAV_SAMPLES_DIR) + "/raw_fat/hxc_FAT_720kB.img";
    if (!std::filesystem::exists(sample)) GTEST_SKIP() << "sample missing: " << sample;
    const std::vector<uint8_t> image = tavtest::read_file(sample);
    ASSERT_EQ(image.size(), 737280u);
    ScratchFile copy(image);  // the drives may write; the sample stays as it is
    ScopedEnv a("TAVRIN_DRIVE_A", copy.path());
    ScopedEnv c("TAVRIN_DRIVE_C", copy.path());

    for (const char *name : {"A:", "C:"}) {
        DriverInstance *inst = nullptr;
        ASSERT_EQ(tav_open(&inst, name, nullptr, "none"), 0) << name;
        DiscGeometry g{};
        ASSERT_EQ(tav_get_geometry(inst, &g), 0) << name;
        EXPECT_EQ(g.cylinders, 80) << name;
        EXPECT_EQ(g.heads, 2) << name;
        EXPECT_EQ(g.sectors, 9) << name;
        ASSERT_EQ(g.secsize, 512) << name;
        std::vector<uint8_t> buf(512);
        size_t mismatches = 0;
        for (uint32_t n = 0; n < 1440; ++n) {
            ASSERT_EQ(tav_read_logical_sector(inst, &g, buf.data(), n), 0) << name << " " << n;
            if (!std::equal(buf.begin(), buf.end(), image.begin() + (long)n * 512)) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0u) << name;
        ASSERT_EQ(tav_close(&inst), 0);
    }
    EXPECT_EQ(copy.read(), image);
}

} // namespace
