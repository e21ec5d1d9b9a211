// Writes the example disc the README's main job converts: a 1.44 MB
// FAT12 floppy image holding one text file, built from the public layout of
// a DOS boot sector, FAT and root directory.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tavrin/core/bytes.h"
#include "tavrin/helpers.h"

using namespace tavrin;

namespace {

// The image is laid out as one boot sector, two FATs of 9 sectors, 14 root directory sectors (224
// entries of 32 bytes), then data, so kFirstData is 1 + 18 + 14 = 33. The boot sector fields in
// main are filled from these constants, which keeps the layout and its description in step.
constexpr unsigned kSectorSize = 512;
constexpr unsigned kTotalSectors = 2880;
constexpr unsigned kSectorsPerFat = 9;
constexpr unsigned kFats = 2;
constexpr unsigned kRootEntries = 224;
constexpr unsigned kRootSectors = kRootEntries * 32 / kSectorSize;
constexpr unsigned kFirstData = 1 + kFats * kSectorsPerFat + kRootSectors;

// Two 12-bit entries share three bytes, so each write keeps the neighbour's nibble in the shared
// byte. Entry 0 set to 0xFF0 gives F0 0F; entry 1 set to 0xFFF then starts at byte 1 and makes the
// three bytes F0 FF FF.
void set_fat12(uint8_t *fat, unsigned cluster, unsigned value)
{
    unsigned at = cluster * 3 / 2;
    if (cluster & 1) {
        fat[at] = (uint8_t)((fat[at] & 0x0F) | ((value << 4) & 0xF0));
        fat[at + 1] = (uint8_t)(value >> 4);
    } else {
        fat[at] = (uint8_t)value;
        fat[at + 1] = (uint8_t)((fat[at + 1] & 0xF0) | ((value >> 8) & 0x0F));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s output.img\n", argv[0]);
        return 1;
    }
    // Zero filling matters: FAT entries left at 0 are free clusters, and a zero first byte ends
    // the root directory.
    std::vector<uint8_t> disc(kTotalSectors * kSectorSize, 0);
    uint8_t *boot = disc.data();
    // The short jump lands at 2 + 0x3C = 62, just past the last field written below.
    boot[0] = 0xEB; boot[1] = 0x3C; boot[2] = 0x90;
    std::memcpy(boot + 3, "TAVRIN  ", 8);
    vstore_put_le16(kSectorSize, boot + 11);
    boot[13] = 1;                                   // sectors per cluster
    vstore_put_le16(1, boot + 14);                  // reserved sectors
    boot[16] = kFats;
    vstore_put_le16(kRootEntries, boot + 17);
    vstore_put_le16(kTotalSectors, boot + 19);
    boot[21] = 0xF0;                                // media byte
    vstore_put_le16(kSectorsPerFat, boot + 22);
    vstore_put_le16(18, boot + 24);                 // sectors per track
    vstore_put_le16(2, boot + 26);                  // heads
    boot[36] = 0x00;
    boot[38] = 0x29;                                // extended boot signature
    vstore_put_le32(0x20261221, boot + 39);         // volume serial
    std::memcpy(boot + 43, "TAVRIN DEMO", 11);
    std::memcpy(boot + 54, "FAT12   ", 8);
    boot[510] = 0x55; boot[511] = 0xAA;

    static const char text[] =
        "This disc was made by Tavrin's example generator.\r\n"
        "Every sector of it should survive a conversion.\r\n";
    const unsigned size = sizeof text - 1;
    // Rounds up to whole clusters, which works in sectors because a cluster is one sector: 100
    // bytes take 1 cluster.
    const unsigned clusters = (size + kSectorSize - 1) / kSectorSize;

    for (unsigned f = 0; f < kFats; ++f) {
        uint8_t *fat = disc.data() + (1 + f * kSectorsPerFat) * kSectorSize;
        // Entries 0 and 1 are reserved; the low byte of entry 0 repeats the media byte. File data
        // starts at cluster 2.
        set_fat12(fat, 0, 0xFF0);
        set_fat12(fat, 1, 0xFFF);
        for (unsigned c = 0; c < clusters; ++c)
            set_fat12(fat, 2 + c, c + 1 == clusters ? 0xFFF : 3 + c);
    }
    uint8_t *root = disc.data() + (1 + kFats * kSectorsPerFat) * kSectorSize;
    std::memcpy(root, "TAVRIN DEMO", 11);
    root[11] = 0x08;                                // volume label
    uint8_t *entry = root + 32;
    std::memcpy(entry, "README  TXT", 11);
    entry[11] = 0x20;
    // Packed as years since 1980 from bit 9, month from bit 5, day in the low five bits.
    const uint16_t date = (uint16_t)(((2026 - 1980) << 9) | (12 << 5) | 21);
    vstore_put_le16(date, root + 24);
    vstore_put_le16(date, entry + 24);
    vstore_put_le16(2, entry + 26);                 // first cluster
    vstore_put_le32(size, entry + 28);
    std::memcpy(disc.data() + kFirstData * kSectorSize, text, size);

    FILE *out = std::fopen(argv[1], "wb");
    // fclose is checked too, since buffered bytes may fail to reach the disk only then.
    if (!out || tavrin::write_exact(out, disc.data(), disc.size()) ||
        std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
