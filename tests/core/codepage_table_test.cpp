// Both comment code pages, code by code, against a mapping that does not
// come from the library: the reference table was generated from Python's
// codecs (codepage_reference.h), and the UTF-8 form of each character is
// built here from its code point.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "codepage_reference.h"
#include "tavrin/codepage.h"
#include "tavrin/report.h"

using namespace tavrin;

namespace {

using ConvertFn = int (*)(const char *, char *, int);

std::string utf8_of(uint32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | cp >> 6);
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

std::string run(ConvertFn fn, const std::string &in)
{
    char out[16] = {};
    int n = fn(in.c_str(), out, sizeof out);
    return n > 0 ? std::string(out, static_cast<size_t>(n - 1)) : std::string("<none>");
}

struct Page {
    const char *name;
    ConvertFn to_utf8, from_utf8;
    const uint16_t *reference;   // codes 0x80 to 0xFF
};

const Page kPages[] = {
    {"code page 437", tav_cp437_to_utf8, tav_utf8_to_cp437, codepage_reference::kCp437},
    {"Mac OS Roman", tav_macroman_to_utf8, tav_utf8_to_macroman, codepage_reference::kMacRoman},
};

}  // namespace

// Each code gives its own character and that character gives the code back,
// so that two entries swapped in a table (or one character put at two codes)
// show at once.
TEST(CodePageTable, EveryCodeIsTheStandardCharacter)
{
    for (const Page &p : kPages) {
        for (int code = 0x80; code <= 0xFF; ++code) {
            const std::string byte(1, static_cast<char>(code));
            const std::string want = utf8_of(p.reference[code - 0x80]);
            EXPECT_EQ(run(p.to_utf8, byte), want)
                << p.name << " code 0x" << std::hex << code << " to UTF-8";
            EXPECT_EQ(run(p.from_utf8, want), byte)
                << p.name << " U+" << std::hex << p.reference[code - 0x80] << " to the page";
        }
    }
}

// Below the tables: ASCII as it stands, except that code page 437 shows 0x7F
// as the house sign, which the codec (giving DEL) does not say.
TEST(CodePageTable, CodesBelowTheTable)
{
    EXPECT_EQ(run(tav_cp437_to_utf8, "\x7F"), utf8_of(0x2302));
    EXPECT_EQ(run(tav_utf8_to_cp437, utf8_of(0x2302)), "\x7F");
    EXPECT_EQ(run(tav_macroman_to_utf8, "\x7F"), "\x7F");
    for (int code = 1; code < 0x7F; ++code) {
        const std::string byte(1, static_cast<char>(code));
        for (const Page &p : kPages) {
            EXPECT_EQ(run(p.to_utf8, byte), byte) << p.name << " 0x" << std::hex << code;
            EXPECT_EQ(run(p.from_utf8, byte), byte) << p.name << " 0x" << std::hex << code;
        }
    }
}
