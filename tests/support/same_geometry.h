// Whether two disc geometries agree in every field, as a test asserts it;
// a failure shows both.
#ifndef TAVRIN_TESTS_SAME_GEOMETRY_H
#define TAVRIN_TESTS_SAME_GEOMETRY_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tavrin/geometry.h"

namespace tavtest {

// The fields stand in the same order as in the comparison in same_geometry; one compared there but
// left out here could fail with two identical lines.
inline std::string geometry_text(const DiscGeometry &g)
{
    // With 32-bit unsigned values the longest text is 171 characters (57 fixed, nine decimals of
    // 10 digits, three hex of 8), so nothing is cut off.
    char text[200];
    std::snprintf(text, sizeof text,
                  "sides %u %u/%u/%u base %u size %u rate %u gaps %02x/%02x mode %04x "
                  "nomulti %u noskip %u",
                  g.sidedness, g.cylinders, g.heads, g.sectors, g.secbase, g.secsize, g.datarate,
                  g.rwgap, g.fmtgap, g.recmode, g.nomulti, g.noskip);
    return text;
}

// Returns an AssertionResult rather than a bool, so that EXPECT_TRUE prints both geometries on
// failure.
inline ::testing::AssertionResult same_geometry(const DiscGeometry &got, const DiscGeometry &want)
{
    if (got.sidedness == want.sidedness && got.cylinders == want.cylinders &&
        got.heads == want.heads && got.sectors == want.sectors && got.secbase == want.secbase &&
        got.secsize == want.secsize && got.datarate == want.datarate &&
        got.rwgap == want.rwgap && got.fmtgap == want.fmtgap && got.recmode == want.recmode &&
        got.nomulti == want.nomulti && got.noskip == want.noskip)
        return ::testing::AssertionSuccess();
    // The second blank after "got" lines its fields up with those under "want".
    return ::testing::AssertionFailure() << "got  " << geometry_text(got) << "\nwant "
                                         << geometry_text(want);
}

}  // namespace tavtest

#endif
