// The implode decoder: a hand-decoded stream, round trips through the test
// encoder in every header mode, the header and distance errors, and the
// callbacks' contract (pieces of 4096, stopping, end of input, left-over
// input).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compress/implode.h"
#include "implode_encoder.h"

using namespace tavrin;

using implodetest::Bytes;
using implodetest::ImplodeEncoder;

namespace {

// Hands out the input in pieces of at most `piece` bytes.
struct Input {
    Bytes data;
    size_t piece = 1 << 20;
    size_t pos = 0;
    int calls = 0;
};

unsigned feed(void *context, unsigned char **buf)
{
    auto *in = static_cast<Input *>(context);
    ++in->calls;
    const size_t n = std::min(in->piece, in->data.size() - in->pos);
    *buf = in->data.data() + in->pos;
    in->pos += n;
    return (unsigned)n;
}

struct Output {
    Bytes data;
    std::vector<unsigned> pieces;
    int stop_at = -1;   // answer non-zero on this call (0-based)
};

int take(void *context, unsigned char *data, unsigned length)
{
    auto *out = static_cast<Output *>(context);
    const int call = (int)out->pieces.size();
    out->pieces.push_back(length);
    out->data.insert(out->data.end(), data, data + length);
    return call == out->stop_at ? 1 : 0;
}

int run(const Bytes &stream, Output &out, size_t piece = 1 << 20)
{
    Input in{stream, piece};
    return explode(feed, &in, take, &out, nullptr, nullptr);
}

Bytes text_data(size_t n)
{
    static const char words[] = "the quick brown fox jumps over the lazy dog; ";
    Bytes b;
    for (size_t i = 0; b.size() < n; ++i) {
        b.insert(b.end(), words, words + sizeof words - 1);
        b.push_back((uint8_t)('0' + i % 10));
    }
    b.resize(n);
    return b;
}

Bytes noise(size_t n, uint32_t seed)
{
    Bytes b(n);
    for (auto &x : b) {
        seed = seed * 1103515245u + 12345u;
        x = (uint8_t)(seed >> 16);
    }
    return b;
}

}  // namespace

// Worked out bit by bit: plain literals, 1K window; 'A', 'I', a match of 11
// bytes at distance 2, then the end code.
TEST(Explode, HandDecodedStream)
{
    Output out;
    EXPECT_EQ(run({0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F}, out), EXPLODE_OK);
    EXPECT_EQ(std::string(out.data.begin(), out.data.end()), "AIAIAIAIAIAIA");
}

TEST(Explode, RoundTripsInEveryMode)
{
    Bytes mixed = text_data(9000);
    Bytes tail = noise(3000, 5);
    mixed.insert(mixed.end(), tail.begin(), tail.end());
    Bytes far = noise(4000, 9);   // repeats from nearly a whole window back
    far.insert(far.end(), far.begin() + 10, far.begin() + 900);
    const struct {
        const char *what;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"text", text_data(20000)},
        {"noise", noise(5000, 1)},
        {"one value", Bytes(70000, 0xE5)},
        {"mixed", mixed},
        {"far repeat", far},
        {"every byte value", [] {
             Bytes b;
             for (int i = 0; i < 512; ++i) b.push_back((uint8_t)i);
             return b;
         }()},
    };
    for (const auto &c : cases) {
        for (bool coded : {false, true}) {
            for (int dict : {4, 5, 6}) {
                SCOPED_TRACE(std::string(c.what) + (coded ? " coded" : " plain") + " dict " +
                             std::to_string(dict));
                Output out;
                ASSERT_EQ(run(ImplodeEncoder::encode(c.data, coded, dict), out, 7), EXPLODE_OK);
                EXPECT_EQ(out.data, c.data);
                // Full windows, then one shorter piece.
                for (size_t i = 0; i + 1 < out.pieces.size(); ++i) EXPECT_EQ(out.pieces[i], 4096u);
                if (!out.pieces.empty()) {
                    EXPECT_LE(out.pieces.back(), 4096u);
                }
                EXPECT_EQ(out.pieces.empty(), c.data.empty());
            }
        }
    }
}

