// The serial link: disc-name parsing, the frame CRC and the framing of one
// exchange, against a scripted FOSSIL.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "access/comms.h"
#include "access_fossil.h"

using namespace tavrin;

using namespace access_test;

namespace {

using Bytes = std::vector<uint8_t>;

// The crc16 functions keep the running value themselves, so it has to be reset before each use.
uint16_t crc(const Bytes &data)
{
    crc16_reset();
    for (uint8_t b : data) crc16_update(b);
    return crc16_get();
}

// Builds a frame: start byte, 16-bit length, data and 16-bit CRC, high bytes first, so 5 bytes
// more than the data. The CRC covers the data alone, not the start byte or length. A crc_delta
// other than 0 spoils it on purpose.
Bytes frame(uint8_t start, const Bytes &data, int crc_delta = 0)
{
    Bytes f;
    f.reserve(data.size() + 5);
    f.push_back(start);
    f.push_back((uint8_t)(data.size() >> 8));
    f.push_back((uint8_t)data.size());
    for (uint8_t b : data) f.push_back(b);
    uint16_t c = (uint16_t)(crc(data) + crc_delta);
    f.push_back((uint8_t)(c >> 8));
    f.push_back((uint8_t)c);
    return f;
}

class Serial : public ::testing::Test {
protected:
    // The fake FOSSIL goes in before a test can open a port. The link comes from calloc because
    // TearDown releases it with free.
    void SetUp() override
    {
        old = tavrin::fossil_set_services(&fossil);
        link = (SerialInstance *)calloc(1, sizeof(SerialInstance));
        link->head.cls = &comms_class_serial;
        inst.link = link;
    }
    // Frees what an open without a close has left in params; after a close it is null and free
    // ignores it. The earlier services come back before the fake is destroyed.
    void TearDown() override
    {
        free(link->params);
        free(link);
        tavrin::fossil_set_services(old);
    }
    // May be called again without a close: it frees the old params and starts from a blank link.
    // Only the recorded calls and output are cleared; ticks, replies, pending input and callbacks
    // stay as the test set them.
    int open(const char *name)
    {
        free(link->params);
        *link = SerialInstance{};
        link->head.cls = &comms_class_serial;
        // The remainder of a name is never longer than the name, so this size is enough. The X
        // filling exposes a result that is not closed by a NUL.
        rest.assign(strlen(name) + 1, 'X');
        fossil.calls.clear();
        fossil.output.clear();
        return comms_class_serial.open(&inst, name, rest.data());
    }
    // length goes in as the room in the buffer and comes out as the bytes received. On failure the
    // reply is made empty, so a test cannot mistake old bytes for an answer.
    int call(const Bytes &request, Bytes &reply, uint16_t capacity = 64)
    {
        reply.assign(capacity, 0);
        uint16_t length = capacity;
        int rc = comms_class_serial.call(&inst, request.data(), (uint16_t)request.size(),
                                         reply.data(), &length);
        reply.resize(rc ? 0 : length);
        return rc;
    }
    FakeFossil fossil;
    tavrin::FossilServices *old = nullptr;
    SerialInstance *link = nullptr;
    DriverInstance inst{};
    std::vector<char> rest;
};

// Flow control is on by default once a rate is given, but off for a bare "serial:1". The first
// suffix decides when two follow each other, and a suffix after the second comma belongs to the
// rest. A rate not supported, or left out, stays in baud as parsed, while the port gets the line
// code of 9600 and a message is printed.
TEST_F(Serial, NameGivesPortRateFlowControlAndRest)
{
    struct Case {
        const char *name;
        uint16_t port;
        uint32_t baud;
        uint8_t line_code;
        uint16_t crtscts;
        const char *rest;
        bool defaulted;
    } cases[] = {
        {"serial:1", 1, 9600, 0xE3, 0, "", false},
        {"serial:0,19200,disk.dsk,dsk", 0, 19200, 0x03, 1, "disk.dsk,dsk", false},
        {"serial:0,9600-crtscts,a", 0, 9600, 0xE3, 0, "a", false},
        {"serial:0,9600+crtscts-crtscts,a", 0, 9600, 0xE3, 1, "a", false},
        {"serial:0,9600,a-crtscts", 0, 9600, 0xE3, 1, "a-crtscts", false},
        {"serial:0,57600,a", 0, 57600, 0xE3, 1, "a", true},
        {"serial:0,,a", 0, 0, 0xE3, 1, "a", true},
        {"serial:0,9600", 0, 9600, 0xE3, 1, "", false},
        {"serial:2,300,x", 2, 300, 0x43, 1, "x", false},
        {"serial:3,38400,", 3, 38400, 0x23, 1, "", false},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        ASSERT_EQ(open(c.name), 0) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.defaulted ? "Baud defaulting to 9600\n" : "") << c.name;
        EXPECT_EQ(link->port, c.port) << c.name;
        EXPECT_EQ(link->baud, c.baud) << c.name;
        EXPECT_EQ(link->crtscts, c.crtscts) << c.name;
        EXPECT_STREQ(rest.data(), c.rest) << c.name;
        // Calls are looked up by FOSSIL function number: 0x00 sets the line, 0x0F the flow
        // control, 0x04 opens the port and 0x05, expected after the close, releases it.
        const FakeFossil::Call *rate = fossil.find(0x00), *flow = fossil.find(0x0F);
        ASSERT_TRUE(rate && flow && fossil.find(0x04));
        EXPECT_EQ(rate->al, c.line_code) << c.name;
        EXPECT_EQ(rate->dx, c.port);
        EXPECT_EQ(flow->al, c.crtscts ? 2 : 0) << c.name;
        EXPECT_EQ(comms_class_serial.close(&inst), 0);
        EXPECT_TRUE(fossil.find(0x05));
        EXPECT_EQ(link->params, nullptr);
    }
}

