// Out-and-back raw images know two sides: side 0 runs out from cylinder 0,
// every other head runs back from the last cylinder.  A geometry with more
// than two heads therefore puts heads 2, 3, ... on the tracks of head 1.
#include <gtest/gtest.h>

#include "direct_support.h"
#include "tavrin/driver.h"

using namespace tavrin;

using namespace direct_test;

TEST(RawOutAndBack, HeadsPastOneMapLikeHeadOne)
{
    constexpr uint16_t C = 4, S = 2, F = 1, Z = 128;
    TempDir dir;
    const std::string path = dir.file("ob.img");
    const DiscGeometry two = geometry(SIDES_ALT, C, 2, S, F, Z);
    const DiscGeometry four = geometry(SIDES_ALT, C, 4, S, F, Z);
    {
        Disc d;
        ASSERT_EQ(d.create(path, "rawob"), 0);
        fill_disc(d.inst, two);
        ASSERT_EQ(d.close(), 0);
    }
    // Reading with heads 2 and 3 finds what head 1 wrote.
    Disc d;
    ASSERT_EQ(d.open(path, "rawob"), 0);
    Bytes buf(Z);
    for (uint16_t head : {2, 3})
        for (uint16_t c = 0; c < C; ++c)
            for (uint16_t s = F; s < F + S; ++s) {
                ASSERT_EQ(tav_read_sector(d.inst, &four, buf.data(), c, head, s), 0);
                EXPECT_EQ(buf, pattern(Z, c, 1, s)) << "cylinder " << c << " head " << head;
            }

    // Writing with head 2 lands on the track of (cylinder, 1): track 2C - 1 - c.
    const Bytes mark(Z, 0x5A);
    ASSERT_EQ(tav_write_sector(d.inst, &four, mark.data(), 1, 2, F + 1), 0);
    ASSERT_EQ(d.close(), 0);
    Bytes file = read_file(path);
    ASSERT_EQ(file.size(), size_t{C} * 2 * S * Z);
    EXPECT_EQ(slice(file, ((2 * C - 1 - 1) * S + 1) * Z, Z), mark);
    // Everything else is as it was.
    file.erase(file.begin() + ((2 * C - 1 - 1) * S + 1) * Z,
               file.begin() + ((2 * C - 1 - 1) * S + 2) * Z);
    size_t at = 0;
    for (uint32_t track = 0; track < 2u * C; ++track) {
        const uint16_t c = track < C ? track : 2 * C - 1 - track;
        const uint16_t h = track < C ? 0 : 1;
        for (uint16_t s = F; s < F + S; ++s) {
            if (c == 1 && h == 1 && s == F + 1) continue;
            EXPECT_EQ(slice(file, at, Z), pattern(Z, c, h, s)) << "track " << track;
            at += Z;
        }
    }
}
