// Track directory, keyed blocks and track records in both layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "store_testutil.h"
#include "tavrin/store.h"

using namespace tavrin;

using namespace storetest;

namespace {

// Tests the store's track directory: the keys that name blocks, the keyed blocks themselves, and
// the track records kept in them in a long and a short layout. A test makes a store through
// create(), which fills s, puts records or raw blocks into it and reads them back; keyed() shows
// the bytes as stored, and sample_track() supplies a header the test must free. Damaged and
// undersized blocks are put in as raw bytes. A test that needs a second store in s closes the
// first before it calls create() again.
class TrackTest : public ::testing::Test {
protected:
    ScratchDir dir;
    BlockStore *s = nullptr;
    StoreCloser closer{s};

    void create(const char *type = VSTORE_TYPE_DSK2)
    {
        ASSERT_EQ(0, vstore_create(&s, dir.file("t.vnf").c_str(), type));
    }
    // The raw bytes of the block a key names.
    Bytes keyed(const char key[4])
    {
        // 65535 is the largest length a block can have. len goes in as the size of the buffer and
        // comes out as the size of the block, which the resize below applies.
        Bytes b(65535);
        uint16_t len = uint16_t(b.size());
        EXPECT_EQ(0, vstore_get_keyed_block(s, key, b.data(), &len));
        b.resize(len);
        return b;
    }
    TrackHeader *sample_track(uint16_t n)
    {
        TrackHeader *t = vstore_alloc_track_header(n);
        t->rate = TRACK_RATE_HD;
        t->mode = TRACK_MODE_MFM;
        t->gap3 = 0x54;
        t->filler = 0xE5;
        t->total_length = 0x1234;
        for (uint16_t i = 0; i < n; ++i) {
            SectorEntry &e = t->sectors[i];
            e.id_cylinder = 3;
            e.id_head = 1;
            e.id_sector = uint8_t(i + 1);
            e.size_code = 2;
            e.status1 = 0x20;
            e.status2 = 0x40;
            e.copies = 1;
            e.filler = uint8_t(i);
            // The offset is made up and stands for no block; its four different bytes show the
            // byte order when the stored record is compared.
            e.data_offset = 0x11223344u + i;
            e.data_length = 512;
            e.trailing = 12;
            e.offset_info = uint16_t(100 + i);
        }
        return t;
    }
};

TEST(TrackKeys, BytesOfTheKeys)
{
    char key[4];
    // A track key is a letter, the cylinder in two bytes with the low one first, and the head: 300
    // is 0x012C, so 2c 01, then head 01.
    vstore_track_key(key, 300, 1);
    EXPECT_EQ(0, std::memcmp(key, "T\x2c\x01\x01", 4));
    // The fourth byte is needed for the sector number, so one byte is left for the cylinder: 300
    // is kept as 0x2C and the 01 after it is the head. Cylinder 44 would give the same key.
    vstore_sector_key(key, 300, 1, 5);
    EXPECT_EQ(0, std::memcmp(key, "S\x2c\x01\x05", 4));

    int16_t c, h, sec;
    // The head is read as a signed byte, ff giving -1.
    EXPECT_EQ(1, vstore_parse_track_key("T\x2c\x01\xff", &c, &h));
    EXPECT_EQ(300, c);
    EXPECT_EQ(-1, h);
    // With one signed byte for the cylinder, c1 (193) reads as 193 - 256 = -63.
    EXPECT_EQ(1, vstore_parse_sector_key("S\xc1\x02\x03", &c, &h, &sec));
    EXPECT_EQ(-63, c);
    EXPECT_EQ(0, vstore_parse_track_key("S\x2c\x01\x01", &c, &h));
}

TEST_F(TrackTest, BothLayoutsRoundTrip)
{
    for (const char *type : {VSTORE_TYPE_DSK2, VSTORE_TYPE_DSK1}) {
        bool long_layout = type[3] == 2;
        SCOPED_TRACE(long_layout ? "long layout" : "short layout");
        create(type);
        TrackHeader *t = sample_track(9);
        ASSERT_EQ(0, vstore_put_track_header(s, t, 2, 1));
        char key[4];
        vstore_track_key(key, 2, 1);
        Bytes b = keyed(key);
        // The long layout takes 12 bytes of header and 18 per sector, 12 + 9 * 18 = 174; the short
        // one takes 6 and 12, 6 + 9 * 12 = 114.
        ASSERT_EQ(long_layout ? 174u : 114u, b.size());
        if (long_layout) {
            EXPECT_EQ(12, vstore_get_le16(b.data()));
            EXPECT_EQ(18, vstore_get_le16(b.data() + 2));
            EXPECT_EQ(9, vstore_get_le16(b.data() + 4));
            EXPECT_EQ(0x1234, vstore_get_le16(b.data() + 10));
            // In stored order: four ID bytes, two status bytes, copies, filler, the data offset
            // with its low byte first, then trailing bytes, offset_info and data length, where 00
            // 02 is 512.
            const uint8_t want0[18] = {3, 1, 1, 2, 0x20, 0x40, 1, 0, 0x44, 0x33, 0x22, 0x11,
                                       12, 0, 100, 0, 0, 2};
            EXPECT_EQ(0, std::memcmp(b.data() + 12, want0, 18));
        } else {
            EXPECT_EQ(9, vstore_get_le16(b.data()));
            const uint8_t want0[12] = {3, 1, 1, 2, 0x20, 0x40, 1, 0, 0x44, 0x33, 0x22, 0x11};
            EXPECT_EQ(0, std::memcmp(b.data() + 6, want0, 12));
        }

        TrackHeader *r = nullptr;
        ASSERT_EQ(0, vstore_get_track_header(s, &r, 2, 1));
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(9, r->count);
        EXPECT_EQ(TRACK_RATE_HD, r->rate);
        EXPECT_EQ(TRACK_MODE_MFM, r->mode);
        EXPECT_EQ(0x54, r->gap3);
        EXPECT_EQ(0xE5, r->filler);
        // The short layout has no room for the total length, the trailing bytes or offset_info, so
        // they read as 0; the data length is worked out from the size code, 128 << 2 = 512.
        EXPECT_EQ(long_layout ? 0x1234 : 0, r->total_length);
        for (uint16_t i = 0; i < 9; ++i) {
            const SectorEntry &e = r->sectors[i];
            EXPECT_EQ(i + 1, e.id_sector);
            EXPECT_EQ(0x11223344u + i, e.data_offset);
            EXPECT_EQ(0x40, e.status2);
            EXPECT_EQ(512, e.data_length);
            EXPECT_EQ(long_layout ? 12 : 0, e.trailing);
            EXPECT_EQ(long_layout ? 100 + i : 0, e.offset_info);
        }
        std::free(r);
        std::free(t);
        ASSERT_EQ(0, vstore_close(&s));
    }
}

// A track's rate in kbit/s lengthens the long header by its two bytes and
// nothing else: the entries start at the header length, as every reader of
// the long layout takes them.  The short layout has no room for it.
TEST_F(TrackTest, RateInKbitPerSecondRidesInALongerHeader)
{
    for (const char *type : {VSTORE_TYPE_DSK2, VSTORE_TYPE_DSK1}) {
        const bool long_layout = type[3] == 2;
        SCOPED_TRACE(long_layout ? "long layout" : "short layout");
        create(type);
        TrackHeader *t = sample_track(9);
        t->rate_kbps = 300;
        ASSERT_EQ(0, vstore_put_track_header(s, t, 0, 0));
        char key[4];
        vstore_track_key(key, 0, 0);
        Bytes b = keyed(key);
        ASSERT_EQ(long_layout ? 176u : 114u, b.size());
        if (long_layout) {
            EXPECT_EQ(14, vstore_get_le16(b.data()));
            EXPECT_EQ(0x1234, vstore_get_le16(b.data() + 10));
            EXPECT_EQ(300, vstore_get_le16(b.data() + 12));
            EXPECT_EQ(3, b[14]);   // the first entry's ID cylinder
        }
        TrackHeader *r = nullptr;
        ASSERT_EQ(0, vstore_get_track_header(s, &r, 0, 0));
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(long_layout ? 300 : 0, r->rate_kbps);
        EXPECT_EQ(long_layout ? 0x1234 : 0, r->total_length);
        EXPECT_EQ(9, r->count);
        EXPECT_EQ(9, r->sectors[8].id_sector);
        EXPECT_EQ(0x11223344u + 8, r->sectors[8].data_offset);
        std::free(r);
        std::free(t);
        ASSERT_EQ(0, vstore_close(&s));
    }
}

TEST_F(TrackTest, AbsentTracksAndRemoval)
{
    create();
    // A pointer that is neither null nor usable: the call has to overwrite it with null. A missing
    // track is not an error, so the return is 0.
    TrackHeader *r = reinterpret_cast<TrackHeader *>(1);
    ASSERT_EQ(0, vstore_get_track_header(s, &r, 0, 0));
    EXPECT_EQ(nullptr, r);

    TrackHeader *t = sample_track(1);
    ASSERT_EQ(0, vstore_put_track_header(s, t, 0, 0));
    ASSERT_EQ(0, vstore_put_track_header(s, nullptr, 0, 0));
    ASSERT_EQ(0, vstore_get_track_header(s, &r, 0, 0));
    EXPECT_EQ(nullptr, r);
    std::free(t);

    BlockStore *plain = nullptr;
    ASSERT_EQ(0, vstore_create(&plain, nullptr, nullptr));
    EXPECT_EQ(TAV_ERR_DISC_REJECTED, vstore_get_track_header(plain, &r, 0, 0));
    EXPECT_EQ(TAV_ERR_DISC_REJECTED, vstore_put_keyed_block(plain, "INFO", "x", 1));
    vstore_close(&plain);
}

TEST_F(TrackTest, ShortEntriesAndHeadersReadWithDefaults)
{
    create();
    char key[4];
    vstore_track_key(key, 0, 0);
    // Header length 10 (no total length), entry length 16 (no data length).
    uint8_t b[10 + 2 * 16] = {10, 0, 16, 0, 2, 0, 1, 2, 3, 4};
    uint8_t *e = b + 10;
    e[3] = 3;            // size code 3: 1024 bytes
    e[16 + 3] = 9;       // size code 9: 32768 bytes
    e[16 + 12] = 5;      // trailing bytes
    ASSERT_EQ(0, vstore_put_keyed_block(s, key, b, sizeof b));
    TrackHeader *r = nullptr;
    ASSERT_EQ(0, vstore_get_track_header(s, &r, 0, 0));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, r->total_length);
    EXPECT_EQ(4, r->filler);
    EXPECT_EQ(1024, r->sectors[0].data_length);
    // Code 9 would mean 128 << 9 = 65536, which does not fit 16 bits; reading stops at 128 << 8 =
    // 32768.
    EXPECT_EQ(32768, r->sectors[1].data_length);
    EXPECT_EQ(5, r->sectors[1].trailing);

