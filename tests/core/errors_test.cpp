/*
 * Pins the text tav_strerror returns, since callers may show it to users as it stands. A table
 * covers the codes with fixed messages, a second list covers codes that fall back to the unknown
 * text, and the last test checks that the system error code defers to the message for the current
 * errno. Texts are compared character by character, including whether they end in a full stop.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "tavrin/errors.h"

namespace {

struct Case {
    int code;
    const char *text;
};

TEST(Errors, EveryCodeHasItsExactText)
{
    const Case cases[] = {
        {0, "No error."},
        {-1, "Bad pointer passed to tavrin."},
        {-2, "Division by zero."},
        {-3, "Bad parameter"},
        {-4, "Requested driver not found"},
        {-5, "Disc rejected by driver."},
        {-7, "Out of memory."},
        {-8, "Driver does not support this function."},
        {-9, "Sector on disc does not match buffer."},
        {-10, "Drive not ready."},
        {-11, "Disc is read-only."},
        {-12, "Seek fail."},
        {-13, "Data error."},
        {-14, "No data."},
        {-15, "Missing address mark."},
        {-16, "Bad format."},
        {-19, "Disc changed."},
        {-20, "Equipment check."},
        {-21, "Overrun."},
        {-22, "Access denied."},
        {-23, "Controller failed."},
        {-24, "Compressed file is corrupt."},
        {-25, "Invalid RPC packet."},
        {-26, "Requested driver-specific feature not available."},
        {-27, "Bad value for driver-specific feature."},
        {-28, "Operation was cancelled by user."},
        {-29, "Timed out waiting for response."},
        {-30, "RPC server did not recognise function."},
        {-31, "Disc is not suitable for this operation"},
        {-32, "Disc image file is corrupt."},
        {-33, "Driver-specific option was not set."},
        {-99, "Controller returned unknown error."},
    };
    for (const Case &c : cases) EXPECT_STREQ(tav_strerror(c.code), c.text) << "code " << c.code;
}

TEST(Errors, UnassignedCodesAreUnknown)
{
    // Takes the gaps at -17 and -18, the neighbours of the assigned codes -33 and -99, positive
    // numbers and the lowest 16-bit value.
    for (int code : {-17, -18, -34, -98, -100, 1, 42, -32768})
        EXPECT_STREQ(tav_strerror(code), "Unknown error.") << "code " << code;
}

TEST(Errors, SystemErrorGivesTheSystemMessage)
{
    FILE *f = std::fopen("/nonexistent-dir-for-tavrin-tests/file", "rb");
    ASSERT_EQ(f, nullptr);
    // Copied at once, because any later library call may overwrite errno.
    int saved = errno;
    EXPECT_STREQ(tav_strerror(TAV_ERR_SYSTEM), std::strerror(saved));
    EXPECT_EQ(saved, ENOENT);
}

}  // namespace
