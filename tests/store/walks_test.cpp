// Typed blocks, store walks, statistics, gathering a track's data, and
// copying a whole store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "geometry_builder.h"
#include "same_geometry.h"
#include "store_testutil.h"
#include "tavrin/store.h"

using namespace tavrin;

using namespace storetest;

namespace {

using Positions = std::vector<std::pair<int, int>>;

// Appends each visited position to the Positions passed as ctx, so a test can compare the whole
// visiting order at once. It returns 0 because any other value would end the walk.
int record_track(BlockStore *, uint16_t c, uint16_t h, const TrackHeader *, void *ctx)
{
    static_cast<Positions *>(ctx)->push_back({c, h});
    return 0;
}

// Gives each test a fresh DSK2 store in s and two helpers, put_track to write a track and track to
// read one back. Members are destroyed in reverse order, so closer goes before s and dir; keep
// that order when adding members.
class WalkTest : public ::testing::Test {
protected:
    ScratchDir dir;
    BlockStore *s = nullptr;
    // s is still null when closer is built; SetUp creates the store afterwards.
    StoreCloser closer{s};

    void SetUp() override { ASSERT_EQ(0, vstore_create(&s, nullptr, VSTORE_TYPE_DSK2)); }

    // A track of sectors with the given IDs; each sector's data is its ID
    // repeated over length bytes, stored as its own block.
    void put_track(uint16_t c, uint16_t h, std::vector<uint8_t> ids, uint16_t length = 128,
                   uint8_t track_filler = 0xF6)
    {
        TrackHeader *t = vstore_alloc_track_header(uint16_t(ids.size()));
        t->filler = track_filler;
        for (size_t i = 0; i < ids.size(); ++i) {
            SectorEntry &e = t->sectors[i];
            e.id_cylinder = uint8_t(c);
            e.id_head = uint8_t(h);
            e.id_sector = ids[i];
            e.size_code = 0;
            e.filler = 0xE5;
            e.data_length = length;
            e.copies = 1;
            // The data length is independent of size_code, which stays 0 even for tracks made with
            // 256 or 512 byte sectors.
            Bytes d(length, ids[i]);
            char key[4];
            vstore_sector_key(key, c, h, ids[i]);
            // Writes the new block's offset into the entry, so every sector must be added before
            // the header is stored below.
            ASSERT_EQ(0, vstore_add_block(s, &e.data_offset, key, d.data(), length));
        }
        ASSERT_EQ(0, vstore_put_track_header(s, t, c, h));
        std::free(t);
    }
    // Reads through s, whichever store that is at the moment. The caller owns the returned header
    // and frees it with std::free; it stays null if the call sets nothing.
    TrackHeader *track(uint16_t c, uint16_t h)
    {
        TrackHeader *t = nullptr;
        EXPECT_EQ(0, vstore_get_track_header(s, &t, c, h));
        return t;
    }
};

TEST_F(WalkTest, TrackOrders)
{
    // Cylinders go in from 2 down to 0, so a walk that merely followed the order of insertion
    // would fail every case below.
    for (int c = 2; c >= 0; --c)
        for (int h = 0; h < 2; ++h) put_track(uint16_t(c), uint16_t(h), {1});
    uint16_t cyls, heads;
    // The extent is the highest number plus one: cylinders 0 to 2 give 3, heads 0 and 1 give 2.
    ASSERT_EQ(0, vstore_track_extent(s, &cyls, &heads));
    EXPECT_EQ(3, cyls);
    EXPECT_EQ(2, heads);

    struct Case {
        uint8_t order;
        Positions want;
    } cases[] = {
        {SIDES_ALT, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}},
        {SIDES_EXTSURFACE, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}},
        {SIDES_OUTBACK, {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {1, 1}, {0, 1}}},
        {SIDES_OUTOUT, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
    };
    // SIDES_OUTBACK takes head 0 upwards and head 1 back down, SIDES_OUTOUT takes both upwards,
    // and the other two orders finish a cylinder before moving to the next.
    for (const Case &c : cases) {
        Positions got;
        ASSERT_EQ(0, vstore_foreach_track(s, record_track, c.order, &got));
        EXPECT_EQ(c.want, got) << "order " << int(c.order);
    }

