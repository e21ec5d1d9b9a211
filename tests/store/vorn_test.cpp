// The VORN driver: a disc kept in a VORN file, served through the public
// disc operations and the class slots.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <set>

#include "tavrin/tavrin.h"
#include "tavrin/vorn.h"
#include "vorn_testutil.h"
#include "unprivileged.h"

using namespace tavrin;

using namespace vorntest;

namespace {

// Closes a disc left open by a failed assertion.
struct Disc {
    DriverInstance *d = nullptr;
    ~Disc()
    {
        if (d) tav_close(&d);
    }
    int close() { return tav_close(&d); }
};

// Valid only for a disc whose instance is a VornInstance, that is, one of the VORN class or a
// class derived from it.
VornInstance *vorn(DriverInstance *d) { return reinterpret_cast<VornInstance *>(d); }

// Global because the dump callback receives a line and no context. A test has to clear it before
// it opens with collect_line.
std::vector<std::string> dumped;
void collect_line(const char *line) { dumped.emplace_back(line); }

class VornTest : public ::testing::Test {
protected:
    ScratchDir scratch;

    // A named store made with the store API, for hand-made fixtures.
    struct Builder {
        BlockStore *store = nullptr;
        // Uses EXPECT because a gtest ASSERT returns from the function, which a constructor does
        // not allow.
        explicit Builder(const std::string &path)
        {
            EXPECT_EQ(vstore_create(&store, path.c_str(), VSTORE_TYPE_DSK2), 0);
        }
        // Closes the store if a failed assertion skipped close(), without checking the result.
        ~Builder()
        {
            if (store) vstore_close(&store);
        }
        // To be called before the driver opens the file, so that everything is written and a
        // failed write stops the test here and not as a puzzling read error later.
        void close() { ASSERT_EQ(vstore_close(&store), 0); }
    };

    std::string image(const char *name = "disc.vorn") { return scratch.file(name); }

