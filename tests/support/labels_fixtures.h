// Small disc images for the label tests, built from the public layouts of
// their filesystems: a 360K DOS floppy, a 180K Apricot-style FAT disc, a
// 180K PCW CP/M disc, a 100K Acorn DFS disc and Macintosh HFS and MFS
// volumes.  Every image is in logical sector order, as a raw image file
// holds it.
#ifndef TAVRIN_TESTS_LABELS_FIXTURES_H
#define TAVRIN_TESTS_LABELS_FIXTURES_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tavrin/core/bytes.h"

using namespace tavrin;

namespace labelfix {

using Image = std::vector<uint8_t>;

constexpr size_t kSector = 512;
constexpr size_t kEntry = 32;

inline void put_text(Image &image, size_t at, const std::string &text)
{
    std::copy(text.begin(), text.end(), image.begin() + static_cast<long>(at));
}

// ---- FAT ------------------------------------------------------------------

// 360K DOS floppy: 40 cylinders, 2 heads, 9 sectors; 1 reserved sector,
// 2 FATs of 2 sectors, 112 root entries (7 sectors from sector 5).
constexpr size_t kFatTotalSectors = 720;
constexpr size_t kFatRootSector = 5;
constexpr size_t kFatRootEntries = 112;

struct FatOptions {
    bool extended = true;                 // extended boot signature 0x29
    std::string oem = "TAVRIN  ";
    std::string boot_label = "BOOT LABEL ";
    std::string fs_type = "FAT12   ";
};

inline Image fat_image(const FatOptions &o = {})
{
    Image image(kFatTotalSectors * kSector, 0);
    uint8_t *b = image.data();
    b[0] = 0xEB; b[1] = 0x3C; b[2] = 0x90;
    std::memcpy(b + 3, o.oem.data(), std::min<size_t>(o.oem.size(), 8));
    vstore_put_le16(512, b + 11);
    b[13] = 2;                            // sectors per cluster
    vstore_put_le16(1, b + 14);           // reserved sectors
    b[16] = 2;                            // FATs
    vstore_put_le16(kFatRootEntries, b + 17);
    vstore_put_le16(kFatTotalSectors, b + 19);
    b[21] = 0xFD;
    vstore_put_le16(2, b + 22);           // sectors per FAT
    vstore_put_le16(9, b + 24);
    vstore_put_le16(2, b + 26);
    if (o.extended) {
        b[38] = 0x29;
        vstore_put_le32(0x1234ABCD, b + 39);
        std::memcpy(b + 43, o.boot_label.data(), std::min<size_t>(o.boot_label.size(), 11));
        std::memcpy(b + 54, o.fs_type.data(), std::min<size_t>(o.fs_type.size(), 8));
    }
    b[510] = 0x55;
    b[511] = 0xAA;
    for (size_t fat = 0; fat < 2; ++fat) {
        uint8_t *f = b + (1 + 2 * fat) * kSector;
        f[0] = 0xFD; f[1] = 0xFF; f[2] = 0xFF;
    }
    return image;
}

inline size_t fat_entry_offset(size_t index, size_t root_sector = kFatRootSector)
{
    return root_sector * kSector + index * kEntry;
}

// A root directory entry with an 11-character name and an attribute.
inline void fat_put_entry(Image &image, size_t index, const std::string &name, uint8_t attr,
                          size_t root_sector = kFatRootSector)
{
    size_t at = fat_entry_offset(index, root_sector);
    std::fill(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + kEntry),
              uint8_t{0});
    std::string padded = name;
    padded.resize(11, ' ');
    put_text(image, at, padded);
    image[at + 11] = attr;
}

// Fills every root entry with a file, so that no label fits.
inline void fat_fill_root(Image &image, size_t root_sector = kFatRootSector,
                          size_t entries = kFatRootEntries)
{
    for (size_t i = 0; i < entries; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "FILE%04uTXT", static_cast<unsigned>(i % 10000));
        fat_put_entry(image, i, name, 0x20, root_sector);
    }
}