    // A missing track in the middle is passed over.
    ASSERT_EQ(0, vstore_put_track_header(s, nullptr, 1, 0));
    // A new list is needed because record_track only appends. Storing a null header above removed
    // track (1, 0), so five of the six positions remain.
    Positions got;
    ASSERT_EQ(0, vstore_foreach_track(s, record_track, SIDES_OUTBACK, &got));
    EXPECT_EQ((Positions{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {0, 1}}), got);
}

TEST_F(WalkTest, FourHeadOutAndBackAndFarTracks)
{
    // The tracks go in out of order and head 1 gets none, so the walk has to sort by head and step
    // over the gap.
    put_track(0, 3, {1});
    put_track(1, 2, {1});
    put_track(0, 0, {1});
    // Far cylinders cost nothing: the walk goes by the tracks that exist.
    put_track(30000, 0, {1});
    Positions got;
    ASSERT_EQ(0, vstore_foreach_track(s, record_track, SIDES_OUTBACK, &got));
    EXPECT_EQ((Positions{{0, 0}, {30000, 0}, {1, 2}, {0, 3}}), got);
    uint16_t cyls, heads;
    ASSERT_EQ(0, vstore_track_extent(s, &cyls, &heads));
    // Again the highest number plus one, with gaps ignored: cylinder 30000 gives 30001, and head 3
    // gives 4 although head 1 has no track.
    EXPECT_EQ(30001, cyls);
    EXPECT_EQ(4, heads);
}

TEST_F(WalkTest, AFailingCallbackEndsTheWalk)
{
    for (uint16_t c = 0; c < 4; ++c) put_track(c, 0, {1, 2});
    struct Ctx {
        int tracks = 0;
    } ctx;
    // Fails on the third of four tracks. A count of exactly 3 afterwards shows that the fourth was
    // not visited, and the walk must hand back the callback's own code.
    auto fail_third = [](BlockStore *, uint16_t, uint16_t, const TrackHeader *, void *p) {
        return ++static_cast<Ctx *>(p)->tracks == 3 ? TAV_ERR_DATA_ERROR : 0;
    };
    EXPECT_EQ(TAV_ERR_DATA_ERROR, vstore_foreach_track(s, fail_third, SIDES_ALT, &ctx));
    EXPECT_EQ(3, ctx.tracks);

    std::vector<int> seen;
    auto sectors = [](BlockStore *, uint16_t c, uint16_t, SectorEntry *e, const TrackHeader *,
                      void *p) {
        auto *v = static_cast<std::vector<int> *>(p);
        // Packs cylinder and sector ID into one number: cylinder 2, sector 1 becomes 21.
        v->push_back(c * 10 + e->id_sector);
        // Stops at the fifth sector, in the middle of cylinder 2, so 22 must not appear. The 7
        // shows that any nonzero value ends the walk and comes back unchanged, not just a library
        // error code.
        return v->size() == 5 ? 7 : 0;
    };
    EXPECT_EQ(7, vstore_foreach_sector(s, sectors, SIDES_ALT, &seen));
    EXPECT_EQ((std::vector<int>{1, 2, 11, 12, 21}), seen);
}

TEST_F(WalkTest, EmptyStoreAndStats)
{
    // Starts at 9 so that the zeros expected below must have been written by the call.
    uint16_t cyls = 9, heads = 9;
    ASSERT_EQ(0, vstore_track_extent(s, &cyls, &heads));
    EXPECT_EQ(0, cyls);
    EXPECT_EQ(0, heads);
    StoreStats st;
    ASSERT_EQ(0, vstore_get_stats(s, &st));
    EXPECT_EQ(1, st.empty);

    // A track without sectors first: the ranges restart at the first track
    // with sectors, but the empty track still counts for the fewest sectors.
    put_track(0, 0, {});
    put_track(1, 0, {5, 3, 9}, 256);
    put_track(4, 1, {2, 4}, 512);
    ASSERT_EQ(0, vstore_get_stats(s, &st));
    EXPECT_EQ(0, st.empty);
    EXPECT_EQ(1, st.min_cylinder);
    EXPECT_EQ(4, st.max_cylinder);
    EXPECT_EQ(0, st.min_head);
    EXPECT_EQ(1, st.max_head);
    // The 2 comes from track (4, 1). The empty track on cylinder 0 precedes the first track with
    // sectors, so its count of zero is dropped when the ranges restart, as is its cylinder number
    // in min_cylinder.
    EXPECT_EQ(2, st.min_sectors);
    EXPECT_EQ(3, st.max_sectors);
    EXPECT_EQ(256, st.min_length);
    EXPECT_EQ(512, st.max_length);
    EXPECT_EQ(2, st.min_sector_id);
    EXPECT_EQ(9, st.max_sector_id);

    // An empty track that follows tracks with sectors does count: it pulls min_sectors down to 0
    // and moves max_cylinder from 4 to 6.
    put_track(6, 0, {});
    ASSERT_EQ(0, vstore_get_stats(s, &st));
    EXPECT_EQ(0, st.min_sectors);
    EXPECT_EQ(6, st.max_cylinder);

    // A store created without a type is not accepted as a disc store, so it yields an error rather
    // than empty statistics.
    BlockStore *plain = nullptr;
    ASSERT_EQ(0, vstore_create(&plain, nullptr, nullptr));
    EXPECT_EQ(TAV_ERR_DISC_REJECTED, vstore_get_stats(plain, &st));
    vstore_close(&plain);
}