    // Takes the physical head and the head in the sector ID apart, since a track may be recorded
    // with another head number. The ID cylinder is taken to be the physical one.
    int read_ext(DriverInstance *d, const DiscGeometry &g, Bytes &buf, uint16_t cylinder,
                 uint16_t head, uint16_t id_head, uint16_t id_sector, uint16_t length,
                 int *deleted = nullptr)
    {
        // Filled with 0xCC first, so bytes the driver did not transfer are not mistaken for sector
        // data.
        buf.assign(length, 0xCC);
        return tav_read_sector_ext(d, &g, buf.data(), cylinder, head, cylinder, id_head, id_sector,
                                   length, deleted);
    }
};

// ------------------------------------------------------------ whole round trip

TEST_F(VornTest, CreatedDiscReopensByDetectionWithEverySector)
{
    const DiscGeometry g = make_geometry(40, 2, 9, 512);
    // Mixes three kinds of sector by (c + h + s) % 7. On cylinder 0, head 0, sector 7 stays as
    // formatted, sectors 2 and 9 are written as zeros and the rest get a pattern, so both filler
    // and data blocks have to survive the file.
    auto expected = [&](uint16_t c, uint16_t h, uint16_t s) {
        if ((c + h + s) % 7 == 0) return Bytes(512, 0xE5);   // left as formatted
        if ((c + h + s) % 7 == 2) return Bytes(512, 0x00);   // written uniform
        return pattern(c, h, s, 512);
    };
    {
        Disc disc;
        ASSERT_EQ(tav_create(&disc.d, image().c_str(), "vorn", nullptr), 0);
        for (uint16_t c = 0; c < g.cylinders; ++c)
            for (uint16_t h = 0; h < g.heads; ++h) {
                ASSERT_EQ(format_track(disc.d, g, c, h, 0xE5), 0);
                for (uint16_t s = 1; s <= g.sectors; ++s) {
                    if ((c + h + s) % 7 == 0) continue;
                    Bytes data = expected(c, h, s);
                    ASSERT_EQ(tav_write_sector(disc.d, &g, data.data(), c, h, s), 0);
                }
            }
        ASSERT_EQ(disc.close(), 0);
    }
    Disc disc;
    // No driver name is given, so the file has to be recognized by its contents.
    ASSERT_EQ(tav_open(&disc.d, image().c_str(), nullptr, nullptr), 0);
    EXPECT_STREQ(tav_driver_name(disc.d), "vorn");
    Bytes buf(512);
    for (uint16_t c = 0; c < g.cylinders; ++c)
        for (uint16_t h = 0; h < g.heads; ++h)
            for (uint16_t s = 1; s <= g.sectors; ++s) {
                ASSERT_EQ(tav_read_sector(disc.d, &g, buf.data(), c, h, s), 0) << c << h << s;
                ASSERT_EQ(buf, expected(c, h, s)) << "C" << c << " H" << h << " S" << s;
            }
    DiscGeometry probed{};
    ASSERT_EQ(tav_get_geometry(disc.d, &probed), 0);
    EXPECT_EQ(probed.cylinders, 40);
    EXPECT_EQ(probed.heads, 2);
    EXPECT_EQ(probed.sectors, 9);
    EXPECT_EQ(probed.secsize, 512);
    EXPECT_EQ(probed.secbase, 1);
    EXPECT_EQ(probed.datarate, RATE_DD);
    EXPECT_EQ(disc.close(), 0);
    // A disc with a named file works in that file and should need no temporary one.
    EXPECT_TRUE(scratch::file_names(scratch.tmp()).empty());
}

// The file of a one-track disc, byte for byte: file header, then the blocks
// in the order they were added (creator, track, geometry, sector data,
// directory), each a 20-byte header and its data.
TEST_F(VornTest, FileBytesFollowTheContainerLayout)
{
    const DiscGeometry g = make_geometry(1, 1, 2, 128);
    const Bytes sector1 = pattern(0, 0, 1, 128);
    {
        Disc disc;
        ASSERT_EQ(tav_create(&disc.d, image().c_str(), "vorn", nullptr), 0);
        ASSERT_EQ(format_track(disc.d, g, 0, 0, 0xE5), 0);
        ASSERT_EQ(tav_write_sector(disc.d, &g, sector1.data(), 0, 0, 1), 0);
        // Uniform data is kept as a filler byte, so this write adds no block. That is why the
        // expected file has one sector block for two sectors.
        Bytes zeros(128, 0x00);
        ASSERT_EQ(tav_write_sector(disc.d, &g, zeros.data(), 0, 0, 2), 0);
        ASSERT_EQ(disc.close(), 0);
    }

    Bytes want;
    auto u8 = [&](unsigned v) { want.push_back((uint8_t)v); };
    // Numbers are stored low byte first: 304 is 0x0130 and becomes 30 01 00 00.
    auto le16 = [&](unsigned v) { u8(v & 0xFF); u8(v >> 8); };
    auto le32 = [&](uint32_t v) { le16(v & 0xFFFF); le16(v >> 16); };
    auto raw = [&](const void *p, size_t n) {
        want.insert(want.end(), (const uint8_t *)p, (const uint8_t *)p + n);
    };
    // Capacity and data length are equal because no block here reuses a larger freed one. next is
    // the offset of the block added before it, and 0 ends the list.
    auto block = [&](const char *type, uint32_t length, uint32_t next) {
        raw("VNB\x01", 4);
        raw(type, 4);
        le32(length);   // capacity
        le32(length);   // data length
        le32(next);
    };
    // Each offset is the one before plus a 20-byte header and its data: 20 + 20 + 13 = 53, 53 + 20
    // + 48 = 121, 121 + 20 + 15 = 156, 156 + 20 + 128 = 304. The directory's 26 bytes then end the
    // file at 304 + 20 + 26 = 350.
    constexpr uint32_t kCreator = 20, kTrack = 53, kGeometry = 121, kSector = 156, kDir = 304;

    raw("VNF\x01", 4);
    raw("DSK\x02", 4);
    // The used list and the root name the same block here because the directory is written last,
    // at close; the two fields are otherwise independent.
    le32(kDir);   // used list: the last block added comes first
    le32(0);      // free list
    le32(kDir);   // root: the track directory

    block("CREA", 13, 0);
    // Thirteen characters without a terminator. A creator string of another length moves all later
    // offsets and the total size.
    raw("TAVRIN 1.5.19", 13);

    // The data is a 12-byte header and two 18-byte entries, 48 bytes. The header states both
    // lengths itself, in its first two fields.
    block("T\0\0\0", 12 + 2 * 18, kCreator);
    le16(12); le16(18); le16(2);          // header length, entry length, sectors
    // The track notes its rate as TRACK_RATE_SD although the disc was formatted at RATE_DD. The
    // exact rate is kept in the GEOM block below.
    u8(TRACK_RATE_SD); u8(TRACK_MODE_MFM); u8(0x52); u8(0xE5); le16(0);
    // Eight single bytes, a 32-bit offset and three 16-bit numbers make 18. The filler is still
    // the 0xE5 of the format, though the sector now has its own data block.
    u8(0); u8(0); u8(1); u8(0); u8(0); u8(0); u8(1); u8(0xE5);    // sector 1: one copy
    le32(kSector); le16(0); le16(0); le16(128);
    // No copies and offset 0 mean there is no block; the zeros written above survive as the filler
    // byte 0x00.
    u8(0); u8(0); u8(2); u8(0); u8(0); u8(0); u8(0); u8(0x00);    // sector 2: filler only
    le32(0); le16(0); le16(0); le16(128);

    block("GEOM", 15, kTrack);
    u8(SIDES_ALT); le16(1); u8(1); u8(2); u8(1); le16(128);
    u8(RATE_DD); u8(0x2A); u8(0x52); le16(RECMODE_MFM); u8(0); u8(0);

    block("S\0\0\x01", 128, kGeometry);
    raw(sector1.data(), 128);

    // A 16-bit count and three entries of a 4-byte key and a 4-byte offset, 26 bytes. The sector
    // block is not listed: it is reached through the track's entry alone.
    block("DIR\x01", 2 + 3 * 8, kSector);
    le16(3);
    raw("CREA", 4); le32(kCreator);
    raw("T\0\0\0", 4); le32(kTrack);
    raw("GEOM", 4); le32(kGeometry);

    // Checks the expectation itself, so a slip in the hand-made bytes is not taken for a fault of
    // the driver.
    ASSERT_EQ(want.size(), 350u);
    EXPECT_EQ(read_file(image()), want);

    // Opened with a dump printer, the driver prints the file's structure.
    dumped.clear();
    Disc disc;
    ASSERT_EQ(tav_open_ex(&disc.d, image().c_str(), "vorn", "none", collect_line, nullptr), 0);
    auto printed = [](const char *text) {
        return std::any_of(dumped.begin(), dumped.end(), [&](const std::string &line) {
            return line.find(text) != std::string::npos;
        });
    };
    EXPECT_TRUE(printed("VORN disk image"));
    EXPECT_TRUE(printed("Track directory: 3 entries"));
    EXPECT_EQ(disc.close(), 0);
    // Opening and closing without a change must not rewrite anything, not even with the same
    // meaning in another layout.
    EXPECT_EQ(read_file(image()), want);
}

// ------------------------------------------------------------- sector reads

TEST_F(VornTest, LengthMismatchTransfersTheShorterLengthAndReportsDataError)
{
    // Claims 512-byte sectors while the track below is recorded with 256, so the requested length
    // and the stored length can differ.
    const DiscGeometry g = make_geometry(1, 1, 1, 512);
    {
        Builder b(image());
        ASSERT_EQ(put_track(b.store, 0, 0, plain_track(0, 0, 1, 256)), 0);
        b.close();
    }
    const Bytes stored = pattern(0, 0, 1, 256);
    Disc disc;
    ASSERT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), 0);

    struct Case {
        // Asking for 512 gives the 256 bytes there are, asking for 128 gives the first 128; both
        // report an error, so a caller must not take TAV_ERR_DATA_ERROR to mean that the buffer is
        // unchanged.
        uint16_t length;
        int result;
        size_t transferred;
    } cases[] = {{512, TAV_ERR_DATA_ERROR, 256}, {128, TAV_ERR_DATA_ERROR, 128}, {256, 0, 256}};
    for (const Case &c : cases) {
        Bytes buf;
        EXPECT_EQ(read_ext(disc.d, g, buf, 0, 0, 0, 1, c.length), c.result) << c.length;
        EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + (long)c.transferred, buf.begin()))
            << c.length;
    }

    // A write with the wrong length stores the shorter length, but says so.
    const Bytes fresh = pattern(9, 9, 9, 512);
    // Shows that the disc is clean before the write, so the dirty flag found afterwards comes from
    // a write that also returned an error.
    ASSERT_EQ(disc.d->dirty, 0);
    EXPECT_EQ(tav_write_sector_ext(disc.d, &g, fresh.data(), 0, 0, 0, 0, 1, 512, 0),
              TAV_ERR_DATA_ERROR);
    EXPECT_EQ(disc.d->dirty, 1);
    Bytes buf;
    // The sector keeps its recorded length of 256, so reading that length succeeds and gives the
    // first half of the 512 bytes offered.
    EXPECT_EQ(read_ext(disc.d, g, buf, 0, 0, 0, 1, 256), 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), fresh.begin()));
}

TEST_F(VornTest, SectorsWithoutDataReadAsTheirFiller)
{
    const DiscGeometry g = make_geometry(1, 1, 3, 512);
    {
        Builder b(image());
        std::vector<SectorSpec> t = plain_track(0, 0, 3, 512);
        t[0].data.clear();            // no data block
        t[0].filler = 0x5A;
        t[1].force_offset = true;     // one copy, but no block named
        t[1].offset = 0;
        t[1].filler = 0x6B;
        ASSERT_EQ(put_track(b.store, 0, 0, t), 0);
        b.close();
    }
    Disc disc;
    ASSERT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), 0);
    Bytes buf(512);
    ASSERT_EQ(tav_read_sector(disc.d, &g, buf.data(), 0, 0, 1), 0);
    EXPECT_EQ(buf, Bytes(512, 0x5A));
    ASSERT_EQ(tav_read_sector(disc.d, &g, buf.data(), 0, 0, 2), 0);
    EXPECT_EQ(buf, Bytes(512, 0x6B));

    // Uniform data replaces the sector's block by its filler.
    Bytes blank(512, 0xE5);
    // Sector 3 still has the data block it was built with, so this write has to drop a block and
    // not just set a filler.
    ASSERT_EQ(tav_write_sector(disc.d, &g, blank.data(), 0, 0, 3), 0);
    BlockStore *copy = nullptr;
    // An export lets the test look at the track header while the disc stays open.
    ASSERT_EQ(TAV_SLOT(disc.d, export_to_store)->export_to_store(disc.d, &copy, &g), 0);
    TrackHeader *t = nullptr;
    ASSERT_EQ(vstore_get_track_header(copy, &t, 0, 0), 0);
    // A missing track comes back as a null pointer without an error, so this must hold before the
    // header is used.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->sectors[2].copies, 0);
    EXPECT_EQ(t->sectors[2].data_offset, 0u);
    EXPECT_EQ(t->sectors[2].filler, 0xE5);
    std::free(t);
    vstore_close(&copy);
    // The same change seen through the driver, which must now build the sector from its filler.
    ASSERT_EQ(tav_read_sector(disc.d, &g, buf.data(), 0, 0, 3), 0);
    EXPECT_EQ(buf, blank);
}