    // Written back with no stored length, size code 9 becomes 256 bytes.
    r->sectors[1].data_length = 0;
    ASSERT_EQ(0, vstore_put_track_header(s, r, 0, 0));
    std::free(r);
    ASSERT_EQ(0, vstore_get_track_header(s, &r, 0, 0));
    // Writing derives the length differently from reading: 256 is 128 << (9 & 7).
    EXPECT_EQ(256, r->sectors[1].data_length);
    std::free(r);
}

// Entries shorter than the 12 bytes of ID and data offset (older writers):
// every field the entry length does not cover reads as 0, and a store
// holding them copies without its entries being touched.
TEST_F(TrackTest, EntriesShorterThanTheirDataOffset)
{
    struct Case {
        uint16_t entry_length, count;
    } cases[] = {{0, 3}, {0, 0xFFFF}, {8, 3}, {11, 3}};
    create();
    for (const Case &c : cases) {
        SCOPED_TRACE("entry length " + std::to_string(c.entry_length) + ", count " +
                     std::to_string(c.count));
        Bytes b = {12, 0, 0, 0, 0, 0, TRACK_RATE_HD, TRACK_MODE_MFM, 0x54, 0xE5, 0x34, 0x12};
        vstore_put_le16(c.entry_length, b.data() + 2);
        vstore_put_le16(c.count, b.data() + 4);
        // Fill bytes start at 0x80 and none is 0, so a field that wrongly reads beyond its entry
        // would show. With an entry length of 0 nothing is added and the block stays 12 bytes,
        // whatever the count.
        for (uint32_t i = 0; i < uint32_t(c.count) * c.entry_length; ++i) b.push_back(uint8_t(0x80 + i));
        // Offset 3 is the size code; 2 makes the expected data length 128 << 2 = 512. Entries too
        // short to hold it read as code 0, 128 bytes.
        for (uint16_t i = 0; c.entry_length > 3 && i < c.count; ++i) b[12 + 3 + i * c.entry_length] = 2;
        char key[4];
        vstore_track_key(key, 5, 1);
        ASSERT_EQ(0, vstore_put_keyed_block(s, key, b.data(), uint16_t(b.size())));

        TrackHeader *r = nullptr;
        ASSERT_EQ(0, vstore_get_track_header(s, &r, 5, 1));
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(c.count, r->count);
        EXPECT_EQ(0xE5, r->filler);
        EXPECT_EQ(0x1234, r->total_length);
        for (uint16_t i = 0; i < c.count; ++i) {
            const uint8_t *p = b.data() + 12 + i * c.entry_length;
            auto byte = [&](uint32_t off) { return off < c.entry_length ? p[off] : 0; };
            const SectorEntry &e = r->sectors[i];
            // An entry of 11 bytes holds three of the four bytes of the data offset, and the
            // offset must still read as 0. The fields are joined in one flag so that a count of
            // 65535 ends at the first failure and does not report thousands.
            const bool ok = e.id_cylinder == byte(0) && e.id_head == byte(1) && e.id_sector == byte(2) &&
                            e.size_code == byte(3) && e.status1 == byte(4) && e.status2 == byte(5) &&
                            e.copies == byte(6) && e.filler == byte(7) && e.data_offset == 0 &&
                            e.trailing == 0 && e.offset_info == 0 &&
                            e.data_length == (c.entry_length > 3 ? 512 : 128);
            if (!ok) {
                ADD_FAILURE() << "entry " << i << " read wrongly";
                break;
            }
        }
        std::free(r);

        // The copy keeps the block's bytes: no data offset to rewrite.
        ASSERT_EQ(0, vstore_sync(s));
        BlockStore *copy = nullptr;
        ASSERT_EQ(0, vstore_create(&copy, nullptr, VSTORE_TYPE_DSK2));
        StoreCloser copy_closer{copy};
        ASSERT_EQ(0, vstore_copy(s, copy));
        Bytes got(65535);
        uint16_t len = uint16_t(got.size());
        ASSERT_EQ(0, vstore_get_keyed_block(copy, key, got.data(), &len));
        got.resize(len);
        EXPECT_EQ(b, got);
    }
}