// Summaries agree only when every field does: each field alone tells two
// apart.
TEST(StoreStatsCompare, EveryFieldCounts)
{
    const StoreStats base{0, 79, 0, 1, 0, 18, 9, 512, 512, 18, 1};
    StoreStats same = base;
    EXPECT_EQ(1, vstore_same_stats(&base, &same));
    // The two loops cover nine 16-bit and two 8-bit fields, matching the eleven values in base. A
    // field added to StoreStats must be added to one of these lists too, or it goes untested.
    for (uint16_t StoreStats::*field :
         {&StoreStats::empty, &StoreStats::max_cylinder, &StoreStats::min_cylinder,
          &StoreStats::max_head, &StoreStats::min_head, &StoreStats::max_sectors,
          &StoreStats::min_sectors, &StoreStats::max_length, &StoreStats::min_length}) {
        StoreStats other = base;
        // Flips a bit in the high byte, so a comparison that looked only at low bytes would fail:
        // 79 becomes 335.
        other.*field ^= 0x100;
        EXPECT_EQ(0, vstore_same_stats(&base, &other));
    }
    for (uint8_t StoreStats::*id : {&StoreStats::max_sector_id, &StoreStats::min_sector_id}) {
        StoreStats other = base;
        // These fields are 8 bits wide, so the flipped bit has to lie within the byte: 18 becomes
        // 146.
        other.*id ^= 0x80;
        EXPECT_EQ(0, vstore_same_stats(&base, &other));
    }
}

TEST_F(WalkTest, GatheringTakesSectorsInIdOrderOnce)
{
    // Four entries but only three distinct IDs, out of order, so both the sorting and the handling
    // of a duplicate show in the result.
    put_track(0, 0, {3, 1, 2, 1}, 128, 0xF6);
    TrackHeader *t = track(0, 0);
    void *buf = nullptr;
    uint16_t len = 0;
    ASSERT_EQ(0, vstore_load_track_data(s, t, &buf, &len, 0, VSTORE_GATHER_DATA));
    // The length still counts all four entries, 4 * 128, although ID 1 is gathered only once.
    ASSERT_EQ(512, len);
    const auto *b = static_cast<const uint8_t *>(buf);
    // Bytes 0 to 383 hold sectors 1, 2 and 3 in turn; for example, byte 130 gives 130 / 128 + 1 =
    // 2. The slot left over by the duplicate holds the track's filler 0xF6, not the sectors' 0xE5.
    for (int i = 0; i < 512; ++i) ASSERT_EQ(i < 384 ? i / 128 + 1 : 0xF6, b[i]) << i;
    std::free(buf);

    // A fixed slot length cuts or pads each sector.
    ASSERT_EQ(0, vstore_load_track_data(s, t, &buf, &len, 100, VSTORE_GATHER_DATA));
    // Four slots of 100 bytes: byte 99 ends sector 1, byte 100 starts sector 2, and byte 300 opens
    // the fourth slot, which is filler again.
    ASSERT_EQ(400, len);
    b = static_cast<const uint8_t *>(buf);
    EXPECT_EQ(1, b[99]);
    EXPECT_EQ(2, b[100]);
    EXPECT_EQ(0xF6, b[300]);
    std::free(buf);
    std::free(t);
}