TEST_F(VornTest, StoredStatusGivesItsErrorWithTheData)
{
    // Either status byte can carry the error. 0x24 joins the bits of two other rows and gives
    // TAV_ERR_NO_DATA, so that error goes before the data error; 0x80 alone is no error.
    struct Case {
        uint8_t st1, st2;
        int result;
    } cases[] = {
        {0x01, 0x00, TAV_ERR_MISSING_ADDRESS_MARK}, {0x00, 0x01, TAV_ERR_MISSING_ADDRESS_MARK},
        {0x04, 0x00, TAV_ERR_NO_DATA},              {0x20, 0x00, TAV_ERR_DATA_ERROR},
        {0x00, 0x20, TAV_ERR_DATA_ERROR},           {0x24, 0x00, TAV_ERR_NO_DATA},
        {0x80, 0x00, TAV_ERR_NONE},
    };
    const DiscGeometry g = make_geometry(1, 1, 1, 512);
    {
        Builder b(image());
        std::vector<SectorSpec> t;
        // Case i becomes the sector with ID i + 1, so one track holds all cases and the read loop
        // below finds them by the same number.
        for (size_t i = 0; i < std::size(cases); ++i) {
            auto s = plain_track(0, 0, 1, 512, (uint8_t)(i + 1))[0];
            s.status1 = cases[i].st1;
            s.status2 = cases[i].st2;
            t.push_back(s);
        }
        ASSERT_EQ(put_track(b.store, 0, 0, t), 0);
        b.close();
    }
    Disc disc;
    ASSERT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        Bytes buf;
        EXPECT_EQ(read_ext(disc.d, g, buf, 0, 0, 0, (uint16_t)(i + 1), 512), cases[i].result) << i;
        // The data has to arrive in the error cases too, so a caller can still use a sector that
        // was recorded as bad.
        EXPECT_EQ(buf, pattern(0, 0, (uint16_t)(i + 1), 512)) << i;
    }
}

// Sector 3 and sector 9 of head 0 carry deleted-data marks.
TEST_F(VornTest, DeletedSectorsAreSkippedAndMultiTrackReadsGoOnAtHeadOne)
{
    // Builds two images that differ only in the head number in the sector IDs of head 1. The
    // indexes 2 and 8 are sectors 3 and 9.
    auto build = [&](const char *name, uint8_t head1_id_head) {
        Builder b(image(name));
        auto t0 = plain_track(0, 0, 9, 512);
        t0[2].status2 = 0x40;
        t0[8].status2 = 0x40;
        ASSERT_EQ(put_track(b.store, 0, 0, t0), 0);
        ASSERT_EQ(put_track(b.store, 0, 1, plain_track(0, 1, 9, 512, 1, head1_id_head)), 0);
        b.close();
    };
    build("same.vorn", 0);   // head 1 recorded with head ID 0
    build("own.vorn", 1);

    // Sector 3 is skipped in favour of 4, but after sector 9 the track ends and the search goes on
    // at head 1, sector 1. That needs IDs that still say head 0: in own.vorn they say 1, nothing
    // matches, and the answer is the same as with nomulti.
    struct Case {
        const char *file;
        uint16_t sector;
        bool noskip, nomulti, ask_deleted;
        int result;
        // Tells whether the sector found was of the other kind than the one asked for: 1 when a
        // normal read got a deleted sector, 0 when a deleted one was wanted and found. The -1
        // stands in failing rows, where it is not compared.
        int deleted_out;
        uint16_t data_head, data_sector;   // whose data arrives
    } cases[] = {
        {"same.vorn", 3, false, false, false, 0, 0, 0, 4},
        {"same.vorn", 3, true, false, false, 0, 1, 0, 3},
        {"same.vorn", 3, false, false, true, 0, 0, 0, 3},
        {"same.vorn", 9, false, false, false, 0, 0, 1, 1},
        {"same.vorn", 9, false, true, false, TAV_ERR_NO_DATA, -1, 0, 0},
        {"own.vorn", 9, false, false, false, TAV_ERR_NO_DATA, -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " sector " + std::to_string(c.sector));
        Disc disc;
        ASSERT_EQ(tav_open(&disc.d, image(c.file).c_str(), "vorn", "none"), 0);
        // Two heads, since a read can continue on head 1 only if the geometry has one.
        DiscGeometry g = make_geometry(1, 2, 9, 512);
        g.noskip = c.noskip;
        g.nomulti = c.nomulti;
        int deleted = c.ask_deleted ? 1 : 0;
        Bytes buf;
        EXPECT_EQ(read_ext(disc.d, g, buf, 0, 0, 0, c.sector, 512, &deleted), c.result);
        if (c.result == 0) {
            EXPECT_EQ(deleted, c.deleted_out);
            EXPECT_EQ(buf, pattern(0, c.data_head, c.data_sector, 512));
        }
    }
}

TEST_F(VornTest, MultipleCopiesAreChosenAtRandomWhenTheyFit)
{
    // Three copies of 4 bytes, each followed by 2 trailing bytes; a second
    // sector whose block holds only one and a half copies.
    const Bytes three = {1, 1, 1, 2, 0, 0, 3, 3, 3, 4, 0, 0, 5, 5, 5, 6, 0, 0};
    // The second copy would need bytes 6 to 9, but the block ends after byte 8, so one whole copy
    // is all it can give although the entry claims three.
    const Bytes partial = {1, 1, 1, 2, 0, 0, 3, 3, 3};
    {
        Builder b(image());
        std::vector<SectorSpec> t(2);
        t[0] = SectorSpec{0, 0, 1, 4, three};
        t[1] = SectorSpec{0, 0, 2, 4, partial};
        // Four data bytes and two trailing bytes put the copies at offsets 0, 6 and 12.
        t[0].copies = t[1].copies = 3;
        t[0].trailing = t[1].trailing = 2;
        ASSERT_EQ(put_track(b.store, 0, 0, t), 0);
        b.close();
    }
    Disc disc;
    ASSERT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), 0);
    const DiscGeometry g = make_geometry(1, 1, 2, 4);
    // A fixed seed makes the choices the same from run to run with a given C library.
    std::srand(1);
    std::set<Bytes> seen;
    // With three equally likely copies, the chance that 60 reads miss one of them is below one in
    // a billion.
    for (int i = 0; i < 60; ++i) {
        Bytes buf;
        ASSERT_EQ(read_ext(disc.d, g, buf, 0, 0, 0, 1, 4), 0);
        seen.insert(buf);
        ASSERT_EQ(read_ext(disc.d, g, buf, 0, 0, 0, 2, 4), 0);
        // Must hold on all 60 reads: a copy that is not wholly inside the block may not be chosen,
        // even now and then.
        EXPECT_EQ(buf, (Bytes{1, 1, 1, 2}));
    }
    // An exact match also rules out reads that start in the trailing bytes or mix two copies.
    EXPECT_EQ(seen, (std::set<Bytes>{{1, 1, 1, 2}, {3, 3, 3, 4}, {5, 5, 5, 6}}));
}

