// QRST version 5: recognising the compressed file, the expanded plain file
// (tracks cut and numbered by the capacity byte), the
// whole open through the QRST driver, and damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compress/layer.h"
#include "drivers/qrst.h"
#include "compress_testutil.h"
#include "implode_encoder.h"
#include "qrst_builder.h"
#include "tavrin/core/bytes.h"
#include "tavrin/probe.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

using comptest::Bytes;
using implodetest::ImplodeEncoder;

namespace {

constexpr uint32_t kDataOffset = 821;

// A version 5 file: the header with the marker, the data offset, then the
// imploded stream.
Bytes v5_file(uint8_t capacity, const Bytes &stream, const std::string &title = "Packed")
{
    Bytes f = qrsttest::header(capacity, title);
    f[795] = 2;
    f.resize(kDataOffset, 0);
    vstore_put_le32(kDataOffset, &f[797]);
    f.insert(f.end(), stream.begin(), stream.end());
    return f;
}

// A DOS boot sector: sectors of 512 bytes, 9 to a track.
void put_boot(Bytes &disc, uint16_t total_sectors, uint16_t heads, uint8_t media)
{
    uint8_t *b = disc.data();
    std::memset(b, 0, 512);
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    std::memcpy(b + 3, "TAVRIN  ", 8);
    vstore_put_le16(512, b + 11);
    b[13] = 2;
    vstore_put_le16(1, b + 14);
    b[16] = 2;
    vstore_put_le16(112, b + 17);
    vstore_put_le16(total_sectors, b + 19);
    b[21] = media;
    vstore_put_le16(3, b + 22);
    vstore_put_le16(9, b + 24);
    vstore_put_le16(heads, b + 26);
    b[510] = 0x55;
    b[511] = 0xAA;
}

Bytes disc_bytes(size_t size, uint32_t seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = (i / 512) % 4 == 1 ? 0xE5 : (uint8_t)(seed >> 16);   // some runs, some noise
    }
    return b;
}

class Qrst5 : public ::testing::Test {
protected:
    comptest::ScratchDir dir;
    std::string path = dir.file("image.qrs");

    int open(const Bytes &file, CompressInstance **ci)
    {
        comptest::write_file(path, file);
        return comp_open(ci, path.c_str(), "qrst5");
    }
};

// The expanded file's records, checked against the disc they came from.
void expect_plain(const Bytes &plain, const Bytes &header, const Bytes &disc, uint16_t heads,
                  size_t track_size)
{
    ASSERT_EQ(plain.size(), 796 + disc.size() / track_size * (3 + track_size));
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 795, header.begin()));
    EXPECT_EQ(plain[795], 0);
    size_t p = 796;
    for (size_t t = 0; t < disc.size() / track_size; ++t, p += 3 + track_size) {
        ASSERT_EQ(plain[p], t / heads) << t;
        ASSERT_EQ(plain[p + 1], t % heads) << t;
        ASSERT_EQ(plain[p + 2], 0) << t;
        ASSERT_TRUE(std::equal(disc.begin() + (long)(t * track_size),
                               disc.begin() + (long)((t + 1) * track_size), plain.begin() + (long)p + 3))
            << t;
    }
}

}  // namespace