TEST_F(WalkTest, GatheringFillersTrailingBytesAndBounds)
{
    TrackHeader *t = vstore_alloc_track_header(3);
    t->filler = 0x11;
    // Sector 1: data with 4 trailing bytes; sector 2: no data block
    // (copies 0); sector 3: one copy recorded but no block.
    uint8_t d[8] = {1, 1, 1, 1, 9, 8, 7, 6};
    t->sectors[0] = {0, 0, 1, 0, 0, 0, 1, 0xA1, 0, 4, 4, 0};
    // Must follow the assignment above, which sets the whole entry and would wipe the offset
    // stored here. The block holds 4 data bytes and then the 4 trailing ones.
    ASSERT_EQ(0, vstore_add_block(s, &t->sectors[0].data_offset, "S\0\0\1", d, 8));
    t->sectors[1] = {0, 0, 2, 0, 0, 0, 0, 0xA2, 0, 4, 2, 0};
    t->sectors[2] = {0, 0, 3, 0, 0, 0, 1, 0xA3, 0, 4, 0, 0};

    // Kind 7 is none of the named kinds and gathers as plain data. With no fixed length, a sector
    // without a block gives its own filler for data and zeros for trailing bytes. With a fixed
    // length of 6, sector 1 is cut after two trailing bytes, while sectors 2 and 3 fill their
    // slots with their filler alone.
    struct Case {
        uint8_t kind;
        uint16_t fixed;
        Bytes want;
    } cases[] = {
        {VSTORE_GATHER_DATA, 0, {1, 1, 1, 1, 0xA2, 0xA2, 0xA2, 0xA2, 0xA3, 0xA3, 0xA3, 0xA3}},
        {7, 0, {1, 1, 1, 1, 0xA2, 0xA2, 0xA2, 0xA2, 0xA3, 0xA3, 0xA3, 0xA3}},
        {VSTORE_GATHER_TRAILING, 0, {9, 8, 7, 6, 0, 0}},
        {VSTORE_GATHER_BOTH, 0,
         {1, 1, 1, 1, 9, 8, 7, 6, 0xA2, 0xA2, 0xA2, 0xA2, 0, 0, 0xA3, 0xA3, 0xA3, 0xA3}},
        {VSTORE_GATHER_BOTH, 6,
         {1, 1, 1, 1, 9, 8, 0xA2, 0xA2, 0xA2, 0xA2, 0xA2, 0xA2, 0xA3, 0xA3, 0xA3, 0xA3, 0xA3,
          0xA3}},
    };
    for (const Case &c : cases) {
        void *buf = nullptr;
        uint16_t len = 0;
        ASSERT_EQ(0, vstore_load_track_data(s, t, &buf, &len, c.fixed, c.kind)) << int(c.kind);
        EXPECT_EQ(c.want, Bytes(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + len))
            << "kind " << int(c.kind) << " fixed " << c.fixed;
        std::free(buf);
    }

    // Nothing to gather, and a gathered track that would not fit 16 bits.
    void *buf = nullptr;
    uint16_t len = 9;
    // Sector 3 already has no trailing bytes, so the total is now zero. That is a success with a
    // null buffer and length 0, not an error.
    t->sectors[0].trailing = t->sectors[1].trailing = 0;
    ASSERT_EQ(0, vstore_load_track_data(s, t, &buf, &len, 0, VSTORE_GATHER_TRAILING));
    EXPECT_EQ(nullptr, buf);
    EXPECT_EQ(0, len);
    // Three slots of 32768 bytes make 98304, above the 65535 that the 16-bit length can hold.
    EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT,
              vstore_load_track_data(s, t, &buf, &len, 32768, VSTORE_GATHER_DATA));
    // The same limit reached through the sectors' own lengths: 3 * 30000 is 90000.
    t->sectors[0].data_length = t->sectors[1].data_length = t->sectors[2].data_length = 30000;
    EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT,
              vstore_load_track_data(s, t, &buf, &len, 0, VSTORE_GATHER_DATA));
    EXPECT_EQ(nullptr, buf);

    // A data offset that names a free block fails the gathering.
    t->sectors[0].data_length = t->sectors[1].data_length = t->sectors[2].data_length = 4;
    // The entry keeps its offset after the block is freed, so the gathering meets a link to a free
    // block.
    ASSERT_EQ(0, vstore_delete_block(s, t->sectors[0].data_offset));
    EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT,
              vstore_load_track_data(s, t, &buf, &len, 0, VSTORE_GATHER_DATA));
    EXPECT_EQ(nullptr, buf);
    std::free(t);
}