TEST_F(Serial, OpenRejections)
{
    EXPECT_EQ(open("Serial:0,9600,a"), TAV_ERR_DISC_REJECTED);
    EXPECT_EQ(open("serial0,9600,a"), TAV_ERR_DISC_REJECTED);
    // The port has to answer its initialisation with 0x1954, the FOSSIL signature. With any other
    // answer the open frees what it allocated, so params is null.
    fossil.init_answer = 0;
    EXPECT_EQ(open("serial:0,9600,a"), TAV_ERR_DISC_REJECTED);
    EXPECT_EQ(link->params, nullptr);
    fossil.init_answer = 0x1954;
    // One changed byte in the interrupt handler is enough for the driver not to be recognised, and
    // that check comes before the first call to it.
    fossil.handler[7] = 0x18;
    EXPECT_EQ(open("serial:0,9600,a"), TAV_ERR_DISC_REJECTED);
    EXPECT_TRUE(fossil.calls.empty()) << "no port is touched without a FOSSIL";
    fossil.handler[7] = 0x19;
    inst.link = nullptr;
    EXPECT_EQ(comms_class_serial.open(&inst, "serial:0", rest.data()), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(comms_class_serial.close(&inst), TAV_ERR_BAD_POINTER);
    inst.link = link;
}

TEST_F(Serial, CrcIsXmodem)
{
    // The table is split: 256 high bytes, then 256 low bytes, so the entry for n is put together
    // from table[n] and table[256 + n].
    uint8_t table[512];
    crc16_make_table(table);
    // Entry 1 is 0x1021, entry 255 0x1EF0: high bytes first, low bytes after.
    EXPECT_EQ(table[1], 0x10);
    EXPECT_EQ(table[256 + 1], 0x21);
    EXPECT_EQ(table[255], 0x1E);
    EXPECT_EQ(table[256 + 255], 0xF0);
    // 0x31C3 is the published check value of this CRC for the digits 1 to 9. The empty input gives
    // 0 because the CRC starts at 0.
    EXPECT_EQ(crc(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x31C3);
    EXPECT_EQ(crc(Bytes{}), 0);
    EXPECT_EQ(crc(Bytes{'A'}), 0x58E5);
}

// One exchange runs: request frame with start byte 0x01 out, ACK 0x06 in, reply frame with 0x02
// in, ACK out. The caller gets the data without the framing.
TEST_F(Serial, ExchangeFramesRequestAndAcknowledgesReply)
{
    ASSERT_EQ(open("serial:0,9600,a"), 0);
    Bytes reply_data = {0x00, 0x00, 0x12, 0x34};
    fossil.replies = {0x06};
    Bytes f = frame(0x02, reply_data);
    fossil.replies.insert(fossil.replies.end(), f.begin(), f.end());
    Bytes reply;
    ASSERT_EQ(call({0x00, 0x67, 0, 0, 0, 7}, reply), 0);
    EXPECT_EQ(reply, reply_data);
    Bytes want = frame(0x01, {0x00, 0x67, 0, 0, 0, 7});
    want.push_back(0x06);
    EXPECT_EQ(fossil.output, want);

    // An empty request, an empty reply with CRC 0.
    fossil.output.clear();
    fossil.replies = {0x06, 0x02, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(call({}, reply), 0);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(fossil.output, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x06}));
}

TEST_F(Serial, NoiseNakAndBadCrcAreRecoveredFrom)
{
    ASSERT_EQ(open("serial:0,9600,a"), 0);
    Bytes request = {0x00, 0x8B, 0, 0, 0, 1};
    Bytes good = frame(0x02, {0, 0, 'o', 'k'});
    Bytes bad = frame(0x02, {0, 0, 'o', 'k'}, 1);
    Bytes f = frame(0x01, request);
    // After the first frame: noise, NAK.  After the second: noise, ACK,
    // noise, a garbled reply.  After the NAK for it: noise, the good reply.
    std::map<size_t, Bytes> peer = {{f.size(), {0x55, 0x15}}};
    Bytes second = {0x00, 0xFF, 0x06, 0x01, 0x03};
    second.insert(second.end(), bad.begin(), bad.end());
    peer[2 * f.size()] = second;
    Bytes third = {0x44};
    third.insert(third.end(), good.begin(), good.end());
    peer[2 * f.size() + 1] = third;
    // Output only grows, so each total is met once and no entry is played twice.
    fossil.on_output = [&peer](FakeFossil &fake) {
        auto it = peer.find(fake.output.size());
        if (it != peer.end()) fake.input.insert(fake.input.end(), it->second.begin(), it->second.end());
    };
    Bytes reply;
    ASSERT_EQ(call(request, reply), 0);
    EXPECT_EQ(reply, (Bytes{0, 0, 'o', 'k'}));
    Bytes want = f;
    want.insert(want.end(), f.begin(), f.end());
    want.push_back(0x15);  // NAK for the garbled reply
    want.push_back(0x06);
    EXPECT_EQ(fossil.output, want);
}

// A reply that is too long is not an error: the call returns 0 and the first 20 bytes. The other
// 280 are still read off the line, since the CRC at the end covers them and the ACK depends on it.
TEST_F(Serial, ReplyLongerThanTheCapacityIsCut)
{
    ASSERT_EQ(open("serial:0,9600,a"), 0);
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)i;
    Bytes f = frame(0x02, data);
    fossil.replies = {0x06};
    fossil.replies.insert(fossil.replies.end(), f.begin(), f.end());
    Bytes reply;
    ASSERT_EQ(call({1}, reply, 20), 0);
    EXPECT_EQ(reply, Bytes(data.begin(), data.begin() + 20));
    EXPECT_EQ(fossil.output.back(), 0x06);
}

