// Teledisk advanced compression: the CRC, the decoder and the method.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compress/layer.h"
#include "tavrin/td_crc.h"
#include "compress/tdlzh.h"
#include "compress_testutil.h"
#include "lzhuf_encoder.h"
#include "tavrin/core/bytes.h"
#include "tavrin/compress.h"
#include "tavrin/errors.h"

using namespace tavrin;

using comptest::Bytes;
using comptest::LzhufEncoder;

namespace {

// Expands a bare stream (no file header) with the library's decoder, in
// pieces of the given size.
Bytes expand_stream(const Bytes &stream, uint16_t piece = TDLZH_BLOCK)
{
    Bytes copy = stream;
    copy.push_back(0);  // fmemopen needs a non-empty buffer
    FILE *in = fmemopen(copy.data(), stream.size(), "rb");
    auto *t = static_cast<TdlzhInstance *>(std::calloc(1, sizeof(TdlzhInstance)));
    t->in = in;
    tdlzh_init(t);
    Bytes out;
    std::vector<uint8_t> buf(piece);
    for (;;) {
        uint16_t got = tdlzh_decode(t, piece, buf.data());
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        if (got < piece) break;
    }
    std::fclose(in);
    std::free(t);
    return out;
}

const uint8_t kHeaderTail[8] = {0x00, 0x0A, 0x15, 0x00, 0x01, 0x80, 0x00, 0x02};

}  // namespace

TEST(TdCrc, KnownValues)
{
    EXPECT_EQ(td_crc16("abc", 3), 0x8089);
    EXPECT_EQ(td_crc16("", 0), 0);
    EXPECT_EQ(td_crc16("\xFF\xFF\xFF", 3) & 0xFF, 0x34);  // the Teledisk end marker's check byte
    // A real Teledisk header: "TD", then bytes 2..9, CRC 0x7263 at bytes 10..11.
    const uint8_t header[10] = {'T', 'D', 0x00, 0x6D, 0x15, 0x00, 0x04, 0x80, 0x00, 0x02};
    EXPECT_EQ(td_crc16(header, sizeof header), 0x7263);
    EXPECT_EQ(td_crc16("123456789", 9), 0x0FB3);

    // Every length, against the CRC worked out a bit at a time.
    const Bytes data = comptest::mixed_data(600, 3);
    for (size_t n = 0; n <= data.size(); n += (n < 40 ? 1 : 37)) {
        uint16_t crc = 0;
        for (size_t i = 0; i < n; ++i) {
            crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0xA097 : crc << 1);
        }
        EXPECT_EQ(td_crc16(data.data(), n), crc) << n;
    }
}

TEST(TdlzhDecoder, RoundTripsWholeStreams)
{
    struct Case {
        const char *what;
        Bytes data;
        bool matches;
    };
    Bytes tail_match = comptest::mixed_data(3000, 7);
    tail_match.insert(tail_match.end(), tail_match.begin() + 100, tail_match.begin() + 160);
    const Case cases[] = {
        {"one byte", Bytes{0x41}, true},
        {"literals only", comptest::mixed_data(5000, 1), false},
        {"mixed, exact multiple of 512", comptest::mixed_data(512 * 9, 2), true},
        {"mixed, long enough to rebuild the tree", comptest::mixed_data(300000, 3), true},
        {"all one byte", Bytes(70000, 0xE5), true},
        {"ends on a match", tail_match, true},
    };
    for (const Case &c : cases) {
        LzhufEncoder enc(c.matches);
        Bytes stream = enc.encode(c.data);
        if (std::string(c.what) == "ends on a match") {
            ASSERT_TRUE(enc.last_was_match());
        }
        EXPECT_EQ(expand_stream(stream), c.data) << c.what;
        // A match that does not fit in one call finishes in the next.
        EXPECT_EQ(expand_stream(stream, 7), c.data) << c.what << ", small pieces";
    }
}

TEST(TdlzhDecoder, LastSymbolsSurviveWhateverThePadding)
{
    // The final codes sit in the last few bits of the file; a decoder that
    // stops when it cannot refill its bit buffer drops them.
    for (size_t n : {1u, 2u, 3u, 10u, 61u, 1000u}) {
        Bytes data = comptest::mixed_data(n, static_cast<unsigned>(n));
        LzhufEncoder enc;
        Bytes out = expand_stream(enc.encode(data, LzhufEncoder::Padding::Zero));
        ASSERT_GE(out.size(), data.size()) << n;
        // Zero padding may decode as a few more literals, never fewer bytes.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << n;
        EXPECT_LE(out.size(), data.size() + 7) << n;
    }
}

TEST(TdlzhDecoder, EmptyAndGarbageInputEndCleanly)
{
    EXPECT_TRUE(expand_stream(Bytes{}).empty());
    // Random bytes decode to something; the decoder must stop at their end.
    Bytes noise = comptest::mixed_data(20000, 99);
    Bytes out = expand_stream(noise);
    EXPECT_GT(out.size(), 0u);
}

class TdlzhMethod : public ::testing::Test {
protected:
    comptest::ScratchDir dir;