TEST_F(TrackTest, DamagedTrackBlocksAreCorrupt)
{
    struct Case {
        const char *what;
        Bytes block;
    } cases[] = {
        {"shorter than any header", Bytes(5, 0)},
        {"long header cut before the filler", Bytes{12, 0, 18, 0, 0, 0, 1, 2}},
        {"header length below the fixed fields", Bytes{8, 0, 18, 0, 0, 0, 1, 2, 3, 4, 0, 0}},
        {"more short entries than the block holds", Bytes{12, 0, 8, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}},
        {"more entries than the block holds", [] {
             // One byte short: two entries need 12 + 2 * 18 = 48 bytes and there are 47.
             Bytes b(12 + 18 + 17, 0);
             b[0] = 12, b[2] = 18, b[4] = 2;
             return b;
         }()},
        {"count wraps past 16 bits", [] {
             // 0xFFFF * 0xFFFF is 0xFFFE0001, whose low 16 bits are 1; a size worked out in 16
             // bits would seem to fit these 30 bytes.
             Bytes b(12 + 18, 0);
             b[0] = 12, b[2] = 0xFF, b[3] = 0xFF, b[4] = 0xFF, b[5] = 0xFF;
             return b;
         }()},
    };
    create();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char key[4];
        vstore_track_key(key, 1, 0);
        // A keyed put takes these bytes without complaint, so the damage comes to light when the
        // header is read.
        ASSERT_EQ(0, vstore_put_keyed_block(s, key, c.block.data(), uint16_t(c.block.size())));
        TrackHeader *r = reinterpret_cast<TrackHeader *>(1);
        EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_get_track_header(s, &r, 1, 0));
        EXPECT_EQ(nullptr, r);
    }
}

