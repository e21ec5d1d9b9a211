// The remote driver end to end: the host FOSSIL over a pseudo-terminal, a
// test server on the other side answering from an in-memory disc.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "access/comms.h"
#include "access/rpc.h"
#include "access/services.h"
#include "access_env.h"
#include "access_fossil.h"
#include "access_server.h"
#include "geometry_builder.h"
#include "tavrin/driver.h"

using namespace tavrin;

using namespace access_test;

namespace {

using Bytes = std::vector<uint8_t>;

/* The texts of an RPC_OPEN packet; "(null)" for a null text. */
std::vector<std::string> open_texts(const Bytes &p)
{
    std::vector<std::string> out;
    // Skips the two-byte function number. After it each text is a big-endian 16-bit length and
    // that many bytes, closing NUL included, so "a" arrives as 00 02 61 00.
    size_t at = 2;
    for (int i = 0; i < 3 && at + 2 <= p.size(); ++i) {
        // Length 0 is a null text, while length 1 is an empty string that consists of its NUL
        // alone; n - 1 keeps the NUL out of the result.
        uint16_t n = tav_get_be16(&p[at]);
        at += 2;
        out.push_back(n ? std::string(p.begin() + (long)at, p.begin() + (long)(at + n - 1))
                        : "(null)");
        at += n;
    }
    return out;
}

/* The serial link's pause while a test waits on a silent line: 30 of them
 * make the time-out. */
constexpr uint32_t SHORT_PAUSE_US = 5000;

// The steady clock does not jump when the system time is set, so limits measured with it hold.
double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Remote : public ::testing::Test {
protected:
    // The variable has to be set before a test opens "serial:0", and the path is worth using only
    // once ok() has passed, so env is an optional that stays empty until here.
    void SetUp() override
    {
        ASSERT_TRUE(server.ok()) << "no pseudo-terminal";
        env.emplace("TAVRIN_SERIAL_0", server.slave_path());
    }
    // Closes what a test left open. tav_close sets inst to null, so a disc already closed is
    // passed over. The fixture's own server can still answer, because members are destroyed after
    // TearDown.
    void TearDown() override
    {
        if (inst) tav_close(&inst);
    }
    // A null driver leaves the choice to detection. The result lands in inst, so an open disc has
    // to be closed before the next call.
    int open(const char *name, const char *driver = "remote")
    {
        return tav_open(&inst, name, driver, "none");
    }
    RemoteServer server;
    std::optional<ScopedEnv> env;
    DriverInstance *inst = nullptr;
};

// A successful open makes three requests, and their order is fixed: properties and comment are
// asked for with the handle that the reply to RPC_OPEN brought.
TEST_F(Remote, OpenSendsTheRemoteNameAndLearnsTheServer)
{
    server.comment = "from the server";
    ASSERT_EQ(open("serial:0,9600,disk.dsk", nullptr), 0);  // found by detection
    EXPECT_STREQ(tav_driver_name(inst), "remote");
    std::vector<RemoteServer::Request> log = server.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].function, RPC_OPEN);
    EXPECT_EQ(open_texts(log[0].packet), (std::vector<std::string>{"disk.dsk", "(null)", "(null)"}));
    EXPECT_EQ(log[1].function, RPC_PROPERTIES);
    EXPECT_EQ(log[2].function, RPC_GET_COMMENT);
    EXPECT_EQ(tav_get_be32(&log[1].packet[2]), 5u);  // the handle the server gave
    const char *comment = nullptr;
    ASSERT_EQ(tav_get_comment(inst, &comment), 0);
    EXPECT_STREQ(comment, "from the server");
    CommsInstance *link = (CommsInstance *)inst->link;
    EXPECT_EQ(link->handle, 5);
    EXPECT_STREQ(link->server_desc, "test server");

    // The new comment stays on this side until the close, which sends it ahead of RPC_CLOSE. The
    // server's copy is therefore checked after tav_close.
    ASSERT_EQ(tav_set_comment(inst, "changed here"), 0);
    ASSERT_EQ(tav_close(&inst), 0);
    EXPECT_EQ(server.functions().back(), RPC_CLOSE);
    EXPECT_EQ(server.stored_comment(), "changed here");
}