TEST_F(VornTest, SectorIdsCycleThroughTheTrackAndRestartAfterAMiss)
{
    const DiscGeometry g = make_geometry(1, 1, 9, 512);
    {
        Builder b(image());
        ASSERT_EQ(put_track(b.store, 0, 0, plain_track(0, 0, 9, 512)), 0);
        b.close();
    }
    Disc disc;
    ASSERT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), 0);
    SectorId id{};
    // The tenth call wraps round to sector 1. The call after the loop gives 2, which shows that
    // the cycle continues and did not merely reset.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(tav_read_sector_id(disc.d, &g, 0, 0, &id), 0);
        EXPECT_EQ(id.sector, i < 9 ? i + 1 : 1);
        EXPECT_EQ(id.secsize, 512);
    }
    ASSERT_EQ(tav_read_sector_id(disc.d, &g, 0, 0, &id), 0);
    EXPECT_EQ(id.sector, 2);
    Bytes buf(512);
    // Without this miss the next ID would be 3; the failed search sends the position back to the
    // start of the track.
    EXPECT_EQ(tav_read_sector(disc.d, &g, buf.data(), 0, 0, 42), TAV_ERR_MISSING_ADDRESS_MARK);
    ASSERT_EQ(tav_read_sector_id(disc.d, &g, 0, 0, &id), 0);
    EXPECT_EQ(id.sector, 1);
    // No track there, or a track recorded at another rate.
    EXPECT_EQ(tav_read_sector_id(disc.d, &g, 5, 0, &id), TAV_ERR_MISSING_ADDRESS_MARK);
    // Same disc and same track, but asked for at a rate the track was not recorded at. It must
    // look unformatted, as it would to a real drive.
    DiscGeometry hd = g;
    hd.datarate = RATE_HD;
    EXPECT_EQ(tav_read_sector_id(disc.d, &hd, 0, 0, &id), TAV_ERR_MISSING_ADDRESS_MARK);

    SectorId *ids = nullptr;
    uint16_t count = 0;
    // read_track_ids is called through its slot. It hands back a malloc'ed array that the caller
    // frees.
    const DriverClass *cls = TAV_SLOT(disc.d, read_track_ids);
    ASSERT_EQ(cls->read_track_ids(disc.d, &g, 0, 0, &count, &ids), 0);
    ASSERT_EQ(count, 9);
    for (uint16_t i = 0; i < count; ++i) EXPECT_EQ(ids[i].sector, i + 1);
    std::free(ids);
    EXPECT_EQ(cls->read_track_ids(disc.d, &g, 1, 0, &count, &ids), TAV_ERR_MISSING_ADDRESS_MARK);
}

// ------------------------------------------------------------------ format

TEST_F(VornTest, FormatFreesOldDataAndRecordsGeometryAndCpmShape)
{
    const DiscGeometry g = make_geometry(2, 1, 9, 512);
    // Offset of sector 1's data block after the first session, kept so the last part can ask what
    // became of that place in the file.
    uint32_t old_block = 0;
    {
        Disc disc;
        ASSERT_EQ(tav_create(&disc.d, image().c_str(), "vorn", nullptr), 0);
        ASSERT_EQ(format_track(disc.d, g, 0, 0, 0xE5), 0);
        Bytes data = pattern(0, 0, 1, 512);
        ASSERT_EQ(tav_write_sector(disc.d, &g, data.data(), 0, 0, 1), 0);
        ASSERT_EQ(disc.close(), 0);
        // Opens the file with the store API between two driver sessions, which is possible only
        // once the disc is closed.
        BlockStore *s = nullptr;
        ASSERT_EQ(vstore_open(&s, image().c_str(), nullptr, nullptr), 0);
        TrackHeader *t = nullptr;
        ASSERT_EQ(vstore_get_track_header(s, &t, 0, 0), 0);
        old_block = t->sectors[0].data_offset;
        std::free(t);
        vstore_close(&s);
        // An offset of 0 would mean that no block was ever made, and the check for its release
        // would prove nothing.
        ASSERT_NE(old_block, 0u);
    }
    {
        Disc disc;
        ASSERT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), 0);
        // Formats over a track that holds data. Sector 1 must read as the new filler and its old
        // block must be given up.
        ASSERT_EQ(format_track(disc.d, g, 0, 0, 0xAA), 0);
        Bytes buf(512);
        for (uint16_t s = 1; s <= 9; ++s) {
            ASSERT_EQ(tav_read_sector(disc.d, &g, buf.data(), 0, 0, s), 0);
            EXPECT_EQ(buf, Bytes(512, 0xAA));
        }
        // With the shape from the format, three more values complete the
        // CP/M parameters, which are then kept in the file.
        ASSERT_EQ(tav_option_set(disc.d, "FS:CP/M:DSM", 174), 0);
        ASSERT_EQ(tav_option_set(disc.d, "FS:CP/M:DRM", 63), 0);
        ASSERT_EQ(tav_option_set(disc.d, "FS:CP/M:AL0", 0xC0), 0);
        ASSERT_EQ(disc.close(), 0);
    }
    BlockStore *s = nullptr;
    ASSERT_EQ(vstore_open(&s, image().c_str(), nullptr, nullptr), 0);
    // The old sector's block is free, or has been reused for another block.
    char type[4] = {};
    const int info = vstore_get_block_info(s, old_block, type, nullptr);
    // Sector blocks have keys that start with 'S', so finding one here would mean that the old
    // data is still in place.
    EXPECT_TRUE(info == TAV_ERR_IMAGE_CORRUPT || (info == 0 && type[0] != 'S')) << info;
    TrackHeader *t = nullptr;
    ASSERT_EQ(vstore_get_track_header(s, &t, 0, 0), 0);
    ASSERT_EQ(t->count, 9);
    EXPECT_EQ(t->filler, 0xAA);
    EXPECT_EQ(t->gap3, 0x52);
    EXPECT_EQ(t->rate, TRACK_RATE_SD);
    EXPECT_EQ(t->mode, TRACK_MODE_MFM);
    for (uint16_t i = 0; i < 9; ++i) {
        EXPECT_EQ(t->sectors[i].id_sector, i + 1);
        // Size codes count doublings of 128 bytes: 128 << 2 is 512.
        EXPECT_EQ(t->sectors[i].size_code, 2);
        EXPECT_EQ(t->sectors[i].copies, 0);
        EXPECT_EQ(t->sectors[i].data_offset, 0u);
    }
    std::free(t);
    DiscGeometry stored{};
    ASSERT_EQ(vstore_get_geometry(s, &stored), 0);
    EXPECT_EQ(std::memcmp(&stored, &g, sizeof g), 0);
    CpmParams p{};
    ASSERT_EQ(vstore_get_dpb(s, &p), 0);
    // These three were not set by the test but follow from the format: 9 sectors of 512 bytes are
    // 36 records of 128, and 4 records to a sector give a shift of 2 and a mask of 3.
    EXPECT_EQ(p.spt, 36);
    EXPECT_EQ(p.psh, 2);
    EXPECT_EQ(p.phm, 3);
    EXPECT_EQ(p.dsm, 174);
    EXPECT_EQ(p.drm, 63);
    EXPECT_EQ(p.al0, 0xC0);
    vstore_close(&s);
}

