// A test-only encoder of the PKWARE DCL implode format, so that the
// decoder's results can be checked by round trips.  It writes the two
// header bytes, then literals and matches (greedy, over hash chains of three
// bytes), then the end code.  Items can also be written one by one to
// build damaged streams.
#ifndef TAVRIN_TESTS_IMPLODE_ENCODER_H
#define TAVRIN_TESTS_IMPLODE_ENCODER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace implodetest {

using Bytes = std::vector<uint8_t>;

// A canonical code built from a compact table of code lengths (low four
// bits: a length; high four bits: repeats less one).
struct Code {
    std::vector<uint16_t> code;
    std::vector<uint8_t> length;

    template <size_t N>
    explicit Code(const uint8_t (&rep)[N])
    {
        for (uint8_t b : rep)
            for (int k = 0; k <= (b >> 4); ++k) length.push_back(b & 0x0F);
        code.assign(length.size(), 0);
        std::array<int, 16> count{};
        for (uint8_t l : length) count[l]++;
        std::array<int, 16> next{};
        int c = 0;
        count[0] = 0;
        for (int bits = 1; bits < 16; ++bits) {
            c = (c + count[bits - 1]) << 1;
            next[bits] = c;
        }
        for (size_t s = 0; s < length.size(); ++s) code[s] = (uint16_t)next[length[s]]++;
    }
};

inline const Code &literal_code()
{
    static const uint8_t rep[] = {
        11, 124, 8,   7,   28,  7,   188, 13, 76, 4,  10, 8,  12, 10, 12, 10, 8,  23, 8,  9,
        7,  6,   7,   8,   7,   6,   55,  8,  23, 24, 12, 11, 7,  9,  11, 12, 6,  7,  22, 5,
        7,  24,  6,   11,  9,   6,   7,   22, 7,  11, 38, 7,  9,  8,  25, 11, 8,  11, 9,  12,
        8,  12,  5,   38,  5,   38,  5,   11, 7,  5,  6,  21, 6,  10, 53, 8,  7,  24, 10, 27,
        44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
    static const Code c(rep);
    return c;
}
inline const Code &length_code()
{
    static const uint8_t rep[] = {2, 35, 36, 53, 38, 23};
    static const Code c(rep);
    return c;
}
inline const Code &distance_code()
{
    static const uint8_t rep[] = {2, 20, 53, 230, 247, 151, 248};
    static const Code c(rep);
    return c;
}

constexpr uint16_t kBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t kExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

class ImplodeEncoder {
public:
    // coded: literals through the literal code; dict: 4, 5 or 6.
    ImplodeEncoder(bool coded, int dict) : coded_(coded), dict_(dict)
    {
        out_.push_back(coded ? 1 : 0);
        out_.push_back((uint8_t)dict);
    }

    void literal(uint8_t b)
    {
        bits(0, 1);
        if (coded_)
            huff(literal_code(), b);
        else
            bits(b, 8);
    }

    // A match of len (2 to 518) bytes at distance dist back.
    void match(unsigned len, unsigned dist)
    {
        bits(1, 1);
        length(len);
        const int low = len == 2 ? 2 : dict_;
        const unsigned d = dist - 1;
        huff(distance_code(), d >> low);
        bits(d & ((1u << low) - 1), low);
    }

    void end()
    {
        bits(1, 1);
        length(519);
    }

    // The stream so far, the last partial byte padded with zero bits.
    Bytes bytes() const
    {
        Bytes b = out_;
        if (nbits_) b.push_back((uint8_t)acc_);
        return b;
    }

    // The whole of data, matches where greedy search finds them, then the
    // end code.
    static Bytes encode(const Bytes &data, bool coded, int dict, bool matches = true)
    {
        ImplodeEncoder e(coded, dict);
        const size_t window = size_t(64) << dict;
        // Chains of earlier positions with the same three bytes.
        std::vector<int32_t> head(1 << 16, -1), prev(data.size(), -1);
        auto key = [&](size_t i) {
            return ((uint32_t)data[i] * 506832829u ^ (uint32_t)data[i + 1] << 8 ^ data[i + 2]) &
                   0xFFFF;
        };
        auto remember = [&](size_t k) {
            if (k + 2 >= data.size()) return;
            const uint32_t h = key(k);
            prev[k] = head[h];
            head[h] = (int32_t)k;
        };
        size_t i = 0;
        while (i < data.size()) {
            unsigned best = 0, best_dist = 0;
            if (matches && i + 2 < data.size()) {
                int tries = 0;
                for (int32_t from = head[key(i)]; from >= 0 && tries < 16;
                     from = prev[(size_t)from], ++tries) {
                    if (i - (size_t)from > window) break;
                    unsigned n = 0;
                    while (n < 518 && i + n < data.size() && data[(size_t)from + n] == data[i + n])
                        ++n;
                    if (n > best) best = n, best_dist = (unsigned)(i - (size_t)from);
                }
            }
            // A two-byte match from close by, where nothing longer was found.
            if (matches && best < 3 && i + 1 < data.size()) {
                best = 0;
                for (unsigned d = 1; d <= 32 && d <= i; ++d)
                    if (data[i - d] == data[i] && data[i - d + 1] == data[i + 1]) {
                        best = 2, best_dist = d;
                        break;
                    }
            }
            const size_t step = best >= 2 ? best : 1;
            if (best >= 2)
                e.match(best, best_dist);
            else
                e.literal(data[i]);
            for (size_t k = i; k < i + step; ++k) remember(k);
            i += step;
        }
        e.end();
        return e.bytes();
    }

private:
    void bits(unsigned value, int n)
    {
        for (int k = 0; k < n; ++k) {
            acc_ |= ((value >> k) & 1u) << nbits_;
            if (++nbits_ == 8) {
                out_.push_back((uint8_t)acc_);
                acc_ = 0;
                nbits_ = 0;
            }
        }
    }

    // Codes go out most significant bit first, each bit inverted.
    void huff(const Code &c, unsigned symbol)
    {
        for (int k = c.length[symbol] - 1; k >= 0; --k) bits(((c.code[symbol] >> k) & 1u) ^ 1u, 1);
    }

    void length(unsigned len)
    {
        int s = 0;
        while (!(len >= kBase[s] && len < kBase[s] + (1u << kExtra[s]))) ++s;
        huff(length_code(), (unsigned)s);
        bits(len - kBase[s], kExtra[s]);
    }

    bool coded_;
    int dict_;
    Bytes out_;
    unsigned acc_ = 0;
    int nbits_ = 0;
};

}  // namespace implodetest

#endif
