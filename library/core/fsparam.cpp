// Filesystem options computed from a disc's boot sector or directory:
// the "FS:FAT:", "FS:MFS:", "FS:HFS:", "FS:DFS:" and "FS:CP/M:" families.
//
// PCW/+3 disc format record (10 bytes):
//   0 format type      1 sidedness (bits 0-1), bit 6 high density
//   2 tracks per side  3 sectors per track   4 sector size code
//   5 reserved tracks  6 block shift         7 directory blocks
//   8 read/write gap   9 format gap
// A DOS-compatible boot sector (first byte 0xE9 or 0xEA) carries one at
// offset 128 and a BPB at offset 11.
#include <cstdint>
#include <iterator>

#include "tavrin/core/bytes.h"
#include "tavrin/cpm.h"
#include "tavrin/driver.h"
#include "tavrin/formats.h"

namespace tavrin {

const uint8_t pcw_default_spec[10] = {0x00, 0x00, 0x28, 0x09, 0x02,
                                                 0x01, 0x03, 0x02, 0x2A, 0x52};
const uint8_t cpc_system_spec[10] = {0x00, 0x00, 0x28, 0x09, 0x02,
                                                0x02, 0x03, 0x02, 0x2A, 0x52};
const uint8_t cpc_data_spec[10] = {0x00, 0x00, 0x28, 0x09, 0x02,
                                              0x00, 0x03, 0x02, 0x2A, 0x52};

namespace {

// A known parameter block (the fields the options publish) and its key.
struct CpmDpbRow {
    uint16_t key;
    CpmParams dpb;
};

constexpr CpmDpbRow row(uint16_t key, uint16_t bsh, uint16_t blm, uint16_t exm, uint16_t dsm,
                        uint16_t drm, uint16_t al0, uint16_t al1, uint16_t cks, uint16_t off)
{
    CpmParams p{};
    p.bsh = bsh;
    p.blm = blm;
    p.exm = exm;
    p.dsm = dsm;
    p.drm = drm;
    p.al0 = al0;
    p.al1 = al1;
    p.cks = cks;
    p.off = off;
    return {key, p};
}

// Keyed by the CP/M-86 format byte, the last byte of the boot sector.
constexpr CpmDpbRow kCpm86DpbTable[] = {
    row(0x00, 3, 7, 0, 155, 63, 0xC0, 0, 16, 1),   row(0x01, 4, 15, 1, 157, 63, 0x80, 0, 16, 1),
    row(0x10, 4, 15, 1, 170, 63, 0x80, 0, 16, 4),  row(0x40, 4, 15, 1, 170, 63, 0x80, 0, 16, 4),
    row(0x11, 4, 15, 0, 350, 255, 0xF0, 0, 64, 4), row(0x48, 4, 15, 0, 354, 255, 0xF0, 0, 64, 2),
    row(0x0C, 5, 31, 1, 295, 255, 0xC0, 0, 64, 2), row(0x90, 5, 31, 1, 354, 255, 0xC0, 0, 64, 2),
};

// Keyed by the number of the built-in format.
constexpr CpmDpbRow kAmproDpbTable[] = {
    row(FMT_AMPRO400D, 4, 15, 1, 94, 63, 0x80, 0, 16, 2),
    row(FMT_AMPRO800, 4, 15, 0, 394, 255, 0xF0, 0, 64, 2),
};

// BPB fields, by offset into the BPB (which starts at boot sector offset 11).
constexpr int kBpbSecClus = 2;
constexpr int kBpbReserved = 3;
constexpr int kBpbFatCopies = 5;
constexpr int kBpbDirEntries = 6;
constexpr int kBpbMediaByte = 10;
constexpr int kBpbSecFat = 11;

constexpr int kBootBpbOffset = 11;
constexpr int kBootSpecOffset = 128;

// PCW/+3 format record fields.
constexpr int kSpecSides = 1;
constexpr int kSpecTracks = 2;
constexpr int kSpecSectors = 3;
constexpr int kSpecSecSize = 4;
constexpr int kSpecReserved = 5;
constexpr int kSpecBlockShift = 6;
constexpr int kSpecDirBlocks = 7;

// The block shift from a disc must agree with the block sizes that
// tav_psh_to_size gives (at most 32K, shift 8).
constexpr unsigned kMaxBlockShift = 8;
// CP/M block and directory entry numbers are 16 bits wide.
constexpr uint32_t kMaxCpmCount = 0x10000;

// Macintosh master directory block.
constexpr int kMdbBlocks = 18;
constexpr int kMdbBlockSize = 20;

constexpr int kCpm86FormatByte = 511;

int16_t s16(uint32_t v)
{
    return static_cast<int16_t>(static_cast<uint16_t>(v));
}

int store(DriverInstance *inst, const char *name, uint32_t value)
{
    return tav_option_store(inst, name, s16(value), 1);
}

template <size_t N>
const CpmDpbRow *find_row(const CpmDpbRow (&table)[N], int key)
{
    for (const CpmDpbRow &row : table)
        if (row.key == key) return &row;
    return nullptr;
}

}  // namespace

int fsparam_fat(DriverInstance *inst, const DiscGeometry *, const uint8_t *bpb)
{
    if (!bpb) return TAV_ERR_BAD_POINTER;
    store(inst, "FS:FAT:SECCLUS", bpb[kBpbSecClus]);
    store(inst, "FS:FAT:RESERVED", vstore_get_le16(bpb + kBpbReserved));
    store(inst, "FS:FAT:FATCOPIES", bpb[kBpbFatCopies]);
    store(inst, "FS:FAT:DIRENTRIES", vstore_get_le16(bpb + kBpbDirEntries));
    store(inst, "FS:FAT:MEDIABYTE", bpb[kBpbMediaByte]);
    return store(inst, "FS:FAT:SECFAT", vstore_get_le16(bpb + kBpbSecFat));
}

int fsparam_macfs(DriverInstance *inst, const DiscGeometry *, const uint8_t *mdb)
{
    if (!mdb) return TAV_ERR_BAD_POINTER;
    const char *blocks, *blocksize;
    if (mdb[0] == 0x42 && mdb[1] == 0x44) {  // "BD"
        blocks = "FS:HFS:BLOCKS";
        blocksize = "FS:HFS:BLOCKSIZE";
    } else if (mdb[0] == 0xD2 && mdb[1] == 0xD7) {
        blocks = "FS:MFS:BLOCKS";
        blocksize = "FS:MFS:BLOCKSIZE";
    } else {
        return TAV_ERR_BAD_FORMAT;
    }
    store(inst, blocks, tav_get_be16(mdb + kMdbBlocks));
    return store(inst, blocksize, tav_get_be32(mdb + kMdbBlockSize) & 0xFFFF);
}

int fsparam_dfs(DriverInstance *inst, const DiscGeometry *, const uint8_t *cat1)
{
    if (!cat1) return TAV_ERR_BAD_POINTER;
    return store(inst, "FS:DFS:SECTORS", (cat1[6] & 3u) * 256u + cat1[7]);
}

int fsparam_cpm_spec(DriverInstance *inst, const DiscGeometry *, const uint8_t *spec)
{
    if (!spec) return TAV_ERR_BAD_POINTER;
    if (spec[0] == 0xE9 || spec[0] == 0xEA) {
        fsparam_fat(inst, nullptr, spec + kBootBpbOffset);
        spec += kBootSpecOffset;
    }
    if (spec[0] == 0xE5) spec = pcw_default_spec;  // unformatted directory

    const unsigned bsh = spec[kSpecBlockShift];
    const unsigned dir_blocks = spec[kSpecDirBlocks];
    const unsigned reserved = spec[kSpecReserved];
    unsigned tracks = spec[kSpecTracks];
    if (spec[kSpecSides] & 3) tracks *= 2;
    // A format record that leaves no data blocks, or numbers more blocks
    // or directory entries than CP/M can, describes no usable disc.
    if (bsh > kMaxBlockShift || reserved >= tracks) return TAV_ERR_IMAGE_CORRUPT;

    const uint32_t block_size = tav_psh_to_size(static_cast<uint8_t>(bsh));
    const uint32_t sector_size = tav_psh_to_size(spec[kSpecSecSize]);
    const uint32_t blocks =
        (tracks - reserved) * uint32_t{spec[kSpecSectors]} * sector_size / block_size;
    const uint32_t dir_entries = block_size / 32 * dir_blocks;
    if (blocks == 0 || blocks > kMaxCpmCount || dir_entries > kMaxCpmCount)
        return TAV_ERR_IMAGE_CORRUPT;
    const uint16_t mask =
        (dir_blocks == 0 || dir_blocks > 16) ? 0 : static_cast<uint16_t>(0xFFFF0000u >> dir_blocks);

    // Each count is taken to 16 bits as the options hold it: blocks too
    // small for extents give an extent mask of -1, and no directory blocks
    // a directory of -1 entries.
    CpmParams v{};
    v.bsh = static_cast<uint16_t>(bsh);
    v.blm = static_cast<uint16_t>((1u << bsh) - 1);
    v.exm = static_cast<uint16_t>((blocks > 256 ? block_size / 2048 : block_size / 1024) - 1);
    v.dsm = static_cast<uint16_t>(blocks - 1);
    v.drm = static_cast<uint16_t>(dir_entries - 1);
    v.al0 = static_cast<uint16_t>(mask >> 8);
    v.al1 = static_cast<uint16_t>(mask & 0xFF);
    v.cks = static_cast<uint16_t>(dir_entries / 4);
    v.off = static_cast<uint16_t>(reserved);
    return tav_cpm_to_options(inst, &v);
}

int fsparam_cpm86(DriverInstance *inst, const DiscGeometry *, const uint8_t *boot)
{
    if (!boot) return TAV_ERR_BAD_POINTER;
    const CpmDpbRow *row = find_row(kCpm86DpbTable, boot[kCpm86FormatByte]);
    return row ? tav_cpm_to_options(inst, &row->dpb) : TAV_ERR_BAD_FORMAT;
}

int fsparam_cpm_format(DriverInstance *inst, int format)
{
    const CpmDpbRow *row = find_row(kAmproDpbTable, static_cast<int8_t>(format));
    return row ? tav_cpm_to_options(inst, &row->dpb) : TAV_ERR_BAD_FORMAT;
}

}  // namespace tavrin