// The capacity byte cuts the stream and numbers the records, as the driver
// reads them back, whatever the first sector holds: a boot sector of
// another shape, or a blank one, must not move the tracks.
TEST_F(Qrst5, TracksFollowTheCapacityWhateverTheBootSectorSays)
{
    const struct {
        const char *what;
        uint8_t capacity;
        uint16_t total, heads;   // heads 0: a blank first sector
        uint8_t media;
    } cases[] = {
        {"720K boot, 720K capacity", 3, 1440, 2, 0xF9},
        {"single-sided 720 sectors, 360K capacity", 1, 720, 1, 0xF8},
        {"720K boot, 1440K capacity", 4, 1440, 2, 0xF9},
        {"blank first sector, 720K capacity", 3, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto &sh = qrsttest::kShapes[c.capacity];
        Bytes disc = disc_bytes((size_t)sh.cylinders * sh.heads * sh.sectors * 512, 1);
        if (c.heads) {
            put_boot(disc, c.total, c.heads, c.media);
            DiscGeometry probe{};
            ASSERT_EQ(tav_geometry_from_boot(&probe, disc.data()), TAV_ERR_NONE);
            ASSERT_EQ(probe.heads, c.heads);
        } else {
            std::fill(disc.begin(), disc.begin() + 512, 0);
        }
        const Bytes file = v5_file(c.capacity, ImplodeEncoder::encode(disc, true, 6));
        CompressInstance *ci = nullptr;
        ASSERT_EQ(open(file, &ci), TAV_ERR_NONE);
        EXPECT_EQ(ci->read_only, 1);
        expect_plain(comptest::read_file(ci->tmpname), file, disc, sh.heads, sh.sectors * 512u);
        EXPECT_STREQ(comp_get_name(ci), "qrst5");
        EXPECT_EQ(comp_abort(&ci), TAV_ERR_NONE);
        EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());

        // Through the driver every sector reads back from its own place.
        DriverInstance *d = nullptr;
        ASSERT_EQ(tav_open(&d, path.c_str(), nullptr, nullptr), TAV_ERR_NONE);
        DiscGeometry g{};
        ASSERT_EQ(qrst_capacity_geometry(c.capacity, &g), TAV_ERR_NONE);
        Bytes got(512);
        size_t at = 0;
        for (uint16_t cyl = 0; cyl < g.cylinders; ++cyl)
            for (uint16_t h = 0; h < g.heads; ++h)
                for (uint16_t s = 1; s <= g.sectors; ++s, at += 512) {
                    ASSERT_EQ(tav_read_sector(d, &g, got.data(), cyl, h, s), TAV_ERR_NONE)
                        << cyl << " " << h << " " << s;
                    ASSERT_TRUE(std::equal(got.begin(), got.end(), disc.begin() + (long)at))
                        << cyl << " " << h << " " << s;
                }
        tav_close(&d);
    }
}

TEST_F(Qrst5, WithoutABootSectorTheCapacityDecides)
{
    const struct {
        uint8_t capacity;
        size_t size;   // shorter than 512: no boot sector captured at all
    } cases[] = {{6, 40 * 9 * 512}, {2, 80 * 2 * 15 * 512}, {5, 300}};
    for (const auto &c : cases) {
        SCOPED_TRACE((int)c.capacity);
        const Bytes disc = disc_bytes(c.size, 7);
        const Bytes file = v5_file(c.capacity, ImplodeEncoder::encode(disc, c.capacity % 2, 5));
        CompressInstance *ci = nullptr;
        ASSERT_EQ(open(file, &ci), TAV_ERR_NONE);
        const auto &sh = qrsttest::kShapes[c.capacity];
        const size_t track = sh.sectors * 512u;
        const Bytes plain = comptest::read_file(ci->tmpname);
        if (c.size >= track) {
            expect_plain(plain, file, disc, sh.heads, track);
        } else {
            ASSERT_EQ(plain.size(), 796 + 3 + c.size);   // one started record
            EXPECT_TRUE(std::equal(disc.begin(), disc.end(), plain.begin() + 799));
        }
        EXPECT_EQ(comp_abort(&ci), TAV_ERR_NONE);
    }
}