TEST_F(VornTest, FormatThatCannotBeStoredFailsAndLeavesTheDiscUsable)
{
    const DiscGeometry g = make_geometry(2, 1, 9, 512);
    Disc disc;
    ASSERT_EQ(tav_create(&disc.d, image().c_str(), "vorn", nullptr), 0);
    ASSERT_EQ(format_track(disc.d, g, 0, 0, 0xE5), 0);
    ASSERT_EQ(format_track(disc.d, g, 1, 0, 0xE5), 0);
    Bytes data = pattern(1, 0, 1, 512);
    ASSERT_EQ(tav_write_sector(disc.d, &g, data.data(), 1, 0, 1), 0);

    // Far more sectors than one track block can describe.
    const DiscGeometry huge = make_geometry(2, 1, 4000, 128);
    EXPECT_EQ(format_track(disc.d, huge, 0, 0, 0xE5), TAV_ERR_DISC_UNSUITABLE);
    Bytes buf(512);
    ASSERT_EQ(tav_read_sector(disc.d, &g, buf.data(), 1, 0, 1), 0);
    EXPECT_EQ(buf, data);
    ASSERT_EQ(format_track(disc.d, g, 0, 0, 0x00), 0);
    ASSERT_EQ(tav_read_sector(disc.d, &g, buf.data(), 0, 0, 9), 0);
    EXPECT_EQ(buf, Bytes(512, 0x00));
    EXPECT_EQ(disc.close(), 0);
}

// --------------------------------------------------------------- geometry

TEST_F(VornTest, GeometryIsGuessedFromTheTracksWithoutAGeometryBlock)
{
    // The first case has neither rate nor mode recorded, so cylinders, heads and sectors must be
    // found without them. The second has two sides whose IDs look like one long track.
    struct Case {
        const char *name;
        uint16_t cylinders, heads, sectors, length;
        bool extended;   // side 1 numbered on from side 0, recorded as head 0
        uint8_t rate, mode;
    } cases[] = {
        {"35x1x10x256", 35, 1, 10, 256, false, TRACK_RATE_UNKNOWN, TRACK_MODE_UNKNOWN},
        {"3x2x9x512 extended", 3, 2, 9, 512, true, TRACK_RATE_SD, TRACK_MODE_MFM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = image(c.name);
        {
            Builder b(path);
            for (uint16_t cy = 0; cy < c.cylinders; ++cy)
                for (uint16_t h = 0; h < c.heads; ++h) {
                    // In the extended case side 0 has sectors 1 to 9 and side 1 starts at 1 + 9 =
                    // 10, so it holds 10 to 18.
                    uint8_t first = (uint8_t)(c.extended && h == 1 ? 1 + c.sectors : 1);
                    auto t = plain_track(cy, h, c.sectors, c.length, first,
                                         c.extended ? 0 : (uint8_t)h);
                    // The sectors all have the same contents, so the data cannot tell one track
                    // from another. The differing second byte keeps them from being uniform.
                    for (auto &s : t) s.data.assign(c.length, 0x2B), s.data[1] = 0x2C;
                    ASSERT_EQ(put_track(b.store, cy, h, t, c.rate, c.mode), 0);
                }
            b.close();
        }
        Disc disc;
        ASSERT_EQ(tav_open(&disc.d, path.c_str(), "vorn", "none"), 0);
        DiscGeometry g{};
        ASSERT_EQ(tav_get_geometry(disc.d, &g), 0);
        EXPECT_EQ(g.cylinders, c.cylinders);
        EXPECT_EQ(g.heads, c.heads);
        // Still 9 for the extended disc, not 18: the sector count is per side, and the sidedness
        // tells how side 1 is numbered.
        EXPECT_EQ(g.sectors, c.sectors);
        EXPECT_EQ(g.secsize, c.length);
        EXPECT_EQ(g.secbase, 1);
        if (c.extended) {
            EXPECT_EQ(g.sidedness, SIDES_EXTSURFACE);
            EXPECT_EQ(g.datarate, RATE_SD);
            EXPECT_EQ(g.recmode, RECMODE_MFM);
        } else {
            EXPECT_NE(g.sidedness, SIDES_EXTSURFACE);
        }
    }

    // A store without any sector has no geometry to give.
    {
        Builder b(image("empty.vorn"));
        b.close();
    }
    Disc disc;
    ASSERT_EQ(tav_open(&disc.d, image("empty.vorn").c_str(), "vorn", "none"), 0);
    DiscGeometry g{};
    // Calls the driver's slot directly, so the error seen is its own and not the result of
    // anything the public function may try.
    EXPECT_EQ(TAV_SLOT(disc.d, probe_geometry)->probe_geometry(disc.d, &g), TAV_ERR_BAD_FORMAT);
}

// ----------------------------------------------------------------- options

// A VORN disc that is opened and read is not written; CP/M parameters set
// on it alone are a change, which its close keeps.
TEST_F(VornTest, OnlyAChangeIsWritten)
{
    const DiscGeometry g = make_geometry(2, 1, 9, 512);
    {
        Disc disc;
        ASSERT_EQ(tav_create(&disc.d, image().c_str(), "vorn", nullptr), 0);
        ASSERT_EQ(format_track(disc.d, g, 0, 0, 0xE5), 0);
        ASSERT_EQ(tav_set_comment(disc.d, "kept"), 0);
        ASSERT_EQ(tav_option_set(disc.d, "FS:CP/M:DSM", 174), 0);
        ASSERT_EQ(tav_option_set(disc.d, "FS:CP/M:DRM", 63), 0);
        ASSERT_EQ(tav_option_set(disc.d, "FS:CP/M:AL0", 0xC0), 0);
        ASSERT_EQ(disc.close(), 0);
    }
    const Bytes made = read_file(image());
    {
        Disc disc;
        ASSERT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), 0);
        Bytes buf(512);
        ASSERT_EQ(tav_read_sector(disc.d, &g, buf.data(), 0, 0, 1), 0);
        ASSERT_EQ(disc.close(), 0);
    }
    EXPECT_EQ(read_file(image()), made);
    {
        Disc disc;
        ASSERT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), 0);
        ASSERT_EQ(tav_option_set(disc.d, "FS:CP/M:DSM", 170), 0);
        ASSERT_EQ(disc.close(), 0);
    }
    Disc disc;
    ASSERT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), 0);
    int16_t v = 0;
    ASSERT_EQ(tav_option_get(disc.d, "FS:CP/M:DSM", &v), 0);
    EXPECT_EQ(v, 170);
    const char *comment = nullptr;
    ASSERT_EQ(tav_get_comment(disc.d, &comment), 0);
    EXPECT_STREQ(comment, "kept");
}

