#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "config_env.h"
#include "file_bytes.h"
#include "geometry_builder.h"
#include "oracle_tool.h"
#include "probe_fake.h"
#include "same_geometry.h"
#include "tavrin/core/bytes.h"
#include "tavrin/driver.h"
#include "tavrin/probe.h"

using namespace tavrin;

namespace {

using Sector = std::array<uint8_t, 512>;

/* ---- boot sectors built from the public layouts ---- */

Sector ends_55aa()
{
    // The ending matters to the recognisers: a last byte of 0x00 means CP/M-86 format 5, so a
    // sector left all zero would be recognised. 0xAA is no such format byte, which lets the other
    // recognisers be tested without interference.
    Sector s{};
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// The defaults describe a 720K disc. No field holds the cylinder count; it follows from the others
// as total / (spt * heads), here 1440 / (9 * 2) = 80. A test that changes spt must therefore
// change total with it to keep the expected number of cylinders.
struct Bpb {
    uint16_t secsize = 512;
    uint8_t secclus = 2;
    uint16_t reserved = 1;
    uint8_t fats = 2;
    uint16_t dirents = 112;
    uint16_t total = 1440;
    uint8_t media = 0xF9;
    uint16_t secfat = 3;
    uint16_t spt = 9;
    uint16_t heads = 2;
};

// Offsets count from the start of the BPB, because DOS has it at byte 11 of the sector and Apricot
// at byte 80. It writes 17 bytes from `at`, and several 16-bit fields fall on odd addresses, hence
// the bytewise little-endian stores.
void put_bpb(uint8_t *at, const Bpb &b)
{
    vstore_put_le16(b.secsize, at + 0);
    at[2] = b.secclus;
    vstore_put_le16(b.reserved, at + 3);
    at[5] = b.fats;
    vstore_put_le16(b.dirents, at + 6);
    vstore_put_le16(b.total, at + 8);
    at[10] = b.media;
    vstore_put_le16(b.secfat, at + 11);
    vstore_put_le16(b.spt, at + 13);
    vstore_put_le16(b.heads, at + 15);
}

Sector dos_boot(const Bpb &b)
{
    Sector s = ends_55aa();
    // A short jump to 0x3E (2 + 0x3C), past the BPB, followed by a NOP.
    s[0] = 0xEB;
    s[1] = 0x3C;
    s[2] = 0x90;
    std::memcpy(&s[3], "MSDOS5.0", 8);
    put_bpb(&s[11], b);
    return s;
}

// The sector is passed by value, so many damaged variants can be made from one good sector without
// changing it. The index is not range-checked and must stay below 512.
Sector with_byte(Sector s, size_t at, uint8_t v)
{
    s[at] = v;
    return s;
}

/* A PCW/+3 format record at the start of the sector. */
Sector pcw_spec(std::array<uint8_t, 10> spec)
{
    // The tests read the record as type, sidedness, cylinders, sectors, size code, and the two
    // gaps in bytes 8 and 9. Size code 2 stands for 512 bytes and 3 for 1024. In the sidedness
    // byte 0x42 the low bits give SIDES_OUTBACK and the 0x40 bit goes with RATE_HD.
    Sector s = ends_55aa();
    std::copy(spec.begin(), spec.end(), s.begin());
    return s;
}

/* A PCW boot sector with a DOS jump: signatures and the format record at 128. */
Sector pcw_dos_jump(bool signed_)
{
    Sector s = ends_55aa();
    s[0] = 0xE9;
    // Without the signatures the record at 128 is still written, so the unsigned variant proves
    // that a plausible record behind a jump is not enough to be taken for a PCW disc.
    if (signed_) {
        std::memcpy(&s[0x2B], "CP/M", 4);
        std::memcpy(&s[0x33], "DSK", 3);
        std::memcpy(&s[0x7C], "CP/M", 4);
    }
    // Sidedness 0x81 must still come out as SIDES_ALT with two heads: the top bit does not change
    // the layout of the sides.
    const uint8_t spec[10] = {3, 0x81, 80, 9, 2, 2, 3, 2, 0x2A, 0x52};
    std::memcpy(&s[128], spec, 10);
    return s;
}

// The header fields at 14 to 22 give the geometry; the BPB at 80 supplies the FAT options.
Sector apricot_boot(uint16_t secsize, uint16_t spt, uint16_t cyls, uint8_t heads)
{
    Sector s = ends_55aa();
    std::memcpy(&s[0], "APRICOT ", 8);
    vstore_put_le16(secsize, &s[14]);
    vstore_put_le16(spt, &s[16]);
    vstore_put_le16(cyls, &s[18]);
    s[22] = heads;
    // Sector, head and total counts in this BPB keep the 720K defaults whatever the arguments are.
    // The 315K case (70 cylinders, 1 head, 18 sectors) thus passes only if the geometry is taken
    // from the header and not from here.
    Bpb b;
    b.secclus = 4;
    b.dirents = 176;
    b.media = 0xFC;
    put_bpb(&s[80], b);
    return s;
}

// The layout has no field for the sector size, so the expected geometry is 512 bytes even with 26
// sectors per track.
Sector type18_boot(uint8_t cyls, uint8_t heads, uint8_t spt)
{
    Sector s = ends_55aa();
    s[0] = 0x18;
    s[2] = cyls;
    s[3] = heads;
    s[4] = spt;
    return s;
}

// Stores the total as 24 bits, low byte first: 2560 is 0x0A00 and becomes 00 0A 00. The total
// counts 256-byte sectors, so 1280 means 320K and 3200 means 800K, even on discs whose real
// sectors have 1024 bytes.
Sector adfs_total(uint32_t total)
{
    Sector s = ends_55aa();
    s[0xFC] = static_cast<uint8_t>(total);
    s[0xFD] = static_cast<uint8_t>(total >> 8);
    s[0xFE] = static_cast<uint8_t>(total >> 16);
    return s;
}

/* An Acorn DFS catalogue: sector 0 (title, names) and sector 1 (title,
 * counts, attributes), both 256 bytes, in one 512-byte buffer. */
struct DfsFile {
    // Give the name unpadded; dfs_catalogue fills it up with blanks. More than 7 characters would
    // run into the directory byte and beyond.
    const char *name;   /* 7 characters, blank-padded */
    // The top bit is the lock flag and is no part of the directory letter when names are compared.
    uint8_t dir;
    // In bytes; the catalogue has room for 18 bits.
    uint32_t length;
    // First sector of the file. It must stay below 0x400, as its high bits share a byte with the
    // top bits of the length.
    uint16_t start;
};

// Holds at most 31 files: the entry of a 32nd would start at 8 + 8 * 31 = 256, inside the second
// half, and its attributes past the end of the buffer. With fewer files the last byte stays 0x00,
// which alone would mean a CP/M-86 format, so the catalogue has to win over it in the Recognisers
// test.
Sector dfs_catalogue(uint16_t total, std::vector<DfsFile> files)
{
    Sector s{};
    std::memcpy(&s[0], "TESTDISC", 8);
    std::memcpy(&s[256], "    ", 4);
    // The count is stored times eight, so three files give 24.
    s[256 + 5] = static_cast<uint8_t>(files.size() * 8);
    // The total goes high byte first, unlike the file lengths below: 800 is 0x320 and becomes 03
    // 20.
    s[256 + 6] = static_cast<uint8_t>(total >> 8);
    s[256 + 7] = static_cast<uint8_t>(total);
    for (size_t i = 0; i < files.size(); ++i) {
        uint8_t *name = &s[8 + 8 * i];
        uint8_t *attr = &s[256 + 8 + 8 * i];
        // Blanks go in first so that a short name leaves no zero bytes, and the directory letter
        // comes last because it follows the seven name characters.
        std::memset(name, ' ', 7);
        std::memcpy(name, files[i].name, std::strlen(files[i].name));
        name[7] = files[i].dir;
        attr[4] = static_cast<uint8_t>(files[i].length);
        attr[5] = static_cast<uint8_t>(files[i].length >> 8);
        // One byte shared by two numbers: length bits 16 and 17 go to bits 4 and 5, the high bits
        // of the start to the bottom. A start of 797 (0x31D) with length 0x300 gives 0x03 here and
        // 0x1D in the next byte.
        attr[6] = static_cast<uint8_t>(((files[i].length >> 16) & 3) << 4 | (files[i].start >> 8));
        attr[7] = static_cast<uint8_t>(files[i].start);
    }
    return s;
}

/* Files from the end of the disc downwards: 0x300 bytes at 795, 0x100 at
 * 794, 0x1000 at 778. */
std::vector<DfsFile> dfs_files()
{
    // The files touch without overlapping: 0x300 bytes fill 3 sectors from 797 up to the total of
    // 800, 0x100 bytes fill sector 796, and 0x1000 bytes fill 16 sectors from 780 to 795. Growing
    // or moving one of them by a sector breaks a rule, which the variants in DfsCatalogues rely
    // on.
    return {{"BOOT", '$', 0x300, 797}, {"GAME", '$', 0x100, 796}, {"DATA", 'A', 0x1000, 780}};
}

std::array<uint8_t, 512> mac_boot_block()
{
    std::array<uint8_t, 512> s{};
    // The last of these bytes may also be 0x84; the others must match.
    const uint8_t sig[6] = {0x4C, 0x4B, 0x60, 0x00, 0x00, 0x86};
    std::memcpy(s.data(), sig, 6);
    return s;
}

// The signature is big-endian 0x4244 for HFS and 0xD2D7 for MFS. Block count and block size sit at
// the same offsets for both, 18 and 20, also big-endian.
Sector mac_mdb(bool hfs, uint16_t blocks, uint32_t block_size)
{
    Sector s{};
    s[0] = hfs ? 0x42 : 0xD2;
    s[1] = hfs ? 0x44 : 0xD7;
    tav_put_be16(blocks, &s[18]);
    tav_put_be32(block_size, &s[20]);
    return s;
}

/* A disc holding a Macintosh boot block and, in sector 2, a volume's
 * master directory block. */
FakeDisc mac_volume(FakeDisc disc, bool hfs, uint16_t blocks, uint32_t block_size)
{
    // The disc is a by-value parameter, so the sectors go onto this function's own disc and the
    // caller has to use the returned one.
    auto block = mac_boot_block();
    disc.put(0, block.data(), block.size());
    Sector mdb = mac_mdb(hfs, blocks, block_size);
    disc.put(2, mdb.data(), mdb.size());
    return disc;
}

/* ---- expected geometries ---- */

DiscGeometry format(int n)
{
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. If the format
    // number is unknown the failure is recorded and the geometry goes back as it is.
    DiscGeometry g{};
    EXPECT_EQ(tav_get_format(n, &g, nullptr, nullptr), 0) << n;
    return g;
}

/* The geometry a recogniser starts from in the table tests: fields that it
 * does not name must keep these values. */
DiscGeometry sentinel()
{
    // The values are given in the order of the fields of DiscGeometry, so reordering that struct
    // shifts them.
    return DiscGeometry{7, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEE,
                        0xEE, 0xEE, 0xEEEE, 0xEEEE, 0xEEEE};
}

/* DOS and Apricot set every field but the sidedness and noskip, which keep
 * the sentinel's. */
DiscGeometry pc(uint16_t cyls, uint16_t heads, uint16_t spt, uint16_t secsize, uint8_t rate,
                uint8_t rwgap, uint8_t fmtgap)
{
    // For a geometry that did not start from the sentinel, as in the Probe tests, the caller has
    // to set sidedness and noskip itself before comparing.
    DiscGeometry g = tavtest::mfm_geometry(cyls, heads, spt, secsize, rate, rwgap, fmtgap);
    g.sidedness = sentinel().sidedness;
    g.noskip = sentinel().noskip;
    return g;
}

DiscGeometry pcw(uint8_t sides, uint16_t cyls, uint16_t heads, uint16_t spt, uint16_t secsize,
                 uint8_t rate, uint8_t rwgap, uint8_t fmtgap)
{
    // A format record also says how the sides are laid out, so only noskip is left at the
    // sentinel's value.
    DiscGeometry g = pc(cyls, heads, spt, secsize, rate, rwgap, fmtgap);
    g.sidedness = sides;
    return g;
}

DiscGeometry type18(uint16_t cyls, uint16_t heads, uint16_t spt)
{
    DiscGeometry g = pcw(SIDES_OUTOUT, cyls, heads, spt, 512, RATE_SD, 0x2A, 0x52);
    return g;
}

// For DFS, where the cylinders come from the catalogue's sector total and not from the named
// format: 800 sectors at 10 to a track are 80.
DiscGeometry with_cylinders(DiscGeometry g, uint16_t cyls)
{
    g.cylinders = cyls;
    return g;
}

// For ADFS discs whose sectors are numbered from 1 instead of the format's usual number.
DiscGeometry with_secbase(DiscGeometry g, uint16_t secbase)
{
    g.secbase = secbase;
    return g;
}

// For a disc whose format is known but which was read at another data rate; the probe reports the
// rate that worked.
DiscGeometry with_rate(DiscGeometry g, uint8_t rate)
{
    g.datarate = rate;
    return g;
}

using tavtest::same_geometry;

struct BootCase {
    const char *what;
    Sector boot;
    int rc;
    DiscGeometry want;   /* compared only when rc is 0 */
};

TEST(BootSector, Recognisers)
{
    // Each variant changes what a real format changes, keeping total / (spt * heads) whole: 2880 /
    // 36, 2400 / 30 and 1600 / 20 all give 80 cylinders, and 640 / 16 gives 40.
    Bpb b720, b1440, b1200, b800, b320, b_zero_heads, b_bad_size;
    b1440.spt = 18;
    b1440.total = 2880;
    b1440.media = 0xF0;
    b1200.spt = 15;
    b1200.total = 2400;
    b800.spt = 10;
    b800.total = 1600;
    b320.spt = 8;
    b320.total = 640;
    // With no heads the cylinder count cannot be divided out, so the sector has to be refused.
    b_zero_heads.heads = 0;
    b_bad_size.secsize = 500;
    Sector bare = dos_boot(b720);
    bare[0] = bare[1] = bare[2] = 0x4E;   /* no jump: the BPB alone shows it */
    // Byte 27 is the high byte of the head count (11 + 15 + 1), so the BPB still says two heads.
    bare[27] = 0;

    // The table also fixes which recogniser wins. Last bytes 0x90, 0x48 and 0x0C outrank a valid
    // DOS BPB, while 0x01, which on its own means format 6, does not. Rate and gaps are not stored
    // in a BPB and follow from the sectors per track: 8, 9 and 10 give RATE_SD, 15 and 18 give
    // RATE_HD, and 10 sectors need the short gaps 0x0C and 0x17.
    const BootCase cases[] = {
        {"DOS 720K", dos_boot(b720), 0, pc(80, 2, 9, 512, RATE_SD, 0x2A, 0x52)},
        {"DOS 1.44M", dos_boot(b1440), 0, pc(80, 2, 18, 512, RATE_HD, 0x1B, 0x50)},
        {"DOS 1.2M", dos_boot(b1200), 0, pc(80, 2, 15, 512, RATE_HD, 0x1B, 0x50)},
        {"DOS 800K", dos_boot(b800), 0, pc(80, 2, 10, 512, RATE_SD, 0x0C, 0x17)},
        {"DOS 320K", dos_boot(b320), 0, pc(40, 2, 8, 512, RATE_SD, 0x2A, 0x50)},
        {"DOS bare BPB", bare, 0, pc(80, 2, 9, 512, RATE_SD, 0x2A, 0x52)},
        {"DOS zero heads", dos_boot(b_zero_heads), TAV_ERR_BAD_FORMAT, {}},
        {"DOS sector size 500", dos_boot(b_bad_size), TAV_ERR_BAD_FORMAT, {}},
        {"DOS ending 0x90 is CP/M-86", with_byte(dos_boot(b1440), 511, 0x90), 0, format(10)},
        {"DOS ending 0x48 is CP/M-86", with_byte(dos_boot(b720), 511, 0x48), 0, format(8)},
        {"DOS ending 0x0C is CP/M-86", with_byte(dos_boot(b720), 511, 0x0C), 0, format(9)},
        /* Other CP/M-86 format bytes do not outweigh a DOS boot sector. */
        {"DOS ending 0x01 stays DOS", with_byte(dos_boot(b720), 511, 0x01), 0,
         pc(80, 2, 9, 512, RATE_SD, 0x2A, 0x52)},
        {"blank PCW", [] { Sector s; s.fill(0xE5); return s; }(), 0,
         pcw(SIDES_ALT, 40, 1, 9, 512, RATE_SD, 0x2A, 0x52)},
        {"+3 spec double-sided", pcw_spec({0, 1, 80, 9, 2, 1, 4, 4, 0x2A, 0x52}), 0,
         pcw(SIDES_ALT, 80, 2, 9, 512, RATE_SD, 0x2A, 0x52)},
        {"PCW spec out and back, HD, 1K", pcw_spec({3, 0x42, 80, 5, 3, 1, 4, 4, 0x1B, 0x54}), 0,
         pcw(SIDES_OUTBACK, 80, 2, 5, 1024, RATE_HD, 0x1B, 0x54)},
        {"PCW spec sides 3", pcw_spec({0, 3, 80, 9, 2, 1, 4, 4, 0x2A, 0x52}),
         TAV_ERR_BAD_FORMAT, {}},
        {"PCW spec type 1", pcw_spec({1, 0, 40, 9, 2, 1, 3, 2, 0x2A, 0x52}),
         TAV_ERR_BAD_FORMAT, {}},
        {"PCW spec 0 sectors", pcw_spec({0, 0, 40, 0, 2, 1, 3, 2, 0x2A, 0x52}),
         TAV_ERR_BAD_FORMAT, {}},
        {"PCW behind a DOS jump", pcw_dos_jump(true), 0,
         pcw(SIDES_ALT, 80, 2, 9, 512, RATE_SD, 0x2A, 0x52)},
        {"DOS jump without PCW signatures", pcw_dos_jump(false), TAV_ERR_BAD_FORMAT, {}},
        {"Apricot 720K", apricot_boot(512, 9, 80, 2), 0, pc(80, 2, 9, 512, RATE_SD, 0x2A, 0x52)},
        {"Apricot 315K", apricot_boot(512, 18, 70, 1), 0,
         pc(70, 1, 18, 512, RATE_HD, 0x1B, 0x50)},
        {"Apricot zero heads", apricot_boot(512, 9, 80, 0), TAV_ERR_BAD_FORMAT, {}},
        {"Apricot control character", with_byte(apricot_boot(512, 9, 80, 2), 3, 0x07),
         TAV_ERR_BAD_FORMAT, {}},
        {"ADFS 640 sectors", adfs_total(640), 0, format(11)},
        {"ADFS 1280 sectors", adfs_total(1280), 0, format(12)},
        {"ADFS 2560 sectors", adfs_total(2560), 0, format(13)},
        {"ADFS 2720 sectors", adfs_total(2720), 0, format(13)},
        {"ADFS 3200 sectors", adfs_total(3200), 0, format(14)},
        {"ADFS 800K marker", [] {
             Sector s = ends_55aa();
             s[4] = 0x0A, s[5] = 0x05, s[6] = 0x02, s[7] = 0x02;
             return s;
         }(), 0, format(14)},
        {"ADFS other total", adfs_total(3000), TAV_ERR_BAD_FORMAT, {}},
        {"DFS catalogue", dfs_catalogue(800, dfs_files()), 0, with_cylinders(format(19), 80)},
        {"0x18 boot", type18_boot(80, 2, 9), 0, type18(80, 2, 9)},
        {"0x18 boot keeps 512-byte sectors", type18_boot(77, 2, 26), 0, type18(77, 2, 26)},
        {"0x18 boot zero cylinders", type18_boot(0, 2, 9), TAV_ERR_BAD_FORMAT, {}},
        {"0x18 boot zero heads", type18_boot(80, 0, 9), TAV_ERR_BAD_FORMAT, {}},
        {"0x18 boot zero sectors", type18_boot(80, 2, 0), TAV_ERR_BAD_FORMAT, {}},
        {"nothing known", ends_55aa(), TAV_ERR_BAD_FORMAT, {}},
    };
    for (const BootCase &c : cases) {
        // A fresh sentinel for each case, so that no field can be right merely because an earlier
        // case left it there.
        DiscGeometry g = sentinel();
        // A wrong return code ends the test, since the geometry would mean nothing; a wrong
        // geometry lets the remaining cases run.
        ASSERT_EQ(tav_geometry_from_boot(&g, c.boot.data()), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_TRUE(same_geometry(g, c.want)) << c.what;
        }
    }
}

TEST(BootSector, Cpm86FormatBytes)
{
    // With the rest of the sector zero, the last byte alone decides. Two bytes can share a format:
    // 0x10 and 0x40 both give 7.
    const struct {
        uint8_t byte;
        int format;
    } rows[] = {{0x00, 5}, {0x01, 6}, {0x0C, 9},  {0x10, 7},
                {0x11, 3}, {0x40, 7}, {0x48, 8}, {0x90, 10}};
    for (const auto &r : rows) {
        Sector s{};
        s[511] = r.byte;
        DiscGeometry g = sentinel();
        // The byte is widened to int because a uint8_t would be printed as a character.
        ASSERT_EQ(tav_geometry_from_boot(&g, s.data()), 0) << std::hex << int{r.byte};
        EXPECT_TRUE(same_geometry(g, format(r.format))) << std::hex << int{r.byte};
    }
    Sector s{};
    // A neighbour of the known 0x90, showing that the byte is matched exactly.
    s[511] = 0x91;
    DiscGeometry g;
    EXPECT_EQ(tav_geometry_from_boot(&g, s.data()), TAV_ERR_BAD_FORMAT);
}

TEST(BootSector, ShortBootSectors)
{
    /* A DOS boot sector cut after its BPB reads as if padded with zeros. */
    Bpb b;
    Sector full = dos_boot(b);
    DiscGeometry g = sentinel();
    // 64 bytes reach past the BPB, which ends at byte 27, but lose the 55 AA at the end.
    // Recognition must not depend on that ending.
    std::vector<uint8_t> cut(full.begin(), full.begin() + 64);
    ASSERT_EQ(tav_geometry_from_boot_len(&g, cut.data(), cut.size()), 0);
    EXPECT_TRUE(same_geometry(g, pc(80, 2, 9, 512, RATE_SD, 0x2A, 0x52)));

    /* The padding is no CP/M-86 format byte: nothing recognises a few
     * unknown bytes, not even nothing at all. */
    const uint8_t junk[5] = {0x55, 0x66, 0x77, 0x88, 0x99};
    // Were the padding trusted, byte 511 would read 0x00 and the junk would pass as format 5.
    EXPECT_EQ(tav_geometry_from_boot_len(&g, junk, sizeof junk), TAV_ERR_BAD_FORMAT);
    EXPECT_EQ(tav_geometry_from_boot_len(&g, nullptr, 0), TAV_ERR_BAD_FORMAT);

    /* A whole sector behaves as tav_geometry_from_boot. */
    Sector s{};
    // An all-zero sector of full length is the telling input: its last byte is real data here, so
    // it must count as a format byte, unlike the padding above.
    DiscGeometry a = sentinel(), bgeo = sentinel();
    EXPECT_EQ(tav_geometry_from_boot_len(&a, s.data(), s.size()),
              tav_geometry_from_boot(&bgeo, s.data()));
    EXPECT_TRUE(same_geometry(a, bgeo));
}

TEST(BootSector, NullArguments)
{
    Sector s{};
    DiscGeometry g;
    EXPECT_EQ(tav_probe_dos_boot(nullptr, s.data()), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_probe_dos_boot(&g, nullptr), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_probe_apricot_boot(nullptr, s.data()), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_probe_apricot_boot(&g, nullptr), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_geometry_from_boot(&g, nullptr), TAV_ERR_BAD_POINTER);
    // Both halves of a catalogue are needed, so a missing second sector is an error even though
    // the first is there.
    EXPECT_EQ(tav_probe_dfs_catalogue(&g, s.data(), nullptr), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_probe_mac_mdb(&g, nullptr), TAV_ERR_BAD_POINTER);
    // This one answers yes or no and has no error code, so null simply means no.
    EXPECT_EQ(tav_is_mac_boot_block(nullptr), 0);
}

// One catalogue and its expected outcome; format and cylinders are looked at only when rc is 0.
struct DfsCase {
    const char *what;
    uint16_t total;
    std::vector<DfsFile> files;
    int rc;
    int format;
    uint16_t cylinders;
};

TEST(BootSector, DfsCatalogues)
{
    // Every variant below starts as a copy of this valid list and breaks or bends one rule, so a
    // refusal can be traced to that rule.
    auto files = dfs_files();
    auto dup_adjacent = files;
    dup_adjacent[1].name = "BOOT";
    auto dup_apart = files;
    // The twins are entries 0 and 2 with another between them, so comparing neighbours would not
    // find them.
    dup_apart[2] = {"BOOT", '$', 0x100, 780};
    auto other_dir = files;
    // A name is unique only within its directory: $.BOOT and B.BOOT may live side by side.
    other_dir[1] = {"BOOT", 'B', 0x100, 796};
    auto locked_dup = files;
    // Locking changes the stored directory byte from 0x24 to 0xA4, yet it is still the same name
    // in the same directory.
    locked_dup[1] = {"BOOT", '$' | 0x80, 0x100, 796};
    auto overlap = files;
    overlap[1].length = 0x200;    /* 796 + 2 passes 797 */
    auto ascending = files;
    // Entries must run downwards from the end of the disc, and 798 lies above the first file's
    // start of 797.
    ascending[1].start = 798;
    auto empty_above = files;
    empty_above[1] = {"EMPTY", '$', 0, 799};   /* no data: the order does not bind it */
    auto empty_past_end = files;
    // Being empty frees a file from the order but not from the disc's limits: 900 is beyond 800.
    empty_past_end[1] = {"EMPTY", '$', 0, 900};
    auto low_start = files;
    // Sectors 0 and 1 hold the catalogue itself. The file would end at 17, well below its
    // neighbour, so the lower limit is the one rule it breaks.
    low_start[2].start = 1;
    auto past_end = files;
    past_end[0].length = 0x400;   /* 797 + 4 passes 800 */
    auto bad_name = files;
    bad_name[1].name = "A.B";
    auto star = files;
    star[0].dir = '*';

    // The cylinder count is the total divided by 10, rounded down: 800 gives 80, 400 gives 40, and
    // the smallest accepted total, the catalogue's own 2 sectors, gives 0. One sector less cannot
    // hold the catalogue, and 801 goes past the largest accepted disc.
    const DfsCase cases[] = {
        {"80 tracks", 800, files, 0, 19, 80},
        {"40 tracks", 400, {{"BOOT", '$', 0x300, 397}}, 0, 18, 40},
        {"no files", 2, {}, 0, 18, 0},
        {"801 sectors", 801, files, TAV_ERR_BAD_FORMAT, 0, 0},
        {"1 sector", 1, {}, TAV_ERR_BAD_FORMAT, 0, 0},
        {"same name, adjacent", 800, dup_adjacent, TAV_ERR_BAD_FORMAT, 0, 0},
        {"same name, apart", 800, dup_apart, TAV_ERR_BAD_FORMAT, 0, 0},
        {"same name, other directory", 800, other_dir, 0, 19, 80},
        {"same name, locked", 800, locked_dup, TAV_ERR_BAD_FORMAT, 0, 0},
        {"overlapping files", 800, overlap, TAV_ERR_BAD_FORMAT, 0, 0},
        {"file above the previous", 800, ascending, TAV_ERR_BAD_FORMAT, 0, 0},
        {"empty file above the previous", 800, empty_above, 0, 19, 80},
        {"empty file past the end", 800, empty_past_end, TAV_ERR_BAD_FORMAT, 0, 0},
        {"start below 2", 800, low_start, TAV_ERR_BAD_FORMAT, 0, 0},
        {"file past the end", 800, past_end, TAV_ERR_BAD_FORMAT, 0, 0},
        {"dot in a name", 800, bad_name, TAV_ERR_BAD_FORMAT, 0, 0},
        {"star as directory", 800, star, TAV_ERR_BAD_FORMAT, 0, 0},
    };
    for (const DfsCase &c : cases) {
        Sector s = dfs_catalogue(c.total, c.files);
        DiscGeometry g{};
        // Sector 1 is the second half of the same buffer, as dfs_catalogue lays it out.
        ASSERT_EQ(tav_probe_dfs_catalogue(&g, s.data(), s.data() + 256), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_TRUE(same_geometry(g, with_cylinders(format(c.format), c.cylinders)))
                << c.what;
        }
    }

    /* Damaged catalogue headers. */
    Sector s = dfs_catalogue(800, files);
    DiscGeometry g{};
    // A title character with its top bit set.
    Sector title = with_byte(s, 2, 0x80);
    EXPECT_EQ(tav_probe_dfs_catalogue(&g, title.data(), title.data() + 256), TAV_ERR_BAD_FORMAT);
    // 0x19 is 25, not a multiple of eight as a count of whole entries must be.
    Sector count = with_byte(s, 256 + 5, 0x19);
    EXPECT_EQ(tav_probe_dfs_catalogue(&g, count.data(), count.data() + 256), TAV_ERR_BAD_FORMAT);
    // The low two bits still hold 3, so the total would read as 800 as before; it is the extra bit
    // 0x40 that must cause the refusal.
    Sector high = with_byte(s, 256 + 6, 0x43);
    EXPECT_EQ(tav_probe_dfs_catalogue(&g, high.data(), high.data() + 256), TAV_ERR_BAD_FORMAT);
}

TEST(BootSector, MacVolumes)
{
    // The cases sit on the size limits. 2874 blocks of 512 bytes are the 2880 sectors of a 1440K
    // disc less 6, and 1594 are the 1600 of an 800K disc less 6; one block more than 2874 is
    // refused, and 1600 needs the larger format. For MFS the limit lies between 391K and 392K.
    const struct {
        const char *what;
        bool hfs;
        uint16_t blocks;
        uint32_t size;
        int rc, format;
    } cases[] = {
        {"HFS 1600 x 512", true, 1600, 512, 0, 4},
        {"HFS 2874 x 512", true, 2874, 512, 0, 4},
        {"HFS 2875 x 512", true, 2875, 512, TAV_ERR_BAD_FORMAT, 0},
        {"HFS 800 x 512", true, 800, 512, 0, 29},
        {"HFS 1594 x 512", true, 1594, 512, 0, 29},
        {"MFS 391 x 1024", false, 391, 1024, 0, 28},
        {"MFS 392 x 1024", false, 392, 1024, TAV_ERR_BAD_FORMAT, 0},
        {"MFS 400 x 2048", false, 400, 2048, TAV_ERR_BAD_FORMAT, 0},
    };
    for (const auto &c : cases) {
        Sector s = mac_mdb(c.hfs, c.blocks, c.size);
        DiscGeometry g{};
        ASSERT_EQ(tav_probe_mac_mdb(&g, s.data()), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_TRUE(same_geometry(g, format(c.format))) << c.what;
        }
    }
    Sector s = mac_mdb(true, 800, 512);
    // 0x4245 is neither signature, although the first byte matches HFS.
    s[1] = 0x45;
    DiscGeometry g{};
    EXPECT_EQ(tav_probe_mac_mdb(&g, s.data()), TAV_ERR_BAD_FORMAT);

    auto block = mac_boot_block();
    EXPECT_EQ(tav_is_mac_boot_block(block.data()), 1);
    block[5] = 0x84;
    EXPECT_EQ(tav_is_mac_boot_block(block.data()), 1);
    // 0x85 lies between the two accepted values, so this is a match against exact bytes, not a
    // range.
    block[5] = 0x85;
    EXPECT_EQ(tav_is_mac_boot_block(block.data()), 0);
    // The good value goes back first, so that byte 3 is the single thing wrong in the last check.
    block[5] = 0x86;
    block[3] = 0x01;
    EXPECT_EQ(tav_is_mac_boot_block(block.data()), 0);
}

TEST(BootSector, GcrSpeedZones)
{
    // Both ends of each zone of 16 cylinders: the count starts at 12 and drops by one per zone, so
    // cylinder 47 has 12 - 47 / 16 = 10.
    const int want[][2] = {{0, 12}, {15, 12}, {16, 11}, {31, 11}, {32, 10},
                           {47, 10}, {48, 9},  {63, 9},  {64, 8},   {79, 8}};
    for (const auto &w : want) EXPECT_EQ(tav_gcr_mac_sectors(w[0]), w[1]) << w[0];
}

/* ---- the probe on whole discs ---- */

class Probe : public ::testing::Test {
protected:
    // Its root directory also receives the images written by the format tools.
    ConfigEnv env;   /* no user formats from the machine's files */
};

/* The six FAT options a probe sets from a BPB. */
void expect_fat_options(const FakeOpen &d, const Bpb &b)
{
    EXPECT_EQ(d.option("FS:FAT:SECCLUS"), b.secclus);
    EXPECT_EQ(d.option("FS:FAT:RESERVED"), b.reserved);
    EXPECT_EQ(d.option("FS:FAT:FATCOPIES"), b.fats);
    EXPECT_EQ(d.option("FS:FAT:DIRENTRIES"), b.dirents);
    EXPECT_EQ(d.option("FS:FAT:MEDIABYTE"), b.media);
    EXPECT_EQ(d.option("FS:FAT:SECFAT"), b.secfat);
}

struct CpmOptions {
    // The fields of a CP/M disc parameter block. Blocks have 128 << bsh bytes, blm is (1 << bsh) -
    // 1, dsm and drm are the highest block and directory entry numbers, and off is the number of
    // reserved tracks. With drm 63, the 64 entries need cks = 64 / 4 = 16.
    int16_t bsh, blm, exm, dsm, drm, al0, al1, cks, off;
};

void expect_cpm_options(const FakeOpen &d, const CpmOptions &o)
{
    EXPECT_EQ(d.option("FS:CP/M:BSH"), o.bsh);
    EXPECT_EQ(d.option("FS:CP/M:BLM"), o.blm);
    EXPECT_EQ(d.option("FS:CP/M:EXM"), o.exm);
    EXPECT_EQ(d.option("FS:CP/M:DSM"), o.dsm);
    EXPECT_EQ(d.option("FS:CP/M:DRM"), o.drm);
    EXPECT_EQ(d.option("FS:CP/M:AL0"), o.al0);
    EXPECT_EQ(d.option("FS:CP/M:AL1"), o.al1);
    EXPECT_EQ(d.option("FS:CP/M:CKS"), o.cks);
    EXPECT_EQ(d.option("FS:CP/M:OFF"), o.off);
}

TEST_F(Probe, DosImageWithoutSectorIds)
{
    Bpb b;
    // The arguments are cylinders, heads, sectors, first sector number and sector size.
    FakeDisc disc = FakeDisc::layout(80, 2, 9, 1, 512);
    Sector boot = dos_boot(b);
    disc.put(0, boot.data(), boot.size());
    FakeOpen d(disc, "fakefile");
    ASSERT_EQ(d.result(), 0);
    DiscGeometry g;
    ASSERT_EQ(tav_get_geometry(d.get(), &g), 0);
    DiscGeometry want = pc(80, 2, 9, 512, RATE_SD, 0x2A, 0x52);
    // The probe does not start from the sentinel, so the two fields that a DOS boot sector leaves
    // alone have definite values here.
    want.sidedness = SIDES_ALT;
    want.noskip = 0;
    EXPECT_TRUE(same_geometry(g, want));
    expect_fat_options(d, b);
    // INT16_MIN stands for an option that was not set: a FAT disc must not leave CP/M options
    // behind.
    EXPECT_EQ(d.option("FS:CP/M:DSM"), INT16_MIN);
}

TEST_F(Probe, CpmDiscsBySectorIds)
{
    const struct {
        const char *what;
        uint16_t secbase, secsize;
        int format;
        CpmOptions cpm;
    } cases[] = {
        {"CPC system", 0x41, 512, 1, {3, 7, 0, 170, 63, 0xC0, 0, 16, 2}},
        {"CPC data", 0xC1, 512, 2, {3, 7, 0, 179, 63, 0xC0, 0, 16, 0}},
        /* The top two bits of the first sector number decide, whatever the rest. */
        {"CPC system, lowest ID", 0x40, 512, 1, {3, 7, 0, 170, 63, 0xC0, 0, 16, 2}},
        {"CPC system, highest ID", 0x7F, 512, 1, {3, 7, 0, 170, 63, 0xC0, 0, 16, 2}},
        {"CPC data, lowest ID", 0xC0, 512, 2, {3, 7, 0, 179, 63, 0xC0, 0, 16, 0}},
        {"CPC data, highest ID", 0xFF, 512, 2, {3, 7, 0, 179, 63, 0xC0, 0, 16, 0}},
        {"Ampro 400K", 0x11, 512, 24, {4, 15, 1, 94, 63, 0x80, 0, 16, 2}},
        {"Ampro 800K", 0x11, 1024, 26, {4, 15, 0, 394, 255, 0xF0, 0, 64, 2}},
    };
    for (const auto &c : cases) {
        // The same 40-cylinder, 9-sector layout serves all cases, even the formats that have
        // another shape. The first sector's number and size are what the answer rests on.
        FakeDisc disc = FakeDisc::layout(40, 1, 9, c.secbase, c.secsize);
        FakeOpen d(disc, "fakedrive");
        DiscGeometry g;
        ASSERT_EQ(tav_get_geometry(d.get(), &g), 0) << c.what;
        EXPECT_TRUE(same_geometry(g, format(c.format))) << c.what;
        expect_cpm_options(d, c.cpm);
        // The IDs alone settle these formats, so no sector may have been read.
        EXPECT_EQ(disc.sector_reads, 0) << c.what;
    }
    /* Sector numbers with other top bits are no CPC disc: the probe goes on
     * to read sector 1 of the first track, which these discs do not have. */
    for (uint16_t secbase : {0x81, 0xBF, 0x21, 0x3F}) {
        // The top two bits are 10 for 0x81 and 0xBF and 00 for 0x21 and 0x3F, against 01 for a
        // system and 11 for a data disc.
        FakeDisc disc = FakeDisc::layout(40, 1, 9, secbase, 512);
        FakeOpen d(disc, "fakedrive");
        DiscGeometry g;
        EXPECT_EQ(tav_get_geometry(d.get(), &g), TAV_ERR_NO_DATA) << std::hex << secbase;
        EXPECT_EQ(d.option("FS:CP/M:OFF"), INT16_MIN) << std::hex << secbase;
    }
}

TEST_F(Probe, PcwAndCpm86Discs)
{
    /* A blank PCW disc takes the default format record. */
    FakeDisc blank = FakeDisc::layout(40, 1, 9, 1, 512);
    std::fill(blank.image.begin(), blank.image.end(), 0xE5);
    {
        FakeOpen d(blank, "fakefile");
        DiscGeometry g;
        ASSERT_EQ(tav_get_geometry(d.get(), &g), 0);
        DiscGeometry want = pcw(SIDES_ALT, 40, 1, 9, 512, RATE_SD, 0x2A, 0x52);
        want.noskip = 0;
        EXPECT_TRUE(same_geometry(g, want));
        // The 174 can be worked out: 40 tracks of 4.5K are 180K, one reserved track leaves 175.5K,
        // and the 175 whole 1K blocks are numbered 0 to 174.
        expect_cpm_options(d, {3, 7, 0, 174, 63, 0xC0, 0, 16, 1});
    }
    /* A DOS-looking boot sector ending 0x90 is CP/M-86 1.44M. */
    Bpb b;
    b.spt = 18;
    b.total = 2880;
    FakeDisc cpm86 = FakeDisc::layout(80, 2, 18, 1, 512, RATE_HD);
    Sector boot = with_byte(dos_boot(b), 511, 0x90);
    cpm86.put(0, boot.data(), boot.size());
    {
        FakeOpen d(cpm86, "fakedrive");
        DiscGeometry g;
        ASSERT_EQ(tav_get_geometry(d.get(), &g), 0);
        EXPECT_TRUE(same_geometry(g, format(10)));
        // Here bsh 5 means 4K blocks: 1440K less two 9K tracks is 1422K, or 355 whole blocks, the
        // highest being 354.
        expect_cpm_options(d, {5, 31, 1, 354, 255, 0xC0, 0, 64, 2});
        // The BPB in the sector is valid, but once the last byte has won its values must not be
        // published as FAT options.
        EXPECT_EQ(d.option("FS:FAT:SECCLUS"), INT16_MIN);
    }
}

TEST_F(Probe, ApricotAndType18Discs)
{
    FakeDisc apricot = FakeDisc::layout(80, 2, 9, 1, 512);
    Sector boot = apricot_boot(512, 9, 80, 2);
    apricot.put(0, boot.data(), boot.size());
    {
        FakeOpen d(apricot, "fakefile");
        DiscGeometry g;
        ASSERT_EQ(tav_get_geometry(d.get(), &g), 0);
        EXPECT_EQ(g.cylinders, 80);
        EXPECT_EQ(g.sectors, 9);
        // These three values repeat what apricot_boot writes into its BPB and must be changed
        // together with it.
        Bpb b;
        b.secclus = 4;
        b.dirents = 176;
        b.media = 0xFC;
        expect_fat_options(d, b);
    }
    FakeDisc t18 = FakeDisc::layout(80, 2, 9, 1, 512);
    boot = type18_boot(80, 2, 9);
    t18.put(0, boot.data(), boot.size());
    {
        FakeOpen d(t18, "fakefile");
        DiscGeometry g;
        ASSERT_EQ(tav_get_geometry(d.get(), &g), 0);
        DiscGeometry want = type18(80, 2, 9);
        want.noskip = 0;
        EXPECT_TRUE(same_geometry(g, want));
        // A 0x18 boot sector carries no file-system figures, so the list of options is empty:
        // asking for the first one succeeds but gives no name.
        const char *name = nullptr;
        EXPECT_EQ(tav_option_enum(d.get(), 0, &name), 0);
        EXPECT_EQ(name, nullptr);
    }
}

TEST_F(Probe, AcornDfsOnFm)
{
    /* Recorded FM: the probe tries the MFM rates first, then FM. */
    FakeDisc disc = FakeDisc::layout(80, 1, 10, 0, 256, RATE_SD, RECMODE_FM);
    Sector cat = dfs_catalogue(800, dfs_files());
    // The 512 bytes cover the first two sectors of this disc, which have 256 bytes each, so the
    // catalogue's second half lands in sector 1.
    disc.put(0, cat.data(), cat.size());
    FakeOpen d(disc, "fakedrive");
    DiscGeometry g;
    ASSERT_EQ(tav_get_geometry(d.get(), &g), 0);
    EXPECT_TRUE(same_geometry(g, with_cylinders(format(19), 80)));
    EXPECT_EQ(d.option("FS:DFS:SECTORS"), 800);

    /* A catalogue that does not check out. */
    disc.sector(1)[5] = 0x03;
    // The open disc sees the change, since FakeOpen works on this same FakeDisc. A count byte of 3
    // is no multiple of eight.
    DiscGeometry g2;
    EXPECT_EQ(tav_get_geometry(d.get(), &g2), TAV_ERR_BAD_FORMAT);
}

TEST_F(Probe, AcornAdfs)
{
    const struct {
        const char *what;
        uint16_t sectors, secbase, secsize;
        uint8_t rate;
        std::vector<uint8_t> start;   /* first bytes of the first sector */
        uint32_t total;               /* at 0xFC when non-zero */
        int rc;
        DiscGeometry want;
    } cases[] = {
        {"320K", 16, 0, 256, RATE_SD, {}, 1280, 0, format(12)},
        {"640K", 16, 0, 256, RATE_SD, {}, 2560, 0, format(13)},
        {"256-byte unknown total", 16, 0, 256, RATE_SD, {}, 1000, TAV_ERR_BAD_FORMAT, {}},
        {"800K by total", 5, 0, 1024, RATE_SD, {}, 3200, 0, format(14)},
        {"800K by marker", 5, 0, 1024, RATE_SD, {0, 0, 0, 0, 0x0A, 0x05, 0x02, 0x02}, 0, 0,
         format(14)},
        {"1600K", 10, 0, 1024, RATE_HD, {}, 0, 0, format(15)},
        {"800K numbered from 1", 5, 1, 1024, RATE_SD, {0xFD, 0xFF, 0xFF}, 0, 0,
         with_secbase(format(14), 1)},
        {"1024-byte unknown", 5, 0, 1024, RATE_SD, {}, 0, TAV_ERR_BAD_FORMAT, {}},
        {"800K at double density", 5, 0, 1024, RATE_DD, {}, 3200, 0,
         with_rate(format(14), RATE_DD)},
    };
    for (const auto &c : cases) {
        // Shape and rate come from the ID scan and take part in the decision: ten 1024-byte
        // sectors at RATE_HD are 1600K without any total, while five at RATE_SD need a total or
        // the marker bytes to be recognised.
        FakeDisc disc = FakeDisc::layout(80, 2, c.sectors, c.secbase, c.secsize, c.rate);
        if (!c.start.empty()) disc.put(0, c.start.data(), c.start.size());
        if (c.total) {
            // Two bytes are enough, as the totals in the table stay below 65536: 3200 is 0x0C80
            // and is written as 80 0C.
            disc.sector(0)[0xFC] = static_cast<uint8_t>(c.total);
            disc.sector(0)[0xFD] = static_cast<uint8_t>(c.total >> 8);
        }
        FakeOpen d(disc, "fakedrive");
        DiscGeometry g;
        ASSERT_EQ(tav_get_geometry(d.get(), &g), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_TRUE(same_geometry(g, c.want)) << c.what;
        }
    }
}

TEST_F(Probe, MacintoshVolumes)
{
    /* HFS: the master directory block in sector 2. */
    FakeDisc hfs = mac_volume(FakeDisc::layout(80, 2, 18, 1, 512), true, 1600, 512);
    {
        FakeOpen d(hfs, "fakefile");
        DiscGeometry g;
        ASSERT_EQ(tav_get_geometry(d.get(), &g), 0);
        EXPECT_TRUE(same_geometry(g, format(4)));
        EXPECT_EQ(d.option("FS:HFS:BLOCKS"), 1600);
        EXPECT_EQ(d.option("FS:HFS:BLOCKSIZE"), 512);
        EXPECT_EQ(d.option("FS:MFS:BLOCKS"), INT16_MIN);
    }
    // The disc has 9 sectors per track just so that sector 2 can be read; the answer comes from
    // the volume's size and is format 28 whatever the layout.
    FakeDisc mfs = mac_volume(FakeDisc::layout(80, 1, 9, 1, 512), false, 391, 1024);
    {
        FakeOpen d(mfs, "fakefile");
        DiscGeometry g;
        ASSERT_EQ(tav_get_geometry(d.get(), &g), 0);
        EXPECT_TRUE(same_geometry(g, format(28)));
        EXPECT_EQ(d.option("FS:MFS:BLOCKS"), 391);
        EXPECT_EQ(d.option("FS:MFS:BLOCKSIZE"), 1024);
    }
    /* No volume in sector 2: the other recognisers see sector 0, not
     * sector 2 (which here ends in another CP/M-86 format byte). */
    FakeDisc other = FakeDisc::layout(80, 2, 9, 1, 512);
    auto block = mac_boot_block();
    block[511] = 0x48;
    other.put(0, block.data(), block.size());
    Sector junk = ends_55aa();
    junk[511] = 0x90;
    other.put(2, junk.data(), junk.size());
    {
        FakeOpen d(other, "fakefile");
        DiscGeometry g;
        ASSERT_EQ(tav_get_geometry(d.get(), &g), 0);
        // 0x48 in sector 0 means format 8. A buffer still holding sector 2 would end in 0x90 and
        // give format 10.
        EXPECT_TRUE(same_geometry(g, format(8)));
    }
}

TEST_F(Probe, MacintoshVolumeTakesItsGeometryAsItStands)
{
    /* A 1440K HFS volume on a drive that reads it only at the data rate of
     * the first guess: the volume's own geometry (at high density) is the
     * answer, and the first sector is not read again at the new rate. */
    FakeDisc hfs = mac_volume(FakeDisc::layout(80, 2, 18, 1, 512, RATE_SD), true, 2000, 512);
    // 2000 blocks are too many for the 800K format and fit the 1440K one, hence format 4.
    FakeOpen d(hfs, "fakedrive");
    DiscGeometry g;
    ASSERT_EQ(tav_get_geometry(d.get(), &g), 0);
    EXPECT_TRUE(same_geometry(g, format(4)));
    EXPECT_EQ(g.datarate, RATE_HD);
    EXPECT_EQ(hfs.sector_reads, 2);  /* the boot block and the directory block */
    EXPECT_EQ(d.option("FS:HFS:BLOCKS"), 2000);
}

TEST_F(Probe, DataRateIsCheckedAgainstTheDisc)
{
    /* Two DOS discs recorded at high density: 18 sectors (the boot sector
     * says HD) and 9 sectors (it says SD, but the disc reads only at HD). */
    for (uint16_t spt : {18, 9}) {
        Bpb b;
        b.spt = spt;
        // 80 cylinders times 2 heads make 160 tracks, giving 2880 or 1440 sectors.
        b.total = static_cast<uint16_t>(spt * 160);
        FakeDisc disc = FakeDisc::layout(80, 2, spt, 1, 512, RATE_HD);
        Sector boot = dos_boot(b);
        disc.put(0, boot.data(), boot.size());
        FakeOpen d(disc, "fakedrive");
        DiscGeometry g;
        ASSERT_EQ(tav_get_geometry(d.get(), &g), 0) << spt;
        EXPECT_EQ(g.sectors, spt);
        // For 9 sectors the boot sector suggests RATE_SD, so this holds only if the probe tries
        // the suggested rate on the disc and goes back to the one that reads.
        EXPECT_EQ(g.datarate, RATE_HD) << spt;
        expect_fat_options(d, b);
    }
    /* Recorded at single density, the 9-sector disc keeps RATE_SD. */
    Bpb b;
    // The counterpart of the loop's second disc: the same boot sector, where the suggested rate
    // does read.
    FakeDisc disc = FakeDisc::layout(80, 2, 9, 1, 512, RATE_SD);
    Sector boot = dos_boot(b);
    disc.put(0, boot.data(), boot.size());
    FakeOpen d(disc, "fakedrive");
    DiscGeometry g;
    ASSERT_EQ(tav_get_geometry(d.get(), &g), 0);
    EXPECT_EQ(g.datarate, RATE_SD);
}

TEST_F(Probe, Failures)
{
    /* An ID read failure other than a missing address mark. */
    FakeDisc broken = FakeDisc::layout(40, 1, 9, 1, 512);
    broken.id_error = TAV_ERR_NOT_READY;
    {
        FakeOpen d(broken, "fakedrive");
        // Left without values on purpose of no use: after an error only the return code is looked
        // at.
        DiscGeometry g;
        EXPECT_EQ(tav_get_geometry(d.get(), &g), TAV_ERR_NOT_READY);
    }
    /* The first sector does not read. */
    FakeDisc unreadable = FakeDisc::layout(40, 1, 9, 1, 512);
    unreadable.read_error = TAV_ERR_DATA_ERROR;
    {
        FakeOpen d(unreadable, "fakedrive");
        DiscGeometry g;
        EXPECT_EQ(tav_get_geometry(d.get(), &g), TAV_ERR_DATA_ERROR);
    }
    /* A sector size that no format has. */
    FakeDisc small = FakeDisc::layout(77, 1, 26, 1, 128, RATE_SD);
    {
        FakeOpen d(small, "fakedrive");
        DiscGeometry g;
        EXPECT_EQ(tav_get_geometry(d.get(), &g), TAV_ERR_BAD_FORMAT);
    }
    /* Nothing at all found at any rate. */
    FakeDisc gcr = FakeDisc::layout(80, 1, 12, 0, 512, RATE_SD, RECMODE_GCR_MAC);
    {
        FakeOpen d(gcr, "fakedrive");
        DiscGeometry g;
        EXPECT_EQ(tav_get_geometry(d.get(), &g), TAV_ERR_MISSING_ADDRESS_MARK);
    }
    /* A disc that no recogniser knows, and an empty one. */
    FakeDisc unknown = FakeDisc::layout(40, 1, 9, 1, 512);
    // Sector 0 is filled with 0x55, including its last byte, which is no CP/M-86 format byte.
    unknown.fill(0, 0x55);
    {
        FakeOpen d(unknown, "fakefile");
        DiscGeometry g;
        EXPECT_EQ(tav_get_geometry(d.get(), &g), TAV_ERR_BAD_FORMAT);
    }
    DiscGeometry g;
    EXPECT_EQ(tav_get_geometry(nullptr, &g), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_probe_geometry(nullptr, &g), TAV_ERR_BAD_POINTER);
    // A properly opened disc, so that the null geometry is the one thing wrong in the call.
    FakeOpen d(unknown, "fakefile");
    EXPECT_EQ(tav_get_geometry(d.get(), nullptr), TAV_ERR_BAD_POINTER);
}

TEST_F(Probe, DriverAnswersFirst)
{
    Bpb b;
    Sector boot = dos_boot(b);
    // Success from the driver is final and so is an ordinary error. TAV_ERR_NOT_SUPPORTED and
    // TAV_ERR_DISC_REJECTED instead hand over to the general probe, which then finds the DOS boot
    // sector.
    const struct {
        int driver_rc;
        int rc;
        bool probed;
    } cases[] = {
        {0, 0, false},
        {TAV_ERR_DATA_ERROR, TAV_ERR_DATA_ERROR, false},
        {TAV_ERR_NOT_SUPPORTED, 0, true},
        {TAV_ERR_DISC_REJECTED, 0, true},
    };
    for (const auto &c : cases) {
        FakeDisc disc = FakeDisc::layout(80, 2, 9, 1, 512);
        disc.put(0, boot.data(), boot.size());
        disc.probe_result = c.driver_rc;
        // Deliberately different from the DOS disc's geometry, so the result shows who gave the
        // answer.
        disc.probe_geometry = format(22);
        FakeOpen d(disc, "fakeprobe");
        DiscGeometry g;
        ASSERT_EQ(tav_get_geometry(d.get(), &g), c.rc) << c.driver_rc;
        if (c.rc != 0) continue;
        if (c.probed) {
            EXPECT_EQ(g.sectors, 9) << c.driver_rc;
            EXPECT_EQ(d.option("FS:FAT:DIRENTRIES"), 112);
        } else {
            EXPECT_TRUE(same_geometry(g, format(22)));
            // The driver's answer is taken without looking at the disc.
            EXPECT_EQ(disc.sector_reads, 0);
        }
    }
}

/* ---- real boot sectors ---- */

using tavtest::read_file;

// A command line that makes an image and the geometry the image must be recognised as.
struct ToolImage {
    const char *tool;
    const char *args;   /* its words; "@" stands for the image path */
    uint16_t cylinders, heads, sectors;
    uint8_t rate;
};

TEST_F(Probe, ImagesMadeByFormatTools)
{
    const ToolImage images[] = {
        {"mkfs.fat", "-C @ 720", 80, 2, 9, RATE_SD},
        {"mkfs.fat", "-C @ 1440", 80, 2, 18, RATE_HD},
        {"mkfs.fat", "-C @ 360", 40, 2, 9, RATE_SD},
        {"mformat", "-C -f 360 -i @ ::", 40, 2, 9, RATE_SD},
        {"mformat", "-C -f 1200 -i @ ::", 80, 2, 15, RATE_HD},
        {"mformat", "-C -f 1440 -i @ ::", 80, 2, 18, RATE_HD},
    };
    int made = 0;
    for (const ToolImage &t : images) {
        std::string tool = tavtest::find_tool(t.tool);
        // A missing tool is no failure; `made` counts the images that were made, so the test can
        // skip if there were none.
        if (tool.empty()) continue;
        std::string path = env.root() + "/image.img";
        // The cases share one path, so the previous image has to go before the next tool creates
        // its own.
        std::filesystem::remove(path);
        std::vector<std::string> args;
        std::istringstream words(t.args);
        // The path replaces "@" after the split at blanks, so it stays one argument even if it
        // contains a blank.
        for (std::string word; words >> word;) args.push_back(word == "@" ? path : word);
        const std::string cmd = std::string(t.tool) + " " + t.args;
        const tavtest::ProgramResult made_by = tavtest::run_program(tool, args);
        ASSERT_EQ(made_by.exit_code, 0) << cmd << ": " << made_by.err;
        ++made;

        FakeDisc disc;
        disc.image = read_file(path);
        // tav_geometry_from_boot takes no length and expects a whole 512-byte sector.
        ASSERT_GE(disc.image.size(), 512u) << cmd;
        DiscGeometry g = sentinel();
        ASSERT_EQ(tav_geometry_from_boot(&g, disc.image.data()), 0) << cmd;
        EXPECT_EQ(g.cylinders, t.cylinders) << cmd;

        FakeOpen d(disc, "fakefile");
        ASSERT_EQ(tav_get_geometry(d.get(), &g), 0) << cmd;
        EXPECT_EQ(g.cylinders, t.cylinders) << cmd;
        EXPECT_EQ(g.heads, t.heads) << cmd;
        EXPECT_EQ(g.sectors, t.sectors) << cmd;
        EXPECT_EQ(g.secsize, 512) << cmd;
        EXPECT_EQ(g.secbase, 1) << cmd;
        EXPECT_EQ(g.datarate, t.rate) << cmd;
        // The expected options are read from the image itself, at the offsets put_bpb uses, so
        // they hold whatever cluster size or FAT size the tool has chosen.
        const uint8_t *bpb = disc.image.data() + 11;
        EXPECT_EQ(d.option("FS:FAT:SECCLUS"), bpb[2]) << cmd;
        EXPECT_EQ(d.option("FS:FAT:RESERVED"), vstore_get_le16(bpb + 3)) << cmd;
        EXPECT_EQ(d.option("FS:FAT:FATCOPIES"), bpb[5]) << cmd;
        EXPECT_EQ(d.option("FS:FAT:DIRENTRIES"), vstore_get_le16(bpb + 6)) << cmd;
        EXPECT_EQ(d.option("FS:FAT:MEDIABYTE"), bpb[10]) << cmd;
        EXPECT_EQ(d.option("FS:FAT:SECFAT"), vstore_get_le16(bpb + 11)) << cmd;

        /* Every sector of the image reads back through the geometry. */
        std::vector<uint8_t> sector(512);
        uint32_t total = uint32_t{g.cylinders} * g.heads * g.sectors;
        // Must hold before the comparison below, which would otherwise read beyond the image.
        ASSERT_EQ(total * 512u, disc.image.size()) << cmd;
        // Reads the last logical sector, 1439 on a 720K disc, which needs the highest cylinder,
        // head and sector and so shows up an error in any of the three counts.
        ASSERT_EQ(tav_read_logical_sector(d.get(), &g, sector.data(), total - 1), 0);
        EXPECT_EQ(std::memcmp(sector.data(), disc.image.data() + (total - 1) * 512, 512), 0);
    }
    if (made == 0) GTEST_SKIP() << "neither mkfs.fat (dosfstools) nor mformat (mtools) found";
}

TEST(BootSector, SampleImages)
{
    const struct {
        const char *file;
        int rc;
        uint16_t cylinders, heads, sectors;
    } samples[] = {
        {"raw_fat/freedos.boot.disk.360K.img", 0, 40, 2, 9},
        {"raw_fat/hxc_FAT_720kB.img", 0, 80, 2, 9},
        /* A DOS 1.25 boot sector: a jump, but no BPB behind it. */
        {"raw_fat/sanyo_dos125_360K_noBPB.img", TAV_ERR_BAD_FORMAT, 0, 0, 0},
        /* Z80 code beginning 0x18 (a relative jump) is no geometry. */
        {"raw_cpm/izkaypro_cpm22-rom149.img", TAV_ERR_BAD_FORMAT, 0, 0, 0},
    };
    int found = 0;
    for (const auto &s : samples) {
        std::vector<uint8_t> data = read_file(std::string(TAV_SAMPLES_DIR) + "/" + s.file);
        // A sample that yields less than one sector is passed over and not counted, so a partial
        // set of samples still gets tested.
        if (data.size() < 512) continue;
        ++found;
        DiscGeometry g{};
        ASSERT_EQ(tav_geometry_from_boot(&g, data.data()), s.rc) << s.file;
        // A refused sector has no geometry to compare; its counts in the table are just zeros.
        if (s.rc != 0) continue;
        EXPECT_EQ(g.cylinders, s.cylinders) << s.file;
        EXPECT_EQ(g.heads, s.heads) << s.file;
        EXPECT_EQ(g.sectors, s.sectors) << s.file;
    }
    if (found == 0) GTEST_SKIP() << "sample images not found in " TAV_SAMPLES_DIR;
}

} // namespace