// Through the core: detection finds the method and the QRST driver; every
// sector reads back and the disc refuses writes.
TEST_F(Qrst5, OpensReadOnlyThroughTheDriver)
{
    const Bytes disc = disc_bytes(40 * 9 * 512, 3);
    comptest::write_file(path, v5_file(6, ImplodeEncoder::encode(disc, false, 4)));
    DriverInstance *d = nullptr;
    ASSERT_EQ(tav_open(&d, path.c_str(), nullptr, nullptr), TAV_ERR_NONE);
    EXPECT_STREQ(d->cls->names, "qrst");
    ASSERT_NE(d->compression, nullptr);
    EXPECT_STREQ(comp_get_name(d->compression), "qrst5");
    DiscGeometry g{};
    ASSERT_EQ(qrst_capacity_geometry(6, &g), TAV_ERR_NONE);
    Bytes got(512);
    for (uint16_t c = 0; c < 40; ++c)
        for (uint16_t s = 1; s <= 9; ++s) {
            ASSERT_EQ(tav_read_sector(d, &g, got.data(), c, 0, s), TAV_ERR_NONE);
            ASSERT_TRUE(std::equal(got.begin(), got.end(),
                                   disc.begin() + (long)((c * 9 + s - 1) * 512)));
        }
    const char *comment = nullptr;
    ASSERT_EQ(tav_get_comment(d, &comment), TAV_ERR_NONE);
    EXPECT_STREQ(comment, "Packed\r\n");
    EXPECT_EQ(tav_write_sector(d, &g, got.data(), 0, 0, 1), TAV_ERR_READ_ONLY);
    tav_close(&d);
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());

    // A plain QRST file (marker 0) is left to the driver.
    Bytes plain = qrsttest::header(6);
    for (uint8_t c = 0; c < 40; ++c) qrsttest::fill_record(plain, c, 0, 0xE5);
    CompressInstance *ci = nullptr;
    EXPECT_EQ(open(plain, &ci), TAV_ERR_DISC_REJECTED);
    ASSERT_EQ(tav_open(&d, path.c_str(), nullptr, nullptr), TAV_ERR_NONE);
    EXPECT_STREQ(d->cls->names, "qrst");
    EXPECT_EQ(d->compression, nullptr);
    tav_close(&d);
}

TEST_F(Qrst5, DamagedFiles)
{
    const Bytes disc = disc_bytes(40 * 9 * 512, 4);
    const Bytes stream = ImplodeEncoder::encode(disc, true, 6);
    Bytes short_header = v5_file(6, {});
    short_header.resize(820);
    Bytes no_sig = v5_file(6, stream);
    no_sig[0] = 'X';
    Bytes far_offset = v5_file(6, stream);
    vstore_put_le32(0x7FFFFFF0u, &far_offset[797]);
    Bytes bad_first = stream;
    bad_first[0] = 2;
    const struct {
        const char *what;
        Bytes file;
        int result;
    } cases[] = {
        {"header shorter than 821", short_header, TAV_ERR_DISC_REJECTED},
        {"no signature", no_sig, TAV_ERR_DISC_REJECTED},
        {"capacity 0", v5_file(0, stream), TAV_ERR_DISC_REJECTED},
        {"capacity 8", v5_file(8, stream), TAV_ERR_DISC_REJECTED},
        {"stream cut short", v5_file(6, Bytes(stream.begin(), stream.begin() + 5000)),
         TAV_ERR_COMPRESSED_CORRUPT},
        {"no stream", v5_file(6, {}), TAV_ERR_COMPRESSED_CORRUPT},
        {"offset past the end", far_offset, TAV_ERR_COMPRESSED_CORRUPT},
        {"first stream byte 2", v5_file(6, bad_first), TAV_ERR_COMPRESSED_CORRUPT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CompressInstance *ci = nullptr;
        EXPECT_EQ(open(c.file, &ci), c.result);
        EXPECT_EQ(ci, nullptr);
        EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
    }

    // A stream far longer than any disc stops when the cylinders run out.
    const Bytes huge(300u * 9 * 512, 0xE5);
    CompressInstance *ci = nullptr;
    EXPECT_EQ(open(v5_file(6, ImplodeEncoder::encode(huge, false, 6)), &ci),
              TAV_ERR_COMPRESSED_CORRUPT);
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());

    // The method cannot write.
    EXPECT_EQ(comp_create(&ci, dir.file("new.qrs").c_str(), "qrst5"), TAV_ERR_READ_ONLY);
}