// The link part of the name is cut off and the rest is split at the commas into the three texts. A
// missing second or third part travels as a null text, but a missing first part as an empty
// string.
TEST_F(Remote, NameParts)
{
    struct Case {
        const char *name;
        std::vector<std::string> texts;
    } cases[] = {
        {"serial:0,9600,disk.td0,tele,tdlzh", {"disk.td0", "tele", "tdlzh"}},
        {"serial:0,9600,disk.td0,tele", {"disk.td0", "tele", "(null)"}},
        {"serial:0,9600", {"", "(null)", "(null)"}},
    };
    // The server's log grows through all rounds, and seen marks where the next one starts. An open
    // makes three requests and a close two, so the second round's RPC_OPEN is looked for at index
    // 5.
    size_t seen = 0;
    for (const Case &c : cases) {
        ASSERT_EQ(open(c.name), 0) << c.name;
        tav_close(&inst);
        std::vector<RemoteServer::Request> log = server.requests();
        ASSERT_GT(log.size(), seen);
        EXPECT_EQ(log[seen].function, RPC_OPEN);
        EXPECT_EQ(open_texts(log[seen].packet), c.texts) << c.name;
        seen = log.size();
    }
}

// RPC_CREATE lays out its texts as RPC_OPEN does, so open_texts reads both, and the handle from
// its reply is kept in the link in the same way.
TEST_F(Remote, CreateAsksTheServerToCreate)
{
    ASSERT_EQ(tav_create(&inst, "serial:0,9600,new.imd,imd", "remote", nullptr), 0);
    std::vector<RemoteServer::Request> log = server.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].function, RPC_CREATE);
    EXPECT_EQ(open_texts(log[0].packet), (std::vector<std::string>{"new.imd", "imd", "(null)"}));
    EXPECT_EQ(((CommsInstance *)inst->link)->handle, 5);
}

TEST_F(Remote, SectorsGeometryAndTrackIdsComeFromTheServer)
{
    ASSERT_EQ(open("serial:0,19200+crtscts,disk.img"), 0);
    DiscGeometry g{};
    ASSERT_EQ(tav_get_geometry(inst, &g), 0);
    EXPECT_EQ(g.cylinders, 80);
    EXPECT_EQ(g.sectors, 9);
    EXPECT_EQ(g.datarate, RATE_DD);

    Bytes buf(512);
    // The comparison goes to the server's disc directly, not through a second remote call, so a
    // mistake made alike in reading and writing could not cancel itself out.
    ASSERT_EQ(tav_read_sector(inst, &g, buf.data(), 10, 1, 3), 0);
    EXPECT_EQ(buf, server.sector(10, 1, 3));
    Bytes data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(0xFF - i);
    ASSERT_EQ(tav_write_sector(inst, &g, data.data(), 79, 0, 9), 0);
    EXPECT_EQ(server.sector(79, 0, 9), data);
    inst->retries = 1;
    // Cylinders count from 0, so on a disc of 80 the last is 79, written to above, and 80 is the
    // first that does not exist.
    EXPECT_EQ(tav_read_sector(inst, &g, buf.data(), 80, 0, 1), TAV_ERR_NO_DATA);

    SectorId id{};
    ASSERT_EQ(tav_read_sector_id(inst, &g, 4, 1, &id), 0);
    EXPECT_EQ(id.cylinder, 4);
    EXPECT_EQ(id.sector, 1);
    uint16_t count = 0;
    SectorId *ids = nullptr;
    // The array is allocated by the call and belongs to the caller, who releases it with free.
    // Sectors are numbered from 1, so index 8 holds sector 9.
    ASSERT_EQ(inst->cls->read_track_ids(inst, &g, 2, 0, &count, &ids), 0);
    ASSERT_EQ(count, 9);
    EXPECT_EQ(ids[8].sector, 9);
    free(ids);

    // No export or import: a remote disc is not converted as a whole.
    EXPECT_EQ(TAV_SLOT(inst, export_to_store), nullptr);
    EXPECT_EQ(TAV_SLOT(inst, import_from_store), nullptr);
}