TEST_F(TrackTest, OversizedBlocksAreRefusedBeforeTheyAreBuilt)
{
    create();
    // 12 + 18 * 3641 > 65535: a disc the store cannot hold, not a damaged one.
    TrackHeader *t = vstore_alloc_track_header(3641);
    EXPECT_EQ(TAV_ERR_DISC_UNSUITABLE, vstore_put_track_header(s, t, 0, 0));
    // 12 + 18 * 3640 = 65532 is the largest record that fits. The resize may move the header, so t
    // takes the new pointer.
    t = vstore_resize_track_header(t, 3640);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0, vstore_put_track_header(s, t, 0, 0));
    std::free(t);

    // One byte over the 16-bit limit; a length cut to 16 bits would be 0 and look like a removal.
    std::string big(65536, 'x');
    EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_put_comment(s, big.c_str()));
}

TEST_F(TrackTest, DirectorySlotsAndGrowth)
{
    create();
    const StoreDirectory *d = vstore_directory(s);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(VSTORE_DIR_INITIAL, d->count);

    // A key that was never stored, put with no data: nothing changes.
    ASSERT_EQ(0, vstore_put_keyed_block(s, "NONE", nullptr, 0));
    EXPECT_EQ(0, std::memcmp(vstore_directory(s)->entries[0].key, "\0\0\0\0", 4));

    ASSERT_EQ(0, vstore_put_keyed_block(s, "AAAA", "a", 1));
    ASSERT_EQ(0, vstore_put_keyed_block(s, "BBBB", "b", 1));
    ASSERT_EQ(0, vstore_put_keyed_block(s, "AAAA", nullptr, 0));
    ASSERT_EQ(0, vstore_put_keyed_block(s, "CCCC", "c", 1));
    // Fetched again after the puts, as the directory can change under an earlier pointer. CCCC has
    // taken the slot that AAAA left, ahead of BBBB.
    d = vstore_directory(s);
    EXPECT_EQ(0, std::memcmp(d->entries[0].key, "CCCC", 4));
    EXPECT_EQ(0, std::memcmp(d->entries[1].key, "BBBB", 4));

    for (int i = 2; i < VSTORE_DIR_INITIAL; ++i) {
        char key[4];
        vstore_track_key(key, uint16_t(i), 0);
        ASSERT_EQ(0, vstore_put_keyed_block(s, key, "t", 1));
    }
    EXPECT_EQ(VSTORE_DIR_INITIAL, vstore_directory(s)->count);
    ASSERT_EQ(0, vstore_put_keyed_block(s, "LAST", "z", 1));
    d = vstore_directory(s);
    EXPECT_EQ(VSTORE_DIR_INITIAL + VSTORE_DIR_GROW, d->count);
    EXPECT_EQ(0, std::memcmp(d->entries[VSTORE_DIR_INITIAL].key, "LAST", 4));

    // Written in slot order, non-empty slots only, and read back the same.
    std::string name = vstore_name(s);
    ASSERT_EQ(0, vstore_close(&s));
    ASSERT_EQ(0, vstore_open(&s, name.c_str(), nullptr, nullptr));
    d = vstore_directory(s);
    // CCCC, BBBB, the keys from the loop and LAST fill 177 slots, one more than
    // VSTORE_DIR_INITIAL; the empty slots gained by growing are not written.
    ASSERT_EQ(177, d->count);
    EXPECT_EQ(0, std::memcmp(d->entries[0].key, "CCCC", 4));
    EXPECT_EQ(0, std::memcmp(d->entries[176].key, "LAST", 4));
    char *text = nullptr;
    ASSERT_EQ(0, vstore_get_text(s, "LAST", &text));
    EXPECT_STREQ("z", text);
    std::free(text);
    ASSERT_EQ(0, vstore_get_text(s, "AAAA", &text));
    EXPECT_EQ(nullptr, text);

    StoreDirectory *copy = nullptr;
    ASSERT_EQ(0, vstore_dir_dup(s, &copy));
    EXPECT_EQ(177, copy->count);
    EXPECT_EQ(0, std::memcmp(copy->entries, d->entries, 177 * sizeof(DirEntry)));
    std::free(copy);
}

