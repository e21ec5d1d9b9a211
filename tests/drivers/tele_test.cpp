// The Teledisk driver: loading every record kind, writing back, comments,
// damaged files, real samples and the floptool oracle.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavrin/td_crc.h"
#include "compress_disc.h"
#include "compress_testutil.h"
#include "drivers/tele.h"
#include "oracle_tool.h"
#include "run_program.h"
#include "tavrin/core/bytes.h"
#include "tavrin/driver.h"
#include "tavrin/errors.h"
#include "tavrin/store.h"
#include "tele_builder.h"
#include "unprivileged.h"

using namespace tavrin;

using comptest::Bytes;
using comptest::DiscImage;
using comptest::TeleBuilder;

namespace {

// Byte i is start + 7 * i, modulo 256. Because 7 is odd, 256 bytes in a row are all different, and
// neighbours never match, so there is no equal pair for a run-length coder to find. Two different
// starts differ at each position, so mixed-up sectors show at once.
Bytes seq(size_t n, uint8_t start = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
    return b;
}

// Tests share one open disc through inst. Some close and reopen it themselves, and TearDown closes
// what is still open, so it relies on the pointer being null after a close or a failed open.
class Tele : public ::testing::Test {
protected:
    comptest::ScratchDir dir;
    DriverInstance *inst = nullptr;

    void TearDown() override
    {
        if (inst) tav_close(&inst);
    }

    std::string write(const Bytes &file, const char *name = "disc.td0")
    {
        std::string path = dir.file(name);
        comptest::write_file(path, file);
        return path;
    }

    // The cylinder and head serve both as the place to read and as the ID expected in the sector
    // header. Without a geometry from the caller it uses 40 cylinders, 2 heads, 9 sectors. The
    // buffer is cleared first, so data left from an earlier read cannot satisfy a comparison.
    int read(uint8_t c, uint8_t h, uint8_t s, Bytes *out, uint16_t len = 512, int *deleted = nullptr,
             const DiscGeometry *g = nullptr)
    {
        DiscGeometry dd = comptest::geometry(40, 2, 9);
        dd.noskip = 1;
        out->assign(len, 0);
        return tav_read_sector_ext(inst, g ? g : &dd, out->data(), c, h, c, h, s, len, deleted);
    }
};

// A file with every kind of sector record on two tracks.
TeleBuilder sample_disc()
{
    // A block starting with 0 holds a count and that many literal bytes. Any other first byte k
    // means a pattern of 2^k bytes after a repeat count: 1 gives a two-byte pattern and 8 gives
    // 256 bytes.
    Bytes rle = {0, 3, 'a', 'b', 'c',  // three literals
                 1, 4, 'x', 'y',       // "xy" four times
                 8, 1};                // a 256-byte pattern once
    Bytes pattern256 = seq(256, 1);
    rle.insert(rle.end(), pattern256.begin(), pattern256.end());
    // The blocks so far decode to 3 + 8 + 256 = 267 bytes, so a 512-byte sector has room for 245
    // more. The block claims 250, which makes the decoder stop inside a literal block instead of
    // writing past the sector.
    rle.insert(rle.end(), {0, 250});
    Bytes tail = seq(250, 9);
    rle.insert(rle.end(), tail.begin(), tail.end());  // 250 literals, 245 of them used

    // The end marker is left out on purpose: callers append it with end(), and
    // ImageWithoutEndMarkerLoadsCompletely uses the disc as it is.
    TeleBuilder b(0, 2);
    // The track takes its sector count, cylinder and head; the count must match the sector calls
    // that follow. A sector takes cylinder, head, number, size code and flags, then its encoded
    // data. Size code 2 means 512 bytes.
    b.track(6, 0, 0)
        .sector(0, 0, 1, 2, 0, TeleBuilder::enc_raw(seq(512)))
        .sector(0, 0, 2, 2, 0, TeleBuilder::enc_pattern(256, 0xE5, 0xE5))
        .sector(0, 0, 3, 2, 0, TeleBuilder::enc_rle(rle))
        .sector(0, 0, 4, 2, 0x02, TeleBuilder::enc_pattern(256, 0x12, 0x34))  // CRC error
        .sector(0, 0, 5, 2, 0x20)                                             // no data
        .sector(0, 0, 6, 2, 0x10);                                            // data skipped
    b.track(1, 0, 1).sector(0, 1, 1, 2, 0x04, TeleBuilder::enc_raw(seq(512, 3)));  // deleted
    return b;
}

// Builds by hand what the third sector of sample_disc() decodes to, without using the driver's
// decoder. The two functions must change together.
Bytes rle_sector_expected()
{
    Bytes e = {'a', 'b', 'c', 'x', 'y', 'x', 'y', 'x', 'y', 'x', 'y'};
    Bytes p = seq(256, 1);
    e.insert(e.end(), p.begin(), p.end());
    Bytes t = seq(250, 9);
    // The size is taken before the insert happens, so this adds 512 - 267 = 245 bytes and drops
    // the last five literals of the block.
    e.insert(e.end(), t.begin(), t.begin() + (512 - e.size()));
    return e;
}

}  // namespace

