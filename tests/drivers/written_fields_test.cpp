// Header fields that the writers compute and no reader of this library
// checks, read back from the written bytes: the Teledisk comment CRC and the
// size code in a DSK Track-Info block.  Other programs rely on both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/td_crc.h"
#include "imddsk_support.h"
#include "tavrin/core/bytes.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

using namespace imddsk;

// The comment block follows the 12-byte header: CRC, text length, six date
// bytes, the text.  Its CRC covers everything after itself.
TEST(WrittenFields, TelediskCommentCrc)
{
    struct Case {
        const char *comment;
        uint16_t text_length;
        int crc;   // worked out by hand from the CRC's definition; -1: not given
    } cases[] = {
        {"[2001-02-03T04:05:06] hello", 5, 0xC55E},
        {"[2001-02-03T04:05:06] hello\r\nthere", 12, 0xEF4C},
        {"[1999-12-31T23:59:59] caf\xC3\xA9 and a longer line of text\nwith a second one", 48,
         -1},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.comment);
        const std::string path = dir.file("comment.td0");
        DriverInstance *d = nullptr;
        ASSERT_EQ(tav_create(&d, path.c_str(), "tele", "none"), TAV_ERR_NONE);
        ASSERT_EQ(tav_set_comment(d, c.comment), TAV_ERR_NONE);
        ASSERT_EQ(tav_close(&d), TAV_ERR_NONE);

        Bytes f = read_file(path);
        ASSERT_GE(f.size(), 12u + 10u + c.text_length);
        ASSERT_EQ(f[7] & 0x80, 0x80);
        ASSERT_EQ(vstore_get_le16(&f[14]), c.text_length);
        const uint16_t stored = vstore_get_le16(&f[12]);
        EXPECT_EQ(stored, td_crc16(&f[14], 8u + c.text_length));
        if (c.crc >= 0) {
            EXPECT_EQ(stored, c.crc);
        }
    }
}

// Byte 20 of a Track-Info block is the size code of the track's last
// sector, whatever the other sectors' sizes.
TEST(WrittenFields, DskTrackInfoSizeCodeIsTheLastSectors)
{
    auto track = [](uint16_t cylinder, std::vector<uint16_t> lengths) {
        TrackSpec t = regular_track(cylinder, 0, static_cast<uint16_t>(lengths.size()), 512);
        for (size_t i = 0; i < lengths.size(); ++i) {
            SectorSpec &s = t.sectors[i];
            s.length = lengths[i];
            s.size_code = tav_size_to_psh(lengths[i]);
            s.data = pattern(cylinder * 10u + static_cast<unsigned>(i), lengths[i]);
        }
        return t;
    };
    struct Case {
        const char *driver;
        std::vector<TrackSpec> tracks;
        std::vector<uint8_t> want;   // byte 20 of each Track-Info block
    } cases[] = {
        // Plain DSK holds only sectors of one size.
        {"dsk", {track(0, {256, 256, 256}), track(1, {256, 256, 256})}, {1, 1}},
        // The last sector is neither the first's size, nor the largest nor
        // the smallest.
        {"edsk", {track(0, {512, 512, 256}), track(1, {256, 1024, 512})}, {1, 2}},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.driver);
        StorePtr store = store_of(c.tracks);
        ASSERT_NE(store, nullptr);
        const std::string path = dir.file(std::string("sizes.") + c.driver);
        ASSERT_EQ(write_image(path, c.driver, store.get()), TAV_ERR_NONE);
        Bytes f = read_file(path);
        size_t at = 256;
        for (size_t i = 0; i < c.want.size(); ++i) {
            ASSERT_LE(at + 256, f.size());
            ASSERT_EQ(std::string(f.begin() + at, f.begin() + at + 12), "Track-Info\r\n");
            EXPECT_EQ(f[at + 20], c.want[i]) << "track " << i;
            // The next track: from the Disk-Info block's size table (EDSK)
            // or its track size (DSK).
            at += std::string(c.driver) == "edsk" ? f[52 + i] * 256u : vstore_get_le16(&f[50]);
        }
    }
}