TEST_F(TrackTest, DirectoryBlockCountsAreBoundedByItsLength)
{
    create();
    // Count 50 in a block with room for 2 entries: 2 slots; a 1-byte block
    // is no directory.
    uint8_t b[18] = {50, 0, 'K', 'E', 'Y', '1', 9, 0, 0, 0, 'K', 'E', 'Y', '2', 0, 0, 0, 0};
    uint32_t off = 0;
    // The block is 18 bytes: a 2-byte count and two entries of a 4-byte key and a 4-byte offset.
    // The length wins over the stated 50.
    ASSERT_EQ(0, vstore_add_block(s, &off, VSTORE_TYPE_DIR, b, sizeof b));
    StoreDirectory *d = nullptr;
    ASSERT_EQ(0, vstore_dir_load(s, &d, off));
    ASSERT_EQ(2, d->count);
    EXPECT_EQ(9u, d->entries[0].offset);
    std::free(d);
    ASSERT_EQ(0, vstore_add_block(s, &off, VSTORE_TYPE_DIR, b, 1));
    EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_dir_load(s, &d, off));
    EXPECT_EQ(nullptr, d);
    // The type is checked too: the same bytes under another type are rejected, not called corrupt.
    ASSERT_EQ(0, vstore_add_block(s, &off, "XXXX", b, sizeof b));
    EXPECT_EQ(TAV_ERR_DISC_REJECTED, vstore_dir_load(s, &d, off));
}

