/*
 * Compares the built-in disc formats, field by field, with an independent copy of their values.
 * The first test walks the table, looks each number up through tav_get_format and checks the name,
 * description and geometry that come back. The second asks for numbers outside the table and for a
 * lookup with no result pointers. Both set up a ConfigEnv first, so that formats configured on the
 * machine running the tests do not affect the outcome.
 */
#include <gtest/gtest.h>

#include <string>

#include "config_env.h"
#include "tavrin/errors.h"
#include "tavrin/geometry.h"

namespace {

// The initialisers in rows are positional, so the member order here must match them. The five
// 16-bit members stand side by side, and the compiler will not notice if two of them are swapped.
struct Row {
    int id;
    const char *name;
    uint8_t sides;
    uint16_t cyls, heads, sectors, secbase, secsize;
    uint8_t rate, rwgap, fmtgap;
    uint16_t recmode;
    const char *desc;
};

// Format numbers run from 0 to 31 without a gap, and a new format needs a row here as well as a
// change to the first unknown number below. The trailing space in descriptions such as "PcW16 /
// IBM 1440k " is part of the expected text. The numbers can be checked against the capacity:
// pcw720 is 80 * 2 * 9 * 512 = 737280 bytes, or 720k. Formats 6 and 31 share a description and
// differ in name and sidedness.
const Row rows[] = {
    {0, "pcw180", SIDES_ALT, 40, 1, 9, 1, 512, RATE_SD, 0x2A, 0x52, RECMODE_MFM, "PCW / IBM 180k"},
    {1, "cpcsys", SIDES_ALT, 40, 1, 9, 65, 512, RATE_SD, 0x2A, 0x52, RECMODE_MFM, "CPC System"},
    {2, "cpcdata", SIDES_ALT, 40, 1, 9, 193, 512, RATE_SD, 0x2A, 0x52, RECMODE_MFM, "CPC Data"},
    {3, "pcw720", SIDES_ALT, 80, 2, 9, 1, 512, RATE_SD, 0x2A, 0x52, RECMODE_MFM, "PCW / IBM 720k"},
    {4, "pcw1440", SIDES_ALT, 80, 2, 18, 1, 512, RATE_HD, 0x1B, 0x54, RECMODE_MFM, "PcW16 / IBM 1440k "},
    {5, "ibm160", SIDES_ALT, 40, 1, 8, 1, 512, RATE_SD, 0x2A, 0x50, RECMODE_MFM, "IBM 160k (CP/M-86 / DOSPLUS)"},
    {6, "ibm320", SIDES_ALT, 40, 2, 8, 1, 512, RATE_SD, 0x2A, 0x50, RECMODE_MFM, "IBM 320k (CP/M-86 / DOSPLUS)"},
    {7, "ibm360", SIDES_ALT, 40, 2, 9, 1, 512, RATE_SD, 0x2A, 0x52, RECMODE_MFM, "IBM 360k (CP/M-86 / DOSPLUS)"},
    {8, "ibm720", SIDES_OUTBACK, 80, 2, 9, 1, 512, RATE_SD, 0x2A, 0x52, RECMODE_MFM, "IBM 720k (HDXPAND)"},
    {9, "ibm1200", SIDES_OUTBACK, 80, 2, 15, 1, 512, RATE_HD, 0x1B, 0x54, RECMODE_MFM, "IBM 1.2M (HDXPAND)"},
    {10, "ibm1440", SIDES_OUTBACK, 80, 2, 18, 1, 512, RATE_HD, 0x1B, 0x54, RECMODE_MFM, "IBM 1.4M (HDXPAND)"},
    {11, "acorn160", SIDES_OUTOUT, 40, 1, 16, 0, 256, RATE_SD, 0x12, 0x60, RECMODE_MFM, "Acorn 160k"},
    {12, "acorn320", SIDES_OUTOUT, 80, 1, 16, 0, 256, RATE_SD, 0x12, 0x60, RECMODE_MFM, "Acorn 320k"},
    {13, "acorn640", SIDES_OUTOUT, 80, 2, 16, 0, 256, RATE_SD, 0x12, 0x60, RECMODE_MFM, "Acorn 640k"},
    {14, "acorn800", SIDES_ALT, 80, 2, 5, 0, 1024, RATE_SD, 0x04, 0x05, RECMODE_MFM, "Acorn 800k"},
    {15, "acorn1600", SIDES_ALT, 80, 2, 10, 0, 1024, RATE_HD, 0x04, 0x05, RECMODE_MFM, "Acorn 1600k"},
    {16, "pcw800", SIDES_ALT, 80, 2, 10, 1, 512, RATE_SD, 0x0C, 0x17, RECMODE_MFM, "PCW 800k"},
    {17, "pcw200", SIDES_ALT, 40, 1, 10, 1, 512, RATE_SD, 0x0C, 0x17, RECMODE_MFM, "PCW 200k"},
    {18, "bbc100", SIDES_ALT, 40, 1, 10, 0, 256, RATE_SD, 0x2A, 0x50, RECMODE_FM, "BBC 100k"},
    {19, "bbc200", SIDES_ALT, 80, 1, 10, 0, 256, RATE_SD, 0x2A, 0x50, RECMODE_FM, "BBC 200k"},
    {20, "mbee400", SIDES_ALT, 40, 1, 10, 0, 512, RATE_SD, 0x0C, 0x17, RECMODE_MFM, "Microbee 400k"},
    {21, "mgt800", SIDES_OUTOUT, 80, 2, 10, 1, 512, RATE_SD, 0x0C, 0x17, RECMODE_MFM, "MGT 800k"},
    {22, "trdos640", SIDES_ALT, 80, 2, 16, 1, 256, RATE_SD, 0x12, 0x60, RECMODE_MFM, "TR-DOS 640k"},
    {23, "ampro200", SIDES_ALT, 40, 1, 10, 1, 512, RATE_SD, 0x0C, 0x17, RECMODE_MFM, "Ampro 40 track single-sided"},
    {24, "ampro400d", SIDES_ALT, 40, 2, 10, 17, 512, RATE_SD, 0x0C, 0x17, RECMODE_MFM, "Ampro 40 track double-sided"},
    {25, "ampro400s", SIDES_ALT, 80, 1, 5, 1, 1024, RATE_SD, 0x04, 0x05, RECMODE_MFM, "Ampro 80 track single-sided"},
    {26, "ampro800", SIDES_ALT, 80, 2, 5, 17, 1024, RATE_SD, 0x04, 0x05, RECMODE_MFM, "Ampro 80 track double-sided"},
    {27, "pcw1200", SIDES_ALT, 80, 2, 15, 1, 512, RATE_HD, 0x1B, 0x54, RECMODE_MFM, "PcW16 / IBM 1200k "},
    {28, "mac400", SIDES_ALT, 80, 1, 12, 1, 512, RATE_SD, 0x0C, 0x17, RECMODE_GCR_MAC, "Macintosh GCR 400k"},
    {29, "mac800", SIDES_ALT, 80, 2, 12, 1, 512, RATE_SD, 0x0C, 0x17, RECMODE_GCR_MAC, "Macintosh GCR 800k"},
    {30, "myz80", SIDES_ALT, 64, 1, 128, 0, 1024, RATE_ED, 0x2A, 0x52, RECMODE_MFM, "MYZ80 8Mb"},
    {31, "pcpm320", SIDES_OUTBACK, 40, 2, 8, 1, 512, RATE_SD, 0x2A, 0x50, RECMODE_MFM, "IBM 320k (CP/M-86 / DOSPLUS)"},
};

TEST(Formats, BuiltInTable)
{
    ConfigEnv env;   /* no configuration files */
    for (const Row &r : rows) {
        DiscGeometry g;
        // Reset to null for each row, so a lookup that leaves them unset fails the comparison
        // instead of passing on the last row's text.
        const char *name = nullptr, *desc = nullptr;
        // Stops the test on failure, because the checks below would otherwise read a geometry that
        // was not filled in.
        ASSERT_EQ(tav_get_format(r.id, &g, &name, &desc), 0) << r.id;
        EXPECT_STREQ(name, r.name) << r.id;
        EXPECT_STREQ(desc, r.desc) << r.id;
        EXPECT_EQ(g.sidedness, r.sides) << r.name;
        EXPECT_EQ(g.cylinders, r.cyls) << r.name;
        EXPECT_EQ(g.heads, r.heads) << r.name;
        EXPECT_EQ(g.sectors, r.sectors) << r.name;
        EXPECT_EQ(g.secbase, r.secbase) << r.name;
        EXPECT_EQ(g.secsize, r.secsize) << r.name;
        EXPECT_EQ(g.datarate, r.rate) << r.name;
        EXPECT_EQ(g.rwgap, r.rwgap) << r.name;
        EXPECT_EQ(g.fmtgap, r.fmtgap) << r.name;
        EXPECT_EQ(g.recmode, r.recmode) << r.name;
        // These two flags are 0 in every built-in format, so Row has no columns for them.
        EXPECT_EQ(g.nomulti, 0) << r.name;
        EXPECT_EQ(g.noskip, 0) << r.name;
    }
}

TEST(Formats, UnknownNumbers)
{
    ConfigEnv env;
    DiscGeometry g;
    // 32 is the first number past the table. The others sit at the limits of signed and unsigned
    // bytes, where a narrowed or sign-extended number could pass for a valid one.
    for (int id : {32, 33, 127, -1, -128, 128, 255})
        EXPECT_EQ(tav_get_format(id, &g, nullptr, nullptr), TAV_ERR_BAD_FORMAT) << id;
    /* Every result pointer may be null. */
    EXPECT_EQ(tav_get_format(3, nullptr, nullptr, nullptr), 0);
}

} // namespace
