// PKWARE DCL implode decoder.
//
// Stream: byte 0 is 0 (literals are plain 8-bit values) or 1 (literals are
// coded with the literal code); byte 1 is the number of low distance bits,
// 4, 5 or 6 (windows of 1024, 2048, 4096 bytes).  Then items, bits taken
// least significant first:
//   0, literal                 8 plain bits, or one literal-code symbol
//   1, length symbol, extra    length = base + extra bits; 519 ends the stream
//      distance symbol, low    distance = (symbol << low count) + low bits + 1,
//                              low count 2 for length 2, else the header's
// The three Huffman codes are fixed.  Their codes are sent with the bits
// inverted, which makes them canonical codes read one bit at a time.  They
// are kept as compact tables of code lengths: each byte is a code length in
// its low four bits and a repeat count less one in its high four bits.
#include "implode.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrin {

namespace {

constexpr int kMaxBits = 13;          // longest code
constexpr int kLiteralSymbols = 256;
constexpr int kLengthSymbols = 16;
constexpr int kDistanceSymbols = 64;
constexpr unsigned kEndLength = 519;  // the length that ends the stream
constexpr unsigned kWindowMask = EXPLODE_WINDOW - 1;
constexpr unsigned kShortMatch = 2;   // its distance has 2 low bits
constexpr unsigned kShortMatchBits = 2;
constexpr int kMinDictBits = 4;
constexpr int kMaxDictBits = 6;

constexpr uint8_t kLiteralLengths[] = {
    11, 124, 8,   7,   28,  7,   188, 13, 76, 4,  10, 8,  12, 10, 12, 10, 8,  23, 8,  9,
    7,  6,   7,   8,   7,   6,   55,  8,  23, 24, 12, 11, 7,  9,  11, 12, 6,  7,  22, 5,
    7,  24,  6,   11,  9,   6,   7,   22, 7,  11, 38, 7,  9,  8,  25, 11, 8,  11, 9,  12,
    8,  12,  5,   38,  5,   38,  5,   11, 7,  5,  6,  21, 6,  10, 53, 8,  7,  24, 10, 27,
    44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173,
};
constexpr uint8_t kLengthLengths[] = {2, 35, 36, 53, 38, 23};
constexpr uint8_t kDistanceLengths[] = {2, 20, 53, 230, 247, 151, 248};

// Length symbols: base length and number of extra bits.
constexpr uint16_t kLengthBase[kLengthSymbols] = {3,  2,  4,  5,  6,  7,   8,   9,
                                                  10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t kLengthExtra[kLengthSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// A canonical code: the number of codes of each length, and the symbols in
// code order (by length, then by symbol).
template <int Symbols>
struct Huffman {
    std::array<uint16_t, kMaxBits + 1> count{};
    std::array<uint16_t, Symbols> symbol{};
};

// Expands a compact table and builds the code from it.  The tables are
// constant and complete; the checks below make that a compile-time fact.
template <int Symbols, size_t N>
constexpr Huffman<Symbols> explode_construct(const uint8_t (&rep)[N])
{
    std::array<uint8_t, Symbols> length{};
    int symbols = 0;
    for (uint8_t b : rep) {
        const int times = (b >> 4) + 1;
        for (int k = 0; k < times && symbols < Symbols; ++k)
            length[symbols++] = static_cast<uint8_t>(b & 0x0F);
    }
    Huffman<Symbols> h;
    for (int s = 0; s < Symbols; ++s) h.count[length[s]]++;
    std::array<uint16_t, kMaxBits + 2> offset{};
    for (int len = 1; len <= kMaxBits; ++len) offset[len + 1] = offset[len] + h.count[len];
    for (int s = 0; s < Symbols; ++s)
        if (length[s] != 0) h.symbol[offset[length[s]]++] = static_cast<uint16_t>(s);
    return h;
}

// Whether a code uses every bit sequence (so that every input decodes).
template <int Symbols>
constexpr bool complete(const Huffman<Symbols> &h)
{
    long left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left = left * 2 - h.count[len];
        if (left < 0) return false;
    }
    return left == 0;
}

// Built at compile time, so there is no run-time set-up to guard.
constexpr auto kLiteralCode = explode_construct<kLiteralSymbols>(kLiteralLengths);
constexpr auto kLengthCode = explode_construct<kLengthSymbols>(kLengthLengths);
constexpr auto kDistanceCode = explode_construct<kDistanceSymbols>(kDistanceLengths);
static_assert(complete(kLiteralCode) && complete(kLengthCode) && complete(kDistanceCode));

// Thrown by a bit read when the input runs out; caught in explode, after
// which the state is only used for the final flush of the window.
struct InputEnded {};

struct State {
    ExplodeInFn infun;
    void *inhow;
    unsigned char *in;
    unsigned left;
    uint32_t bitbuf;
    int bitcnt;
    ExplodeOutFn outfun;
    void *outhow;
    unsigned next;   // bytes in the window
    bool first;      // still in the first window
    unsigned char out[EXPLODE_WINDOW];
};

// need bits (0 to 16), least significant first.
unsigned explode_bits(State &s, int need)
{
    uint32_t val = s.bitbuf;
    while (s.bitcnt < need) {
        if (s.left == 0) {
            s.left = s.infun(s.inhow, &s.in);
            if (s.left == 0 || !s.in) {
                s.left = 0;
                throw InputEnded{};
            }
        }
        val |= static_cast<uint32_t>(*s.in++) << s.bitcnt;
        s.left--;
        s.bitcnt += 8;
    }
    s.bitbuf = val >> need;
    s.bitcnt -= need;
    return val & ((1u << need) - 1);
}

template <int Symbols>
unsigned explode_decode(State &s, const Huffman<Symbols> &h)
{
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
        code |= static_cast<int>(explode_bits(s, 1) ^ 1);
        const int count = h.count[len];
        if (code < first + count) return h.symbol[index + (code - first)];
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return 0;   // not reached: every code is complete
}

// Adds one byte to the window, handing a full window to the output.
bool put_byte(State &s, unsigned char b)
{
    s.out[s.next++] = b;
    if (s.next < EXPLODE_WINDOW) return true;
    if (s.outfun(s.outhow, s.out, s.next)) return false;
    s.next = 0;
    s.first = false;
    return true;
}

int explode_run(State &s)
{
    const unsigned lit = explode_bits(s, 8);
    if (lit > 1) return EXPLODE_BAD_LITERAL;
    const unsigned dict = explode_bits(s, 8);
    if (dict < kMinDictBits || dict > kMaxDictBits) return EXPLODE_BAD_DICT;
    for (;;) {
        if (explode_bits(s, 1)) {
            const unsigned sym = explode_decode(s, kLengthCode);
            unsigned len = kLengthBase[sym] + explode_bits(s, kLengthExtra[sym]);
            if (len == kEndLength) return EXPLODE_OK;
            const unsigned low = len == kShortMatch ? kShortMatchBits : dict;
            unsigned dist = explode_decode(s, kDistanceCode) << low;
            dist += explode_bits(s, static_cast<int>(low)) + 1;
            if (s.first && dist > s.next) return EXPLODE_BAD_DIST;
            while (len--) {
                const unsigned char b = s.out[(s.next - dist) & kWindowMask];
                if (!put_byte(s, b)) return EXPLODE_OUT_STOPPED;
            }
        } else {
            const unsigned b = lit ? explode_decode(s, kLiteralCode) : explode_bits(s, 8);
            if (!put_byte(s, static_cast<unsigned char>(b))) return EXPLODE_OUT_STOPPED;
        }
    }
}

}  // namespace

int explode(ExplodeInFn infun, void *inhow, ExplodeOutFn outfun, void *outhow,
                       unsigned *left, unsigned char **in)
{
    State s;
    s.infun = infun;
    s.inhow = inhow;
    s.left = (left && in && *in) ? *left : 0;
    s.in = s.left ? *in : nullptr;
    s.bitbuf = 0;
    s.bitcnt = 0;
    s.outfun = outfun;
    s.outhow = outhow;
    s.next = 0;
    s.first = true;

    int err;
    try {
        err = explode_run(s);
    } catch (const InputEnded &) {
        err = EXPLODE_IN_ENDED;
    }
    if (err != EXPLODE_OUT_STOPPED && s.next && s.outfun(s.outhow, s.out, s.next) &&
        err == EXPLODE_OK)
        err = EXPLODE_OUT_STOPPED;
    if (left) *left = s.left;
    if (in) *in = s.left ? s.in : nullptr;
    return err;
}

}  // namespace tavrin
