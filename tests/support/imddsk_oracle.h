// Independent checks of the IMD and CPCEMU DSK writers: FAT discs made by
// mkfs.fat and filled by mcopy are written by our drivers (directly and
// through tavconv), and MAME's floptool reads our files back into raw PC
// images.
#ifndef TAVRIN_TESTS_IMDDSK_ORACLE_H
#define TAVRIN_TESTS_IMDDSK_ORACLE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "imddsk_support.h"
#include "oracle_tool.h"

namespace imddsk {

struct PcDisc {
    const char *name;
    unsigned kilobytes;
    uint16_t cylinders, heads, sectors;
    uint8_t rate;
};

constexpr PcDisc kPcDiscs[] = {
    {"360K", 360, 40, 2, 9, TRACK_RATE_SD},
    {"720K", 720, 80, 2, 9, TRACK_RATE_SD},
    {"1.44M", 1440, 80, 2, 18, TRACK_RATE_HD},
};

// A raw FAT image of the disc's size holding a few files, or empty bytes
// when the tools fail.
inline Bytes make_fat_image(const ScratchDir &dir, const PcDisc &disc)
{
    const std::string img = dir.file(std::string("fat-") + disc.name + ".img");
    std::remove(img.c_str());
    if (tavtest::run_tool("mkfs.fat", {"-C", img, std::to_string(disc.kilobytes)}).exit_code != 0)
        return {};
    const size_t sizes[] = {1000, 20000, (size_t)disc.kilobytes * 1024 / 3};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::string file = dir.file("file" + std::to_string(i) + ".bin");
        write_file(file, pattern((unsigned)(disc.kilobytes + i), sizes[i]));
        if (tavtest::run_tool("mcopy", {"-i", img, file, "::FILE" + std::to_string(i) + ".BIN"})
                .exit_code != 0)
            return {};
    }
    return read_file(img);
}

// Writes the disc with our driver, checks that the library reads every
// sector back, and (when floptool can read the result) that floptool's raw
// image of our file is the original.
inline void check_with_floptool(const char *driver, const char *floptool_format,
                                bool floptool_reads_hd)
{
    TAVTEST_REQUIRE_TOOLS("mkfs.fat", "mcopy");
    const bool have_floptool = !tavtest::find_tool("floptool").empty();
    ScratchDir dir;
    for (const PcDisc &disc : kPcDiscs) {
        SCOPED_TRACE(disc.name);
        Bytes raw = make_fat_image(dir, disc);
        ASSERT_EQ(raw.size(), (size_t)disc.kilobytes * 1024);
        StorePtr src = store_from_raw(raw, disc.cylinders, disc.heads, disc.sectors, 512, disc.rate);
        ASSERT_TRUE(src);
        const std::string ours = dir.file(std::string("ours-") + disc.name + "." + driver);
        ASSERT_EQ(write_image(ours, driver, src.get()), TAV_ERR_NONE);
        src.reset();

        DiscView view;
        ASSERT_EQ(view_image(ours, driver, view), TAV_ERR_NONE);
        EXPECT_EQ(raw_of(view), raw);

        // The same through the converter program, when it is built: the raw
        // image to our format, back to raw, and floptool's reading of it.
        const std::string tavconv = tavtest::program_path("tavconv");
        const bool have_tavconv = std::filesystem::exists(tavconv);
        const std::string img = dir.file(std::string("fat-") + disc.name + ".img");
        const std::string converted = dir.file(std::string("tavconv-") + disc.name + "." + driver);
        if (have_tavconv) {
            tavtest::ProgramResult r =
                tavtest::run_program(tavconv, {"-otype", driver, img, converted});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            const std::string raw_back = dir.file(std::string("tavconv-") + disc.name + ".raw");
            r = tavtest::run_program(tavconv, {"-otype", "raw", converted, raw_back});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(read_file(raw_back), raw) << "tavconv via " << driver;
        }

        if (!have_floptool || (disc.rate == TRACK_RATE_HD && !floptool_reads_hd)) continue;
        for (const std::string &file : {ours, converted}) {
            if (file == converted && !have_tavconv) continue;
            const std::string back = dir.file(std::string("floptool-") + disc.name + ".img");
            std::remove(back.c_str());
            const tavtest::ProgramResult r =
                tavtest::run_tool("floptool", {"flopconvert", floptool_format, "pc", file, back});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(read_file(back), raw) << "floptool reads " << file << " differently";
        }
    }
    if (!have_floptool) GTEST_SKIP() << "floptool (mame-tools) not installed; library checks only";
}

}  // namespace imddsk

#endif