TEST_F(Tele, LoadsEveryRecordKind)
{
    std::string path = write(sample_disc().end().bytes());
    ASSERT_EQ(tav_open(&inst, path.c_str(), nullptr, nullptr), TAV_ERR_NONE);
    EXPECT_STREQ(tav_driver_name(inst), "tele");

    Bytes got;
    EXPECT_EQ(read(0, 0, 1, &got), TAV_ERR_NONE);
    EXPECT_EQ(got, seq(512));
    EXPECT_EQ(read(0, 0, 2, &got), TAV_ERR_NONE);
    EXPECT_EQ(got, Bytes(512, 0xE5));
    EXPECT_EQ(read(0, 0, 3, &got), TAV_ERR_NONE);
    EXPECT_EQ(got, rle_sector_expected());
    // A sector with a CRC error reports the error but still delivers its bytes, so the buffer is
    // checked as well as the code.
    EXPECT_EQ(read(0, 0, 4, &got), TAV_ERR_DATA_ERROR);
    EXPECT_EQ(got[0], 0x12);
    EXPECT_EQ(got[1], 0x34);
    // Flag 0x20 makes the read fail, while flag 0x10 below reads without error and gives a sector
    // full of the filler 0xF6.
    EXPECT_EQ(read(0, 0, 5, &got), TAV_ERR_NO_DATA);
    EXPECT_EQ(read(0, 0, 6, &got), TAV_ERR_NONE);
    EXPECT_EQ(got, Bytes(512, 0xF6));
    int deleted = 0;
    EXPECT_EQ(read(0, 1, 1, &got, 512, &deleted), TAV_ERR_NONE);
    // The deleted mark from flag 0x04 comes back through the extra argument, not through the
    // return code.
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(got, seq(512, 3));
}

// The end mark ends the image: its count byte is enough (real files carry
// anything in the rest of its head), zero bytes may follow it (as in an
// expanded advanced compression file), and a file without it was cut short.
TEST_F(Tele, EndMarkEndsTheImage)
{
    DiscImage with;
    ASSERT_EQ(comptest::disc_image_of(write(sample_disc().end().bytes(), "a.td0"), &with), 0);
    ASSERT_EQ(with.size(), 2u);
    const Bytes ends[] = {Bytes{0xFF}, Bytes{0xFF, 0x50, 0x01, 0xA1},
                          Bytes{0xFF, 0xFF, 0xFF, 0, 0, 0, 0}};
    for (const Bytes &end : ends) {
        DiscImage other;
        ASSERT_EQ(comptest::disc_image_of(write(sample_disc().raw(end).bytes(), "b.td0"), &other),
                  0);
        EXPECT_EQ(other, with);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(tav_open(&inst, write(sample_disc().bytes(), "c.td0").c_str(), "tele", nullptr),
              TAV_ERR_IMAGE_CORRUPT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("c.td0: Teledisk file ends at offset "),
              std::string::npos);
    EXPECT_EQ(inst, nullptr);
}

TEST_F(Tele, WritesBackWhatItRead)
{
    std::string path = write(sample_disc().end().bytes());
    DiscImage before;
    // The image is taken before the write, so the rest of the disc can be compared with it
    // afterwards.
    ASSERT_EQ(comptest::disc_image_of(path, &before), 0);

    ASSERT_EQ(tav_open(&inst, path.c_str(), "tele", nullptr), TAV_ERR_NONE);
    DiscGeometry g = comptest::geometry(40, 2, 9);
    Bytes data = seq(512, 77);
    ASSERT_EQ(tav_write_sector(inst, &g, data.data(), 0, 0, 1), TAV_ERR_NONE);
    // The file is rewritten on close, so it can only be examined after this call succeeds.
    ASSERT_EQ(tav_close(&inst), TAV_ERR_NONE);

    Bytes file = comptest::read_file(path);
    EXPECT_EQ(file[3], 0x5A);  // the check byte and other header values survive
    EXPECT_EQ(file[4], 21);
    EXPECT_EQ(file[9], 2);
    // Bytes 10 and 11 hold the CRC of the ten header bytes before them, low byte first.
    EXPECT_EQ(vstore_get_le16(&file[10]), td_crc16(file.data(), 10));
    // The file must finish with the end marker, a track header whose sector count is 0xFF.
    EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{0xFF, 0xFF, 0xFF, 0x34}));

    DiscImage after;
    ASSERT_EQ(comptest::disc_image_of(path, &after), 0);
    // Only the written sector is replaced in the expected image. Equality then proves that the
    // other sectors kept their IDs, data and status, including the CRC error, the missing data and
    // the deleted mark.
    before[0].sectors[0].data = data;
    EXPECT_EQ(after, before);
}

