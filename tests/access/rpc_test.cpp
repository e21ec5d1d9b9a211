// The RPC value encoding and the client calls, against a fake link that
// records the request packets and answers canned replies.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "access/rpc.h"
#include "access_fake_call.h"
#include "geometry_builder.h"

using namespace tavrin;

using namespace access_test;

namespace {

// ---- value encoding ----

TEST(RpcEncoding, WritesNumbersBlocksAndTextsBigEndian)
{
    // A cursor is a write position and the number of bytes left. The put calls advance the one and
    // lower the other, so a packet is built by calling them in field order.
    uint8_t buf[64];
    RpcCursor c{buf, sizeof buf};
    ASSERT_EQ(rpc_put_int16(&c, 0x1234), 0);
    ASSERT_EQ(rpc_put_int32(&c, 101), 0);
    ASSERT_EQ(rpc_put_string(&c, "abc"), 0);
    ASSERT_EQ(rpc_put_string(&c, nullptr), 0);
    ASSERT_EQ(rpc_put_string(&c, ""), 0);
    const uint8_t bytes[] = {9, 8};
    ASSERT_EQ(rpc_put_bytes(&c, bytes, 2), 0);
    // In order: the 16-bit number, the 32-bit 101 (0x65), "abc" with length 4 for its NUL, the
    // null text as length 0, the empty text as length 1 and a NUL, and the block with its length
    // of 2. These are 21 bytes, leaving 43 of 64.
    Bytes want = {0x12, 0x34, 0, 0, 0, 0x65, 0, 4, 'a', 'b', 'c', 0, 0, 0, 0, 1, 0, 0, 2, 9, 8};
    EXPECT_EQ(Bytes(buf, c.pos), want);
    EXPECT_EQ(c.remaining, (int16_t)(sizeof buf - want.size()));
}

// The geometry is twelve 16-bit numbers, 24 bytes, and the order is part of the protocol, so a
// field moved on one side alone would break the exchange. The buffer is exactly that size and must
// end up full.
TEST(RpcEncoding, GeometryAndSectorIdFieldOrder)
{
    DiscGeometry g = tavtest::disc_geometry(
        {.sidedness = 2, .cylinders = 80, .heads = 2, .sectors = 9, .secbase = 1, .secsize = 512,
         .datarate = 1, .rwgap = 0x2A, .fmtgap = 0x50, .recmode = RECMODE_FM | RECMODE_COMPLEMENT,
         .nomulti = 1, .noskip = 0});
    uint8_t buf[24];
    RpcCursor c{buf, sizeof buf};
    ASSERT_EQ(rpc_put_geometry(&c, &g), 0);
    Bytes want = Packet{}
                     .u16(2).u16(80).u16(2).u16(9).u16(1).u16(512).u16(1).u16(0x2A).u16(0x50)
                     .u16(0x101).u16(1).u16(0).b;
    EXPECT_EQ(Bytes(buf, buf + 24), want);
    EXPECT_EQ(c.remaining, 0);

    DiscGeometry back{};
    RpcCursor r{buf, 24};
    ASSERT_EQ(rpc_get_geometry(&r, &back), 0);
    // Comparing the whole structure catches a field that is written but not read back, which
    // checks of single fields could miss.
    EXPECT_EQ(memcmp(&back, &g, sizeof g), 0);

    // A sector id is four 16-bit numbers, 8 bytes, and the cursor gives room for no more than
    // that.
    SectorId id{3, 1, 0xC1, 1024}, got{};
    RpcCursor w{buf, 8};
    ASSERT_EQ(rpc_put_sector_id(&w, &id), 0);
    EXPECT_EQ(Bytes(buf, buf + 8), Packet{}.u16(3).u16(1).u16(0xC1).u16(1024).b);
    RpcCursor rr{buf, 8};
    ASSERT_EQ(rpc_get_sector_id(&rr, &got), 0);
    EXPECT_EQ(got.sector, 0xC1);
    EXPECT_EQ(got.secsize, 1024);
}

TEST(RpcEncoding, RefusesToRunPastTheBuffer)
{
    uint8_t buf[16] = {};
    // Three bytes are too few for a 32-bit number. The refused call must leave the cursor as it
    // was, so that the 16-bit number still fits afterwards and leaves one byte.
    RpcCursor c{buf, 3};
    EXPECT_EQ(rpc_put_int32(&c, 1), TAV_ERR_INVALID_RPC_PACKET);
    EXPECT_EQ(c.pos, buf);
    EXPECT_EQ(c.remaining, 3);
    EXPECT_EQ(rpc_put_int16(&c, 1), 0);
    EXPECT_EQ(rpc_put_bytes(&c, "x", 0), TAV_ERR_INVALID_RPC_PACKET);  // 2 bytes needed, 1 left
    RpcCursor big{buf, 10};
    // With its length field the block needs 65537 bytes. Summed in 16 bits that would be 1 and
    // seem to fit, so the check has to be made in a wider type.
    EXPECT_EQ(rpc_put_bytes(&big, buf, 0xFFFF), TAV_ERR_INVALID_RPC_PACKET);
    EXPECT_EQ(rpc_put_string(&big, "123456789"), TAV_ERR_INVALID_RPC_PACKET);  // 12 bytes
    // Still 10, so neither refused call has written its length field before finding that the
    // contents do not fit.
    EXPECT_EQ(big.remaining, 10);

    // Readers: a block claiming more than is left, a text without its NUL,
    // a geometry cut short after two fields.
    Bytes r1 = Packet{}.u16(0xFFFF).raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}).b;
    RpcCursor c1{r1.data(), (int16_t)r1.size()};
    const uint8_t *data = nullptr;
    EXPECT_EQ(rpc_get_bytes(&c1, &data, nullptr), TAV_ERR_INVALID_RPC_PACKET);
    Bytes r2 = Packet{}.u16(3).raw({'a', 'b', 'c'}).b;
    RpcCursor c2{r2.data(), (int16_t)r2.size()};
    const char *text = "unchanged";
    EXPECT_EQ(rpc_get_string(&c2, &text), TAV_ERR_INVALID_RPC_PACKET);
    // On failure the caller's pointer is left alone, so it never refers to a text that has no end.
    EXPECT_STREQ(text, "unchanged");
    Bytes r3 = Packet{}.u16(1).u16(40).u16(2).b;
    // Five of the six bytes: two whole fields and half of the third. Fields are stored as they are
    // read, so a failed call can leave a geometry partly filled in.
    RpcCursor c3{r3.data(), 5};
    DiscGeometry g{};
    EXPECT_EQ(rpc_get_geometry(&c3, &g), TAV_ERR_INVALID_RPC_PACKET);
    EXPECT_EQ(g.sidedness, 1);
    EXPECT_EQ(g.cylinders, 40);
    EXPECT_EQ(g.heads, 0);  // the field cut short is not stored
    uint16_t u = 0;
    RpcCursor c4{r3.data(), 1};
    EXPECT_EQ(rpc_get_uint16(&c4, &u), TAV_ERR_INVALID_RPC_PACKET);
}