TEST_F(VornTest, CpmOptionsAreUnsetUntilTheParametersHoldAShape)
{
    Disc disc;
    ASSERT_EQ(tav_create(&disc.d, image().c_str(), "vorn", nullptr), 0);
    const DriverClass *cls = TAV_SLOT(disc.d, option_get);
    ASSERT_NE(cls, nullptr);
    int16_t v = 0;
    // The driver says that the option is known but unset, while the public call on the next line
    // reports the feature as not available. Callers of the two levels see different errors for the
    // same state.
    EXPECT_EQ(cls->option_get(disc.d, "FS:CP/M:DSM", &v), TAV_ERR_OPTION_NOT_SET);
    EXPECT_EQ(tav_option_get(disc.d, "FS:CP/M:DSM", &v), TAV_ERR_FEATURE_NOT_AVAILABLE);

    // One option is enough to bring the parameters into being. The others then read as 0, as OFF
    // does, and are no longer unset.
    ASSERT_EQ(tav_option_set(disc.d, "FS:CP/M:DSM", 100), 0);
    ASSERT_EQ(tav_option_get(disc.d, "FS:CP/M:DSM", &v), 0);
    EXPECT_EQ(v, 100);
    ASSERT_EQ(tav_option_get(disc.d, "FS:CP/M:OFF", &v), 0);
    EXPECT_EQ(v, 0);
    // The high byte is cut off without an error, so 0x1234 reads back as 0x34.
    ASSERT_EQ(tav_option_set(disc.d, "FS:CP/M:BSH", 0x1234), 0);   // a one-byte field
    ASSERT_EQ(tav_option_get(disc.d, "FS:CP/M:BSH", &v), 0);
    EXPECT_EQ(v, 0x34);
    // A two-byte field keeps the whole value, sign included.
    ASSERT_EQ(tav_option_set(disc.d, "FS:CP/M:CKS", -2), 0);
    ASSERT_EQ(tav_option_get(disc.d, "FS:CP/M:CKS", &v), 0);
    EXPECT_EQ(v, -2);
    // Names are matched with their case. SPT below is refused as well, since it is not among the
    // nine names this driver offers.
    EXPECT_EQ(tav_option_set(disc.d, "fs:cp/m:dsm", 1), TAV_ERR_FEATURE_NOT_AVAILABLE);
    EXPECT_EQ(tav_option_get(disc.d, "FS:CP/M:SPT", &v), TAV_ERR_FEATURE_NOT_AVAILABLE);

    // The order is part of the check: an index given to tav_option_enum must keep meaning the same
    // option.
    const char *expected[] = {"FS:CP/M:BSH", "FS:CP/M:BLM", "FS:CP/M:EXM",
                              "FS:CP/M:DSM", "FS:CP/M:DRM", "FS:CP/M:AL0",
                              "FS:CP/M:AL1", "FS:CP/M:CKS", "FS:CP/M:OFF"};
    for (int i = 0; i < 9; ++i) {
        const char *name = nullptr;
        ASSERT_EQ(tav_option_enum(disc.d, i, &name), 0);
        EXPECT_STREQ(name, expected[i]);
    }
    const char *name = "x";
    // Nine names have the indexes 0 to 8, so 9 is the first past the end. The name must come back
    // null and not keep its old value.
    EXPECT_EQ(cls->option_enum(disc.d, 9, &name), TAV_ERR_FEATURE_NOT_AVAILABLE);
    EXPECT_EQ(name, nullptr);
    // A caller may pass no place for the name, just to ask whether an index exists.
    EXPECT_EQ(cls->option_enum(disc.d, 0, nullptr), 0);
}

// ------------------------------------------------------ export and import

TEST_F(VornTest, ExportAndImportCarryTheWholeDisc)
{
    const DiscGeometry g = make_geometry(3, 2, 9, 512);
    Disc src;
    ASSERT_EQ(tav_create(&src.d, image("a.vorn").c_str(), "vorn", nullptr), 0);
    for (uint16_t c = 0; c < 3; ++c)
        for (uint16_t h = 0; h < 2; ++h) {
            ASSERT_EQ(format_track(src.d, g, c, h, 0xE5), 0);
            // Writes the odd sectors only, so the copy has to carry formatted sectors without data
            // as well as those with a block.
            for (uint16_t s = 1; s <= 9; s += 2) {
                Bytes data = pattern(c, h, s, 512);
                ASSERT_EQ(tav_write_sector(src.d, &g, data.data(), c, h, s), 0);
            }
        }
    ASSERT_EQ(tav_set_comment(src.d, "a comment"), 0);

    BlockStore *store = nullptr;
    ASSERT_EQ(TAV_SLOT(src.d, export_to_store)->export_to_store(src.d, &store, nullptr), 0);
    ASSERT_NE(store, nullptr);

    Disc dst;
    ASSERT_EQ(tav_create(&dst.d, image("b.vorn").c_str(), "vorn", nullptr), 0);
    // A newly created disc is clean, so the dirty flag checked after the import can only come from
    // the import.
    ASSERT_EQ(dst.d->dirty, 0);
    ASSERT_EQ(TAV_SLOT(dst.d, import_from_store)->import_from_store(dst.d, store, nullptr), 0);
    EXPECT_EQ(dst.d->dirty, 1);
    // Closed before the copy is read or written, so dst must own everything it took from the
    // store.
    ASSERT_EQ(vstore_close(&store), 0);
    const char *comment = nullptr;
    ASSERT_EQ(tav_get_comment(dst.d, &comment), 0);
    EXPECT_STREQ(comment, "a comment");
    ASSERT_EQ(dst.close(), 0);

    // The source is as it was, and the copy reads the same after reopening.
    ASSERT_EQ(tav_open(&dst.d, image("b.vorn").c_str(), nullptr, nullptr), 0);
    Bytes a(512), b(512);
    for (uint16_t c = 0; c < 3; ++c)
        for (uint16_t h = 0; h < 2; ++h)
            for (uint16_t s = 1; s <= 9; ++s) {
                // The source has stayed open since the export, so these reads also show that
                // exporting took nothing away from it.
                ASSERT_EQ(tav_read_sector(src.d, &g, a.data(), c, h, s), 0);
                ASSERT_EQ(tav_read_sector(dst.d, &g, b.data(), c, h, s), 0);
                ASSERT_EQ(a, b);
                ASSERT_EQ(a, s % 2 ? pattern(c, h, s, 512) : Bytes(512, 0xE5));
            }
    ASSERT_EQ(tav_get_comment(dst.d, &comment), 0);
    EXPECT_STREQ(comment, "a comment");
    EXPECT_EQ(src.close(), 0);
    EXPECT_EQ(dst.close(), 0);
    EXPECT_TRUE(scratch::file_names(scratch.tmp()).empty());
}

// ----------------------------------------------------- refusals and failures