TEST_F(Tele, ChoosesTheShortestEncoding)
{
    // A created disc with one track of four sectors: uniform, alternating,
    // compressible and incompressible data.
    std::string path = dir.file("new.td0");
    ASSERT_EQ(tav_create(&inst, path.c_str(), "tele", nullptr), TAV_ERR_NONE);
    DiscGeometry g = comptest::geometry(40, 1, 4);
    std::vector<SectorId> ids;
    for (uint16_t s = 1; s <= 4; ++s) ids.push_back(SectorId{0, 0, s, 512});
    // Formatting has no wrapper in these tests, so the function is taken from the driver class
    // that TAV_SLOT finds for this disc.
    const DriverClass *fmt = TAV_SLOT(inst, format_track);
    ASSERT_NE(fmt, nullptr);
    // The filler 0xE5 already makes sector 1 uniform, so only sectors 2 to 4 are written below.
    ASSERT_EQ(fmt->format_track(inst, &g, 0, 0, ids.data(), 0xE5), TAV_ERR_NONE);
    Bytes alternating(512);
    for (size_t i = 0; i < 512; ++i) alternating[i] = (i & 1) ? 0xB6 : 0x6D;
    Bytes runs(512, 0);
    // Bytes 0 to 99 count upwards and the other 412 are zero, so the sector needs a literal part
    // and a repeated part, which a single two-byte pattern cannot express.
    for (size_t i = 0; i < 100; ++i) runs[i] = static_cast<uint8_t>(i);
    Bytes noise = comptest::random_data(512, 5);
    // The pass runs forwards, so a changed byte is compared with its successor in the next step
    // and no equal neighbours remain.
    for (size_t i = 0; i + 1 < noise.size(); ++i)
        if (noise[i] == noise[i + 1]) noise[i + 1] ^= 0x55;  // no pairs to repeat
    ASSERT_EQ(tav_write_sector(inst, &g, alternating.data(), 0, 0, 2), TAV_ERR_NONE);
    ASSERT_EQ(tav_write_sector(inst, &g, runs.data(), 0, 0, 3), TAV_ERR_NONE);
    ASSERT_EQ(tav_write_sector(inst, &g, noise.data(), 0, 0, 4), TAV_ERR_NONE);
    ASSERT_EQ(tav_close(&inst), TAV_ERR_NONE);

    Bytes f = comptest::read_file(path);
    // The file header takes 12 bytes and the track header 4, so p starts at the first sector
    // header. From there p moves from one sector record to the next.
    size_t p = 12 + 4;
    // Sector 1: E5 uniform: encoding 1 with 256 repeats, 13 bytes in all.
    EXPECT_EQ(Bytes(f.begin() + p, f.begin() + p + 13),
              (Bytes{0, 0, 1, 2, 0, static_cast<uint8_t>(td_crc16(Bytes(512, 0xE5).data(), 512)), 5, 0,
                     1, 0x00, 0x01, 0xE5, 0xE5}));
    // A record has 6 header bytes, a 2-byte length and then the encoded data. Here the length is
    // 5: the encoding number, a 2-byte repeat count and the byte pair, so 8 + 5 = 13. The CRC byte
    // in the header covers the 512 decoded bytes, not the stored ones.
    p += 13;
    EXPECT_EQ(f[p + 8], 1);  // sector 2: encoding 1 too
    EXPECT_EQ(f[p + 11], 0x6D);
    EXPECT_EQ(f[p + 12], 0xB6);
    p += 13;
    EXPECT_EQ(f[p + 8], 2);  // sector 3: run-length blocks
    uint16_t len3 = vstore_get_le16(&f[p + 6]);
    // The length of sector 3 is not fixed by the test; it only has to beat the raw form. It is
    // also needed to find sector 4.
    EXPECT_LT(len3, 512);
    p += 8 + len3;
    EXPECT_EQ(f[p + 8], 0);  // sector 4: raw
    // Raw data costs one byte more than the sector, 1 + 512 = 513, because the encoding number is
    // counted.
    EXPECT_EQ(vstore_get_le16(&f[p + 6]), 513);
    EXPECT_EQ(Bytes(f.begin() + p + 9, f.begin() + p + 9 + 512), noise);

    // Reading back through the driver checks that the decoder undoes the run-length and raw forms
    // just examined.
    ASSERT_EQ(tav_open(&inst, path.c_str(), nullptr, nullptr), TAV_ERR_NONE);
    Bytes got;
    EXPECT_EQ(read(0, 0, 3, &got), TAV_ERR_NONE);
    EXPECT_EQ(got, runs);
    EXPECT_EQ(read(0, 0, 4, &got), TAV_ERR_NONE);
    EXPECT_EQ(got, noise);
}

TEST_F(Tele, RunLengthCoderTable)
{
    struct Case {
        const char *what;
        Bytes data;
        Bytes coded;
    };
    // seq() has no repeating pairs in 300 bytes, so the coder has to split them only because a
    // literal count is one byte: 255 first and then 45.
    Bytes long_literals = seq(300);
    Bytes coded_long = {0, 255};
    coded_long.insert(coded_long.end(), long_literals.begin(), long_literals.begin() + 255);
    coded_long.insert(coded_long.end(), {0, 45});
    coded_long.insert(coded_long.end(), long_literals.begin() + 255, long_literals.end());
    // A pair must occur four times before it becomes a repeat block. In the third case the eight
    // 3s count as four pairs of 3, 3, and the 7 before them gets its own literal block of length
    // 1.
    const Case cases[] = {
        {"three pairs stay literal", Bytes{1, 2, 1, 2, 1, 2}, Bytes{0, 6, 1, 2, 1, 2, 1, 2}},
        {"four pairs repeat", Bytes{1, 2, 1, 2, 1, 2, 1, 2, 9}, Bytes{1, 4, 1, 2, 0, 1, 9}},
        {"literal then repeat", Bytes{7, 3, 3, 3, 3, 3, 3, 3, 3}, Bytes{0, 1, 7, 1, 4, 3, 3}},
        {"literal blocks hold 255 bytes", long_literals, coded_long},
    };
    for (const Case &c : cases) {
        // The coder runs twice: with no output buffer it returns only the length needed, and the
        // second call fills a buffer of that size. Both calls must therefore take the same
        // decisions.
        uint32_t n = tele_rle2_encode(c.data.data(), nullptr, static_cast<uint32_t>(c.data.size()));
        Bytes out(n);
        tele_rle2_encode(c.data.data(), out.data(), static_cast<uint32_t>(c.data.size()));
        EXPECT_EQ(out, c.coded) << c.what;
    }
}

