/* Comment text conversion between UTF-8 and the code pages that image
 * formats store their comments in: IBM code page 437 (APRIDISK, IMD,
 * CopyQM, QRST, Teledisk) and Mac OS Roman (DiskCopy 4.2).
 *
 * Each routine takes a NUL-terminated source, an output buffer (or null to
 * measure) and a limit: the bytes the output may take including its NUL;
 * 0 or negative means no limit.  The result is the number of output bytes,
 * NUL included.  A full output ends the text early with a NUL.
 *
 * UTF-8 input is decoded leniently: continuation bytes are not checked, a
 * sequence with no code in the page becomes the page's replacement
 * character, and a sequence cut short by the terminating NUL becomes the
 * replacement character without reading past the NUL. */
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tavrin/report.h"

namespace tavrin {

namespace {

using Utf8Slot = uint8_t[4];

/* Code page 437, codes 0x7F to 0xFF (0x7F is the house sign). */
constexpr Utf8Slot cp437_utf8_table[129] = {
    {0xE2, 0x8C, 0x82},  /* 7F U+2302 */  {0xC3, 0x87},        /* 80 U+00C7 */
    {0xC3, 0xBC},        /* 81 U+00FC */  {0xC3, 0xA9},        /* 82 U+00E9 */
    {0xC3, 0xA2},        /* 83 U+00E2 */  {0xC3, 0xA4},        /* 84 U+00E4 */
    {0xC3, 0xA0},        /* 85 U+00E0 */  {0xC3, 0xA5},        /* 86 U+00E5 */
    {0xC3, 0xA7},        /* 87 U+00E7 */  {0xC3, 0xAA},        /* 88 U+00EA */
    {0xC3, 0xAB},        /* 89 U+00EB */  {0xC3, 0xA8},        /* 8A U+00E8 */
    {0xC3, 0xAF},        /* 8B U+00EF */  {0xC3, 0xAE},        /* 8C U+00EE */
    {0xC3, 0xAC},        /* 8D U+00EC */  {0xC3, 0x84},        /* 8E U+00C4 */
    {0xC3, 0x85},        /* 8F U+00C5 */  {0xC3, 0x89},        /* 90 U+00C9 */
    {0xC3, 0xA6},        /* 91 U+00E6 */  {0xC3, 0x86},        /* 92 U+00C6 */
    {0xC3, 0xB4},        /* 93 U+00F4 */  {0xC3, 0xB6},        /* 94 U+00F6 */
    {0xC3, 0xB2},        /* 95 U+00F2 */  {0xC3, 0xBB},        /* 96 U+00FB */
    {0xC3, 0xB9},        /* 97 U+00F9 */  {0xC3, 0xBF},        /* 98 U+00FF */
    {0xC3, 0x96},        /* 99 U+00D6 */  {0xC3, 0x9C},        /* 9A U+00DC */
    {0xC2, 0xA2},        /* 9B U+00A2 */  {0xC2, 0xA3},        /* 9C U+00A3 */
    {0xC2, 0xA5},        /* 9D U+00A5 */  {0xE2, 0x82, 0xA7},  /* 9E U+20A7 */
    {0xC6, 0x92},        /* 9F U+0192 */  {0xC3, 0xA1},        /* A0 U+00E1 */
    {0xC3, 0xAD},        /* A1 U+00ED */  {0xC3, 0xB3},        /* A2 U+00F3 */
    {0xC3, 0xBA},        /* A3 U+00FA */  {0xC3, 0xB1},        /* A4 U+00F1 */
    {0xC3, 0x91},        /* A5 U+00D1 */  {0xC2, 0xAA},        /* A6 U+00AA */
    {0xC2, 0xBA},        /* A7 U+00BA */  {0xC2, 0xBF},        /* A8 U+00BF */
    {0xE2, 0x8C, 0x90},  /* A9 U+2310 */  {0xC2, 0xAC},        /* AA U+00AC */
    {0xC2, 0xBD},        /* AB U+00BD */  {0xC2, 0xBC},        /* AC U+00BC */
    {0xC2, 0xA1},        /* AD U+00A1 */  {0xC2, 0xAB},        /* AE U+00AB */
    {0xC2, 0xBB},        /* AF U+00BB */  {0xE2, 0x96, 0x91},  /* B0 U+2591 */
    {0xE2, 0x96, 0x92},  /* B1 U+2592 */  {0xE2, 0x96, 0x93},  /* B2 U+2593 */
    {0xE2, 0x94, 0x82},  /* B3 U+2502 */  {0xE2, 0x94, 0xA4},  /* B4 U+2524 */
    {0xE2, 0x95, 0xA1},  /* B5 U+2561 */  {0xE2, 0x95, 0xA2},  /* B6 U+2562 */
    {0xE2, 0x95, 0x96},  /* B7 U+2556 */  {0xE2, 0x95, 0x95},  /* B8 U+2555 */
    {0xE2, 0x95, 0xA3},  /* B9 U+2563 */  {0xE2, 0x95, 0x91},  /* BA U+2551 */
    {0xE2, 0x95, 0x97},  /* BB U+2557 */  {0xE2, 0x95, 0x9D},  /* BC U+255D */
    {0xE2, 0x95, 0x9C},  /* BD U+255C */  {0xE2, 0x95, 0x9B},  /* BE U+255B */
    {0xE2, 0x94, 0x90},  /* BF U+2510 */  {0xE2, 0x94, 0x94},  /* C0 U+2514 */
    {0xE2, 0x94, 0xB4},  /* C1 U+2534 */  {0xE2, 0x94, 0xAC},  /* C2 U+252C */
    {0xE2, 0x94, 0x9C},  /* C3 U+251C */  {0xE2, 0x94, 0x80},  /* C4 U+2500 */
    {0xE2, 0x94, 0xBC},  /* C5 U+253C */  {0xE2, 0x95, 0x9E},  /* C6 U+255E */
    {0xE2, 0x95, 0x9F},  /* C7 U+255F */  {0xE2, 0x95, 0x9A},  /* C8 U+255A */
    {0xE2, 0x95, 0x94},  /* C9 U+2554 */  {0xE2, 0x95, 0xA9},  /* CA U+2569 */
    {0xE2, 0x95, 0xA6},  /* CB U+2566 */  {0xE2, 0x95, 0xA0},  /* CC U+2560 */
    {0xE2, 0x95, 0x90},  /* CD U+2550 */  {0xE2, 0x95, 0xAC},  /* CE U+256C */
    {0xE2, 0x95, 0xA7},  /* CF U+2567 */  {0xE2, 0x95, 0xA8},  /* D0 U+2568 */
    {0xE2, 0x95, 0xA4},  /* D1 U+2564 */  {0xE2, 0x95, 0xA5},  /* D2 U+2565 */
    {0xE2, 0x95, 0x99},  /* D3 U+2559 */  {0xE2, 0x95, 0x98},  /* D4 U+2558 */
    {0xE2, 0x95, 0x92},  /* D5 U+2552 */  {0xE2, 0x95, 0x93},  /* D6 U+2553 */
    {0xE2, 0x95, 0xAB},  /* D7 U+256B */  {0xE2, 0x95, 0xAA},  /* D8 U+256A */
    {0xE2, 0x94, 0x98},  /* D9 U+2518 */  {0xE2, 0x94, 0x8C},  /* DA U+250C */
    {0xE2, 0x96, 0x88},  /* DB U+2588 */  {0xE2, 0x96, 0x84},  /* DC U+2584 */
    {0xE2, 0x96, 0x8C},  /* DD U+258C */  {0xE2, 0x96, 0x90},  /* DE U+2590 */
    {0xE2, 0x96, 0x80},  /* DF U+2580 */  {0xCE, 0xB1},        /* E0 U+03B1 */
    {0xC3, 0x9F},        /* E1 U+00DF */  {0xCE, 0x93},        /* E2 U+0393 */
    {0xCF, 0x80},        /* E3 U+03C0 */  {0xCE, 0xA3},        /* E4 U+03A3 */
    {0xCF, 0x83},        /* E5 U+03C3 */  {0xC2, 0xB5},        /* E6 U+00B5 */
    {0xCF, 0x84},        /* E7 U+03C4 */  {0xCE, 0xA6},        /* E8 U+03A6 */
    {0xCE, 0x98},        /* E9 U+0398 */  {0xCE, 0xA9},        /* EA U+03A9 */
    {0xCE, 0xB4},        /* EB U+03B4 */  {0xE2, 0x88, 0x9E},  /* EC U+221E */
    {0xCF, 0x86},        /* ED U+03C6 */  {0xCE, 0xB5},        /* EE U+03B5 */
    {0xE2, 0x88, 0xA9},  /* EF U+2229 */  {0xE2, 0x89, 0xA1},  /* F0 U+2261 */
    {0xC2, 0xB1},        /* F1 U+00B1 */  {0xE2, 0x89, 0xA5},  /* F2 U+2265 */
    {0xE2, 0x89, 0xA4},  /* F3 U+2264 */  {0xE2, 0x8C, 0xA0},  /* F4 U+2320 */
    {0xE2, 0x8C, 0xA1},  /* F5 U+2321 */  {0xC3, 0xB7},        /* F6 U+00F7 */
    {0xE2, 0x89, 0x88},  /* F7 U+2248 */  {0xC2, 0xB0},        /* F8 U+00B0 */
    {0xE2, 0x88, 0x99},  /* F9 U+2219 */  {0xC2, 0xB7},        /* FA U+00B7 */
    {0xE2, 0x88, 0x9A},  /* FB U+221A */  {0xE2, 0x81, 0xBF},  /* FC U+207F */
    {0xC2, 0xB2},        /* FD U+00B2 */  {0xE2, 0x96, 0xA0},  /* FE U+25A0 */
    {0xC2, 0xA0},        /* FF U+00A0 */
};

/* Mac OS Roman, codes 0x80 to 0xFF (0xDB the euro sign, 0xF0 the Apple logo). */
constexpr Utf8Slot macroman_utf8_table[128] = {
    {0xC3, 0x84},        /* 80 U+00C4 */  {0xC3, 0x85},        /* 81 U+00C5 */
    {0xC3, 0x87},        /* 82 U+00C7 */  {0xC3, 0x89},        /* 83 U+00C9 */
    {0xC3, 0x91},        /* 84 U+00D1 */  {0xC3, 0x96},        /* 85 U+00D6 */
    {0xC3, 0x9C},        /* 86 U+00DC */  {0xC3, 0xA1},        /* 87 U+00E1 */
    {0xC3, 0xA0},        /* 88 U+00E0 */  {0xC3, 0xA2},        /* 89 U+00E2 */
    {0xC3, 0xA4},        /* 8A U+00E4 */  {0xC3, 0xA3},        /* 8B U+00E3 */
    {0xC3, 0xA5},        /* 8C U+00E5 */  {0xC3, 0xA7},        /* 8D U+00E7 */
    {0xC3, 0xA9},        /* 8E U+00E9 */  {0xC3, 0xA8},        /* 8F U+00E8 */
    {0xC3, 0xAA},        /* 90 U+00EA */  {0xC3, 0xAB},        /* 91 U+00EB */
    {0xC3, 0xAD},        /* 92 U+00ED */  {0xC3, 0xAC},        /* 93 U+00EC */
    {0xC3, 0xAE},        /* 94 U+00EE */  {0xC3, 0xAF},        /* 95 U+00EF */
    {0xC3, 0xB1},        /* 96 U+00F1 */  {0xC3, 0xB3},        /* 97 U+00F3 */
    {0xC3, 0xB2},        /* 98 U+00F2 */  {0xC3, 0xB4},        /* 99 U+00F4 */
    {0xC3, 0xB6},        /* 9A U+00F6 */  {0xC3, 0xB5},        /* 9B U+00F5 */
    {0xC3, 0xBA},        /* 9C U+00FA */  {0xC3, 0xB9},        /* 9D U+00F9 */
    {0xC3, 0xBB},        /* 9E U+00FB */  {0xC3, 0xBC},        /* 9F U+00FC */
    {0xE2, 0x80, 0xA0},  /* A0 U+2020 */  {0xC2, 0xB0},        /* A1 U+00B0 */
    {0xC2, 0xA2},        /* A2 U+00A2 */  {0xC2, 0xA3},        /* A3 U+00A3 */
    {0xC2, 0xA7},        /* A4 U+00A7 */  {0xE2, 0x80, 0xA2},  /* A5 U+2022 */
    {0xC2, 0xB6},        /* A6 U+00B6 */  {0xC3, 0x9F},        /* A7 U+00DF */
    {0xC2, 0xAE},        /* A8 U+00AE */  {0xC2, 0xA9},        /* A9 U+00A9 */
    {0xE2, 0x84, 0xA2},  /* AA U+2122 */  {0xC2, 0xB4},        /* AB U+00B4 */
    {0xC2, 0xA8},        /* AC U+00A8 */  {0xE2, 0x89, 0xA0},  /* AD U+2260 */
    {0xC3, 0x86},        /* AE U+00C6 */  {0xC3, 0x98},        /* AF U+00D8 */
    {0xE2, 0x88, 0x9E},  /* B0 U+221E */  {0xC2, 0xB1},        /* B1 U+00B1 */
    {0xE2, 0x89, 0xA4},  /* B2 U+2264 */  {0xE2, 0x89, 0xA5},  /* B3 U+2265 */
    {0xC2, 0xA5},        /* B4 U+00A5 */  {0xC2, 0xB5},        /* B5 U+00B5 */
    {0xE2, 0x88, 0x82},  /* B6 U+2202 */  {0xE2, 0x88, 0x91},  /* B7 U+2211 */
    {0xE2, 0x88, 0x8F},  /* B8 U+220F */  {0xCF, 0x80},        /* B9 U+03C0 */
    {0xE2, 0x88, 0xAB},  /* BA U+222B */  {0xC2, 0xAA},        /* BB U+00AA */
    {0xC2, 0xBA},        /* BC U+00BA */  {0xCE, 0xA9},        /* BD U+03A9 */
    {0xC3, 0xA6},        /* BE U+00E6 */  {0xC3, 0xB8},        /* BF U+00F8 */
    {0xC2, 0xBF},        /* C0 U+00BF */  {0xC2, 0xA1},        /* C1 U+00A1 */
    {0xC2, 0xAC},        /* C2 U+00AC */  {0xE2, 0x88, 0x9A},  /* C3 U+221A */
    {0xC6, 0x92},        /* C4 U+0192 */  {0xE2, 0x89, 0x88},  /* C5 U+2248 */
    {0xE2, 0x88, 0x86},  /* C6 U+2206 */  {0xC2, 0xAB},        /* C7 U+00AB */
    {0xC2, 0xBB},        /* C8 U+00BB */  {0xE2, 0x80, 0xA6},  /* C9 U+2026 */
    {0xC2, 0xA0},        /* CA U+00A0 */  {0xC3, 0x80},        /* CB U+00C0 */
    {0xC3, 0x83},        /* CC U+00C3 */  {0xC3, 0x95},        /* CD U+00D5 */
    {0xC5, 0x92},        /* CE U+0152 */  {0xC5, 0x93},        /* CF U+0153 */
    {0xE2, 0x80, 0x93},  /* D0 U+2013 */  {0xE2, 0x80, 0x94},  /* D1 U+2014 */
    {0xE2, 0x80, 0x9C},  /* D2 U+201C */  {0xE2, 0x80, 0x9D},  /* D3 U+201D */
    {0xE2, 0x80, 0x98},  /* D4 U+2018 */  {0xE2, 0x80, 0x99},  /* D5 U+2019 */
    {0xC3, 0xB7},        /* D6 U+00F7 */  {0xE2, 0x97, 0x8A},  /* D7 U+25CA */
    {0xC3, 0xBF},        /* D8 U+00FF */  {0xC5, 0xB8},        /* D9 U+0178 */
    {0xE2, 0x81, 0x84},  /* DA U+2044 */  {0xE2, 0x82, 0xAC},  /* DB U+20AC */
    {0xE2, 0x80, 0xB9},  /* DC U+2039 */  {0xE2, 0x80, 0xBA},  /* DD U+203A */
    {0xEF, 0xAC, 0x81},  /* DE U+FB01 */  {0xEF, 0xAC, 0x82},  /* DF U+FB02 */
    {0xE2, 0x80, 0xA1},  /* E0 U+2021 */  {0xC2, 0xB7},        /* E1 U+00B7 */
    {0xE2, 0x80, 0x9A},  /* E2 U+201A */  {0xE2, 0x80, 0x9E},  /* E3 U+201E */
    {0xE2, 0x80, 0xB0},  /* E4 U+2030 */  {0xC3, 0x82},        /* E5 U+00C2 */
    {0xC3, 0x8A},        /* E6 U+00CA */  {0xC3, 0x81},        /* E7 U+00C1 */
    {0xC3, 0x8B},        /* E8 U+00CB */  {0xC3, 0x88},        /* E9 U+00C8 */
    {0xC3, 0x8D},        /* EA U+00CD */  {0xC3, 0x8E},        /* EB U+00CE */
    {0xC3, 0x8F},        /* EC U+00CF */  {0xC3, 0x8C},        /* ED U+00CC */
    {0xC3, 0x93},        /* EE U+00D3 */  {0xC3, 0x94},        /* EF U+00D4 */
    {0xEF, 0xA3, 0xBF},  /* F0 U+F8FF */  {0xC3, 0x92},        /* F1 U+00D2 */
    {0xC3, 0x9A},        /* F2 U+00DA */  {0xC3, 0x9B},        /* F3 U+00DB */
    {0xC3, 0x99},        /* F4 U+00D9 */  {0xC4, 0xB1},        /* F5 U+0131 */
    {0xCB, 0x86},        /* F6 U+02C6 */  {0xCB, 0x9C},        /* F7 U+02DC */
    {0xC2, 0xAF},        /* F8 U+00AF */  {0xCB, 0x98},        /* F9 U+02D8 */
    {0xCB, 0x99},        /* FA U+02D9 */  {0xCB, 0x9A},        /* FB U+02DA */
    {0xC2, 0xB8},        /* FC U+00B8 */  {0xCB, 0x9D},        /* FD U+02DD */
    {0xCB, 0x9B},        /* FE U+02DB */  {0xCB, 0x87},        /* FF U+02C7 */
};

struct CodePage {
    const Utf8Slot *table;
    unsigned first;       /* code of the table's first entry */
    unsigned count;       /* number of entries */
    uint8_t replacement;  /* code for a character the page lacks */
};

constexpr CodePage cp437 = {cp437_utf8_table, 0x7F, 129, 0xFF};
constexpr CodePage macroman = {macroman_utf8_table, 0x80, 128, 0xD7};

/* Output cursor: puts bytes one at a time into an optional buffer and
 * stops when the limit is used up, ending the text with a NUL. */
struct Emitter {
    char *out;
    size_t pos = 0;
    int limit;   /* > 0: bytes still allowed, NUL included; else no limit */

