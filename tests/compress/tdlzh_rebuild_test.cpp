// Teledisk advanced compression over long streams: the adaptive Huffman tree
// is rebuilt (frequencies halved) each time its root count reaches 0x8000,
// first after about 32000 symbols, then after every 16000 or so.  The
// streams here come from an encoder written in this file from the published
// LZHUF algorithm (Okumura and Yoshizaki), with a tree of its own, so that a
// fault in the library's tree is not mirrored by the encoder that made the
// test data.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/td_crc.h"
#include "compress_testutil.h"
#include "tavrin/core/bytes.h"
#include "tavrin/compress.h"
#include "tavrin/errors.h"

using namespace tavrin;

using comptest::Bytes;

namespace {

// LZHUF with the Teledisk parameters: a 4096-byte window, matches of 3 to 60
// bytes, 314 symbols (256 literals, then one per match length).
class IndependentLzhuf {
public:
    static constexpr int kLeaves = 314;
    static constexpr int kPositions = 2 * kLeaves - 1;  // 627 tree positions
    static constexpr int kRoot = kPositions - 1;
    static constexpr uint32_t kRebuildAt = 0x8000;
    static constexpr int kLongest = 60;
    static constexpr size_t kWindow = 4096;

    IndependentLzhuf()
    {
        // Leaves 0..313 in symbol order with count 1, then each internal
        // node over the next two positions, the root last.
        for (int s = 0; s < kLeaves; ++s) node_[s] = Node{1, true, s};
        for (int p = kLeaves, first = 0; p < kPositions; ++p, first += 2)
            node_[p] = Node{node_[first].count + node_[first + 1].count, false, first};
        relink();
    }

    Bytes encode(const Bytes &data)
    {
        std::vector<long> last_seen(1 << 15, -1);
        size_t at = 0;
        while (at < data.size()) {
            size_t length = 0, distance = 0;
            if (at + 3 <= data.size()) {
                unsigned h = (data[at] * 1021u + data[at + 1] * 37u + data[at + 2]) & 0x7FFF;
                long from = last_seen[h];
                last_seen[h] = static_cast<long>(at);
                if (from >= 0 && at - static_cast<size_t>(from) < kWindow) {
                    while (length < kLongest && at + length < data.size() &&
                           data[static_cast<size_t>(from) + length] == data[at + length])
                        ++length;
                    distance = at - static_cast<size_t>(from);
                }
            }
            if (length >= 3) {
                put_symbol(static_cast<int>(256 + length - 3));
                put_position(static_cast<unsigned>(distance - 1));
            } else {
                length = 1;
                put_symbol(data[at]);
            }
            at += length;
        }
        // Fill the last byte with the first bits of a match code, which no
        // decoder can complete.
        for (int bit : code_of(256)) {
            if (bit_count_ == 0) break;
            put_bit(bit);
        }
        while (bit_count_ != 0) put_bit(0);
        return out_;
    }

    int rebuilds() const { return rebuilds_; }

private:
    struct Node {
        uint32_t count;
        bool leaf;
        int index;   // the symbol of a leaf, else the position of the first child
    };

    // Parents of every position and positions of every leaf, from node_.
    void relink()
    {
        for (int p = 0; p < kPositions; ++p) {
            if (node_[p].leaf) {
                leaf_at_[node_[p].index] = p;
            } else {
                up_[node_[p].index] = p;
                up_[node_[p].index + 1] = p;
            }
        }
    }

    std::vector<int> code_of(int symbol) const
    {
        std::vector<int> reversed;
        for (int p = leaf_at_[symbol]; p != kRoot; p = up_[p]) reversed.push_back(p & 1);
        return std::vector<int>(reversed.rbegin(), reversed.rend());
    }

    // Halves every leaf's count (rounding up), keeps the leaves in their
    // order and builds the internal nodes again: each pair, from the bottom
    // up, goes in after every node whose count does not exceed its own.
    void rebuild()
    {
        ++rebuilds_;
        std::vector<Node> sorted;
        for (const Node &n : node_)
            if (n.leaf) sorted.push_back(Node{(n.count + 1) / 2, true, n.index});
        for (int first = 0; sorted.size() < static_cast<size_t>(kPositions); first += 2) {
            Node joined{sorted[first].count + sorted[first + 1].count, false, first};
            auto after = sorted.end();
            while (after != sorted.begin() && (after - 1)->count > joined.count) --after;
            sorted.insert(after, joined);
        }
        for (int p = 0; p < kPositions; ++p) node_[p] = sorted[p];
        relink();
    }

    // One more occurrence of the symbol: each node on its path counts one
    // more; a node whose count passes the next position's trades places with
    // the last node of a smaller count, taking its subtree along.
    void count(int symbol)
    {
        if (node_[kRoot].count == kRebuildAt) rebuild();
        int p = leaf_at_[symbol];
        for (;;) {
            const uint32_t now = node_[p].count + 1;
            int q = p;
            while (q + 1 < kPositions && now > node_[q + 1].count) ++q;
            if (q != p) {
                std::swap(node_[p], node_[q]);   // p keeps q's count
                node_[q].count = now;
                relink_children(p);
                relink_children(q);
                p = q;
            } else {
                node_[p].count = now;
            }
            if (p == kRoot) break;
            p = up_[p];
        }
    }