TEST(Explode, HeaderAndDistanceErrors)
{
    ImplodeEncoder early(false, 4);
    early.literal('x');
    early.match(3, 2);   // reaches before the first byte
    early.end();
    ImplodeEncoder in_range(false, 6);
    in_range.literal('x');
    in_range.match(5, 1);
    in_range.end();
    const struct {
        Bytes stream;
        int result;
        size_t delivered;
    } cases[] = {
        {{0x02, 0x04}, EXPLODE_BAD_LITERAL, 0},
        {{0x00, 0x03}, EXPLODE_BAD_DICT, 0},
        {{0x01, 0x07}, EXPLODE_BAD_DICT, 0},
        {early.bytes(), EXPLODE_BAD_DIST, 1},   // the byte before it still goes out
        {in_range.bytes(), EXPLODE_OK, 6},
    };
    for (const auto &c : cases) {
        Output out;
        EXPECT_EQ(run(c.stream, out), c.result);
        EXPECT_EQ(out.data.size(), c.delivered);
    }
    // Only the empty stream with its end code.
    ImplodeEncoder empty(false, 4);
    empty.end();
    Output out;
    EXPECT_EQ(run(empty.bytes(), out), EXPLODE_OK);
    EXPECT_TRUE(out.pieces.empty());
}

// A non-zero answer stops the decoder at once, whether on a full window or
// on the final flush, and the callback is not called again.
TEST(Explode, OutputCallbackStops)
{
    for (size_t size : {size_t(100), size_t(10000)}) {
        Output out;
        out.stop_at = 0;
        EXPECT_EQ(run(ImplodeEncoder::encode(text_data(size), true, 6), out), EXPLODE_OUT_STOPPED);
        EXPECT_EQ(out.pieces.size(), 1u);
        EXPECT_EQ(out.pieces[0], size < 4096 ? size : 4096u);
    }
}

// Input that ends before the end code: result 2, and what was decoded so far
// is delivered by the final flush.
TEST(Explode, InputEndingEarly)
{
    const Bytes data = noise(6000, 3);
    Bytes stream = ImplodeEncoder::encode(data, false, 6, false);
    for (size_t cut : {size_t(0), size_t(1), size_t(2), stream.size() / 2, stream.size() - 1}) {
        SCOPED_TRACE(cut);
        Output out;
        EXPECT_EQ(run(Bytes(stream.begin(), stream.begin() + (long)cut), out, 3), EXPLODE_IN_ENDED);
        ASSERT_LE(out.data.size(), data.size());
        EXPECT_TRUE(std::equal(out.data.begin(), out.data.end(), data.begin()));
        if (cut == stream.size() / 2) {
            EXPECT_GT(out.data.size(), 2000u);
        }
    }
}

// A first buffer is used before the callback; the bytes after the end of
// the stream come back to the caller.
TEST(Explode, FirstBufferAndLeftOverInput)
{
    const Bytes data = text_data(3000);
    Bytes stream = ImplodeEncoder::encode(data, true, 5);
    const size_t used = stream.size();
    stream.insert(stream.end(), {0xDE, 0xAD, 0xBE});
    Input none{{}};
    Output out;
    unsigned left = (unsigned)stream.size();
    unsigned char *at = stream.data();
    EXPECT_EQ(explode(feed, &none, take, &out, &left, &at), EXPLODE_OK);
    EXPECT_EQ(out.data, data);
    EXPECT_EQ(none.calls, 0);
    EXPECT_EQ(left, 3u);
    EXPECT_EQ(at, stream.data() + used);

    // Split between the first buffer and the callback.
    Input rest{Bytes(stream.begin() + 10, stream.begin() + (long)used)};
    Output out2;
    left = 10;
    at = stream.data();
    EXPECT_EQ(explode(feed, &rest, take, &out2, &left, &at), EXPLODE_OK);
    EXPECT_EQ(out2.data, data);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(at, nullptr);
}