TEST(RpcEncoding, EmptyBlockReadsAsNullAndConsumesTheLength)
{
    Bytes r = Packet{}.u16(0).u16(0x0102).b;
    RpcCursor c{r.data(), (int16_t)r.size()};
    // Both results start with other values, so the null and the 0 must have been stored by the
    // call. The 2 bytes left are the number after the empty block.
    const uint8_t *data = r.data();
    uint16_t len = 99;
    ASSERT_EQ(rpc_get_bytes(&c, &data, &len), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(c.remaining, 2);
    const char *t = "x";
    Bytes e = Packet{}.u16(0).b;
    RpcCursor ce{e.data(), 2};
    ASSERT_EQ(rpc_get_string(&ce, &t), 0);
    EXPECT_EQ(t, nullptr);
}

// ---- client calls ----

class RpcCall : public ::testing::Test {
protected:
    // fake_call is passed to the client calls as a plain function, so it finds this test's replies
    // and request log through g_fake, which must point at the fixture's own object during the
    // test.
    void SetUp() override
    {
        g_fake = &fake;
        link.cls = &comms_class_serial;
        inst.link = &link;
        geo = tavtest::mfm_geometry(80, 2, 9, 512, RATE_DD);
    }
    void TearDown() override
    {
        // rpc_properties allocates these two and hangs them on the link. No link is closed here,
        // so the fixture has to free them.
        free(link.funcs);
        free(link.server_desc);
        g_fake = nullptr;
    }
    // The latest request packet. A test may use it only after a call that has sent something,
    // since back() needs a non-empty log.
    const Bytes &sent() { return fake.requests.back(); }

    FakeCall fake;
    SerialInstance link_storage{};
    CommsInstance &link = link_storage.head;
    DriverInstance inst{};
    DiscGeometry geo{};
};

TEST_F(RpcCall, RequestPacketsOfOpenCloseAndReadSector)
{
    fake.reply = Packet{}.u16(0).u32(0x00010007).b;
    uint16_t handle = 0;
    ASSERT_EQ(rpc_open(&inst, fake_call, &handle, "a", nullptr, nullptr), 0);
    // Function number 0x65, then "a" with length 2 for its NUL, then two null texts as bare zero
    // lengths.
    EXPECT_EQ(sent(), (Bytes{0x00, 0x65, 0x00, 0x02, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(handle, 7);  // the low 16 bits

    fake.reply = Packet{}.u16(0).b;
    ASSERT_EQ(rpc_close(&inst, fake_call, 7), 0);
    EXPECT_EQ(sent(), (Bytes{0x00, 0x67, 0x00, 0x00, 0x00, 0x07}));

    fake.reply = Packet{}.u16(0).block(Bytes(512, 0x5A)).b;
    Bytes buf(512);
    ASSERT_EQ(rpc_read_sector(&inst, fake_call, 7, &geo, buf.data(), 3, 1, 4), 0);
    // 2 bytes of function number, 4 of handle, 24 of geometry and three 32-bit numbers make 42.
    // Cylinder, head and sector therefore start at offset 30.
    ASSERT_EQ(sent().size(), 42u);
    EXPECT_EQ(Bytes(sent().begin() + 30, sent().end()), Packet{}.u32(3).u32(1).u32(4).b);
    EXPECT_EQ(buf, Bytes(512, 0x5A));
}

// A reply starts with a 16-bit status. An error does not rule out data: with -13 the block that
// follows is still copied. With status 0, results that are missing make the packet invalid.
TEST_F(RpcCall, ReplyStatusRules)
{
    Bytes buf(512, 0x11);
    // The rows build on each other, because buf carries its contents from one to the next: the
    // last row expects the 0x33 that the row before it left behind.
    struct Case {
        Bytes reply;
        int want;
        uint8_t first_byte;
    } cases[] = {
        {Packet{}.u16(0).b, TAV_ERR_INVALID_RPC_PACKET, 0x11},  // results missing
        {Packet{}.u16((uint16_t)-30).b, TAV_ERR_RPC_UNKNOWN_FUNCTION, 0x11},
        {Packet{}.u16((uint16_t)-13).block(Bytes(512, 0x77)).b, TAV_ERR_DATA_ERROR, 0x77},
        {Packet{}.u16(0).block(Bytes(4, 0x22)).b, 0, 0x22},      // short block: rest kept
        {Packet{}.u16(0).block(Bytes(600, 0x33)).b, 0, 0x33},    // long block: cut
        {Bytes{0x00}, TAV_ERR_INVALID_RPC_PACKET, 0x33},          // no whole status
    };
    for (const Case &k : cases) {
        fake.reply = k.reply;
        // Sixteen extra bytes follow the sector. The reply of 600 bytes would overwrite them if
        // the copy were not limited to the 512 of the geometry.
        Bytes guard(buf.size() + 16, 0xEE);
        memcpy(guard.data(), buf.data(), buf.size());
        EXPECT_EQ(rpc_read_sector(&inst, fake_call, 1, &geo, guard.data(), 0, 0, 1), k.want);
        EXPECT_EQ(guard[0], k.first_byte);
        EXPECT_EQ(guard[512], 0xEE) << "copied past the sector";
        if (k.first_byte == 0x22) {
            EXPECT_EQ(guard[4], buf[4]) << "a short block must leave the rest as it was";
        }
        memcpy(buf.data(), guard.data(), buf.size());
    }
    // An error of the link itself is returned as it is; there is no status to look at then.
    fake.link_error = TAV_ERR_TIMED_OUT;
    EXPECT_EQ(rpc_read_sector(&inst, fake_call, 1, &geo, buf.data(), 0, 0, 1), TAV_ERR_TIMED_OUT);
}

TEST_F(RpcCall, SectorExtDeletedFlag)
{
    fake.reply = Packet{}.u16(0).block(Bytes(128, 1)).u32(1).b;
    Bytes buf(128);
    // Without a pointer the last number of the request is 0. The reply carries a flag after the
    // block even so, and that must do no harm.
    ASSERT_EQ(rpc_read_sector_ext(&inst, fake_call, 2, &geo, buf.data(), 0, 0, 0, 0, 1, 128,
                                  nullptr),
              0);
    EXPECT_EQ(Bytes(sent().end() - 4, sent().end()), (Bytes{0, 0, 0, 0}));
    // With a pointer, starting at -1 here, the last number sent has all bits set, and the flag in
    // the reply replaces it.
    int deleted = -1;
    ASSERT_EQ(rpc_read_sector_ext(&inst, fake_call, 2, &geo, buf.data(), 0, 0, 0, 0, 1, 128,
                                  &deleted),
              0);
    EXPECT_EQ(Bytes(sent().end() - 4, sent().end()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(deleted, 1);

    fake.reply = Packet{}.u16(0).b;
    ASSERT_EQ(rpc_write_sector_ext(&inst, fake_call, 2, &geo, buf.data(), 5, 1, 5, 0, 3, 128, 1),
              0);
    // number, handle, geometry, block of 128, then seven 32-bit numbers
    EXPECT_EQ(sent().size(), 2u + 4 + 24 + 130 + 28);
}

// Each limit is tried on both sides: one step too far is refused before the link is called, and
// the largest size that fits goes through.
TEST_F(RpcCall, RequestsTooLargeAreNotSent)
{
    std::vector<SectorId> ids(33, SectorId{0, 0, 1, 512});
    DiscGeometry g = geo;
    g.sectors = 33;
    EXPECT_EQ(rpc_format_track(&inst, fake_call, 1, &g, 0, 0, ids.data(), 0xE5),
              TAV_ERR_INVALID_RPC_PACKET);
    EXPECT_TRUE(fake.requests.empty());
    g.sectors = 32;
    fake.reply = Packet{}.u16(0).u16(0).u16(40).u16(1).u16(32).u16(1).u16(512).u16(0).u16(0)
                     .u16(0).u16(0).u16(0).u16(0).b;
    ASSERT_EQ(rpc_format_track(&inst, fake_call, 1, &g, 0, 0, ids.data(), 0xE5), 0);
    // The 32 ids take 8 bytes each, 256 of these 296; one more would make 304.
    EXPECT_EQ(sent().size(), 296u);
    EXPECT_EQ(g.cylinders, 40);  // the reply's geometry

    DiscGeometry huge = geo;
    // 2 + 4 + 24 bytes come before the block, 2 for its length and 12 for the position after it.
    // With 8956 bytes of data that makes 9000, with 8957 one more.
    huge.secsize = 8957;
    Bytes data(8957);
    EXPECT_EQ(rpc_write_sector(&inst, fake_call, 1, &huge, data.data(), 0, 0, 1),
              TAV_ERR_INVALID_RPC_PACKET);
    huge.secsize = 8956;
    fake.reply = Packet{}.u16(0).b;
    EXPECT_EQ(rpc_write_sector(&inst, fake_call, 1, &huge, data.data(), 0, 0, 1), 0);

    std::string comment(392, 'c');
    size_t before = fake.requests.size();
    EXPECT_EQ(rpc_set_comment(&inst, fake_call, 1, comment.c_str()), TAV_ERR_INVALID_RPC_PACKET);
    EXPECT_EQ(fake.requests.size(), before);
    comment.resize(391);
    EXPECT_EQ(rpc_set_comment(&inst, fake_call, 1, comment.c_str()), 0);
}

TEST_F(RpcCall, TrackIds)
{
    uint16_t count = 99;
    // An invalid pointer as the starting value shows that an empty track stores null. The caller
    // can free the result without looking at the count.
    SectorId *ids = (SectorId *)1;
    fake.reply = Packet{}.u16(0).u32(0).b;
    ASSERT_EQ(rpc_read_track_ids(&inst, fake_call, 1, &geo, 0, 0, &count, &ids), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ids, nullptr);

    fake.reply = Packet{}.u16(0).u32(2).u16(0).u16(0).u16(1).u16(512).u16(0).u16(0).u16(2)
                     .u16(256).b;
    ASSERT_EQ(rpc_read_track_ids(&inst, fake_call, 1, &geo, 0, 0, &count, &ids), 0);
    ASSERT_EQ(count, 2);
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(ids[1].sector, 2);
    EXPECT_EQ(ids[1].secsize, 256);
    free(ids);

    // A count the reply cannot hold, including one that would overflow.
    for (uint32_t n : {3u, 0x20000001u, 0xFFFFFFFFu}) {
        fake.reply = Packet{}.u16(0).u32(n).u16(0).u16(0).u16(1).u16(512).b;
        ids = nullptr;
        EXPECT_EQ(rpc_read_track_ids(&inst, fake_call, 1, &geo, 0, 0, &count, &ids),
                  TAV_ERR_INVALID_RPC_PACKET);
        EXPECT_EQ(ids, nullptr);
        // The count is stored, cut to 16 bits, before the size is checked: 0x20000001 leaves 1.
        // After a failure the count means nothing, and the return code decides.
        EXPECT_EQ(count, (uint16_t)n);
    }
}

// The reply holds a count, that many function numbers and a description. A count of 0 leaves funcs
// null, which differs from a list without entries.
TEST_F(RpcCall, PropertiesFillTheLink)
{
    fake.reply = Packet{}.u16(0).u16(0).text("server").b;
    ASSERT_EQ(rpc_properties(&inst, fake_call, 1), 0);
    EXPECT_EQ(link.funcs, nullptr);
    EXPECT_STREQ(link.server_desc, "server");

    fake.reply = Packet{}.u16(0).u16(2).u16(105).u16(122).text(nullptr).b;
    ASSERT_EQ(rpc_properties(&inst, fake_call, 1), 0);
    ASSERT_NE(link.funcs, nullptr);
    EXPECT_EQ(link.funcs[0], 105);
    EXPECT_EQ(link.funcs[1], 122);
    // The stored list is closed by a 0 that the reply does not contain, so it takes one entry more
    // than the count.
    EXPECT_EQ(link.funcs[2], 0);
    EXPECT_EQ(link.server_desc, nullptr);

    // A count far beyond the reply, and a description without its NUL.
    fake.reply = Packet{}.u16(0).u16(0xFFFF).u16(105).b;
    // 0xFFFF function numbers would take 131070 bytes, and the reply has 2.
    EXPECT_EQ(rpc_properties(&inst, fake_call, 1), TAV_ERR_INVALID_RPC_PACKET);
    fake.reply = Packet{}.u16(0).u16(1).u16(105).u16(2).raw({'a', 'b'}).b;
    EXPECT_EQ(rpc_properties(&inst, fake_call, 1), TAV_ERR_INVALID_RPC_PACKET);
    ASSERT_NE(link.funcs, nullptr);  // stored before the description was read
    EXPECT_EQ(link.funcs[0], 105);

    fake.reply = Packet{}.u16((uint16_t)-30).b;
    EXPECT_EQ(rpc_properties(&inst, fake_call, 1), TAV_ERR_RPC_UNKNOWN_FUNCTION);
}

TEST_F(RpcCall, CommentOptionsAndDriveStatus)
{
    const char *comment = "x";
    fake.reply = Packet{}.u16(0).u16(0).b;
    ASSERT_EQ(rpc_get_comment(&inst, fake_call, 1, &comment), 0);
    EXPECT_EQ(comment, nullptr);
    fake.reply = Packet{}.u16(0).text("hello").b;
    ASSERT_EQ(rpc_get_comment(&inst, fake_call, 1, &comment), 0);
    EXPECT_STREQ(comment, "hello");

    fake.reply = Packet{}.u16(0).text("HEAD").b;
    const char *name = nullptr;
    ASSERT_EQ(rpc_option_enum(&inst, fake_call, 1, -1, &name), 0);
    EXPECT_STREQ(name, "HEAD");
    // The option index travels as a signed 32-bit number, so -1 has all bits set.
    EXPECT_EQ(Bytes(sent().end() - 4, sent().end()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));

    fake.reply = Packet{}.u16(0).u32(0xFFFFFFFE).b;
    int16_t value = 0;
    ASSERT_EQ(rpc_option_get(&inst, fake_call, 1, "HEAD", &value), 0);
    // The 32-bit value is narrowed to 16 bits and keeps its sign: 0xFFFFFFFE becomes -2.
    EXPECT_EQ(value, -2);

    // Here the status is an error, but the drive's status byte follows it. The call then answers 0
    // and hands the byte over.
    fake.reply = Packet{}.u16((uint16_t)-10).u16(0x20).b;
    uint8_t status = 0;
    EXPECT_EQ(rpc_drive_status(&inst, fake_call, 1, &geo, 0, &status), 0);
    EXPECT_EQ(status, 0x20);
}

// Two lengths limit the copy, the number stated and the block that really came, and the smaller
// one wins: 3 of 10 bytes first, then 10 although 100 are stated. The length returned is the
// number of bytes copied.
TEST_F(RpcCall, RawTrackCopiesAtMostTheStatedLength)
{
    Bytes buf(RPC_RAW_TRACK_MAX, 0);
    int length = 0;
    fake.reply = Packet{}.u16(0).u32(3).block(Bytes(10, 0x44)).b;
    ASSERT_EQ(rpc_read_raw_track(&inst, fake_call, 1, &geo, buf.data(), 0, 0, 2, &length), 0);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(buf[2], 0x44);
    EXPECT_EQ(buf[3], 0);
    fake.reply = Packet{}.u16(0).u32(100).block(Bytes(10, 0x55)).b;
    ASSERT_EQ(rpc_read_raw_track(&inst, fake_call, 1, &geo, buf.data(), 0, 0, 2, &length), 0);
    EXPECT_EQ(length, 10);
}

TEST_F(RpcCall, TrackReadLimitIsNotWrapped)
{
    // 128 sectors of 512 bytes: the 16-bit product would be 0 and copy
    // nothing; the whole block arrives.
    DiscGeometry g = geo;
    g.sectors = 128;
    Bytes buf(65536, 0);
    fake.reply = Packet{}.u16(0).block(Bytes(8000, 0x66)).b;
    ASSERT_EQ(rpc_read_track(&inst, fake_call, 1, &g, buf.data(), 0, 0), 0);
    EXPECT_EQ(buf[7999], 0x66);
    // The block has 8000 bytes, so the rest of the 65536-byte track buffer stays as it was.
    EXPECT_EQ(buf[8000], 0);
}

} // namespace