    /* Returns false once the output is full. */
    bool emit(const uint8_t *bytes, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            if (out) out[pos] = static_cast<char>(bytes[i]);
            if (limit > 0 && --limit == 0) {
                if (out) out[pos] = '\0';
                return false;
            }
            ++pos;
        }
        return true;
    }
};

size_t slot_length(const Utf8Slot &slot)
{
    size_t n = 0;
    while (n < 4 && slot[n]) ++n;
    return n;
}

int page_to_utf8(const CodePage &page, const char *src, char *out, int limit)
{
    Emitter em{out, 0, limit};
    int count = 0;
    const uint8_t nul = 0;
    if (src) {
        for (const uint8_t *s = reinterpret_cast<const uint8_t *>(src); *s; ++s) {
            const uint8_t *bytes = s;
            size_t n = 1;
            if (*s >= page.first) {
                bytes = page.table[*s - page.first];
                n = slot_length(page.table[*s - page.first]);
            }
            count += static_cast<int>(n);
            if (!em.emit(bytes, n)) return count;
        }
    }
    ++count;
    em.emit(&nul, 1);
    return count;
}

/* Length of the sequence a lead byte starts (lead bytes below 0xC2 are
 * handled before this is asked). */
size_t sequence_length(uint8_t lead)
{
    if (lead <= 0xDF) return 2;
    if (lead <= 0xEF) return 3;
    return 4;
}

uint8_t lookup_sequence(const CodePage &page, const uint8_t *seq, size_t n)
{
    for (unsigned i = 0; i < page.count; ++i) {
        const Utf8Slot &slot = page.table[i];
        if (slot_length(slot) == n && std::memcmp(slot, seq, n) == 0)
            return static_cast<uint8_t>(page.first + i);
    }
    return page.replacement;
}

int utf8_to_page(const CodePage &page, const char *src, char *out, int limit)
{
    Emitter em{out, 0, limit};
    int count = 0;
    const uint8_t nul = 0;
    if (src) {
        const uint8_t *s = reinterpret_cast<const uint8_t *>(src);
        while (*s) {
            uint8_t code;
            if (*s < page.first) {
                code = *s++;
            } else if (*s <= 0xC1) {
                code = page.replacement;   /* not a lead byte */
                ++s;
            } else {
                size_t want = sequence_length(*s);
                size_t n = 1;
                while (n < want && s[n]) ++n;
                code = n == want ? lookup_sequence(page, s, n) : page.replacement;
                s += n;
            }
            ++count;
            if (!em.emit(&code, 1)) return count;
        }
    }
    ++count;
    em.emit(&nul, 1);
    return count;
}

} // namespace

int tav_cp437_to_utf8(const char *src, char *out, int limit)
{
    return page_to_utf8(cp437, src, out, limit);
}

int tav_utf8_to_cp437(const char *src, char *out, int limit)
{
    return utf8_to_page(cp437, src, out, limit);
}

int tav_macroman_to_utf8(const char *src, char *out, int limit)
{
    return page_to_utf8(macroman, src, out, limit);
}

int tav_utf8_to_macroman(const char *src, char *out, int limit)
{
    return utf8_to_page(macroman, src, out, limit);
}

}  // namespace tavrin