    // Opens a file through the "tdlzh" method.
    int open(const Bytes &file, CompressInstance **ci)
    {
        std::string path = dir.file("image.td0");
        comptest::write_file(path, file);
        return comp_open(ci, path.c_str(), "tdlzh");
    }
};

TEST_F(TdlzhMethod, ExpandsToPlainFileWithNewHeaderCrc)
{
    Bytes body = comptest::mixed_data(4096 + 100, 5);
    Bytes file = LzhufEncoder::teledisk_file(body, kHeaderTail);
    CompressInstance *ci = nullptr;
    ASSERT_EQ(open(file, &ci), TAV_ERR_NONE);
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(ci->read_only, 1);
    Bytes plain = comptest::read_file(ci->tmpname);
    ASSERT_EQ(plain.size(), 12 + body.size());
    EXPECT_EQ(plain[0], 'T');
    EXPECT_EQ(plain[1], 'D');
    EXPECT_EQ(0, std::memcmp(&plain[2], kHeaderTail, 8));
    EXPECT_EQ(vstore_get_le16(&plain[10]), td_crc16(plain.data(), 10));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), plain.begin() + 12));
    EXPECT_STREQ(comp_get_name(ci), "tdlzh");
    EXPECT_EQ(comp_abort(&ci), TAV_ERR_NONE);
    EXPECT_EQ(ci, nullptr);
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
}

TEST_F(TdlzhMethod, EmptyDataGivesTheHeaderAlone)
{
    Bytes file = LzhufEncoder::teledisk_file(Bytes{}, kHeaderTail);
    ASSERT_EQ(file.size(), 12u);
    CompressInstance *ci = nullptr;
    ASSERT_EQ(open(file, &ci), TAV_ERR_NONE);
    Bytes plain = comptest::read_file(ci->tmpname);
    ASSERT_EQ(plain.size(), 12u);
    EXPECT_EQ(plain[0], 'T');
    EXPECT_EQ(vstore_get_le16(&plain[10]), td_crc16(plain.data(), 10));
    comp_abort(&ci);
}

TEST_F(TdlzhMethod, RejectsWhatIsNotItsOwn)
{
    Bytes good = LzhufEncoder::teledisk_file(comptest::mixed_data(100, 1), kHeaderTail);
    Bytes plain = good;
    plain[0] = 'T';
    plain[1] = 'D';
    vstore_put_le16(td_crc16(plain.data(), 10), &plain[10]);
    Bytes volume = good;
    volume[2] = 1;
    vstore_put_le16(td_crc16(volume.data(), 10), &volume[10]);
    Bytes bad_crc = good;
    bad_crc[10] ^= 1;
    const std::pair<const char *, Bytes> cases[] = {
        {"plain Teledisk", plain},
        {"second volume", volume},
        {"header CRC wrong", bad_crc},
        {"shorter than a header", Bytes(good.begin(), good.begin() + 11)},
    };
    for (const auto &[what, file] : cases) {
        CompressInstance *ci = reinterpret_cast<CompressInstance *>(1);
        EXPECT_EQ(open(file, &ci), TAV_ERR_DISC_REJECTED) << what;
        EXPECT_EQ(ci, nullptr) << what;
    }
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
}

TEST_F(TdlzhMethod, CannotWrite)
{
    CompressInstance *ci = reinterpret_cast<CompressInstance *>(1);
    EXPECT_EQ(comp_create(&ci, dir.file("new.td0").c_str(), "tdlzh"), TAV_ERR_READ_ONLY);
    EXPECT_EQ(ci, nullptr);

    Bytes file = LzhufEncoder::teledisk_file(comptest::mixed_data(100, 1), kHeaderTail);
    ASSERT_EQ(open(file, &ci), TAV_ERR_NONE);
    const Bytes expanded = comptest::read_file(ci->tmpname);
    testing::internal::CaptureStderr();
    EXPECT_EQ(comp_commit(&ci), TAV_ERR_READ_ONLY);
    std::string note = testing::internal::GetCapturedStderr();
    // The compressed file is as it was; the expanded copy is kept under a
    // name that tells what it is, and the message says where.
    EXPECT_EQ(comptest::read_file(dir.file("image.td0")), file);
    const std::vector<std::string> left = scratch::file_names(dir.tmp());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("image.td0.tavrin-", 0), 0u) << left[0];
    const std::string kept = dir.tmp() + "/" + left[0];
    EXPECT_NE(note.find(kept), std::string::npos) << note;
    EXPECT_EQ(comptest::read_file(kept), expanded);
    std::remove(kept.c_str());
}

TEST_F(TdlzhMethod, ExpansionIsBounded)
{
    // Each match of 60 bytes costs a few bits: 64 MiB of spaces come from
    // a file of about 1 MiB.
    Bytes body(COMP_MAX_EXPANDED + 4096, 0x20);
    Bytes file = LzhufEncoder::teledisk_file(body, kHeaderTail);
    CompressInstance *ci = nullptr;
    EXPECT_EQ(open(file, &ci), TAV_ERR_COMPRESSED_CORRUPT);
    EXPECT_EQ(ci, nullptr);
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
}