// 180K Apricot-style disc: its own boot header (no DOS jump), geometry
// words at 14-22 and a BPB at 80; root directory from sector 5.
inline Image apricot_image()
{
    Image image(360 * kSector, 0);
    uint8_t *b = image.data();
    std::memcpy(b, "APRICOT ", 8);
    vstore_put_le16(512, b + 14);         // sector size
    vstore_put_le16(9, b + 16);           // sectors per track
    vstore_put_le16(40, b + 18);          // cylinders
    b[22] = 1;                            // heads
    uint8_t *bpb = b + 80;
    vstore_put_le16(512, bpb + 0);
    bpb[2] = 2;
    vstore_put_le16(1, bpb + 3);
    bpb[5] = 2;
    vstore_put_le16(kFatRootEntries, bpb + 6);
    vstore_put_le16(360, bpb + 8);
    bpb[10] = 0xFC;
    vstore_put_le16(2, bpb + 11);
    return image;
}

// ---- CP/M -----------------------------------------------------------------

// 180K PCW disc: 40 cylinders, 1 head, 9 sectors of 512 bytes, 1 reserved
// track, 1K blocks, 64 directory entries (4 sectors from sector 9).
constexpr size_t kCpmDirSector = 9;
constexpr size_t kCpmDirEntries = 64;

inline Image pcw_image()
{
    Image image(360 * kSector, 0xE5);
    const uint8_t spec[10] = {0x00, 0x00, 0x28, 0x09, 0x02, 0x01, 0x03, 0x02, 0x2A, 0x52};
    std::fill(image.begin(), image.begin() + kSector, uint8_t{0});
    std::memcpy(image.data(), spec, sizeof spec);
    return image;
}

inline size_t cpm_entry_offset(size_t index)
{
    return kCpmDirSector * kSector + index * kEntry;
}

// A CP/M 3 label entry with the given 11 name bytes and date stamps.
inline void cpm_put_label(Image &image, size_t index, const std::string &name11,
                          const uint8_t created[4], const uint8_t updated[4])
{
    size_t at = cpm_entry_offset(index);
    std::fill(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + kEntry),
              uint8_t{0});
    image[at] = 0x20;
    put_text(image, at + 1, name11);
    image[at + 12] = 0x01;
    std::memcpy(image.data() + at + 24, created, 4);
    std::memcpy(image.data() + at + 28, updated, 4);
}

// A file entry of user 0.
inline void cpm_put_file(Image &image, size_t index, const std::string &name11)
{
    size_t at = cpm_entry_offset(index);
    std::fill(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + kEntry),
              uint8_t{0});
    put_text(image, at + 1, name11);
}

// ---- Acorn DFS --------------------------------------------------------------

// 100K DFS disc: 40 tracks of 10 sectors of 256 bytes, an empty catalogue
// with a 12-byte title (shorter titles end in NUL bytes).
constexpr size_t kDfsSector = 256;

inline Image dfs_image(const std::string &title)
{
    Image image(400 * kDfsSector, 0);
    std::memcpy(image.data(), title.data(), std::min<size_t>(title.size(), 8));
    if (title.size() > 8)
        std::memcpy(image.data() + kDfsSector, title.data() + 8,
                    std::min<size_t>(title.size() - 8, 4));
    uint8_t *cat1 = image.data() + kDfsSector;
    cat1[4] = 0x01;                       // write cycle
    cat1[5] = 0;                          // no files
    cat1[6] = (400 >> 8) & 3;
    cat1[7] = 400 & 0xFF;
    return image;
}

// ---- Macintosh ----------------------------------------------------------------

constexpr size_t kMdbOffset = 2 * kSector;
constexpr size_t kMdbName = kMdbOffset + 36;

// A 1440K HFS volume (2800 blocks of 512 bytes) or a 400K MFS volume
// (391 blocks of 1024 bytes) with a boot block and a master directory
// block naming the volume.
inline Image mac_image(bool hfs, const std::string &name)
{
    Image image((hfs ? 2880 : 800) * kSector, 0);
    const uint8_t boot[6] = {0x4C, 0x4B, 0x60, 0x00, 0x00, 0x86};
    std::memcpy(image.data(), boot, sizeof boot);
    uint8_t *mdb = image.data() + kMdbOffset;
    mdb[0] = hfs ? 0x42 : 0xD2;
    mdb[1] = hfs ? 0x44 : 0xD7;
    tav_put_be16(hfs ? 2800 : 391, mdb + 18);
    tav_put_be32(hfs ? 512 : 1024, mdb + 20);
    mdb[36] = static_cast<uint8_t>(name.size());
    std::memcpy(mdb + 37, name.data(), name.size());
    return image;
}

}  // namespace labelfix

#endif