TEST(TrackFormat, GapThreeBySectorCount)
{
    const struct {
        uint16_t sectors;
        uint8_t gap3;
    } cases[] = {{0, 80}, {8, 80}, {9, 82}, {10, 23}, {18, 23}, {0xFFFF, 23}};
    // The cases sit on both sides of the steps: 8 gives 80, 9 gives 82, 10 gives 23.
    for (const auto &c : cases) EXPECT_EQ(c.gap3, vstore_format_gap3(c.sectors)) << c.sectors;
}

// A sector just read from an image: one byte repeated becomes the entry's
// filler with no block; anything else, or any sector with trailing bytes,
// is kept whole in a block under its sector key.
TEST_F(TrackTest, LoadedSectorsKeepAFillerOrTheirBytes)
{
    struct Case {
        const char *what;
        Bytes data;
        uint16_t trailing;
        bool block;
        uint8_t filler;
    };
    Bytes last_differs(256, 0x5A);
    last_differs.back() = 0x5B;
    Bytes first_differs(256, 0x5A);
    first_differs.front() = 0x00;
    Bytes even_with_crc(130, 0x5A);   // 128 even bytes, then a 2-byte CRC
    const Case cases[] = {
        {"all one byte", Bytes(512, 0x5A), 0, false, 0x5A},
        {"a single byte", Bytes(1, 0x07), 0, false, 0x07},
        {"last byte differs", last_differs, 0, true, 0xE5},
        {"first byte differs", first_differs, 0, true, 0xE5},
        {"even data with trailing bytes", even_with_crc, 2, true, 0xE5},
    };
    create();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SectorEntry e{};
        e.id_sector = 9;
        e.filler = 0xE5;
        const auto length = uint16_t(c.data.size() - c.trailing);
        ASSERT_EQ(0, vstore_keep_sector(s, &e, 300, 1, c.data.data(), length, c.trailing));
        EXPECT_EQ(c.filler, e.filler);
        EXPECT_EQ(c.block ? 1 : 0, e.copies);
        EXPECT_EQ(c.trailing, e.trailing);
        if (!c.block) {
            EXPECT_EQ(0u, e.data_offset);
            continue;
        }
        ASSERT_NE(0u, e.data_offset);
        char type[4];
        Bytes got(65535);
        uint16_t len = uint16_t(got.size());
        ASSERT_EQ(0, vstore_get_block(s, e.data_offset, type, got.data(), &len));
        got.resize(len);
        EXPECT_EQ(c.data, got);
        EXPECT_EQ(0, std::memcmp(type, "S\x2c\x01\x09", 4));
    }

    // No bytes at all: the entry stays as the caller made it.
    SectorEntry e{};
    e.filler = 0xE5;
    // A null pointer is accepted with a length of 0 and refused below with a length of 1.
    ASSERT_EQ(0, vstore_keep_sector(s, &e, 0, 0, nullptr, 0, 0));
    EXPECT_EQ(0xE5, e.filler);
    EXPECT_EQ(0, e.copies);
    EXPECT_EQ(TAV_ERR_BAD_POINTER, vstore_keep_sector(s, &e, 0, 0, nullptr, 1, 0));
}

}  // namespace