TEST_F(Serial, SilentOrEndlesslyRefusingPeersEndTheCall)
{
    ASSERT_EQ(open("serial:0,9600,a"), 0);
    Bytes reply;
    struct Case {
        const char *label;
        Bytes input;
        int want;
    } cases[] = {
        {"nothing at all", {}, TAV_ERR_TIMED_OUT},
        {"stops after ACK", {0x06}, TAV_ERR_TIMED_OUT},
        {"stops inside the reply", {0x06, 0x02, 0x00, 0x05, 'a', 'b'}, TAV_ERR_TIMED_OUT},
    };
    for (const Case &c : cases) {
        fossil.replies.assign(c.input.begin(), c.input.end());
        // Each case is timed on its own, so the count starts again. 30 pauses of 18 ticks make
        // 540.
        fossil.ticks = 0;
        EXPECT_EQ(call({1, 2}, reply), c.want) << c.label;
        // 30 pauses of 18 ticks for the byte that never came.
        EXPECT_GE(fossil.ticks, 30u * 18) << c.label;
    }
    // A peer that answers every frame with NAK, for ever.
    fossil.input.clear();
    fossil.output.clear();
    // An empty request makes a frame of 5 bytes, so the output reaches a multiple of 5 exactly
    // when a frame is complete.
    fossil.on_output = [](FakeFossil &f) {
        if (f.output.size() % 5 == 0) f.input.push_back(0x15);  // after each whole frame
    };
    EXPECT_EQ(call({}, reply), TAV_ERR_INVALID_RPC_PACKET);
    // The first frame and SERIAL_MAX_RESENDS repeats, then the call gives up. The error differs
    // from a time-out because the peer did answer.
    EXPECT_EQ(fossil.output.size(), 5u * (SERIAL_MAX_RESENDS + 1));
    fossil.on_output = nullptr;
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Serial, RepliesOfEarlierExchangesAreNotTaken)
{
    ASSERT_EQ(open("serial:0,9600,a"), 0);
    const Bytes request = {0x00, 0x69, 0, 0, 0, 1};
    // An old reply whose data holds bytes that look like ACK and NAK.
    const Bytes old_reply = frame(0x02, {0, 0, 0x06, 0x15, 'o', 'l', 'd'});
    const Bytes new_reply = frame(0x02, {0, 0, 'n', 'e', 'w'});
    const Bytes ack = {0x06};

    // The old reply came three times: two copies are still on the line
    // when the request goes out.
    Bytes pending = old_reply + old_reply;
    // input is on the line already and falls to the purge at the start of the call. The bytes in
    // replies come after that and survive it.
    fossil.input.assign(pending.begin(), pending.end());
    Bytes both = ack + new_reply;
    fossil.replies.assign(both.begin(), both.end());
    Bytes reply;
    ASSERT_EQ(call(request, reply), 0);
    EXPECT_EQ(reply, (Bytes{0, 0, 'n', 'e', 'w'}));
    EXPECT_TRUE(fossil.find(0x0A)) << "pending input purged";

    // A copy that arrives after the request, before its acknowledgement,
    // answers an earlier request: it is acknowledged, so that the peer
    // stops sending it, and the call fails.
    fossil.output.clear();
    Bytes late = old_reply + ack + new_reply;
    // The call ends at the old reply, so the ACK and the new reply behind it are left over. The
    // output shows one request and one ACK, with no resend.
    fossil.replies.assign(late.begin(), late.end());
    EXPECT_EQ(call(request, reply), TAV_ERR_INVALID_RPC_PACKET);
    EXPECT_EQ(fossil.output, frame(0x01, request) + ack);
    // The next call starts clean: what followed is discarded.
    const Bytes next = frame(0x02, {0, 0, 'n', 'x', 't'});
    Bytes answer = ack + next;
    fossil.replies.assign(answer.begin(), answer.end());
    ASSERT_EQ(call(request, reply), 0);
    EXPECT_EQ(reply, (Bytes{0, 0, 'n', 'x', 't'}));
}