TEST_F(VornTest, FilesThatAreNotDiscStoresAreRejected)
{
    // Four ways to fail: no bytes, a header that starts correctly but stops after 10 of its 20
    // bytes, plain text, and a well-formed store of another type.
    write_file(image("empty"), {});
    write_file(image("short"), Bytes{'V', 'N', 'F', 1, 'D', 'S', 'K', 2, 0, 0});
    write_file(image("text"), Bytes(40, 'x'));
    {
        BlockStore *s = nullptr;
        ASSERT_EQ(vstore_create(&s, image("other").c_str(), "ABCD"), 0);
        ASSERT_EQ(vstore_close(&s), 0);
    }
    for (const char *name : {"empty", "short", "text", "other"}) {
        DriverInstance *d = nullptr;
        EXPECT_EQ(tav_open(&d, image(name).c_str(), "vorn", "none"), TAV_ERR_DISC_REJECTED) << name;
        EXPECT_EQ(d, nullptr);
    }
    DriverInstance *d = nullptr;
    // A file that cannot be opened is a system error, not a rejected one, so the caller can tell a
    // wrong path from a wrong format.
    EXPECT_EQ(tav_open(&d, image("missing").c_str(), "vorn", "none"), TAV_ERR_SYSTEM);

    // A disc store whose parameter block cannot be read fails to open.
    {
        Builder b(image("bad-dpb"));
        Bytes junk(40, 1);
        ASSERT_EQ(vstore_put_keyed_block(b.store, VSTORE_KEY_DPB, junk.data(), 40), 0);
        b.close();
    }
    // The store itself is sound and of the right type, so this is not a rejection: the error from
    // reading the parameter block is passed on, and no instance remains.
    EXPECT_EQ(tav_open(&d, image("bad-dpb").c_str(), "vorn", "none"), TAV_ERR_OVERRUN);
    EXPECT_EQ(d, nullptr);
}

TEST_F(VornTest, ReadOnlyDiscRefusesChangesAndLeavesTheFileAlone)
{
    const DiscGeometry g = make_geometry(1, 1, 9, 512);
    {
        Disc disc;
        ASSERT_EQ(tav_create(&disc.d, image().c_str(), "vorn", nullptr), 0);
        ASSERT_EQ(format_track(disc.d, g, 0, 0, 0xE5), 0);
        ASSERT_EQ(disc.close(), 0);
    }
    const Bytes before = read_file(image());
    Disc disc;
    ASSERT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), 0);
    vorn(disc.d)->read_only = 1;   // as when the file cannot be opened for writing

    Bytes data = pattern(0, 0, 1, 512);
    EXPECT_EQ(tav_write_sector(disc.d, &g, data.data(), 0, 0, 1), TAV_ERR_READ_ONLY);
    EXPECT_EQ(format_track(disc.d, g, 0, 0, 0x00), TAV_ERR_READ_ONLY);
    BlockStore *store = nullptr;
    // Created without a path, as a store to import from. Its contents do not matter, since the
    // import has to be refused.
    ASSERT_EQ(vstore_create(&store, nullptr, VSTORE_TYPE_DSK2), 0);
    EXPECT_EQ(TAV_SLOT(disc.d, import_from_store)->import_from_store(disc.d, store, nullptr),
              TAV_ERR_READ_ONLY);
    vstore_close(&store);
    // Starts with other bits set to show that they are kept: 0x21 | 0x40 is 0x61, so the driver
    // only adds the bit for a read-only disc.
    uint8_t status = 0x21;
    ASSERT_EQ(TAV_SLOT(disc.d, drive_status)->drive_status(disc.d, &g, 0, &status), 0);
    EXPECT_EQ(status, 0x61);
    // The comment is accepted in memory and lost at close, which still returns 0. A driver that
    // writes its own image through vorn_derived_close reports TAV_ERR_READ_ONLY in the same
    // situation.
    ASSERT_EQ(tav_set_comment(disc.d, "never stored"), 0);
    EXPECT_EQ(disc.close(), 0);
    EXPECT_EQ(read_file(image()), before);
}

TEST_F(VornTest, FileWithoutWritePermissionOpensReadOnly)
{
    {
        Disc disc;
        ASSERT_EQ(tav_create(&disc.d, image().c_str(), "vorn", nullptr), 0);
        ASSERT_EQ(disc.close(), 0);
    }
    ASSERT_EQ(chmod(image().c_str(), 0444), 0);
    ASSERT_TRUE(tavtest::hand_over(tavtest::directory_of(image())));
    // Mode 0444 does not stop a privileged user from writing, so the open is tried in an
    // unprivileged child.
    const tavtest::ChildChecks r = tavtest::check_unprivileged([&] {
        Disc disc;
        ASSERT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), 0);
        EXPECT_EQ(vorn(disc.d)->read_only, 1);
        EXPECT_EQ(disc.close(), 0);
    });
    EXPECT_EQ(r, tavtest::ChildChecks::passed);
}

// A close that cannot write the directory says so.
TEST_F(VornTest, CloseReportsAFailureToWriteTheFile)
{
    const DiscGeometry g = make_geometry(4, 2, 9, 512);
    Disc disc;
    ASSERT_EQ(tav_create(&disc.d, image().c_str(), "vorn", nullptr), 0);
    for (uint16_t c = 0; c < 4; ++c)
        for (uint16_t h = 0; h < 2; ++h) {
            ASSERT_EQ(format_track(disc.d, g, c, h, 0xE5), 0);
            for (uint16_t s = 1; s <= 9; ++s) {
                Bytes data = pattern(c, h, s, 512);
                ASSERT_EQ(tav_write_sector(disc.d, &g, data.data(), c, h, s), 0);
            }
        }
    struct stat st;
    ASSERT_EQ(stat(image().c_str(), &st), 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = old;
    tight.rlim_cur = (rlim_t)st.st_size;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const int result = disc.close();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, TAV_ERR_SYSTEM);
    EXPECT_EQ(disc.d, nullptr);
}

TEST_F(VornTest, DamagedSectorLinksGiveErrorsNotData)
{
    const DiscGeometry g = make_geometry(1, 1, 2, 512);
    {
        Builder b(image());
        std::vector<SectorSpec> t = plain_track(0, 0, 2, 512);
        t[0].force_offset = true;
        // Offset 5 lies within the 20-byte file header, where no block can start.
        t[0].offset = 5;            // not a block
        t[1].force_offset = true;
        t[1].offset = 0x7FFFFF00;   // past the end of the file
        ASSERT_EQ(put_track(b.store, 0, 0, t), 0);
        b.close();
    }
    Disc disc;
    ASSERT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), 0);
    Bytes buf(512);
    EXPECT_EQ(tav_read_sector(disc.d, &g, buf.data(), 0, 0, 1), TAV_ERR_IMAGE_CORRUPT);
    EXPECT_EQ(tav_read_sector(disc.d, &g, buf.data(), 0, 0, 2), TAV_ERR_IMAGE_CORRUPT);
    // Track positions a track key cannot hold are refused, not aliased.
    EXPECT_EQ(tav_read_sector(disc.d, &g, buf.data(), 0, 256, 1), TAV_ERR_BAD_PARAMETER);
}