TEST_F(WalkTest, TypedBlocks)
{
    // A non-null dummy value, so the null expected below must have been written by the call. It
    // must not be freed or read.
    char *text = reinterpret_cast<char *>(1);
    ASSERT_EQ(0, vstore_get_creator(s, &text));
    EXPECT_EQ(nullptr, text);
    DiscGeometry g;
    // Filled with a nonzero pattern to show that a missing record is reported as success with
    // zeroed fields; the parameter block below gets the same treatment.
    std::memset(&g, 0x77, sizeof g);
    ASSERT_EQ(0, vstore_get_geometry(s, &g));
    EXPECT_EQ(0, g.cylinders);
    EXPECT_EQ(0, g.secsize);
    CpmParams p;
    std::memset(&p, 0x77, sizeof p);
    ASSERT_EQ(0, vstore_get_dpb(s, &p));
    EXPECT_EQ(0, p.spt);
    EXPECT_EQ(0, p.phm);

    ASSERT_EQ(0, vstore_put_creator(s, "TAVRIN 1.5.19"));
    ASSERT_EQ(0, vstore_put_comment(s, "caf\xc3\xa9"));
    ASSERT_EQ(0, vstore_get_creator(s, &text));
    EXPECT_STREQ("TAVRIN 1.5.19", text);
    std::free(text);
    ASSERT_EQ(0, vstore_put_comment(s, ""));  // leaves no block
    ASSERT_EQ(0, vstore_get_comment(s, &text));
    EXPECT_EQ(nullptr, text);

    DiscGeometry in = tavtest::disc_geometry(
        {.sidedness = SIDES_OUTBACK, .cylinders = 80, .heads = 2, .sectors = 18, .secbase = 1,
         .secsize = 512, .datarate = RATE_HD, .rwgap = 0x1B, .fmtgap = 0x54,
         .recmode = RECMODE_MFM | RECMODE_COMPLEMENT, .nomulti = 1, .noskip = 1});
    ASSERT_EQ(0, vstore_put_geometry(s, &in));
    Bytes b(64);
    // len carries the buffer size in and the block size out, so it has to be set to 64 again
    // before the next read.
    uint16_t len = 64;
    ASSERT_EQ(0, vstore_get_keyed_block(s, VSTORE_KEY_GEOMETRY, b.data(), &len));
    b.resize(len);
    // Fixes the stored layout of 15 bytes, with 16-bit values low byte first: 80 cylinders are 80,
    // 0 and a sector size of 512 is 0, 2.
    EXPECT_EQ((Bytes{1, 80, 0, 2, 18, 1, 0, 2, 0, 0x1B, 0x54, 0, 1, 1, 1}), b);
    ASSERT_EQ(0, vstore_get_geometry(s, &g));
    EXPECT_TRUE(tavtest::same_geometry(in, g));

    CpmParams dpb = {72, 4, 15, 0, 0, 350, 127, 0xC0, 0, 32, 1, 2, 3};
    ASSERT_EQ(0, vstore_put_dpb(s, &dpb));
    len = 64;
    b.assign(64, 0);
    ASSERT_EQ(0, vstore_get_keyed_block(s, VSTORE_KEY_DPB, b.data(), &len));
    b.resize(len);
    // Thirteen values become 17 bytes, again low byte first: 350 is 0x15E, stored as 0x5E, 1. Only
    // one of the two zeros after 15 has a byte here.
    EXPECT_EQ((Bytes{72, 0, 4, 15, 0, 0x5E, 1, 127, 0, 0xC0, 0, 32, 0, 1, 0, 2, 3}), b);
    ASSERT_EQ(0, vstore_get_dpb(s, &p));
    EXPECT_EQ(0, std::memcmp(&dpb, &p, sizeof p));

    // A block longer than its layout is refused and leaves the record; a
    // shorter one reads zeros past its end.
    Bytes longer(16, 1);
    // One byte more than the 15-byte layout. g still holds the geometry from the last good read,
    // which is how the test sees that a refusal leaves it alone.
    ASSERT_EQ(0, vstore_put_keyed_block(s, VSTORE_KEY_GEOMETRY, longer.data(), 16));
    EXPECT_EQ(TAV_ERR_OVERRUN, vstore_get_geometry(s, &g));
    EXPECT_TRUE(tavtest::same_geometry(in, g));
    // Two bytes cover the sidedness and the low byte of the cylinder count. The missing high byte
    // reads as zero, so 0x28 gives 40.
    ASSERT_EQ(0, vstore_put_keyed_block(s, VSTORE_KEY_GEOMETRY, "\x03\x28", 2));
    ASSERT_EQ(0, vstore_get_geometry(s, &g));
    EXPECT_EQ(3, g.sidedness);
    EXPECT_EQ(40, g.cylinders);
    EXPECT_EQ(0, g.secsize);
    EXPECT_EQ(0, g.noskip);

    // Storing null removes the record, and reading it then gives zeros as in a new store.
    ASSERT_EQ(0, vstore_put_geometry(s, nullptr));
    ASSERT_EQ(0, vstore_get_geometry(s, &g));
    EXPECT_EQ(0, g.sidedness);
}