TEST_F(Remote, UnlistedFunctionsStayLocalUnlessTesting)
{
    // Has to be set before the open, since that is when RPC_PROPERTIES fetches the list of
    // functions. A function not in it is refused on this side without a request.
    server.funcs = {RPC_READ_SECTOR, RPC_READ_SECTOR_ID};
    ASSERT_EQ(open("serial:0,9600,disk.img"), 0);
    DiscGeometry g = tavtest::mfm_geometry(80, 2, 9, 512, RATE_HD);
    Bytes buf(512, 0x42);
    inst->retries = 1;
    ASSERT_EQ(tav_read_sector(inst, &g, buf.data(), 0, 0, 1), 0);
    size_t before = server.requests().size();
    EXPECT_EQ(tav_write_sector(inst, &g, buf.data(), 0, 0, 1), TAV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(server.requests().size(), before) << "nothing may be sent";

    // Starts at 7 so that a 0 must have been stored by the call. The option lives in the client:
    // neither reading nor setting it adds to the count taken before.
    int16_t testing = 7;
    ASSERT_EQ(tav_option_get(inst, "REMOTE:TESTING", &testing), 0);
    EXPECT_EQ(testing, 0);
    ASSERT_EQ(tav_option_set(inst, "REMOTE:TESTING", 1), 0);
    EXPECT_EQ(server.requests().size(), before);
    // Now the request goes out, and the server's own answer comes back.
    EXPECT_EQ(tav_write_sector(inst, &g, buf.data(), 0, 0, 1), TAV_ERR_RPC_UNKNOWN_FUNCTION);
    EXPECT_EQ(server.functions().back(), RPC_WRITE_SECTOR);
    // The option name in another case is the server's business.
    int16_t v = 0;
    // The local option is matched by its exact spelling. RPC_OPTION_SET is not listed either, but
    // testing is on, so the request goes out and the server refuses it.
    EXPECT_EQ(tav_option_set(inst, "remote:testing", 3), TAV_ERR_RPC_UNKNOWN_FUNCTION);
    EXPECT_EQ(server.functions().back(), RPC_OPTION_SET);
    (void)v;

    // The close sends the comment only to a server that lists RPC_SET_COMMENT.
    ASSERT_EQ(tav_option_set(inst, "REMOTE:TESTING", 0), 0);
    // Testing is off again by now; while it is on, unlisted functions are sent too. RPC_CLOSE is
    // itself unlisted and goes out all the same, so the server's disc does not stay open.
    size_t at_close = server.requests().size();
    ASSERT_EQ(tav_close(&inst), 0);
    std::vector<uint16_t> fns = server.functions();
    EXPECT_EQ(std::vector<uint16_t>(fns.begin() + (long)at_close, fns.end()),
              (std::vector<uint16_t>{RPC_CLOSE}));
}

TEST_F(Remote, CloseSendsAnEmptyCommentWhenThereIsNone)
{
    ASSERT_EQ(open("serial:0,9600,disk.img"), 0);
    ASSERT_EQ(tav_close(&inst), 0);
    std::vector<RemoteServer::Request> log = server.requests();
    ASSERT_GE(log.size(), 2u);
    const RemoteServer::Request &set = log[log.size() - 2];
    EXPECT_EQ(set.function, RPC_SET_COMMENT);
    // Function number 0x008D, handle 5 in 32 bits, then a text length of 0. That is a null
    // comment; an empty string would have length 1 and a NUL.
    EXPECT_EQ(set.packet, (Bytes{0x00, 0x8D, 0, 0, 0, 5, 0x00, 0x00}));
    EXPECT_EQ(log.back().function, RPC_CLOSE);
}

TEST_F(Remote, OptionsTravel)
{
    ASSERT_EQ(open("serial:0,9600,disk.img"), 0);
    // A negative value tests the sign: the reply to a get carries 32 bits, which must narrow to
    // the same 16-bit number.
    ASSERT_EQ(tav_option_set(inst, "HEAD", -1), 0);
    int16_t v = 0;
    ASSERT_EQ(tav_option_get(inst, "HEAD", &v), 0);
    EXPECT_EQ(v, -1);
}

TEST_F(Remote, FailedOpenReleasesTheLink)
{
    // RPC_OPEN succeeds and the second call fails, so the error strikes when a handle exists
    // already. The open returns that call's error and leaves inst null.
    server.properties_status = TAV_ERR_RPC_UNKNOWN_FUNCTION;
    EXPECT_EQ(open("serial:0,9600,disk.img"), TAV_ERR_RPC_UNKNOWN_FUNCTION);
    EXPECT_EQ(inst, nullptr);
    std::vector<uint16_t> fns = server.functions();
    EXPECT_EQ(fns, (std::vector<uint16_t>{RPC_OPEN, RPC_PROPERTIES})) << "no RPC_CLOSE";

    // The port was deinitialised: it opens again at once.
    server.properties_status = 0;
    server.open_status = TAV_ERR_SYSTEM;
    // This time RPC_OPEN itself is refused. The open that follows on the same port shows that
    // neither failure kept hold of it.
    EXPECT_EQ(open("serial:0,9600,missing.img"), TAV_ERR_SYSTEM);
    server.open_status = 0;
    EXPECT_EQ(open("serial:0,9600,disk.img"), 0);
}

TEST_F(Remote, NamesWithoutALinkAreRejectedWithoutTouchingAPort)
{
    FakeFossil fossil;
    tavrin::FossilServices *old = tavrin::fossil_set_services(&fossil);
    // The name must begin with exactly "serial:". The four fail for want of a link, of the colon,
    // for a longer word and for a capital letter.
    for (const char *name : {"disk.dsk", "serial", "serialx:0,9600,a", "Serial:0,9600,a"})
        EXPECT_EQ(open(name), TAV_ERR_DISC_REJECTED) << name;
    EXPECT_TRUE(fossil.calls.empty());
    tavrin::fossil_set_services(old);
    // A port that does not initialise rejects the name too.
    ScopedEnv none("TAVRIN_SERIAL_9", "/nonexistent/tty");
    EXPECT_EQ(open("serial:9,9600,disk.img"), TAV_ERR_DISC_REJECTED);
}

TEST_F(Remote, DamagedAndShortRepliesAndSilence)
{
    // Replies are counted from 0: numbers 0 to 2 belong to the open, so number 3 answers the
    // geometry request below.
    server.garble_reply_once_at = 3;  // the first call after the open
    server.status_only_reads = true;
    ASSERT_EQ(open("serial:0,9600,disk.img"), 0);
    DiscGeometry g{};
    ASSERT_EQ(tav_get_geometry(inst, &g), 0);  // came through after a NAK
    EXPECT_EQ(g.cylinders, 80);
    Bytes buf(512, 0x42);
    inst->retries = 1;
    // The frame arrives whole but brings no sector, so the error comes from unpacking the reply,
    // and the buffer keeps its filling of 0x42.
    EXPECT_EQ(tav_read_sector(inst, &g, buf.data(), 0, 0, 1), TAV_ERR_INVALID_RPC_PACKET);
    EXPECT_EQ(buf, Bytes(512, 0x42));
    tav_close(&inst);

    ScopedPause pause(SHORT_PAUSE_US);
    RemoteServer quiet;
    ASSERT_TRUE(quiet.ok());
    quiet.silent_after = 3;
    ScopedEnv port1("TAVRIN_SERIAL_1", quiet.slave_path());
    ASSERT_EQ(tav_open(&inst, "serial:1,9600,disk.img", "remote", "none"), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tav_read_sector(inst, &g, buf.data(), 0, 0, 1), TAV_ERR_TIMED_OUT);
    double took = seconds_since(start);
    EXPECT_LT(took, 1.0);
    // 30 pauses of 5000 microseconds are 0.15 s. The lower bound proves that the full wait took
    // place; the upper one leaves room for a slow machine.
    EXPECT_GT(took, 30 * SHORT_PAUSE_US / 1e6);
}

// The close makes both calls even when the first fails, and returns the earlier error: with
// READ_ONLY for the comment and ACCESS_DENIED for the close, READ_ONLY is the answer. In all four
// cases inst ends up null.
TEST_F(Remote, CloseAnswersTheFirstFailureOfWhatItSends)
{
    struct Case {
        int16_t set_comment, close;
        int want;
    } cases[] = {
        {0, 0, 0},
        {0, TAV_ERR_ACCESS_DENIED, TAV_ERR_ACCESS_DENIED},
        {TAV_ERR_READ_ONLY, 0, TAV_ERR_READ_ONLY},
        {TAV_ERR_READ_ONLY, TAV_ERR_ACCESS_DENIED, TAV_ERR_READ_ONLY},
    };
    for (const Case &c : cases) {
        RemoteServer peer;
        ASSERT_TRUE(peer.ok());
        peer.set_comment_status = c.set_comment;
        peer.close_status = c.close;
        ScopedEnv port("TAVRIN_SERIAL_2", peer.slave_path());
        ASSERT_EQ(tav_open(&inst, "serial:2,9600,disk.img", "remote", "none"), 0);
        ASSERT_EQ(tav_set_comment(inst, "new comment"), 0);
        EXPECT_EQ(tav_close(&inst), c.want) << c.set_comment << " " << c.close;
        EXPECT_EQ(inst, nullptr);
        std::vector<uint16_t> fns = peer.functions();
        ASSERT_GE(fns.size(), 2u);
        EXPECT_EQ(fns[fns.size() - 2], RPC_SET_COMMENT);
        EXPECT_EQ(fns.back(), RPC_CLOSE) << "the server's disc is closed whatever the comment did";
        EXPECT_EQ(peer.stored_comment(), c.set_comment ? "" : "new comment");
    }
}

TEST_F(Remote, SilentServerAtCloseTimesOut)
{
    ScopedPause pause(SHORT_PAUSE_US);
    server.silent_after = 3;  // answers the open's three calls, then nothing
    ASSERT_EQ(open("serial:0,9600,disk.img"), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tav_close(&inst), TAV_ERR_TIMED_OUT);
    // One time-out takes 0.15 s at this pause, so even one for each of the two requests stays well
    // below a second.
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(inst, nullptr);
}

// The limit follows from a packet of 400 bytes: 2 for the function number, 4 for the handle, 2 for
// the text length, 391 characters and the NUL.
TEST_F(Remote, CommentTooLongForTheLinkFailsTheClose)
{
    // 391 bytes is the most that RPC_SET_COMMENT carries.
    const std::string fits(391, 'c'), too_long(500, 'x');
    ASSERT_EQ(open("serial:0,9600,disk.img"), 0);
    ASSERT_EQ(tav_set_comment(inst, fits.c_str()), 0);
    ASSERT_EQ(tav_close(&inst), 0);
    EXPECT_EQ(server.stored_comment(), fits);

    ASSERT_EQ(open("serial:0,9600,disk.img"), 0);
    // Setting the comment succeeds at any of these lengths, since nothing is sent yet. The close
    // finds that it does not fit, skips RPC_SET_COMMENT, still sends RPC_CLOSE and returns the
    // error.
    ASSERT_EQ(tav_set_comment(inst, too_long.c_str()), 0);
    size_t before = server.requests().size();
    EXPECT_EQ(tav_close(&inst), TAV_ERR_INVALID_RPC_PACKET);
    std::vector<uint16_t> fns = server.functions();
    EXPECT_EQ(std::vector<uint16_t>(fns.begin() + (long)before, fns.end()),
              (std::vector<uint16_t>{RPC_CLOSE}));
    EXPECT_EQ(server.stored_comment(), fits) << "the server keeps the comment it had";
}

// A reply has no handle, so it has room for four more characters: 2 bytes of status, 2 of length,
// 395 characters and the NUL are 400 again.
TEST_F(Remote, ServersOwnLongCommentIsNotAFailure)
{
    // RPC_GET_COMMENT brings back up to 395 bytes, RPC_SET_COMMENT carries
    // 391: the server's own comment, unchanged, is still the server's.
    const std::string longest(395, 's');
    server.comment = longest;
    ASSERT_EQ(open("serial:0,9600,disk.img"), 0);
    size_t before = server.requests().size();
    EXPECT_EQ(tav_close(&inst), 0);
    std::vector<uint16_t> fns = server.functions();
    EXPECT_EQ(std::vector<uint16_t>(fns.begin() + (long)before, fns.end()),
              (std::vector<uint16_t>{RPC_CLOSE}));
    EXPECT_EQ(server.stored_comment(), longest);

    // Changed into another comment of that length, it is lost: the close says so.
    ASSERT_EQ(open("serial:0,9600,disk.img"), 0);
    // 392 characters are one too many for the request, which would come to 401 bytes.
    ASSERT_EQ(tav_set_comment(inst, std::string(392, 't').c_str()), 0);
    EXPECT_EQ(tav_close(&inst), TAV_ERR_INVALID_RPC_PACKET);
}

TEST_F(Remote, DuplicatedReplyFramesAreNotTakenForLaterAnswers)
{
    server.duplicate_reply_at = 3;  // the first read after the open
    ASSERT_EQ(open("serial:0,9600,disk.img"), 0);
    inst->retries = 1;
    DiscGeometry g = tavtest::mfm_geometry(80, 2, 9, 512, RATE_HD);
    Bytes buf(512);
    // Were the second copy of the reply for sector 1 taken as the answer for sector 2, all later
    // reads would lag by one. Each read is therefore compared with its own sector.
    for (uint16_t s = 1; s <= 4; ++s) {
        ASSERT_EQ(tav_read_sector(inst, &g, buf.data(), 3, 1, s), 0) << s;
        EXPECT_EQ(buf, server.sector(3, 1, s)) << s;
    }
    tav_close(&inst);
}

TEST_F(Remote, AnEarlierReplyBeforeTheAcknowledgementFailsOnlyThatCall)
{
    server.stale_reply_at = 4;  // the second read sees the first one's reply again
    ASSERT_EQ(open("serial:0,9600,disk.img"), 0);
    inst->retries = 1;
    DiscGeometry g = tavtest::mfm_geometry(80, 2, 9, 512, RATE_HD);
    Bytes buf(512);
    ASSERT_EQ(tav_read_sector(inst, &g, buf.data(), 5, 0, 1), 0);
    EXPECT_EQ(buf, server.sector(5, 0, 1));
    // The buffer still holds sector 1 from the read before. Refilling it makes a copy from the
    // stale reply visible.
    buf.assign(512, 0x42);
    EXPECT_EQ(tav_read_sector(inst, &g, buf.data(), 5, 0, 2), TAV_ERR_INVALID_RPC_PACKET);
    EXPECT_EQ(buf, Bytes(512, 0x42)) << "nothing from the stale reply";
    // The failure must not leave the link out of step: the following reads and the close succeed
    // without reopening.
    for (uint16_t s = 3; s <= 5; ++s) {
        ASSERT_EQ(tav_read_sector(inst, &g, buf.data(), 5, 0, s), 0) << s;
        EXPECT_EQ(buf, server.sector(5, 0, s)) << s;
    }
    EXPECT_EQ(tav_close(&inst), 0);
}

// A peer that hangs up in the middle of a reply, right after its length
// bytes: the call fails at once, hands back no data, and so does the next.
TEST(SerialLine, PeerThatHangsUpMidReplyGivesNoData)
{
    ScopedPause pause(SHORT_PAUSE_US);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << "no pseudo-terminal";
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const char *slave = ptsname(master);
    ASSERT_NE(slave, nullptr);
    ScopedEnv port("TAVRIN_SERIAL_6", std::string(slave));

    DriverInstance inst{};
    SerialInstance *link = (SerialInstance *)calloc(1, sizeof(SerialInstance));
    ASSERT_NE(link, nullptr);
    link->head.cls = &comms_class_serial;
    inst.link = link;
    std::vector<char> rest(32, 'X');
    ASSERT_EQ(comms_class_serial.open(&inst, "serial:6,9600", rest.data()), 0);

    // The peer reads the request frame, acknowledges it, starts a reply of
    // 16 bytes and hangs up once the client has had time to read that far.
    std::thread peer([&] {
        size_t want = 3, got = 0;
        uint8_t head[3];
        while (got < want) {
            uint8_t b;
            if (::read(master, &b, 1) != 1) return;
            if (got < 3) head[got] = b;
            if (++got == 3) want = 3 + (size_t)(head[1] << 8 | head[2]) + 2;
        }
        const uint8_t start[] = {0x06, 0x02, 0x00, 0x10};
        if (::write(master, start, sizeof start) != (ssize_t)sizeof start) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(master);
    });

    const Bytes request = {0x00, 0x05, 0x01, 0x02};
    Bytes reply(64, 0xAA);
    uint16_t length = (uint16_t)reply.size();
    auto start = std::chrono::steady_clock::now();
    const int rc = comms_class_serial.call(&inst, request.data(), (uint16_t)request.size(),
                                           reply.data(), &length);
    const double took = seconds_since(start);
    peer.join();
    EXPECT_EQ(rc, TAV_ERR_NOT_READY);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(reply, Bytes(64, 0xAA));
    // Well before a silent line's 30 pauses after the hang-up.
    EXPECT_LT(took, 0.1 + 30 * SHORT_PAUSE_US / 1e6);

    length = (uint16_t)reply.size();
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(comms_class_serial.call(&inst, request.data(), (uint16_t)request.size(),
                                      reply.data(), &length),
              TAV_ERR_NOT_READY);
    EXPECT_LT(seconds_since(start), 30 * SHORT_PAUSE_US / 1e6);
    comms_class_serial.close(&inst);
    free(link);
}

// After a call timed out, the close sends nothing more to wait on: it
// answers the time-out at once.
TEST_F(Remote, CloseAfterATimeOutDoesNotWaitAgain)
{
    ScopedPause pause(SHORT_PAUSE_US);
    server.silent_after = 3;  // answers the open's three calls, then nothing
    ASSERT_EQ(open("serial:0,9600,disk.img"), 0);
    ASSERT_EQ(tav_set_comment(inst, "changed"), 0);
    DiscGeometry g = tavtest::mfm_geometry(80, 2, 9, 512, RATE_HD);
    std::vector<uint8_t> buf(512);
    ASSERT_EQ(tav_read_sector(inst, &g, buf.data(), 0, 0, 1), TAV_ERR_TIMED_OUT);
    const size_t sent = server.requests().size();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tav_close(&inst), TAV_ERR_TIMED_OUT);
    EXPECT_LT(seconds_since(start), 30 * SHORT_PAUSE_US / 1e6);
    EXPECT_EQ(server.requests().size(), sent);
}

} // namespace
