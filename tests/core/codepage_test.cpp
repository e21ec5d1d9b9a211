#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "tavrin/codepage.h"
#include "tavrin/report.h"

using namespace tavrin;

namespace {

using ConvertFn = int (*)(const char *, char *, int);

struct Case {
    const char *what;
    ConvertFn fn;
    std::string in;
    std::string out;
};

// The text is read back up to its NUL and fn's return value goes to *result. A limit of -1 cuts
// nothing, so the converted text and its NUL must then fit in the 64 bytes of buf.
std::string convert(ConvertFn fn, const std::string &in, int limit, int *result)
{
    char buf[64];
    // With this fill, a NUL that is missing or put too late shows as stray X characters in the
    // compared text.
    std::memset(buf, 'X', sizeof buf);
    /* An exact-size copy, so that a read past the NUL is caught. */
    std::unique_ptr<char[]> src(new char[in.size() + 1]);
    std::memcpy(src.get(), in.c_str(), in.size() + 1);
    *result = fn(src.get(), buf, limit);
    return std::string(buf);
}

TEST(CodePage, ConversionTable)
{
    // Input with no code in the page becomes 0xFF in 437 and 0xD7 in Mac Roman. A four-byte
    // sequence, or one cut by the end, gives a single such byte, while C0 AF gives two. In new
    // rows, a letter a to f right after a \x escape would be taken as part of it.
    const Case cases[] = {
        {"ascii 437->utf8", tav_cp437_to_utf8, "abc", "abc"},
        {"ascii utf8->437", tav_utf8_to_cp437, "abc", "abc"},
        {"ascii mac->utf8", tav_macroman_to_utf8, "abc", "abc"},
        {"ascii utf8->mac", tav_utf8_to_macroman, "abc", "abc"},
        {"437 e acute", tav_cp437_to_utf8, "\x82", "\xC3\xA9"},
        {"437 house", tav_cp437_to_utf8, "\x7F", "\xE2\x8C\x82"},
        {"437 nbsp", tav_cp437_to_utf8, "\xFF", "\xC2\xA0"},
        {"437 box drawing", tav_cp437_to_utf8, "\xC9", "\xE2\x95\x94"},
        {"utf8 e acute to 437", tav_utf8_to_cp437, "\xC3\xA9", "\x82"},
        {"utf8 house to 437", tav_utf8_to_cp437, "\xE2\x8C\x82", "\x7F"},
        {"437 DEL is not copied", tav_utf8_to_cp437, "\x7F", "\xFF"},
        {"euro has no 437 code", tav_utf8_to_cp437, "\xE2\x82\xAC", "\xFF"},
        {"euro in mac roman", tav_utf8_to_macroman, "\xE2\x82\xAC", "\xDB"},
        {"mac bullet", tav_macroman_to_utf8, "\xA5", "\xE2\x80\xA2"},
        {"mac sharp s", tav_macroman_to_utf8, "\xA7", "\xC3\x9F"},
        {"mac apple logo", tav_macroman_to_utf8, "\xF0", "\xEF\xA3\xBF"},
        {"mac DEL is copied", tav_utf8_to_macroman, "\x7F", "\x7F"},
        {"lone continuation 437", tav_utf8_to_cp437, "a\x80z", "a\xFFz"},
        {"lone continuation mac", tav_utf8_to_macroman, "a\xBFz", "a\xD7z"},
        {"overlong lead", tav_utf8_to_cp437, "\xC0\xAF", "\xFF\xFF"},
        {"four-byte never matches", tav_utf8_to_macroman, "\xF0\x9F\x98\x80!", "\xD7!"},
        {"two-byte cut by the end", tav_utf8_to_cp437, "ab\xC3", "ab\xFF"},
        {"three-byte cut by the end", tav_utf8_to_macroman, "\xE2\x82", "\xD7"},
        {"four-byte cut by the end", tav_utf8_to_cp437, "x\xF0\x9F\x98", "x\xFF"},
    };
    for (const Case &c : cases) {
        int result;
        std::string got = convert(c.fn, c.in, -1, &result);
        EXPECT_EQ(got, c.out) << c.what;
        EXPECT_EQ(result, static_cast<int>(c.out.size()) + 1) << c.what;
        /* A measuring call gives the same size. */
        EXPECT_EQ(c.fn(c.in.c_str(), nullptr, -1), result) << c.what;
    }
}

/* Every code of both pages survives the trip to UTF-8 and back. */
TEST(CodePage, EveryCodeRoundTrips)
{
    struct Page {
        ConvertFn to_utf8, from_utf8;
        // The lowest code that needs more than one UTF-8 byte: 0x7F in 437 is the house sign,
        // while Mac Roman copies it as it is.
        int first;
    } pages[] = {{tav_cp437_to_utf8, tav_utf8_to_cp437, 0x7F},
                 {tav_macroman_to_utf8, tav_utf8_to_macroman, 0x80}};
    for (const Page &p : pages) {
        // Code 0 is left out because it ends the text.
        for (int code = 1; code <= 0xFF; ++code) {
            char in[2] = {static_cast<char>(code), 0};
            char utf8[8], back[8];
            int n = p.to_utf8(in, utf8, sizeof utf8);
            // Fatal, because a failed conversion would leave nothing valid in utf8 for the way
            // back.
            ASSERT_GE(n, 2) << std::hex << code;
            if (code >= p.first) {
                EXPECT_GE(n, 3) << "code " << std::hex << code;
            }
            EXPECT_EQ(p.from_utf8(utf8, back, sizeof back), 2);
            // Where char is signed, back[0] would be negative from 0x80 up and would not equal
            // code.
            EXPECT_EQ(static_cast<unsigned char>(back[0]), code) << std::hex << code;
        }
    }
}

TEST(CodePage, MeasureTwoByteCharacterToCodePage)
{
    EXPECT_EQ(tav_utf8_to_cp437("\xC3\xA9xy", nullptr, -1), 4);
    // With a null buffer, a limit of 0 measures just as -1 does.
    EXPECT_EQ(tav_utf8_to_macroman("\xC3\xA9xy", nullptr, 0), 4);
    EXPECT_EQ(tav_cp437_to_utf8("\x82xy", nullptr, -1), 5);
}

TEST(CodePage, LimitCutsTheOutput)
{
    ConvertFn all[] = {tav_cp437_to_utf8, tav_utf8_to_cp437, tav_macroman_to_utf8,
                       tav_utf8_to_macroman};
    for (ConvertFn fn : all) {
        int result;
        // The limit counts the NUL: 3 leaves room for "ab", 1 for the NUL alone, and 4 is an exact
        // fit for "abc".
        EXPECT_EQ(convert(fn, "abcdef", 3, &result), "ab");
        EXPECT_EQ(result, 3);
        EXPECT_EQ(convert(fn, "abcdef", 1, &result), "");
        EXPECT_EQ(convert(fn, "abc", 4, &result), "abc");
        EXPECT_EQ(result, 4);
    }
    /* A limit that falls inside a character writes nothing past it. */
    char buf[8];
    std::memset(buf, 'X', sizeof buf);
    // 0xC9 takes three bytes in UTF-8, so the whole result would need five. The value returned
    // here is 4, above the limit of 3, so it can't be used as the index of the end of the text.
    EXPECT_EQ(tav_cp437_to_utf8("a\xC9", buf, 3), 4);
    EXPECT_EQ(buf[2], '\0');
    EXPECT_EQ(buf[3], 'X');
}

TEST(CodePage, EmptyText)
{
    // Starts non-empty, so that the NUL has to be written by the call.
    char buf[4] = "zz";
    EXPECT_EQ(tav_utf8_to_cp437("", buf, -1), 1);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(tav_macroman_to_utf8("", nullptr, -1), 1);
}

} // namespace