/* The far end of a line at a bit rate: bytes queued in `line` reach the
 * port at 8N1 speed, so many to a tick of the clock. */
struct PacedLine {
    std::deque<uint8_t> line;
    size_t per_tick;
    // At 8N1 a byte takes 10 bits, and the clock makes 18.2065 ticks a second. 9600 baud gives 960
    // bytes a second, or 52 a tick, and 2400 baud gives 13. Rates below 190 round down to 0 and
    // would deliver nothing.
    explicit PacedLine(uint32_t baud) : per_tick(baud / 10 * 10000 / 182065) {}
    void send(const Bytes &b) { line.insert(line.end(), b.begin(), b.end()); }
    // The callback keeps a pointer to this object, so on_tick has to be cleared before the object
    // goes out of scope, as the blocks below do.
    void attach(FakeFossil &f)
    {
        f.on_tick = [this](FakeFossil &fake) {
            for (size_t i = 0; i < per_tick && !line.empty(); ++i) {
                fake.input.push_back(line.front());
                line.pop_front();
            }
        };
    }
};

TEST_F(Serial, EveryCallIsBoundedInTime)
{
    // About 30 pauses of 18 ticks and some for the line; a call that is
    // not bounded as a whole waits hundreds of times as long.
    constexpr uint32_t bound = 30 * 19 + 200;
    const Bytes request = {1, 2};
    const size_t request_frame = request.size() + 5;
    Bytes reply;
    {
        SCOPED_TRACE("64K frames with bad CRCs, sent again after every NAK");
        ASSERT_EQ(open("serial:0,9600,a"), 0);
        PacedLine peer(9600);
        peer.attach(fossil);
        // The largest frame the length field allows. With the ACK it is 65541 bytes, about 1260
        // ticks at 52 a tick, so the bound of 770 falls in the middle of it, before its CRC can
        // even be checked.
        const Bytes bad = frame(0x02, Bytes(65535, 0x11), 1);
        fossil.on_output = [&](FakeFossil &fake) {
            if (fake.output.size() == request_frame) peer.send(Bytes{0x06} + bad);
            if (fake.output.back() == 0x15) peer.send(bad);
        };
        fossil.ticks = 0;
        EXPECT_EQ(call(request, reply, 9000), TAV_ERR_TIMED_OUT);
        EXPECT_LT(fossil.ticks, bound);
        EXPECT_FALSE(peer.line.empty()) << "given up in the middle of the first frame";
        fossil.on_output = nullptr;
        fossil.on_tick = nullptr;
    }
    {
        SCOPED_TRACE("noise trickling in, one byte every 29 pauses");
        ASSERT_EQ(open("serial:0,9600,a"), 0);
        fossil.on_tick = [](FakeFossil &fake) {
            // A byte comes every 551 ticks, just before 30 pauses are over. If each byte started
            // the wait afresh, the call would go on for ever; it has to end by 770 ticks, soon
            // after the first one.
            if (fake.ticks % (29 * 19) == 0) fake.input.push_back(0x55);
        };
        fossil.ticks = 0;
        EXPECT_EQ(call(request, reply), TAV_ERR_TIMED_OUT);
        EXPECT_LT(fossil.ticks, bound);
        fossil.on_tick = nullptr;
    }
    {
        SCOPED_TRACE("a whole-track reply at 2400 baud takes longer than 30 pauses and arrives");
        ASSERT_EQ(open("serial:0,2400,a"), 0);
        PacedLine peer(2400);
        peer.attach(fossil);
        // With framing and ACK this is 9004 bytes, some 693 ticks at 13 a tick. That is more than
        // the 570 of the pauses alone, so the limit must allow for the time the line itself needs.
        const Bytes data(8998, 0x5A);
        fossil.on_output = [&](FakeFossil &fake) {
            if (fake.output.size() == request_frame) peer.send(Bytes{0x06} + frame(0x02, data));
        };
        fossil.ticks = 0;
        ASSERT_EQ(call(request, reply, 9000), 0);
        EXPECT_EQ(reply, data);
        EXPECT_GT(fossil.ticks, 30u * 19);
        fossil.on_output = nullptr;
        fossil.on_tick = nullptr;
    }
}

} // namespace