TEST_F(WalkTest, CopyRemapsEveryOffset)
{
    put_track(0, 0, {1, 2});
    put_track(0, 1, {1, 2}, 256);
    ASSERT_EQ(0, vstore_put_creator(s, "maker"));
    DiscGeometry g = tavtest::mfm_geometry(1, 2, 2, 128);
    ASSERT_EQ(0, vstore_put_geometry(s, &g));

    // A copy of a disc store whose directory was never written fails.
    BlockStore *d = nullptr;
    // Created without a type, so the DSK2 type and version 2 checked later must come from the
    // copy.
    ASSERT_EQ(0, vstore_create(&d, dir.file("copy.vnf").c_str(), nullptr));
    StoreCloser dc{d};
    EXPECT_EQ(TAV_ERR_BAD_PARAMETER, vstore_copy(s, d));

    // The destination holds other blocks first, so that no offset can
    // stay what it was.
    ASSERT_EQ(0, vstore_sync(s));
    uint32_t junk = 0;
    Bytes filler(1000, 0x42);
    ASSERT_EQ(0, vstore_add_block(d, &junk, "JUNK", filler.data(), 1000));
    ASSERT_EQ(0, vstore_copy(s, d));

    char type[4];
    vstore_get_type(d, type);
    EXPECT_EQ(0, std::memcmp(type, VSTORE_TYPE_DSK2, 4));
    EXPECT_EQ(2, vstore_version(d));
    for (uint16_t h = 0; h < 2; ++h) {
        // track reads from s, the source; the destination's header has to be fetched directly.
        TrackHeader *src = track(0, h);
        TrackHeader *dst = nullptr;
        ASSERT_EQ(0, vstore_get_track_header(d, &dst, 0, h));
        ASSERT_NE(nullptr, dst);
        ASSERT_EQ(2, dst->count);
        for (int i = 0; i < 2; ++i) {
            // Offsets must differ while lengths and bytes agree; the blocks are then read through
            // each store's own offset.
            EXPECT_NE(src->sectors[i].data_offset, dst->sectors[i].data_offset);
            void *a, *b;
            uint16_t la, lb;
            ASSERT_EQ(0, vstore_get_block_alloc(s, src->sectors[i].data_offset, nullptr, &a, &la));
            ASSERT_EQ(0, vstore_get_block_alloc(d, dst->sectors[i].data_offset, nullptr, &b, &lb));
            EXPECT_EQ(la, lb);
            EXPECT_EQ(0, std::memcmp(a, b, la));
            std::free(a);
            std::free(b);
        }
        std::free(src);
        std::free(dst);
    }
    char *text = nullptr;
    ASSERT_EQ(0, vstore_get_creator(d, &text));
    EXPECT_STREQ("maker", text);
    std::free(text);

    // The copy is in the file: it reopens the same.
    ASSERT_EQ(0, vstore_close(&d));
    ASSERT_EQ(0, vstore_open(&d, dir.file("copy.vnf").c_str(), nullptr, nullptr));
    DiscGeometry g2;
    ASSERT_EQ(0, vstore_get_geometry(d, &g2));
    EXPECT_TRUE(tavtest::same_geometry(g, g2));
    // The root is an offset as well, so it too must have been remapped.
    uint32_t root_s, root_d;
    vstore_get_root(s, &root_s);
    vstore_get_root(d, &root_d);
    EXPECT_NE(root_s, root_d);
}