// The coder against the rule it follows, taken a byte at a time: at each
// place, four or more repeats of the next two bytes (at most 255) make a
// run block; otherwise the byte joins the open literal block, which holds
// at most 255 bytes.  Data mixes noise, runs of every length around the
// threshold and the limits, and literal stretches across 255 bytes.
TEST_F(Tele, RunLengthCoderFollowsItsRuleOnMixedData)
{
    auto model = [](const Bytes &d) {
        Bytes out;
        size_t count_at = 0;
        bool open = false;
        for (size_t pos = 0; pos < d.size();) {
            size_t repeats = d.size() - pos < 2 ? 0 : 1;
            while (repeats && repeats < 255 && (repeats + 1) * 2 <= d.size() - pos &&
                   d[pos + repeats * 2] == d[pos] && d[pos + repeats * 2 + 1] == d[pos + 1])
                ++repeats;
            if (repeats > 3) {
                out.insert(out.end(), {1, uint8_t(repeats), d[pos], d[pos + 1]});
                pos += repeats * 2;
                open = false;
                continue;
            }
            if (!open) {
                out.insert(out.end(), {0, 0});
                count_at = out.size() - 1;
                open = true;
            }
            out.push_back(d[pos++]);
            if (++out[count_at] == 255) open = false;
        }
        return out;
    };
    Bytes data;
    uint32_t seed = 24;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, uint8_t(seed >> 16); };
    for (int piece = 0; piece < 400; ++piece) {
        const uint8_t kind = next() % 4;
        const size_t len = kind == 3 ? 200 + next() % 120 : next() % 12;
        if (kind == 0) {
            const uint8_t a = next(), b = next();
            for (size_t i = 0; i < (piece % 7 == 0 ? 260 : len); ++i) data.insert(data.end(), {a, b});
        } else {
            for (size_t i = 0; i < len; ++i) data.push_back(next());
        }
    }
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(7), size_t(8), size_t(9), size_t(512),
                     data.size()}) {
        const Bytes part(data.begin(), data.begin() + std::min(n, data.size()));
        const uint32_t length = static_cast<uint32_t>(part.size());
        Bytes out(2 * part.size() + 4);
        const uint32_t coded = tele_rle2_encode(part.data(), out.data(), length);
        EXPECT_EQ(coded, tele_rle2_encode(part.data(), nullptr, length)) << n;
        out.resize(coded);
        EXPECT_EQ(out, model(part)) << n;
    }
}

TEST_F(Tele, ASectorOfAnotherLengthThanItsSizeCodeIsRefused)
{
    // A track formatted with 300-byte sectors: their size code says 512,
    // and a Teledisk sector holds exactly that, so they would not come back.
    std::string path = dir.file("odd.td0");
    ASSERT_EQ(tav_create(&inst, path.c_str(), "tele", nullptr), TAV_ERR_NONE);
    // Creating the disc already writes a file. Its bytes are kept to show that the refused write
    // leaves them alone.
    const Bytes created = comptest::read_file(path);
    DiscGeometry g = comptest::geometry(40, 1, 2, 300);
    std::vector<SectorId> ids = {{0, 0, 1, 300}, {0, 0, 2, 300}};
    const DriverClass *fmt = TAV_SLOT(inst, format_track);
    ASSERT_EQ(fmt->format_track(inst, &g, 0, 0, ids.data(), 0xE5), TAV_ERR_NONE);
    Bytes data = comptest::random_data(300, 1);
    // Formatting and writing accept the odd length; the refusal comes at close, when the disc has
    // to be turned into Teledisk records.
    ASSERT_EQ(tav_write_sector(inst, &g, data.data(), 0, 0, 1), TAV_ERR_NONE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tav_close(&inst), TAV_ERR_DISC_UNSUITABLE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot write Teledisk file " + path +
                  ": cylinder 0 head 0: a sector's length is not the one its size code gives.\n");
    EXPECT_EQ(comptest::read_file(path), created);
}

TEST_F(Tele, SectorsWithSeveralCopiesAreRefused)
{
    // A store with one sector held in three copies, imported into a new disc.
    BlockStore *store = nullptr;
    ASSERT_EQ(vstore_create(&store, nullptr, VSTORE_TYPE_DSK2), TAV_ERR_NONE);
    TrackHeader *track = vstore_alloc_track_header(1);
    track->rate = TRACK_RATE_SD;
    track->mode = TRACK_MODE_MFM;
    SectorEntry &e = track->sectors[0];
    e.id_sector = 1;
    e.size_code = 2;
    e.data_length = 512;
    e.copies = 3;
    Bytes copies = seq(512, 1);
    Bytes second = seq(512, 2), third = seq(512, 3);
    copies.insert(copies.end(), second.begin(), second.end());
    copies.insert(copies.end(), third.begin(), third.end());
    char key[4];
    vstore_sector_key(key, 0, 0, 1);
    ASSERT_EQ(vstore_put_block(store, &e.data_offset, key, copies.data(), 1536), TAV_ERR_NONE);
    ASSERT_EQ(vstore_put_track_header(store, track, 0, 0), TAV_ERR_NONE);
    std::free(track);
    ASSERT_EQ(vstore_sync(store), TAV_ERR_NONE);

    std::string path = dir.file("copies.td0");
    ASSERT_EQ(tav_create(&inst, path.c_str(), "tele", nullptr), TAV_ERR_NONE);
    const DriverClass *im = TAV_SLOT(inst, import_from_store);
    // Teledisk keeps one copy of a sector: the other two would be lost.
    testing::internal::CaptureStderr();
    int err = im->import_from_store(inst, store, nullptr);
    vstore_close(&store);
    const int closed = tav_close(&inst);
    if (!err) err = closed;
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, TAV_ERR_DISC_UNSUITABLE);
    EXPECT_NE(said.find("sector 1 of cylinder 0 head 0 is weak (3 copies)"), std::string::npos)
        << said;
}

