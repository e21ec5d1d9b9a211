/*
 * Checks the arithmetic that maps cylinder, head and sector to logical numbers and back, under
 * each sidedness rule. Small tables give hand-worked tracks, a full sweep of one disc proves that
 * the two directions undo each other, and further tests cover the renumbered second side, refused
 * input and products beyond 16 bits. The make helper builds the geometries, and results come back
 * through pointers beside an error code. The last test covers the codes that stand for sector
 * sizes.
 */
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "geometry_builder.h"
#include "tavrin/errors.h"
#include "tavrin/geometry.h"

namespace {

// The designated initialisers must stay in the order in which the target struct declares its
// members. Members not named here keep that struct's defaults.
DiscGeometry make(uint16_t cylinders, uint16_t heads, uint16_t sectors, uint8_t sidedness,
                  uint16_t secbase = 1)
{
    return tavtest::disc_geometry({.sidedness = sidedness, .cylinders = cylinders,
                                   .heads = heads, .sectors = sectors, .secbase = secbase,
                                   .datarate = RATE_HD});
}

// The first three members describe the disc; cylinder and head are the address that must convert
// to track and back again.
struct TrackCase {
    uint8_t sidedness;
    uint16_t cylinders, heads, cylinder, head, track;
};

TEST(Conversions, TracksUnderEachSidedness)
{
    // Alternating sides give cylinder * heads + head, so 79 * 2 + 1 = 159, and the extended
    // surface counts the same way. Out and back runs down side 1 from the far end: cylinder 79 is
    // track 80 and cylinder 0 is track 159. Out and out starts side 1 again at cylinder 0, so
    // cylinder 5 is 40 + 5 = 45.
    const TrackCase cases[] = {
        {SIDES_ALT, 80, 2, 0, 0, 0},        {SIDES_ALT, 80, 2, 0, 1, 1},
        {SIDES_ALT, 80, 2, 79, 1, 159},     {SIDES_ALT, 40, 1, 39, 0, 39},
        {SIDES_EXTSURFACE, 80, 2, 5, 1, 11}, {SIDES_OUTBACK, 80, 2, 79, 1, 80},
        {SIDES_OUTBACK, 80, 2, 0, 1, 159},  {SIDES_OUTBACK, 80, 2, 79, 0, 79},
        {SIDES_OUTOUT, 40, 2, 5, 1, 45},    {SIDES_OUTOUT, 40, 2, 39, 0, 39},
        {SIDES_OUTOUT, 40, 2, 0, 1, 40},
    };
    for (const TrackCase &c : cases) {
        DiscGeometry g = make(c.cylinders, c.heads, 9, c.sidedness);
        // No case expects 0xFFFF, so a conversion that reports success without storing a result is
        // caught.
        uint16_t track = 0xFFFF, cylinder = 0xFFFF, head = 0xFFFF;
        EXPECT_EQ(tav_track_to_logical(&g, c.cylinder, c.head, &track), 0);
        EXPECT_EQ(track, c.track);
        EXPECT_EQ(tav_logical_to_track(&g, c.track, &cylinder, &head), 0);
        EXPECT_EQ(cylinder, c.cylinder);
        EXPECT_EQ(head, c.head);
    }
}

// Every sector of a disc converts to a distinct logical number and back,
// in the order the sidedness rule sets.
TEST(Conversions, EverySectorRoundTripsUnderEachSidedness)
{
    for (uint8_t sides : {SIDES_ALT, SIDES_OUTBACK, SIDES_OUTOUT, SIDES_EXTSURFACE}) {
        DiscGeometry g = make(40, 2, 9, sides, 1);
        const uint32_t total = 40u * 2 * 9;
        std::set<std::tuple<int, int, int>> seen;
        for (uint32_t logical = 0; logical < total; ++logical) {
            uint16_t c, h, s;
            ASSERT_EQ(tav_logical_to_sector(&g, logical, &c, &h, &s), 0) << int(sides);
            uint32_t back = 0xFFFFFFFF;
            ASSERT_EQ(tav_sector_to_logical(&g, c, h, s, &back), 0)
                << int(sides) << " " << c << "/" << h << "/" << s;
            EXPECT_EQ(back, logical);
            // The insertion fails if an earlier logical number gave the same address.
            EXPECT_TRUE(seen.emplace(c, h, s).second);
            // Consecutive logical sectors stay within one track.
            uint16_t track;
            ASSERT_EQ(tav_track_to_logical(&g, c, h, &track), 0);
            // With 9 sectors to a track, logical 0 to 8 lie on track 0 and 9 to 17 on track 1,
            // whichever way the sides are ordered.
            EXPECT_EQ(track, logical / 9);
        }
        uint16_t c, h, s;
        // The last valid number is 719, so 720 itself must be refused.
        EXPECT_EQ(tav_logical_to_sector(&g, total, &c, &h, &s), TAV_ERR_BAD_PARAMETER);
    }
}

TEST(Conversions, ExtendedSurfaceNumbersSideOneOnFromSideZero)
{
    DiscGeometry g = make(80, 2, 10, SIDES_EXTSURFACE, 1);
    uint16_t c, h, s;
    // Logical 15 is index 5 on track 1, which is cylinder 0, head 1. Side 1 carries on after the
    // 10 sectors of side 0, so the sector is 1 + 5 + 10 = 16.
    ASSERT_EQ(tav_logical_to_sector(&g, 15, &c, &h, &s), 0);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(s, 16);
    EXPECT_EQ(tav_recorded_head(&g, h), 0);
    // Takes the number as counted within one side, 6, and returns the one in the sector ID, 16.
    // The logical conversions below take the ID number directly, so the offset must not be added
    // twice.
    EXPECT_EQ(tav_recorded_sector(&g, 1, 6), 16);
    EXPECT_EQ(tav_recorded_sector(&g, 0, 6), 6);

    uint32_t logical;
    // Head 1 holds sectors 11 to 20; the side-0 numbers are not its own.
    EXPECT_EQ(tav_sector_to_logical(&g, 0, 1, 11, &logical), 0);
    EXPECT_EQ(logical, 10u);
    EXPECT_EQ(tav_sector_to_logical(&g, 0, 1, 20, &logical), 0);
    EXPECT_EQ(logical, 19u);
    EXPECT_EQ(tav_sector_to_logical(&g, 0, 1, 10, &logical), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_sector_to_logical(&g, 0, 1, 21, &logical), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_sector_to_logical(&g, 0, 0, 11, &logical), TAV_ERR_BAD_POINTER);

    // Other rules leave IDs alone; so does a null geometry.
    DiscGeometry alt = make(80, 2, 10, SIDES_ALT);
    EXPECT_EQ(tav_recorded_head(&alt, 1), 1);
    EXPECT_EQ(tav_recorded_sector(&alt, 1, 6), 6);
    EXPECT_EQ(tav_recorded_head(nullptr, 1), 1);
    EXPECT_EQ(tav_recorded_sector(nullptr, 1, 6), 6);
}

TEST(Conversions, InvalidGeometriesAndAddresses)
{
    uint16_t c, h, s, t;
    uint32_t l;
    struct Case {
        DiscGeometry g;
        int err;  // from every conversion
    };
    DiscGeometry no_heads = make(80, 0, 9, SIDES_ALT);
    DiscGeometry three_outback = make(80, 3, 9, SIDES_OUTBACK);
    DiscGeometry bad_sides = make(80, 2, 9, 4);
    DiscGeometry worse_sides = make(80, 2, 9, 0xFF);
    const Case cases[] = {
        {no_heads, TAV_ERR_DIVISION_BY_ZERO},
        {three_outback, TAV_ERR_BAD_PARAMETER},
        {bad_sides, TAV_ERR_BAD_PARAMETER},
        {worse_sides, TAV_ERR_BAD_PARAMETER},
    };
    for (const Case &k : cases) {
        // Cylinder 0, head 0, sector 1 would be valid on a sound disc, so the error can come only
        // from the geometry.
        EXPECT_EQ(tav_track_to_logical(&k.g, 0, 0, &t), k.err);
        EXPECT_EQ(tav_logical_to_track(&k.g, 0, &c, &h), k.err);
        EXPECT_EQ(tav_sector_to_logical(&k.g, 0, 0, 1, &l), k.err);
        EXPECT_EQ(tav_logical_to_sector(&k.g, 0, &c, &h, &s), k.err);
    }

    EXPECT_EQ(tav_track_to_logical(nullptr, 0, 0, &t), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_logical_to_track(nullptr, 0, &c, &h), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_sector_to_logical(nullptr, 0, 0, 1, &l), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_logical_to_sector(nullptr, 0, &c, &h, &s), TAV_ERR_BAD_POINTER);

    DiscGeometry no_sectors = make(80, 2, 0, SIDES_ALT);
    EXPECT_EQ(tav_logical_to_sector(&no_sectors, 0, &c, &h, &s), TAV_ERR_DIVISION_BY_ZERO);
    // With no sectors the valid range is empty, so this direction finds sector 1 out of range,
    // while the other direction would have to divide by zero.
    EXPECT_EQ(tav_sector_to_logical(&no_sectors, 0, 0, 1, &l), TAV_ERR_BAD_POINTER);

    DiscGeometry g = make(80, 2, 10, SIDES_OUTBACK, 1);
    EXPECT_EQ(tav_track_to_logical(&g, 80, 0, &t), TAV_ERR_BAD_PARAMETER);
    EXPECT_EQ(tav_track_to_logical(&g, 0, 2, &t), TAV_ERR_BAD_PARAMETER);
    EXPECT_EQ(tav_logical_to_track(&g, 160, &c, &h), TAV_ERR_BAD_PARAMETER);
    // A sector outside secbase .. secbase + sectors - 1 is a bad pointer.
    EXPECT_EQ(tav_sector_to_logical(&g, 0, 0, 0, &l), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_sector_to_logical(&g, 0, 0, 11, &l), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_sector_to_logical(&g, 0, 0, 10, &l), 0);
    EXPECT_EQ(l, 9u);
    // Result pointers may be null.
    EXPECT_EQ(tav_logical_to_sector(&g, 5, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(tav_sector_to_logical(&g, 0, 1, 1, nullptr), 0);
}

// Geometries whose products pass 16 bits must not wrap round.
TEST(Conversions, LargeGeometriesDoNotWrap)
{
    DiscGeometry g = make(1024, 16, 63, SIDES_ALT, 1);  // a hard disc: 1032192 sectors
    uint16_t c, h, s;
    ASSERT_EQ(tav_logical_to_sector(&g, 1032191, &c, &h, &s), 0);
    EXPECT_EQ(c, 1023);
    EXPECT_EQ(h, 15);
    EXPECT_EQ(s, 63);
    uint32_t l;
    ASSERT_EQ(tav_sector_to_logical(&g, 1023, 15, 63, &l), 0);
    EXPECT_EQ(l, 1032191u);
    EXPECT_EQ(tav_logical_to_sector(&g, 1032192, &c, &h, &s), TAV_ERR_BAD_PARAMETER);
    // 65536 sectors on a 16-bit count would wrap to 0 and refuse everything.
    DiscGeometry full = make(256, 2, 128, SIDES_ALT, 0);
    // Track 65535 / 128 = 511 gives cylinder 255.
    EXPECT_EQ(tav_logical_to_sector(&full, 65535, &c, &h, &s), 0);
    EXPECT_EQ(c, 255);
    // Tracks past 65535 do not fit the track number.
    DiscGeometry wide = make(40000, 2, 1, SIDES_ALT);
    uint16_t t;
    // The track would be 39999 * 2 + 1 = 79999, too large for the 16-bit result. The sector
    // conversion below must still work, so it cannot pass its track through 16 bits.
    EXPECT_EQ(tav_track_to_logical(&wide, 39999, 1, &t), TAV_ERR_BAD_PARAMETER);
    EXPECT_EQ(tav_logical_to_sector(&wide, 79999, &c, &h, &s), 0);
    EXPECT_EQ(c, 39999);
    EXPECT_EQ(h, 1);
}

TEST(SizeCodes, BothDirections)
{
    // The code is the smallest n for which 128 << n holds the size: 256 gives 1, 257 already needs
    // 2, and 65535 needs 9 because 128 << 8 is just 32768.
    const std::pair<uint16_t, uint8_t> sizes[] = {
        {0, 0},   {100, 0}, {128, 0},  {129, 1},   {256, 1},   {257, 2},  {384, 2},
        {512, 2}, {1024, 3}, {8192, 6}, {16384, 7}, {32768, 8}, {65535, 9},
    };
    for (auto [size, code] : sizes) EXPECT_EQ(tav_size_to_psh(size), code) << size;
    // Codes above 8 stay at 32768, since 128 << 9 = 65536 does not fit 16 bits. Size 65535
    // therefore becomes code 9 and comes back as 32768.
    const std::pair<uint8_t, uint16_t> codes[] = {
        {0, 128}, {1, 256}, {2, 512}, {3, 1024}, {7, 16384}, {8, 32768}, {9, 32768}, {200, 32768},
        {255, 32768},
    };
    // The cast makes a failure print a number; a uint8_t would be streamed as a character.
    for (auto [code, size] : codes) EXPECT_EQ(tav_psh_to_size(code), size) << int(code);
}

}  // namespace