// A link the copy cannot remap (it names no block of the used list) is
// refused before the destination is touched; a copy that went ahead would
// lose the track or the sector behind it.  The data offset of an entry
// without copies names no data and becomes 0.
TEST_F(WalkTest, CopyRefusesLinksItCannotRemap)
{
    enum Damage { kFreedTrack, kFreedSector, kInsideBlock, kNoCopies };
    const struct {
        const char *what;
        Damage damage;
        int result;
    } cases[] = {
        {"track block freed under its directory entry", kFreedTrack, TAV_ERR_IMAGE_CORRUPT},
        {"sector entry names a free block", kFreedSector, TAV_ERR_IMAGE_CORRUPT},
        {"sector entry names a place inside a block", kInsideBlock, TAV_ERR_IMAGE_CORRUPT},
        {"entry without copies names nothing", kNoCopies, TAV_ERR_NONE},
    };
    // Each case puts its own store into s, so the store made by SetUp is kept here and restored
    // after the loop.
    BlockStore *const clean = s;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, vstore_create(&s, nullptr, VSTORE_TYPE_DSK2));
        StoreCloser sc{s};
        put_track(0, 0, {1, 2});
        put_track(1, 0, {1, 2});
        ASSERT_EQ(0, vstore_sync(s));   // the directory first: it cannot take a freed block
        TrackHeader *t = track(0, 0);
        ASSERT_NE(nullptr, t);
        SectorEntry &first = t->sectors[0];
        // Frees the block of track (1, 0) while the directory goes on naming it; t, the header of
        // track (0, 0), is untouched.
        if (c.damage == kFreedTrack) {
            char key[4];
            vstore_track_key(key, 1, 0);
            uint32_t off = 0;
            vstore_dir_lookup(vstore_directory(s), key, &off);
            ASSERT_EQ(0, vstore_delete_block(s, off));
        } else if (c.damage == kFreedSector) {
            ASSERT_EQ(0, vstore_delete_block(s, first.data_offset));
        } else {
            // The inside case points 4 bytes into the second sector's block, an offset within the
            // store but not the start of a block. The other case uses an offset that matches no
            // block, with copies 0 so that it should not matter.
            first.data_offset = c.damage == kInsideBlock ? t->sectors[1].data_offset + 4 : 0x7FFFFF00;
            first.copies = c.damage == kInsideBlock ? 1 : 0;
            // Only these two cases change the header in memory, so only they store it again.
            ASSERT_EQ(0, vstore_put_track_header(s, t, 0, 0));
        }
        std::free(t);
        ASSERT_EQ(0, vstore_sync(s));

        const std::string name = dir.file("copy.vnf");
        BlockStore *d = nullptr;
        ASSERT_EQ(0, vstore_create(&d, name.c_str(), nullptr));
        StoreCloser dc{d};
        uint32_t junk = 0;
        Bytes filler(100, 0x42);
        ASSERT_EQ(0, vstore_add_block(d, &junk, "JUNK", filler.data(), 100));
        // Written out before the snapshot, so the file compared later already contains the JUNK
        // block.
        ASSERT_EQ(0, vstore_sync(d));
        const Bytes before = read_file(name);

        ASSERT_EQ(c.result, vstore_copy(s, d));
        if (c.result) {
            EXPECT_EQ(before, read_file(name));   // not even cleared
            continue;
        }
        std::swap(s, d);   // track() reads s
        t = track(0, 0);
        ASSERT_NE(nullptr, t);
        // The unusable offset became 0, while the second sector of the same track was remapped as
        // usual.
        EXPECT_EQ(0u, t->sectors[0].data_offset);
        EXPECT_NE(0u, t->sectors[1].data_offset);
        std::free(t);
        t = track(1, 0);
        EXPECT_NE(nullptr, t);
        std::free(t);
        // Swapped back so that s and d name their own stores again when the closers run.
        std::swap(s, d);
    }
    s = clean;
}

}  // namespace