TEST_F(Tele, HeaderValuesComeFromTheStore)
{
    // A new 40-cylinder, two-sided, 9 x 512 disc.
    std::string path = dir.file("dd.td0");
    ASSERT_EQ(tav_create(&inst, path.c_str(), "tele", nullptr), TAV_ERR_NONE);
    Bytes created = comptest::read_file(path);
    // A new file is just the 12-byte header, with no tracks yet.
    ASSERT_EQ(created.size(), 12u);
    EXPECT_EQ(created[6], 3);  // drive type of a new file
    DiscGeometry g = comptest::geometry(40, 2, 9);
    const DriverClass *fmt = TAV_SLOT(inst, format_track);
    for (uint16_t c = 0; c < 40; ++c)
        for (uint16_t h = 0; h < 2; ++h) {
            std::vector<SectorId> ids;
            for (uint16_t s = 1; s <= 9; ++s) ids.push_back(SectorId{c, h, s, 512});
            ASSERT_EQ(fmt->format_track(inst, &g, c, h, ids.data(), 0xE5), TAV_ERR_NONE);
        }
    ASSERT_EQ(tav_close(&inst), TAV_ERR_NONE);
    Bytes f = comptest::read_file(path);
    EXPECT_EQ(f[5], 0);  // double density
    // The drive type was 3 at creation and is now worked out from the formatted tracks: 40
    // cylinders, two heads and nine sectors give 1.
    EXPECT_EQ(f[6], 1);  // 5.25" 360K
    // The top bit of byte 7 says that a comment follows the header; this disc has none.
    // CommentsRoundTrip checks the opposite case.
    EXPECT_EQ(f[7] & 0x80, 0);
    EXPECT_EQ(f[9], 2);

    // A header block cut short leaves the default values, not garbage.
    BlockStore *store = nullptr;
    ASSERT_EQ(vstore_create(&store, nullptr, VSTORE_TYPE_DSK2), TAV_ERR_NONE);
    // Only four bytes are given. The 0x07 at offset 2 must reach the new file, while the fields
    // from offset 4 onwards, which the copy does not cover, must hold their defaults.
    const uint8_t short_copy[4] = {'T', 'D', 0, 0x07};
    ASSERT_EQ(vstore_put_keyed_block(store, "utd0", short_copy, sizeof short_copy), TAV_ERR_NONE);
    ASSERT_EQ(vstore_sync(store), TAV_ERR_NONE);
    std::string path2 = dir.file("short.td0");
    ASSERT_EQ(tav_create(&inst, path2.c_str(), "tele", nullptr), TAV_ERR_NONE);
    ASSERT_EQ(TAV_SLOT(inst, import_from_store)->import_from_store(inst, store, nullptr), 0);
    vstore_close(&store);
    ASSERT_EQ(tav_close(&inst), TAV_ERR_NONE);
    Bytes f2 = comptest::read_file(path2);
    EXPECT_EQ(f2[2], 0x07);
    EXPECT_EQ(f2[4], 21);
    EXPECT_EQ(f2[6], 3);  // kept from the header, not computed
    EXPECT_EQ(f2[8], 0);
    EXPECT_EQ(f2[9], 1);
}

TEST_F(Tele, CommentsRoundTrip)
{
    // The year counts from 1900 and the month from 0, followed by day, hour, minute and second:
    // 101, 1, 3 is 3 February 2001.
    const uint8_t date[6] = {101, 1, 3, 4, 5, 6};
    // As written by Teledisk: lines ended by single zero bytes.
    std::string path = write(TeleBuilder(0, 1, true)
                                 .comment(date, Bytes{'A', 0, 'B', 'C', 0, 0, 0})
                                 .track(0, 0, 0)
                                 .end()
                                 .bytes());
    ASSERT_EQ(tav_open(&inst, path.c_str(), nullptr, nullptr), TAV_ERR_NONE);
    const char *comment = nullptr;
    ASSERT_EQ(tav_get_comment(inst, &comment), TAV_ERR_NONE);
    // A single zero byte between texts becomes a line feed, and the zero bytes at the end are
    // dropped.
    EXPECT_STREQ(comment, "[2001-02-03T04:05:06] A\nBC");
    tav_close(&inst);

    // The texts differ mainly in their line breaks. A CR LF pair is stored as two zero bytes, so
    // lone feeds, lone returns and blank lines must be kept apart from it to come back unchanged.
    // The last text must stay last, because the byte checks after the loop read the file it leaves
    // behind.
    const char *texts[] = {
        "[2001-02-03T04:05:06] hello",
        "[1999-12-31T23:59:59] one\r\ntwo",
        "[1999-12-31T23:59:59] lone\nfeed",
        "[1999-12-31T23:59:59] lone\rreturn",
        "[1999-12-31T23:59:59] blank\n\nline\r\n\r\nand\n\r\nmix",
        "[1999-12-31T23:59:59] ends in a break\r\n",
        "[1999-12-31T23:59:59] caf\xC3\xA9",
    };
    for (const char *text : texts) {
        std::string p = dir.file("c.td0");
        ASSERT_EQ(tav_create(&inst, p.c_str(), "tele", nullptr), TAV_ERR_NONE);
        ASSERT_EQ(tav_set_comment(inst, text), TAV_ERR_NONE);
        ASSERT_EQ(tav_close(&inst), TAV_ERR_NONE);
        ASSERT_EQ(tav_open(&inst, p.c_str(), "tele", nullptr), TAV_ERR_NONE);
        ASSERT_EQ(tav_get_comment(inst, &comment), TAV_ERR_NONE);
        EXPECT_STREQ(comment, text);
        tav_close(&inst);
    }

    // The stamp becomes the date bytes; the text follows as code page 437.
    Bytes f = comptest::read_file(dir.file("c.td0"));
    EXPECT_EQ(f[7] & 0x80, 0x80);
    // The comment header follows the 12-byte file header: 2 bytes of CRC, 2 of length, 6 of date,
    // then the text at offset 22. December is stored as 11.
    EXPECT_EQ(Bytes(f.begin() + 12 + 4, f.begin() + 12 + 10), (Bytes{99, 11, 31, 23, 59, 59}));
    // The length counts only the stored text. The accented letter takes two bytes in UTF-8 but one
    // in code page 437, so the text has 4 bytes and not 5.
    EXPECT_EQ(vstore_get_le16(&f[14]), 4);
    EXPECT_EQ(Bytes(f.begin() + 22, f.begin() + 26), (Bytes{'c', 'a', 'f', 0x82}));

    std::string p = dir.file("h.td0");
    ASSERT_EQ(tav_create(&inst, p.c_str(), "tele", nullptr), TAV_ERR_NONE);
    ASSERT_EQ(tav_set_comment(inst, "[2001-02-03T04:05:06] hello\r\nthere"), TAV_ERR_NONE);
    ASSERT_EQ(tav_close(&inst), TAV_ERR_NONE);
    f = comptest::read_file(p);
    EXPECT_EQ(Bytes(f.begin() + 16, f.begin() + 22), (Bytes{101, 1, 3, 4, 5, 6}));
    // Five letters, two zero bytes for the CR LF and five letters make 12 bytes, offsets 22 to 33.
    EXPECT_EQ(Bytes(f.begin() + 22, f.begin() + 34),
              (Bytes{'h', 'e', 'l', 'l', 'o', 0, 0, 't', 'h', 'e', 'r', 'e'}));
}