// A sector entry of a damaged file may name a block that is not that
// sector's data: the directory, another track's block, another sector's
// data, a free block, a place inside a block.  A write there answers
// TAV_ERR_IMAGE_CORRUPT and changes nothing, neither the block nor the
// entry; the file closes as it was and every other sector keeps its data.
// The sector's own block keyed by its ID cylinder (as some loaders key)
// is still written.  A format of the track leaves such foreign blocks to
// their owners.
TEST_F(VornTest, WritesReplaceOnlyTheSectorsOwnBlock)
{
    enum Target { kRoot, kOtherTrack, kOtherSector, kFreeBlock, kInsideBlock, kOwnByIdCylinder };
    const struct {
        const char *what;
        Target target;
    } cases[] = {
        {"the directory", kRoot},
        {"another track's block", kOtherTrack},
        {"another sector's data", kOtherSector},
        {"a free block", kFreeBlock},
        {"a place inside a block", kInsideBlock},
        {"its own block keyed by the ID cylinder", kOwnByIdCylinder},
    };
    const DiscGeometry g = make_geometry(2, 1, 3, 512);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from no file, so nothing of the case before, such as its damaged entry, is
        // carried over.
        std::remove(image().c_str());
        {
            Builder b(image());
            ASSERT_EQ(put_track(b.store, 0, 0, plain_track(0, 0, 3, 512)), 0);
            ASSERT_EQ(put_track(b.store, 1, 0, plain_track(1, 0, 3, 512)), 0);
            // Writes the directory out, so the kRoot case has a root block to name.
            ASSERT_EQ(vstore_sync(b.store), 0);
            TrackHeader *t = nullptr;
            ASSERT_EQ(vstore_get_track_header(b.store, &t, 0, 0), 0);
            uint32_t target = 0;
            char key[4];
            switch (c.target) {
            case kRoot: vstore_get_root(b.store, &target); break;
            case kOtherTrack:
                vstore_track_key(key, 1, 0);
                vstore_dir_lookup(vstore_directory(b.store), key, &target);
                break;
            // Index 1 is sector 2, whose block has the right kind and size and differs from sector
            // 1's own only in its key.
            case kOtherSector: target = t->sectors[1].data_offset; break;
            case kFreeBlock: {
                Bytes junk = pattern(9, 9, 9, 512);
                // Added and deleted again, so the offset is a real place in the file with a block
                // header, but one that belongs to the free list.
                ASSERT_EQ(vstore_add_block(b.store, &target, "JUNK", junk.data(), 512), 0);
                ASSERT_EQ(vstore_delete_block(b.store, target), 0);
                break;
            }
            // Four bytes on is the type field in the block's 20-byte header, so the offset lies in
            // the file but no block starts there.
            case kInsideBlock: target = t->sectors[1].data_offset + 4; break;
            case kOwnByIdCylinder: {
                Bytes data = pattern(0, 0, 1, 512);
                // The key uses cylinder 5, the one in the sector's ID, while the track stands at
                // cylinder 0. The entry's ID is changed to match, which makes the block the
                // sector's own.
                vstore_sector_key(key, 5, 0, 1);
                ASSERT_EQ(vstore_add_block(b.store, &target, key, data.data(), 512), 0);
                t->sectors[0].id_cylinder = 5;
                break;
            }
            }
            // Offset 0 means no block, so a lookup that found nothing would turn the case into a
            // plain sector without data.
            ASSERT_NE(target, 0u);
            t->sectors[0].data_offset = target;
            ASSERT_EQ(vstore_put_track_header(b.store, t, 0, 0), 0);
            std::free(t);
            b.close();
        }
        const Bytes before = read_file(image());
        const uint16_t id_cylinder = c.target == kOwnByIdCylinder ? 5 : 0;
        const Bytes fresh = pattern(7, 7, 7, 512);
        {
            Disc disc;
            ASSERT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), 0);
            const int expected = c.target == kOwnByIdCylinder ? 0 : TAV_ERR_IMAGE_CORRUPT;
            const Bytes blank(512, 0x00);
            // Uniform data would free the block and other data would overwrite it, so both ways
            // have to refuse. The pattern is written last, and in the allowed case it is what the
            // sector must hold afterwards.
            for (const Bytes *data : {&blank, &fresh})
                EXPECT_EQ(tav_write_sector_ext(disc.d, &g, data->data(), 0, 0, id_cylinder, 0, 1, 512,
                                               0),
                          expected);
            // A refused write must not mark the disc changed, or close would write out a file that
            // should stay as it is.
            EXPECT_EQ(disc.d->dirty, expected ? 0 : 1);
            ASSERT_EQ(disc.close(), 0);
            if (expected) {
                EXPECT_EQ(read_file(image()), before);
            }
        }
        Disc disc;
        ASSERT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), 0);
        Bytes buf(512);
        for (uint16_t cyl = 0; cyl < 2; ++cyl)
            for (uint16_t sec = 1; sec <= 3; ++sec) {
                // Leaves out the sector with the altered entry; the five others must be as they
                // were built.
                if (cyl == 0 && sec == 1) continue;
                ASSERT_EQ(tav_read_sector(disc.d, &g, buf.data(), cyl, 0, sec), 0) << cyl << sec;
                EXPECT_EQ(buf, pattern(cyl, 0, sec, 512)) << cyl << sec;
            }
        if (c.target == kOwnByIdCylinder) {
            // Found by its ID cylinder 5 on physical cylinder 0, so a plain tav_read_sector would
            // not ask for it.
            ASSERT_EQ(tav_read_sector_ext(disc.d, &g, buf.data(), 0, 0, 5, 0, 1, 512, nullptr), 0);
            EXPECT_EQ(buf, fresh);
        }

        // A format of the track frees its own blocks only.
        ASSERT_EQ(format_track(disc.d, g, 0, 0, 0xE5), 0);
        ASSERT_EQ(disc.close(), 0);
        ASSERT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), 0);
        for (uint16_t sec = 1; sec <= 3; ++sec) {
            ASSERT_EQ(tav_read_sector(disc.d, &g, buf.data(), 0, 0, sec), 0) << sec;
            EXPECT_EQ(buf, Bytes(512, 0xE5)) << sec;
            ASSERT_EQ(tav_read_sector(disc.d, &g, buf.data(), 1, 0, sec), 0) << sec;
            // Checked after closing and reopening, so damage to the lists of blocks in the file
            // would show as well as lost data.
            EXPECT_EQ(buf, pattern(1, 0, sec, 512)) << sec;
        }
    }
}

// A damaged file whose directory names a freed track block is corrupt
// when it is opened; a copy would otherwise drop the track and succeed.
TEST_F(VornTest, ALinkThatNamesNoBlockIsCorrupt)
{
    {
        Builder b(image());
        ASSERT_EQ(put_track(b.store, 0, 0, plain_track(0, 0, 3, 512)), 0);
        ASSERT_EQ(put_track(b.store, 1, 0, plain_track(1, 0, 3, 512)), 0);
        ASSERT_EQ(vstore_sync(b.store), 0);
        char key[4];
        vstore_track_key(key, 1, 0);
        uint32_t off = 0;
        vstore_dir_lookup(vstore_directory(b.store), key, &off);
        ASSERT_EQ(vstore_delete_block(b.store, off), 0);
        b.close();
    }
    Disc disc;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tav_open(&disc.d, image().c_str(), "vorn", "none"), TAV_ERR_IMAGE_CORRUPT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(image() + ": directory entry "),
              std::string::npos);
    EXPECT_EQ(disc.d, nullptr);
}

}  // namespace