    void relink_children(int p)
    {
        const Node &n = node_[p];
        if (n.leaf) {
            leaf_at_[n.index] = p;
        } else {
            up_[n.index] = p;
            up_[n.index + 1] = p;
        }
    }

    void put_bit(int bit)
    {
        byte_ = static_cast<uint8_t>(byte_ << 1 | bit);
        if (++bit_count_ == 8) {
            out_.push_back(byte_);
            byte_ = 0;
            bit_count_ = 0;
        }
    }

    void put_symbol(int symbol)
    {
        for (int bit : code_of(symbol)) put_bit(bit);
        count(symbol);
    }

    // The upper six bits of a position by the fixed code of LZHUF (lengths
    // 3 to 8, codes assigned in rising order), the lower six bits as they are.
    void put_position(unsigned position)
    {
        static const std::array<int, 64> kLength = [] {
            std::array<int, 64> len{};
            const int runs[][2] = {{3, 1}, {4, 3}, {5, 8}, {6, 12}, {7, 24}, {8, 16}};
            size_t i = 0;
            for (const auto &run : runs)
                for (int k = 0; k < run[1]; ++k) len[i++] = run[0];
            return len;
        }();
        const unsigned upper = position >> 6;
        unsigned code = 0;
        for (unsigned u = 0; u < upper; ++u) code += 1u << (8 - kLength[u]);
        for (int b = 7; b >= 8 - kLength[upper]; --b) put_bit(code >> b & 1);
        for (int b = 5; b >= 0; --b) put_bit(position >> b & 1);
    }

    std::array<Node, kPositions> node_{};
    std::array<int, kPositions> up_{};
    std::array<int, kLeaves> leaf_at_{};
    int rebuilds_ = 0;
    Bytes out_;
    uint8_t byte_ = 0;
    int bit_count_ = 0;
};

// Text-like data: words from a small vocabulary with noise, so that both
// literals and matches of many lengths and distances occur.
Bytes wordy_data(size_t n, unsigned seed)
{
    static const char *const kWords[] = {"track ", "sector ", "cylinder ", "head ", "disc ",
                                         "format ", "IMD ", "Teledisk ", "\r\n", "0123456789"};
    Bytes out;
    unsigned x = seed;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        if ((x >> 16) % 3 == 0) {
            out.push_back(static_cast<uint8_t>(x >> 8));
        } else {
            for (const char *w = kWords[(x >> 20) % 10]; *w; ++w)
                out.push_back(static_cast<uint8_t>(*w));
        }
    }
    out.resize(n);
    return out;
}

}  // namespace

TEST(TdlzhRebuild, LongStreamsExpandThroughManyRebuilds)
{
    comptest::ScratchDir dir;
    const uint8_t header_tail[8] = {0x00, 0x0A, 0x15, 0x00, 0x01, 0x80, 0x00, 0x02};
    struct Case {
        const char *what;
        Bytes data;
        int min_rebuilds;
    } cases[] = {
        {"noise, literals only", comptest::random_data(200000, 11), 10},
        {"words and noise", wordy_data(1000000, 5), 8},
        {"mixed runs and repeats", comptest::mixed_data(900000, 3), 9},
    };
    for (const Case &c : cases) {
        IndependentLzhuf encoder;
        Bytes file(12);
        file[0] = 't';
        file[1] = 'd';
        std::copy(header_tail, header_tail + 8, file.begin() + 2);
        vstore_put_le16(td_crc16(file.data(), 10), &file[10]);
        Bytes stream = encoder.encode(c.data);
        file.insert(file.end(), stream.begin(), stream.end());
        ASSERT_GE(encoder.rebuilds(), c.min_rebuilds) << c.what;

        const std::string path = dir.file("long.td0");
        comptest::write_file(path, file);
        CompressInstance *ci = nullptr;
        ASSERT_EQ(comp_open(&ci, path.c_str(), "tdlzh"), TAV_ERR_NONE) << c.what;
        Bytes plain = comptest::read_file(ci->tmpname);
        comp_abort(&ci);
        ASSERT_EQ(plain.size(), 12 + c.data.size()) << c.what;
        // Compare in pieces, so that a failure says where the streams part.
        size_t first_wrong = c.data.size();
        for (size_t i = 0; i < c.data.size(); ++i)
            if (plain[12 + i] != c.data[i]) {
                first_wrong = i;
                break;
            }
        EXPECT_EQ(first_wrong, c.data.size())
            << c.what << ": expanded bytes differ from byte " << first_wrong << " on, after "
            << encoder.rebuilds() << " rebuilds in the whole stream";
    }
}