TEST_F(Tele, DamagedFilesGiveClearErrors)
{
    Bytes good = sample_disc().end().bytes();
    // Run-length data whose pattern code is 9 would mean a pattern of 2^9 = 512 bytes, above the
    // largest allowed code, 8.
    Bytes bad_type = TeleBuilder().track(1, 0, 0).sector(0, 0, 1, 2, 0, Bytes{2, 9, 1, 0}).bytes();
    // A size code n means 128 << n bytes. Code 8 gives 32768, the largest accepted, and 9 would
    // give 65536.
    Bytes big_size = TeleBuilder().track(1, 0, 0).sector(0, 0, 1, 9, 0, Bytes{0, 1}).bytes();
    const uint8_t date[6] = {};
    Bytes long_comment = TeleBuilder(0, 1, true).comment(date, Bytes{'x'}).bytes();
    // Offset 14 is the comment length, after the file header and the comment's own CRC. It now
    // claims 65535 bytes where one is present.
    vstore_put_le16(0xFFFF, &long_comment[14]);  // a length far past the end
    struct Case {
        const char *what;
        Bytes file;
        int expected;
    };
    // The cuts are counted from offset 16, behind the file and track headers. The first leaves 3
    // of the 6 sector header bytes; the second keeps the whole header, the length and encoding
    // number, and 100 of 512 data bytes.
    const Case cases[] = {
        {"ends in a sector header", Bytes(good.begin(), good.begin() + 16 + 3), TAV_ERR_IMAGE_CORRUPT},
        {"ends in sector data", Bytes(good.begin(), good.begin() + 16 + 6 + 3 + 100), TAV_ERR_IMAGE_CORRUPT},
        {"ends in the comment", long_comment, TAV_ERR_IMAGE_CORRUPT},
        {"pattern longer than 256 bytes", bad_type, TAV_ERR_IMAGE_CORRUPT},
        {"size code past 32768 bytes", big_size, TAV_ERR_IMAGE_CORRUPT},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tav_open(&inst, write(c.file).c_str(), "tele", nullptr), c.expected) << c.what;
        // A failed open must leave no instance behind, otherwise the next case and TearDown would
        // work on it.
        EXPECT_EQ(inst, nullptr);
    }

    Bytes bad_encoding = TeleBuilder().track(1, 0, 0).sector(0, 0, 1, 2, 0, Bytes{3, 0}).bytes();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tav_open(&inst, write(bad_encoding).c_str(), "tele", nullptr), TAV_ERR_IMAGE_CORRUPT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Teledisk: Unsupported sector compression method 3!\n");

    Bytes not_tele = good;
    // A wrong header CRC means the file is not taken for a Teledisk image at all, so the result is
    // a rejection and not the corruption error of the cases above.
    not_tele[10] ^= 1;  // header CRC
    EXPECT_EQ(tav_open(&inst, write(not_tele).c_str(), "tele", nullptr), TAV_ERR_DISC_REJECTED);
    // None of the failed opens may leave a temporary file.
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
}

TEST_F(Tele, ShortPatternCountFillsTheSector)
{
    std::string path = write(
        TeleBuilder()
            .track(1, 0, 0)
            .sector(0, 0, 1, 2, 0, TeleBuilder::enc_pattern(10, 1, 2))
            .end()
            .bytes());
    ASSERT_EQ(tav_open(&inst, path.c_str(), "tele", nullptr), TAV_ERR_NONE);
    Bytes got;
    EXPECT_EQ(read(0, 0, 1, &got), TAV_ERR_NONE);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], (i & 1) ? 2 : 1) << i;
}

TEST_F(Tele, AdvancedCompressionWithoutTheLayerIsRefused)
{
    // The lower-case signature marks advanced compression. Opening with the layer "none" keeps the
    // file from being unpacked first, so the driver meets the signature itself and has to refuse
    // it.
    Bytes td = TeleBuilder(0, 1, false, 't', 'd').end().bytes();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tav_open(&inst, write(td).c_str(), "tele", "none"), TAV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavrin TD0 driver: Advanced compression not supported\n");
}

