// The remote driver end to end: the host FOSSIL over a pseudo-terminal, a
// test server on the other side answering from an in-memory disc.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "access/comms.h"
#include "access/rpc.h"
#include "access/services.h"
#include "access_env.h"
#include "access_fossil.h"
#include "access_server.h"
#include "tavrin/driver.h"

using namespace access_test;

namespace {

using Bytes = std::vector<uint8_t>;

/* The texts of an RPC_OPEN packet; "(null)" for a null text. */
std::vector<std::string> open_texts(const Bytes &p)
{
    std::vector<std::string> out;
    size_t at = 2;
    for (int i = 0; i < 3 && at + 2 <= p.size(); ++i) {
        uint16_t n = tav_get_be16(&p[at]);
        at += 2;
        out.push_back(n ? std::string(p.begin() + (long)at, p.begin() + (long)(at + n - 1))
                        : "(null)");
        at += n;
    }
    return out;
}

/* The clock of the host FOSSIL, forty times as fast: a silent port gives
 * up after about three quarters of a second instead of thirty. */
class FastClock : public tavrin::HostFossil {
public:
    uint32_t tick_count() override
    {
        using namespace std::chrono;
        auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
        return (uint32_t)((uint64_t)ms * 182 * 40 / 10000);
    }
};

class Remote : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.ok()) << "no pseudo-terminal";
        env.emplace("TAVRIN_SERIAL_0", server.slave_path());
    }
    void TearDown() override
    {
        if (inst) tav_close(&inst);
    }
    int open(const char *name, const char *driver = "remote")
    {
        return tav_open(&inst, name, driver, "none");
    }
    RemoteServer server;
    std::optional<ScopedEnv> env;
    DriverInstance *inst = nullptr;
};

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

    ASSERT_EQ(tav_set_comment(inst, "changed here"), 0);
    ASSERT_EQ(tav_close(&inst), 0);
    EXPECT_EQ(server.functions().back(), RPC_CLOSE);
    EXPECT_EQ(server.stored_comment(), "changed here");
}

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
    ASSERT_EQ(tav_read_sector(inst, &g, buf.data(), 10, 1, 3), 0);
    EXPECT_EQ(buf, server.sector(10, 1, 3));
    Bytes data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(0xFF - i);
    ASSERT_EQ(tav_write_sector(inst, &g, data.data(), 79, 0, 9), 0);
    EXPECT_EQ(server.sector(79, 0, 9), data);
    inst->retries = 1;
    EXPECT_EQ(tav_read_sector(inst, &g, buf.data(), 80, 0, 1), TAV_ERR_NO_DATA);

    SectorId id{};
    ASSERT_EQ(tav_read_sector_id(inst, &g, 4, 1, &id), 0);
    EXPECT_EQ(id.cylinder, 4);
    EXPECT_EQ(id.sector, 1);
    uint16_t count = 0;
    SectorId *ids = nullptr;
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
    server.funcs = {RPC_READ_SECTOR, RPC_READ_SECTOR_ID};
    ASSERT_EQ(open("serial:0,9600,disk.img"), 0);
    DiscGeometry g{};
    g.cylinders = 80, g.heads = 2, g.sectors = 9, g.secbase = 1, g.secsize = 512;
    Bytes buf(512, 0x42);
    inst->retries = 1;
    ASSERT_EQ(tav_read_sector(inst, &g, buf.data(), 0, 0, 1), 0);
    size_t before = server.requests().size();
    EXPECT_EQ(tav_write_sector(inst, &g, buf.data(), 0, 0, 1), TAV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(server.requests().size(), before) << "nothing may be sent";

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
    EXPECT_EQ(tav_option_set(inst, "remote:testing", 3), TAV_ERR_RPC_UNKNOWN_FUNCTION);
    EXPECT_EQ(server.functions().back(), RPC_OPTION_SET);
    (void)v;

    // The close sends the comment only to a server that lists RPC_SET_COMMENT.
    ASSERT_EQ(tav_option_set(inst, "REMOTE:TESTING", 0), 0);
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
    EXPECT_EQ(set.packet, (Bytes{0x00, 0x8D, 0, 0, 0, 5, 0x00, 0x00}));
    EXPECT_EQ(log.back().function, RPC_CLOSE);
}

TEST_F(Remote, OptionsTravel)
{
    ASSERT_EQ(open("serial:0,9600,disk.img"), 0);
    ASSERT_EQ(tav_option_set(inst, "HEAD", -1), 0);
    int16_t v = 0;
    ASSERT_EQ(tav_option_get(inst, "HEAD", &v), 0);
    EXPECT_EQ(v, -1);
}

TEST_F(Remote, FailedOpenReleasesTheLink)
{
    server.properties_status = TAV_ERR_RPC_UNKNOWN_FUNCTION;
    EXPECT_EQ(open("serial:0,9600,disk.img"), TAV_ERR_RPC_UNKNOWN_FUNCTION);
    EXPECT_EQ(inst, nullptr);
    std::vector<uint16_t> fns = server.functions();
    EXPECT_EQ(fns, (std::vector<uint16_t>{RPC_OPEN, RPC_PROPERTIES})) << "no RPC_CLOSE";

    // The port was deinitialised: it opens again at once.
    server.properties_status = 0;
    server.open_status = TAV_ERR_SYSTEM;
    EXPECT_EQ(open("serial:0,9600,missing.img"), TAV_ERR_SYSTEM);
    server.open_status = 0;
    EXPECT_EQ(open("serial:0,9600,disk.img"), 0);
}

TEST_F(Remote, NamesWithoutALinkAreRejectedWithoutTouchingAPort)
{
    FakeFossil fossil;
    tavrin::FossilServices *old = tavrin::fossil_set_services(&fossil);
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
    server.garble_reply_once_at = 3;  // the first call after the open
    server.status_only_reads = true;
    ASSERT_EQ(open("serial:0,9600,disk.img"), 0);
    DiscGeometry g{};
    ASSERT_EQ(tav_get_geometry(inst, &g), 0);  // came through after a NAK
    EXPECT_EQ(g.cylinders, 80);
    Bytes buf(512, 0x42);
    inst->retries = 1;
    EXPECT_EQ(tav_read_sector(inst, &g, buf.data(), 0, 0, 1), TAV_ERR_INVALID_RPC_PACKET);
    EXPECT_EQ(buf, Bytes(512, 0x42));
    tav_close(&inst);

    FastClock fast;
    tavrin::FossilServices *old = tavrin::fossil_set_services(&fast);
    RemoteServer quiet;
    ASSERT_TRUE(quiet.ok());
    quiet.silent_after = 3;
    ScopedEnv port1("TAVRIN_SERIAL_1", quiet.slave_path());
    ASSERT_EQ(tav_open(&inst, "serial:1,9600,disk.img", "remote", "none"), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tav_read_sector(inst, &g, buf.data(), 0, 0, 1), TAV_ERR_TIMED_OUT);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 5.0);
    EXPECT_GT(took, 0.3);
    // The close's own calls time out too; the link is released all the same.
    tav_close(&inst);
    tavrin::fossil_set_services(old);
}

} // namespace
