// Scratch directories and small example images for the program tests.
#ifndef TAVRIN_TESTS_PROGRAMS_FILES_H
#define TAVRIN_TESTS_PROGRAMS_FILES_H

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "file_bytes.h"
#include "scratch_dir.h"
#include "tavrin/core/bytes.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

namespace tavtest {

// A scratch directory that leaves TMP alone: the programs under test get
// an environment of their own.
class ScratchDir : public scratch::ScratchDir {
public:
    ScratchDir() : scratch::ScratchDir("tavtest", scratch::Temp::unchanged) {}
};

inline void write_text(const std::string &name, const std::string &text)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
}

struct FatLayout {
    uint16_t cylinders;
    uint16_t heads;
    uint16_t sectors;
    uint8_t media;
    uint16_t root_entries;
    uint16_t fat_sectors;
    uint8_t cluster_sectors;
};

constexpr FatLayout kFat1440 = {80, 2, 18, 0xF0, 224, 9, 1};
constexpr FatLayout kFat720 = {80, 2, 9, 0xF9, 112, 3, 2};
constexpr FatLayout kFat360 = {40, 2, 9, 0xFD, 112, 2, 2};

// A raw PC floppy image in logical sector order (cylinder, then head) with
// a valid DOS boot sector and BPB.  Every other sector holds bytes that
// depend on its position, so a moved, lost or damaged sector shows.
inline std::vector<uint8_t> make_fat_image(const FatLayout &layout)
{
    constexpr unsigned kSectorSize = 512;
    const unsigned total = unsigned{layout.cylinders} * layout.heads * layout.sectors;
    std::vector<uint8_t> disc(size_t{total} * kSectorSize);
    for (unsigned s = 1; s < total; ++s)
        for (unsigned i = 0; i < kSectorSize; ++i)
            disc[size_t{s} * kSectorSize + i] = static_cast<uint8_t>(s * 7 + i + (s >> 8));
    uint8_t *boot = disc.data();
    std::fill(boot, boot + kSectorSize, 0);
    boot[0] = 0xEB; boot[1] = 0x3C; boot[2] = 0x90;
    const char oem[] = "TAVTEST ";
    for (int i = 0; i < 8; ++i) boot[3 + i] = static_cast<uint8_t>(oem[i]);
    vstore_put_le16(kSectorSize, boot + 11);
    boot[13] = layout.cluster_sectors;
    vstore_put_le16(1, boot + 14);
    boot[16] = 2;
    vstore_put_le16(layout.root_entries, boot + 17);
    vstore_put_le16(static_cast<uint16_t>(total), boot + 19);
    boot[21] = layout.media;
    vstore_put_le16(layout.fat_sectors, boot + 22);
    vstore_put_le16(layout.sectors, boot + 24);
    vstore_put_le16(layout.heads, boot + 26);
    boot[38] = 0x29;
    vstore_put_le32(0x12345678, boot + 39);
    const char label[] = "TAVTEST    FAT12   ";
    for (int i = 0; i < 19; ++i) boot[43 + i] = static_cast<uint8_t>(label[i]);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    return disc;
}

// Every sector of the disc in image order, as the library reads it back
// (type null: detected); empty when the disc cannot be read whole.
inline std::vector<uint8_t> sectors_of(const std::string &name, const char *type = nullptr)
{
    std::vector<uint8_t> bytes;
    DriverInstance *disc = nullptr;
    if (tav_open(&disc, name.c_str(), type, nullptr) != TAV_ERR_NONE) return bytes;
    DiscGeometry g{};
    if (tav_get_geometry(disc, &g) == TAV_ERR_NONE) {
        std::vector<uint8_t> buf(g.secsize);
        for (uint16_t c = 0; c < g.cylinders; ++c)
            for (uint16_t h = 0; h < g.heads; ++h)
                for (uint16_t s = 0; s < g.sectors; ++s) {
                    if (tav_read_sector(disc, &g, buf.data(), c, h,
                                        static_cast<uint16_t>(g.secbase + s)) != TAV_ERR_NONE) {
                        tav_close(&disc);
                        return {};
                    }
                    bytes.insert(bytes.end(), buf.begin(), buf.end());
                }
    }
    tav_close(&disc);
    return bytes;
}

}  // namespace tavtest

#endif