TEST_F(Tele, DumpShowsTheRecords)
{
    std::string path = write(sample_disc().end().bytes());
    // The dump callback is a plain function pointer, so its lambda cannot capture anything; a
    // static vector is reachable without a capture. It is cleared because it would keep its lines
    // if the test ran again in the same process.
    static std::vector<std::string> lines;
    lines.clear();
    DumpFn collect = [](const char *line) { lines.push_back(line); };
    ASSERT_EQ(tav_open_ex(&inst, path.c_str(), "tele", nullptr, collect, nullptr), TAV_ERR_NONE);
    auto has = [](const std::string &text) {
        for (const std::string &l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("Teledisk file header"));
    EXPECT_TRUE(has("Magic number"));
    for (const std::string &l : lines) {
        if (l.find("Magic number") != std::string::npos) {
            // Searching backwards from position 0 is a test for a prefix: the dump line must begin
            // with the bytes 54 44, which are "TD".
            EXPECT_EQ(l.rfind("00000000: 54 44 ", 0), 0u) << l;
        }
    }
    EXPECT_TRUE(has("Track header: SPT      =   6"));
    EXPECT_TRUE(has("Track header: Head     =   1 MFM"));
    // The end marker is dumped as a track header too, and its count 0xFF is shown as the signed
    // value -1.
    EXPECT_TRUE(has("Track header: SPT      =  -1"));
    EXPECT_TRUE(has("Sector header: Cylinder 0  Head 0  Sector 2"));
    EXPECT_TRUE(has("RLE1: Repetitions = 256"));
    EXPECT_TRUE(has("RLE2: Compressed data"));
    EXPECT_TRUE(has("Uncompressed sector data"));
}

TEST_F(Tele, ReadOnlyImageCannotBeWrittenBack)
{
    std::string path = write(sample_disc().end().bytes());
    // Permission bits do not stop root, so the checks below run without privileges; otherwise the
    // write could succeed when the tests run as root.
    chmod(path.c_str(), 0444);
    ASSERT_TRUE(tavtest::hand_over(tavtest::directory_of(path)));
    const tavtest::ChildChecks r = tavtest::check_unprivileged([&] {
        ASSERT_EQ(tav_open(&inst, path.c_str(), "tele", nullptr), TAV_ERR_NONE);
        // Opening a read-only file works, and so does changing the comment in memory. The change
        // gives close something to write, and that is where the error appears.
        ASSERT_EQ(tav_set_comment(inst, "x"), TAV_ERR_NONE);
        EXPECT_EQ(tav_close(&inst), TAV_ERR_READ_ONLY);
    });
    EXPECT_EQ(r, tavtest::ChildChecks::passed);
}

// ---- real files ----

namespace {

std::string sample(const char *name) { return std::string(TAV_SAMPLES_DIR) + "/td0/" + name; }

// The Teledisk samples that are present, each with the disc it holds.
struct TeleSample {
    const char *name;
    std::string path;
    DiscImage disc;
};
// Samples that are not installed are left out, so the list may be empty and callers decide whether
// to skip. The order matters to TavconvConvertsEverySample, which uses the output of the last one.
std::vector<TeleSample> present_samples()
{
    std::vector<TeleSample> found;
    for (const char *name : {"hp85disk_85-SS80.TD0", "fluxfox_sector_test_360k_adv.td0"}) {
        std::string path = sample(name);
        if (!comptest::exists(path)) continue;
        DiscImage disc;
        // The ASSERT macros return without a value and so cannot be used in a function that
        // returns one; a failure here is recorded and the loop goes on.
        EXPECT_EQ(comptest::disc_image_of(path, &disc), TAV_ERR_NONE) << name;
        found.push_back({name, path, std::move(disc)});
    }
    return found;
}

// Reads a PC-layout disc sector by sector in cylinder, head, sector order.
Bytes read_pc_disc(DriverInstance *inst, const DiscGeometry &g)
{
    Bytes all;
    Bytes buf(g.secsize);
    for (uint16_t c = 0; c < g.cylinders; ++c)
        for (uint16_t h = 0; h < g.heads; ++h)
            for (uint16_t s = 0; s < g.sectors; ++s) {
                EXPECT_EQ(tav_read_sector(inst, &g, buf.data(), c, h, g.secbase + s), TAV_ERR_NONE)
                    << c << "/" << h << "/" << s;
                all.insert(all.end(), buf.begin(), buf.end());
            }
    return all;
}

}  // namespace

TEST_F(Tele, SamplesConvertAndComeBackUnchanged)
{
    const std::vector<TeleSample> samples = present_samples();
    for (const TeleSample &present : samples) {
        const char *name = present.name;
        const std::string &path = present.path;
        const DiscImage &original = present.disc;
        // A sample that loads as only a few tracks would make the comparisons below nearly
        // meaningless.
        ASSERT_GT(original.size(), 10u) << name;

        std::string vorn = dir.file("copy.vorn"), tele = dir.file("copy.td0");
        ASSERT_EQ(comptest::convert_file(path, vorn, "vorn"), TAV_ERR_NONE) << name;
        // The Teledisk copy is made from the vorn file, not from the sample, so whatever the first
        // conversion loses is missing here too. Comparing both results shows which step lost it.
        ASSERT_EQ(comptest::convert_file(vorn, tele, "tele"), TAV_ERR_NONE) << name;
        DiscImage via_vorn, back;
        ASSERT_EQ(comptest::disc_image_of(vorn, &via_vorn), TAV_ERR_NONE);
        ASSERT_EQ(comptest::disc_image_of(tele, &back, "tele"), TAV_ERR_NONE);
        EXPECT_EQ(via_vorn, original) << name;
        EXPECT_EQ(back, original) << name;
    }
    if (samples.empty()) GTEST_SKIP() << "no Teledisk samples in " << TAV_SAMPLES_DIR;
}

TEST_F(Tele, AdvancedSampleIsReadOnly)
{
    std::string path = sample("fluxfox_sector_test_360k_adv.td0");
    if (!comptest::exists(path)) GTEST_SKIP() << "sample missing";
    std::string copy = dir.file("adv.td0");
    Bytes before = comptest::read_file(path);
    comptest::write_file(copy, before);
    ASSERT_EQ(tav_open(&inst, copy.c_str(), nullptr, nullptr), TAV_ERR_NONE);
    // With no driver or layer named, the compression has to be recognised from the file itself.
    EXPECT_STREQ(tav_comp_name(inst), "tdlzh");
    DiscGeometry g = comptest::geometry(40, 2, 9);
    Bytes data(512, 1);
    // Here the write is refused at once, unlike ReadOnlyImageCannotBeWrittenBack, where the error
    // waits until close. With nothing changed, close then succeeds and the file keeps its bytes.
    EXPECT_EQ(tav_write_sector(inst, &g, data.data(), 0, 0, 1), TAV_ERR_READ_ONLY);
    EXPECT_EQ(tav_close(&inst), TAV_ERR_NONE);
    EXPECT_EQ(comptest::read_file(copy), before);
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
}

TEST_F(Tele, FloptoolReadsAsWeDo)
{
    TAVTEST_REQUIRE_TOOLS("floptool");
    std::string path = sample("fluxfox_sector_test_360k_adv.td0");
    if (!comptest::exists(path)) GTEST_SKIP() << "sample missing";
    std::string theirs = dir.file("floptool.img");
    const tavtest::ProgramResult r =
        tavtest::run_tool("floptool", {"flopconvert", "td0", "pc", path, theirs});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(tav_open(&inst, path.c_str(), nullptr, nullptr), TAV_ERR_NONE);
    // floptool writes its output in the same cylinder, head, sector order, so the two byte strings
    // must be equal.
    Bytes ours = read_pc_disc(inst, comptest::geometry(40, 2, 9));
    EXPECT_EQ(ours, comptest::read_file(theirs));
}

TEST_F(Tele, FloptoolReadsWhatWeWrite)
{
    TAVTEST_REQUIRE_TOOLS("floptool", "mkfs.fat");
    // A 1.44M FAT image with some files' worth of varied data in it.
    std::string raw = dir.file("fat.img");
    tavtest::ProgramResult r = tavtest::run_tool("mkfs.fat", {"-C", raw, "1440"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Bytes image = comptest::read_file(raw);
    // The size is 80 * 2 * 18 * 512, exactly what the loop below writes.
    ASSERT_EQ(image.size(), 1474560u);
    Bytes payload = comptest::mixed_data(600000, 12);
    // On a 1.44M FAT disc the boot sector, two FATs of 9 sectors and 14 root directory sectors
    // fill the first 33. The payload starts behind them, so the file system's own structures stay
    // as mkfs.fat made them.
    std::copy(payload.begin(), payload.end(), image.begin() + 33 * 512);

    DiscGeometry g = comptest::geometry(80, 2, 18, 512, RATE_HD);
    std::string td0 = dir.file("fat.td0");
    ASSERT_EQ(tav_create(&inst, td0.c_str(), "tele", nullptr), TAV_ERR_NONE);
    const DriverClass *fmt = TAV_SLOT(inst, format_track);
    size_t at = 0;
    for (uint16_t c = 0; c < 80; ++c)
        for (uint16_t h = 0; h < 2; ++h) {
            std::vector<SectorId> ids;
            for (uint16_t s = 1; s <= 18; ++s) ids.push_back(SectorId{c, h, s, 512});
            ASSERT_EQ(fmt->format_track(inst, &g, c, h, ids.data(), 0xF6), TAV_ERR_NONE);
            // The offset grows by one sector with each write and is not reset between tracks, so
            // the image is laid down in cylinder, head, sector order.
            for (uint16_t s = 1; s <= 18; ++s, at += 512)
                ASSERT_EQ(tav_write_sector(inst, &g, &image[at], c, h, s), TAV_ERR_NONE);
        }
    ASSERT_EQ(tav_close(&inst), TAV_ERR_NONE);

    std::string back = dir.file("back.img");
    r = tavtest::run_tool("floptool", {"flopconvert", "td0", "pc", td0, back});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(comptest::read_file(back), image);
}

TEST_F(Tele, TavconvConvertsEverySample)
{
    std::string tavconv = tavtest::program_path("tavconv");
    TAVTEST_REQUIRE_PROGRAMS("tavconv");
    const std::vector<TeleSample> samples = present_samples();
    for (const TeleSample &present : samples) {
        const char *name = present.name;
        const std::string &path = present.path;
        const DiscImage &original = present.disc;
        // A raw image holds sectors of one length, of good data: a disc of
        // more lengths or with marked sectors is refused, and nothing is
        // written.
        bool raw_holds = true;
        size_t length = 0;
        for (const comptest::TrackImage &t : original)
            for (const comptest::SectorImage &sec : t.sectors) {
                if (length && sec.data.size() != length) raw_holds = false;
                if (sec.status1 || sec.status2) raw_holds = false;
                length = sec.data.size();
            }
        for (const char *type : {"vorn", "tele", "raw"}) {
            std::string out = dir.file(std::string("out.") + type);
            tavtest::ProgramResult r = tavtest::run_program(tavconv, {"-otype", type, path, out});
            if (std::string(type) == "raw" && !raw_holds) {
                EXPECT_EQ(r.exit_code, 1) << name << " -> raw: " << r.out << r.err;
                EXPECT_FALSE(std::filesystem::exists(out)) << name;
                continue;
            }
            ASSERT_EQ(r.exit_code, 0) << name << " -> " << type << ": " << r.out << r.err;
            if (std::string(type) == "raw") continue;  // no IDs or status to compare
            DiscImage converted;
            ASSERT_EQ(comptest::disc_image_of(out, &converted, type), TAV_ERR_NONE) << type;
            EXPECT_EQ(converted, original) << name << " -> " << type;
        }
    }
    if (samples.empty()) GTEST_SKIP() << "no Teledisk samples in " << TAV_SAMPLES_DIR;

    // The PC disc also goes to a raw image and back without a changed sector.
    std::string adv = sample("fluxfox_sector_test_360k_adv.td0");
    if (!comptest::exists(adv)) return;
    DiscGeometry g = comptest::geometry(40, 2, 9);
    ASSERT_EQ(tav_open(&inst, adv.c_str(), nullptr, nullptr), TAV_ERR_NONE);
    Bytes sectors = read_pc_disc(inst, g);
    tav_close(&inst);
    EXPECT_EQ(comptest::read_file(dir.file("out.raw")), sectors);
    std::string back = dir.file("back.td0");
    // The raw image has no boot sector to tell its geometry: name it.
    tavtest::ProgramResult r =
        tavtest::run_program(tavconv, {"-format", "ibm360", "-otype", "tele", dir.file("out.raw"), back});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_EQ(tav_open(&inst, back.c_str(), "tele", nullptr), TAV_ERR_NONE);
    EXPECT_EQ(read_pc_disc(inst, g), sectors);
}
