// A small LZSS + adaptive Huffman encoder producing the stream of Teledisk
// advanced compression, for tests and the decoder bench.  It shares the
// library's tree (tdlzh_start_huff / tdlzh_update) and finds matches with a
// short hash chain: speed and ratio do not matter here, only a valid stream.
#ifndef TAVRIN_TESTS_LZHUF_ENCODER_H
#define TAVRIN_TESTS_LZHUF_ENCODER_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../library/compress/layer.h"
#include "tavrin/td_crc.h"
#include "../../library/compress/tdlzh.h"
#include "tavrin/core/bytes.h"

using namespace tavrin;

namespace comptest {

class LzhufEncoder {
public:
    // How the bits after the last code are filled up to a byte: with a
    // prefix of a match code, which no decoder can finish (the stream ends
    // exactly), or with zero bits, as a plain encoder does.
    enum class Padding { Clean, Zero };

    explicit LzhufEncoder(bool use_matches = true) : matches_(use_matches)
    {
        tree_ = static_cast<TdlzhInstance *>(std::calloc(1, sizeof(TdlzhInstance)));
        tdlzh_start_huff(tree_);
    }
    ~LzhufEncoder() { std::free(tree_); }
    LzhufEncoder(const LzhufEncoder &) = delete;
    LzhufEncoder &operator=(const LzhufEncoder &) = delete;

    // Codes data; the greedy matcher takes the longest match it finds.
    std::vector<uint8_t> encode(const std::vector<uint8_t> &data, Padding pad = Padding::Clean)
    {
        std::vector<int> head(1 << 16, -1), prev(kWindow, -1);
        size_t i = 0;
        while (i < data.size()) {
            size_t best_len = 0, best_dist = 0;
            if (matches_ && i + 3 <= data.size()) {
                unsigned h = hash(&data[i]);
                int chain = 0;
                for (int j = head[h]; j >= 0 && chain < 48 && best_len < TDLZH_MAX_MATCH;
                     j = prev[j & (kWindow - 1)], ++chain) {
                    size_t dist = i - static_cast<size_t>(j);
                    if (dist > kMaxDistance) break;
                    size_t len = 0;
                    while (len < TDLZH_MAX_MATCH && i + len < data.size() &&
                           data[j + len] == data[i + len])
                        ++len;
                    if (len > best_len) best_len = len, best_dist = dist;
                }
            }
            last_was_match_ = best_len > TDLZH_THRESHOLD;
            if (last_was_match_) {
                put_symbol(static_cast<int>(256 + best_len - (TDLZH_THRESHOLD + 1)));
                put_position(static_cast<unsigned>(best_dist - 1));
            } else {
                best_len = 1;
                put_symbol(data[i]);
            }
            for (size_t k = 0; k < best_len; ++k, ++i) {
                if (i + 3 <= data.size()) {
                    unsigned h = hash(&data[i]);
                    prev[i & (kWindow - 1)] = head[h];
                    head[h] = static_cast<int>(i);
                }
            }
        }
        finish(pad);
        return std::move(out_);
    }

    // A whole advanced-compression Teledisk file: a header with the
    // signature "td" followed by the coded plain file body.
    static std::vector<uint8_t> teledisk_file(const std::vector<uint8_t> &plain_body,
                                              const uint8_t header_bytes_2_to_9[8],
                                              Padding pad = Padding::Clean)
    {
        std::vector<uint8_t> file(12);
        file[0] = 't';
        file[1] = 'd';
        std::memcpy(&file[2], header_bytes_2_to_9, 8);
        vstore_put_le16(td_crc16(file.data(), 10), &file[10]);
        LzhufEncoder enc;
        std::vector<uint8_t> body = enc.encode(plain_body, pad);
        file.insert(file.end(), body.begin(), body.end());
        return file;
    }

    // Whether the last symbol coded was a match.
    bool last_was_match() const { return last_was_match_; }

private:
    static constexpr size_t kMaxDistance = 4095;
    static constexpr size_t kWindow = 4096;  // chain links kept

    static unsigned hash(const uint8_t *p) { return (p[0] << 8 ^ p[1] << 4 ^ p[2]) & 0xFFFF; }

    void put_bit(int bit)
    {
        acc_ = static_cast<uint8_t>(acc_ << 1 | (bit & 1));
        if (++nbits_ == 8) {
            out_.push_back(acc_);
            acc_ = 0;
            nbits_ = 0;
        }
    }

    // The code of a symbol, root first: from the leaf's position up, each
    // position is the first (0) or the second (1) child of its parent.
    std::vector<int> code_of(int symbol) const
    {
        std::vector<int> bits;
        for (int pos = tree_->parent[symbol + TDLZH_NODES]; pos != TDLZH_ROOT;
             pos = tree_->parent[pos])
            bits.push_back(pos - tree_->child[tree_->parent[pos]]);
        return std::vector<int>(bits.rbegin(), bits.rend());
    }

    void put_symbol(int symbol)
    {
        for (int b : code_of(symbol)) put_bit(b);
        tdlzh_update(tree_, symbol);
    }

    // Upper six bits through the variable-length code, lower six plain.
    void put_position(unsigned p)
    {
        static const int kLengthRuns[][3] = {
            // first upper value, number of values, code length
            {0, 1, 3}, {1, 3, 4}, {4, 8, 5}, {12, 12, 6}, {24, 24, 7}, {48, 16, 8}};
        unsigned upper = p >> 6;
        unsigned first_index = 0;
        for (const auto &run : kLengthRuns) {
            unsigned entries = 1u << (8 - run[2]);
            if (upper < static_cast<unsigned>(run[0] + run[1])) {
                unsigned index = first_index + (upper - run[0]) * entries;
                for (int b = 7; b >= 8 - run[2]; --b) put_bit((index >> b) & 1);
                break;
            }
            first_index += run[1] * entries;
        }
        for (int b = 5; b >= 0; --b) put_bit((p >> b) & 1);
    }

    void finish(Padding pad)
    {
        if (nbits_ == 0) return;
        std::vector<int> fill = code_of(256);
        for (size_t k = 0; nbits_ != 0; ++k)
            put_bit(pad == Padding::Clean && k < fill.size() ? fill[k] : 0);
    }

    bool matches_;
    bool last_was_match_ = false;
    TdlzhInstance *tree_;
    std::vector<uint8_t> out_;
    uint8_t acc_ = 0;
    int nbits_ = 0;
};

}  // namespace comptest

#endif
