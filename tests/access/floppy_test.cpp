// The PC BIOS floppy driver against a scripted BIOS, and once against the
// host BIOS over an image file standing in for drive A:.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "access/floppy.h"
#include "access/services.h"
#include "access_env.h"
#include "access_image.h"
#include "file_bytes.h"
#include "geometry_builder.h"
#include "scratch_dir.h"
#include "tavrin/driver.h"

using namespace tavrin;

using namespace access_test;
using tavrin::Regs;

namespace {

// Exercises the diskette driver through open, read, write, format, sector-id and status requests,
// checking both results and the BIOS requests they cause. The Floppy fixture installs a FakeBios
// as the process-wide service object before a test opens a drive, and puts the old one back after
// the close. The fake logs a request with its registers, parameter table and format fields before
// answering, so tests can inspect state that is gone once the driver returns. The FloppyHost and
// FloppyImage tests leave the host services in place, point a drive at a file through the
// environment and compare the file's bytes.
struct Call {
    Regs regs;
    std::vector<uint8_t> dpt;  // the table as the BIOS saw it
    // Filled for AH=05h alone: four bytes for each of the AL sectors, copied out because the
    // driver's buffer need not outlive the call.
    std::vector<uint8_t> fields;
};

// Functions 15h and 16h are answered from drive_type and change_line and do not consult status, so
// a scripted failure reaches reads, writes and formats but not the drive queries.
class FakeBios : public tavrin::BiosServices {
public:
    uint16_t equipment = 0x0001;  // one drive
    // The first 16 bytes of the BIOS data area; data_area() returns 0 for offsets from 16 on.
    uint8_t area[16] = {};
    // The driver gets a pointer to this very array, so its changes are made in place and stay
    // visible here. Byte 3 is the sector size code: 2 means 128 << 2 = 512 bytes.
    uint8_t dpt[tavrin::DPT_SIZE] = {0xDF, 0x02, 0x25, 0x02, 0x12, 0x1B, 0xFF, 0x6C, 0xF6, 0x0F, 0x08};
    std::vector<Call> calls;
    // Status AH for a call; 0 is success.
    std::function<uint8_t(const Regs &)> status = [](const Regs &) { return (uint8_t)0; };
    // The AH values returned for functions 15h and 16h.
    uint8_t drive_type = 0x01, change_line = 0x00;

    uint16_t equipment_list() override { return equipment; }
    uint8_t *diskette_parameter_table() override { return dpt; }
    uint8_t data_area(uint16_t offset) override { return offset < 16 ? area[offset] : 0; }
    void diskette(Regs &r) override
    {
        // The table is copied while the request is running. A look at dpt after the driver returns
        // would show the restored values, not those used for the transfer.
        Call c{r, std::vector<uint8_t>(dpt, dpt + sizeof dpt), {}};
        if (r.ah() == 0x05) c.fields.assign((uint8_t *)r.buffer, (uint8_t *)r.buffer + 4 * r.al());
        calls.push_back(c);
        // Here AH carries a drive type, not an error, so carry stays clear even when the value is
        // nonzero.
        if (r.ah() == 0x15) {
            r.set_ah(drive_type);
            r.carry = false;
            return;
        }
        if (r.ah() == 0x16) {
            r.set_ah(change_line);
            // A nonzero answer comes with carry set: 80h gives AH=80h and carry, 00h gives
            // neither.
            r.carry = change_line != 0;
            return;
        }
        // The script runs once per request, after the request is logged, so a script with a
        // counter counts attempts, and failed attempts are in calls too.
        uint8_t st = status(r);
        // The length comes from the table as patched, as on a real BIOS: code 0 fills 128 bytes
        // and code 3 fills 1024. One sector is filled whatever AL says, which suits a driver that
        // asks for one at a time.
        if (r.ah() == 0x02 && !st) memset(r.buffer, 0xA5, 128u << dpt[3]);
        r.set_ah(st);
        r.carry = st != 0;
    }
};

// 80 x 2 x 9 sectors of 512 bytes, 737280 bytes in all. The gaps 2Ah and 50h differ from the 1Bh
// and 6Ch in the fake's table, so a gap that was not patched in shows up.
DiscGeometry pc720()
{
    return tavtest::mfm_geometry(80, 2, 9, 512, RATE_DD, 0x2A, 0x50);
}

// The order matters at both ends: the fake must be in place before an open, which looks at the
// equipment list, and must stay in place until the instance is closed.
class Floppy : public ::testing::Test {
protected:
    void SetUp() override { old = tavrin::bios_set_services(&bios); }
    void TearDown() override
    {
        if (inst) tav_close(&inst);
        tavrin::bios_set_services(old);
    }
    void open_a()
    {
        ASSERT_EQ(tav_open(&inst, "A:", "floppy", "none"), 0);
        // Whatever the open asked of the BIOS is dropped, so the call counts in the tests start
        // from zero.
        bios.calls.clear();
    }
    FakeBios bios;
    tavrin::BiosServices *old = nullptr;
    DriverInstance *inst = nullptr;
    // Large enough for size code 3, the biggest sector the fake fills.
    uint8_t buf[1024] = {};
};

// Bit 0 of the equipment word says that there are drives, and bits 6 and 7 hold their number less
// one. So 0041h means two drives and admits B:, 00C1h means four and admits D:, while 00C0h admits
// none because bit 0 is clear.
TEST_F(Floppy, OpenAcceptsOnlyInstalledDriveNames)
{
    struct Case {
        const char *name;
        uint16_t equipment;
        int want;
    } cases[] = {
        {"A:", 0x0001, 0},
        {"a:", 0x0001, 0},
        {"A:", 0x0000, TAV_ERR_DISC_REJECTED},  // bit 0 clear: no diskette drives
        {"A:", 0x00C0, TAV_ERR_DISC_REJECTED},
        {"B:", 0x0001, TAV_ERR_DISC_REJECTED},
        {"B:", 0x0041, 0},
        {"D:", 0x00C1, 0},
        {"A", 0x0001, TAV_ERR_DISC_REJECTED},
        {"A:x", 0x0001, TAV_ERR_DISC_REJECTED},
        {"AB", 0x0001, TAV_ERR_DISC_REJECTED},
        {"@:", 0x0001, TAV_ERR_DISC_REJECTED},
    };
    for (const Case &c : cases) {
        bios.equipment = c.equipment;
        DriverInstance *d = nullptr;
        EXPECT_EQ(tav_open(&d, c.name, "floppy", "none"), c.want) << c.name;
        if (d) {
            // Units count from 1: 'A' - '@' is 1 and 'D' - '@' is 4. The lower-case name has its
            // own branch because 'a' - '@' would be 33.
            EXPECT_EQ(((FloppyInstance *)d)->unit, c.name[0] == 'a' ? 1 : c.name[0] - '@');
            tav_close(&d);
        }
    }
    // A machine whose serial-port table reads 1234h, 5678h has no diskette service.
    bios.equipment = 0x0001;
    const uint8_t pattern[] = {0x34, 0x12, 0x78, 0x56};
    memcpy(bios.area + 4, pattern, 4);
    // The pattern alone does not decide: with 2 in this byte the open is refused, and with 3 and
    // the same pattern it succeeds.
    bios.area[1] = 2;
    DriverInstance *d = nullptr;
    EXPECT_EQ(tav_open(&d, "A:", "floppy", "none"), TAV_ERR_DISC_REJECTED);
    bios.area[1] = 3;
    EXPECT_EQ(tav_open(&d, "A:", "floppy", "none"), 0);
    tav_close(&d);
}

// Each read must find the table set for its own sector size and geometry, and the driver must put
// the former bytes back before returning. The recorded copy shows the first, the live table the
// second.
TEST_F(Floppy, ReadPatchesTheParameterTableAndPutsItBack)
{
    open_a();
    const std::vector<uint8_t> before(bios.dpt, bios.dpt + sizeof bios.dpt);
    struct Case {
        uint16_t size;
        // The data length byte is 80h for 128-byte sectors, where the size code is 0, and FFh for
        // the larger sizes.
        uint8_t code, data_length;
    } cases[] = {{128, 0, 0x80}, {256, 1, 0xFF}, {512, 2, 0xFF}, {1024, 3, 0xFF}};
    for (const Case &c : cases) {
        DiscGeometry g = pc720();
        g.secsize = c.size;
        // 16 differs from the 12h already in byte 4 of the table, so the check on dpt[4] fails if
        // the sector count is not patched.
        g.sectors = 16;
        bios.calls.clear();
        ASSERT_EQ(tav_read_sector(inst, &g, buf, 79, 1, 16), 0);
        ASSERT_EQ(bios.calls.size(), 1u);
        const Call &k = bios.calls[0];
        EXPECT_EQ(k.regs.ax, 0x0201);
        // CH holds the cylinder and CL the sector: 79 is 4Fh and 16 is 10h, giving 4F10h.
        EXPECT_EQ(k.regs.cx, (79 << 8) | 16);
        // DH is head 1 and DL is drive 0, so the instance's unit 1 becomes 0 for the BIOS.
        EXPECT_EQ(k.regs.dx, 0x0100);
        EXPECT_EQ(k.dpt[3], c.code);
        EXPECT_EQ(k.dpt[4], 16);
        EXPECT_EQ(k.dpt[5], 0x2A);
        EXPECT_EQ(k.dpt[6], c.data_length);
        EXPECT_EQ(k.dpt[7], 0x50);
        // A read leaves the format filler alone; a format replaces it, as
        // FormatSendsTheAddressFieldsAndFiller shows.
        EXPECT_EQ(k.dpt[8], 0xF6);
        EXPECT_EQ(k.dpt[0], before[0]);
        EXPECT_EQ(std::vector<uint8_t>(bios.dpt, bios.dpt + sizeof bios.dpt), before);
    }
    // A table beginning C4h C4h is not touched, and the call still runs.
    bios.dpt[0] = bios.dpt[1] = 0xC4;
    const std::vector<uint8_t> marked(bios.dpt, bios.dpt + sizeof bios.dpt);
    bios.calls.clear();
    DiscGeometry g = pc720();
    ASSERT_EQ(tav_write_sector(inst, &g, buf, 0, 0, 1), 0);
    ASSERT_EQ(bios.calls.size(), 1u);
    EXPECT_EQ(bios.calls[0].dpt, marked);
    EXPECT_EQ(bios.calls[0].regs.ah(), 0x03);
}

// A failing request is tried three times in the driver before its last status is turned into an
// error code; a success ends the loop at once.
TEST_F(Floppy, RetriesThreeTimesAndMapsTheStatus)
{
    open_a();
    DiscGeometry g = pc720();
    inst->retries = 1;  // the core's own retries would multiply the count
    int fails = 99;
    // The lambda holds fails by reference, so setting fails again below changes the script. With
    // 99 the three tries all see 10h; with 1 the first sees 10h and the second 0, which makes two
    // calls.
    bios.status = [&](const Regs &) { return (uint8_t)(fails-- > 0 ? 0x10 : 0); };
    EXPECT_EQ(tav_read_sector(inst, &g, buf, 0, 0, 1), TAV_ERR_DATA_ERROR);
    EXPECT_EQ(bios.calls.size(), 3u);
    bios.calls.clear();
    fails = 1;
    EXPECT_EQ(tav_read_sector(inst, &g, buf, 0, 0, 1), 0);
    EXPECT_EQ(bios.calls.size(), 2u);

    struct Map {
        uint8_t ah;
        int err;
    } table[] = {{0x01, TAV_ERR_BAD_PARAMETER}, {0x02, TAV_ERR_MISSING_ADDRESS_MARK},
                 {0x03, TAV_ERR_READ_ONLY},     {0x04, TAV_ERR_NO_DATA},
                 {0x06, TAV_ERR_DISC_CHANGED},  {0x08, TAV_ERR_OVERRUN},
                 {0x09, TAV_ERR_OVERRUN},       {0x0C, TAV_ERR_SEEK_FAIL},
                 {0x40, TAV_ERR_SEEK_FAIL},     {0x10, TAV_ERR_DATA_ERROR},
                 {0x20, TAV_ERR_CONTROLLER_FAILED}, {0x31, TAV_ERR_NOT_READY},
                 {0x80, TAV_ERR_NOT_READY},     {0x05, TAV_ERR_UNKNOWN_CONTROLLER_ERROR},
                 {0x00, 0}};
    // Several statuses share an error, such as 08h and 09h for an overrun or 31h and 80h for a
    // drive that is not ready. A status with no entry of its own, here 05h, becomes the unknown
    // controller error.
    for (const Map &m : table) EXPECT_EQ(floppy_bios_error(m.ah), m.err) << (int)m.ah;
}

// Cylinder and sector travel in single bytes. Cylinder 256 would arrive as 0 and sector 101h as 1,
// and the wrong sector would be transferred, so the driver must refuse before it calls the BIOS.
TEST_F(Floppy, AddressesTheBiosCannotHoldAreRefused)
{
    open_a();
    DiscGeometry g = pc720();
    EXPECT_EQ(tav_read_sector(inst, &g, buf, 256, 0, 1), TAV_ERR_BAD_PARAMETER);
    EXPECT_EQ(tav_read_sector(inst, &g, buf, 0, 0, 0x101), TAV_ERR_BAD_PARAMETER);
    g.secsize = 500;  // not a size the BIOS transfers
    EXPECT_EQ(tav_read_sector(inst, &g, buf, 0, 0, 1), TAV_ERR_BAD_PARAMETER);
    EXPECT_TRUE(bios.calls.empty());
}

// The flag is set on the open instance directly. Writes and formats must fail without reaching the
// BIOS, while the status query still goes through and reports the protection.
TEST_F(Floppy, ReadOnlyRefusesWritesAndFormats)
{
    open_a();
    ((FloppyInstance *)inst)->readonly = 1;
    DiscGeometry g = pc720();
    EXPECT_EQ(tav_write_sector(inst, &g, buf, 0, 0, 1), TAV_ERR_READ_ONLY);
    std::vector<SectorId> ids(9, SectorId{0, 0, 1, 512});
    EXPECT_EQ(TAV_SLOT(inst, format_track)->format_track(inst, &g, 0, 0, ids.data(), 0xE5),
              TAV_ERR_READ_ONLY);
    uint8_t status = 0x20;
    ASSERT_EQ(inst->cls->drive_status(inst, &g, 0, &status), 0);
    // 20h is the ready bit, kept because the fake's drive type is 1, and 40h is added for the
    // read-only instance.
    EXPECT_EQ(status, 0x60);
    EXPECT_EQ(bios.calls.size(), 1u);  // only the status query
}

// The address fields come from the caller's ids, not from the track being formatted, so ids may be
// out of order, of mixed sizes or name another cylinder or head.
TEST_F(Floppy, FormatSendsTheAddressFieldsAndFiller)
{
    open_a();
    DiscGeometry g = pc720();
    g.sectors = 3;
    SectorId ids[3] = {{5, 1, 3, 512}, {5, 1, 1, 256}, {0x105, 0, 2, 1024}};
    ASSERT_EQ(inst->cls->format_track(inst, &g, 5, 1, ids, 0xE5), 0);
    ASSERT_EQ(bios.calls.size(), 1u);
    const Call &k = bios.calls[0];
    // AH is 05h and AL the number of sectors, 3. CX below holds cylinder 5 in CH and no sector in
    // CL.
    EXPECT_EQ(k.regs.ax, 0x0503);
    EXPECT_EQ(k.regs.cx, 0x0500);
    EXPECT_EQ(k.regs.dx, 0x0100);
    EXPECT_EQ(k.dpt[8], 0xE5);
    // Each sector gives cylinder, head, number and size code, where 256, 512 and 1024 bytes are
    // codes 1, 2 and 3. The third id's cylinder 105h is cut to its low byte, 05h.
    EXPECT_EQ(k.fields, (std::vector<uint8_t>{5, 1, 3, 2, 5, 1, 1, 1, 5, 0, 2, 3}));
}

// The id is found by reading sectors 01h, 41h and C1h in turn, with three tries for each. A disc
// that answers to 41h therefore costs 3 + 1 = 4 calls, one that answers to C1h costs 7, and one
// that answers to none of them 9.
TEST_F(Floppy, SectorIdIsFoundByReading)
{
    open_a();
    DiscGeometry g = pc720();
    inst->retries = 1;
    struct Case {
        uint8_t first;
        uint16_t want_sector;
        int want;
        size_t calls;
    } cases[] = {{0x01, 0x01, 0, 1}, {0x41, 0x41, 0, 4}, {0xC1, 0xC1, 0, 7},
                 {0x11, 0xC1, TAV_ERR_NO_DATA, 9}};
    for (const Case &c : cases) {
        bios.calls.clear();
        // One sector number can be read and all others report 04h, sector not found. With 11h the
        // readable sector is not among the numbers probed.
        bios.status = [&](const Regs &r) { return (uint8_t)(r.cl() == c.first ? 0 : 0x04); };
        SectorId id{};
        EXPECT_EQ(tav_read_sector_id(inst, &g, 7, 1, &id), c.want);
        // After a failure the id still holds the last number tried, C1h. Cylinder and head are
        // those that were asked for, and the size is the geometry's.
        EXPECT_EQ(id.sector, c.want_sector);
        EXPECT_EQ(id.cylinder, 7);
        EXPECT_EQ(id.head, 1);
        EXPECT_EQ(id.secsize, 512);
        EXPECT_EQ(bios.calls.size(), c.calls);
    }
    // Recording modes other than plain MFM are reported as having no address mark, even though the
    // geometry is otherwise unchanged.
    for (uint16_t mode : {(uint16_t)RECMODE_FM, (uint16_t)RECMODE_GCR_MAC,
                          (uint16_t)(RECMODE_MFM | RECMODE_COMPLEMENT)}) {
        g.recmode = mode;
        SectorId id{};
        EXPECT_EQ(inst->cls->read_sector_id(inst, &g, 0, 0, &id), TAV_ERR_MISSING_ADDRESS_MARK);
    }
}

// Function 15h is asked first. Type 0 means no drive, so the ready bit goes; types 1 and 3 are
// ready without a second call. Type 2 has a change line, so function 16h follows, and its 80h
// answer clears the bit.
TEST_F(Floppy, DriveStatusFollowsDriveTypeAndChangeLine)
{
    open_a();
    DiscGeometry g = pc720();
    struct Case {
        uint8_t type, change, want;
        size_t calls;
    } cases[] = {{0x00, 0x00, 0x00, 1}, {0x01, 0x00, 0x20, 1}, {0x02, 0x00, 0x20, 2},
                 {0x02, 0x80, 0x00, 2}, {0x03, 0x80, 0x20, 1}};
    for (const Case &c : cases) {
        bios.calls.clear();
        bios.drive_type = c.type;
        bios.change_line = c.change;
        // Starts with the ready bit set, so the rows that want 00h prove that the driver clears
        // it.
        uint8_t status = 0x20;
        ASSERT_EQ(inst->cls->drive_status(inst, &g, 0, &status), 0);
        EXPECT_EQ(status, c.want);
        ASSERT_EQ(bios.calls.size(), c.calls);
        EXPECT_EQ(bios.calls[0].regs.ax, 0x15FF);
        EXPECT_EQ(bios.calls[0].regs.cx, 0xFFFF);
    }
}

TEST(FloppyHost, ImageFileStandsInForDriveA)
{
    std::vector<uint8_t> image(80 * 2 * 9 * 512, 0);
    ScratchFile file(image);
    ASSERT_FALSE(file.path().empty());
    ScopedEnv env("TAVRIN_DRIVE_A", file.path());
    DriverInstance *inst = nullptr;
    ASSERT_EQ(tav_open(&inst, "A:", nullptr, "none"), 0);  // the first class takes it
    EXPECT_STREQ(tav_driver_name(inst), "floppy");
    DiscGeometry g = pc720();
    std::vector<uint8_t> data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 7);
    ASSERT_EQ(tav_write_sector(inst, &g, data.data(), 2, 1, 5), 0);
    std::vector<uint8_t> back(512);
    ASSERT_EQ(tav_read_sector(inst, &g, back.data(), 2, 1, 5), 0);
    EXPECT_EQ(back, data);
    // The track ends at sector 9. Neither this address nor cylinder 80 below may reach the file,
    // and the size check after the close would show a write that made it longer.
    EXPECT_EQ(tav_read_sector(inst, &g, back.data(), 2, 1, 10), TAV_ERR_NO_DATA);
    EXPECT_EQ(tav_write_sector(inst, &g, data.data(), 80, 0, 1), TAV_ERR_NO_DATA);
    SectorId id{};
    ASSERT_EQ(tav_read_sector_id(inst, &g, 0, 0, &id), 0);
    EXPECT_EQ(id.sector, 1);
    ASSERT_EQ(tav_close(&inst), 0);
    std::vector<uint8_t> disc = file.read();
    ASSERT_EQ(disc.size(), image.size());
    // Cylinder 2, head 1, sector 5 is sector (2 * 2 + 1) * 9 + 4 = 49 of the file, at byte 25088.
    size_t at = ((2 * 2 + 1) * 9 + 4) * 512;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), disc.begin() + (long)at));
}

/* Images standing in for drive A:, each sector numbered, so that a sector
 * from the wrong place shows. */
struct DriveCase {
    uint16_t cylinders, heads, sectors;
};

class FloppyImage : public ::testing::TestWithParam<DriveCase> {};

// Reads the whole disc in order, then tries addresses just outside it, then makes one valid write.
// The final comparison of the whole file catches a refused write that landed somewhere after all.
TEST_P(FloppyImage, EverySectorInPlaceAndNoneOutside)
{
    const DriveCase &d = GetParam();
    const uint32_t count = (uint32_t)d.cylinders * d.heads * d.sectors;
    std::vector<uint8_t> image = numbered_image(count);
    ImageDrive drive('A', "floppy", image);
    ASSERT_EQ(drive.open_rc, 0);
    // A reference to the drive's own pointer, so the close below acts on the instance that the
    // ImageDrive holds.
    DriverInstance *&inst = drive.inst;
    const DiscGeometry g = tavtest::mfm_geometry(d.cylinders, d.heads, d.sectors, 512);
    std::vector<uint8_t> buf(512);
    uint32_t misplaced = 0;
    for (uint16_t c = 0; c < d.cylinders; ++c)
        for (uint16_t h = 0; h < d.heads; ++h)
            for (uint16_t s = 1; s <= d.sectors; ++s) {
                ASSERT_EQ(tav_read_sector(inst, &g, buf.data(), c, h, s), 0) << c << "/" << h << "/" << s;
                // Sectors run through the heads before the next cylinder: on 80 x 2 x 9, 1/0/1 is
                // sector (1 * 2 + 0) * 9 + 0 = 18. Mismatches are counted, so a wrong layout gives
                // one failure instead of thousands.
                misplaced += buf != sector_of(image, ((uint32_t)c * d.heads + h) * d.sectors + s - 1);
            }
    EXPECT_EQ(misplaced, 0u);

    // Several of these would land inside the file if only the computed position were checked: with
    // 9 sectors and two heads, 0/0/10 comes out as position 9, which is 0/1/1. 41h and C1h are the
    // numbers the sector-id search probes and must not match here.
    struct Address {
        const char *what;
        uint16_t c, h, s;
    } outside[] = {
        {"sector past the last", 0, 0, (uint16_t)(d.sectors + 1)},
        {"sector past the last of the last track", (uint16_t)(d.cylinders - 1),
         (uint16_t)(d.heads - 1), (uint16_t)(d.sectors + 1)},
        {"sector 0", 0, 0, 0},
        {"sector 41h", 1, 0, 0x41},
        {"sector C1h", 1, 0, 0xC1},
        {"head past the last", 0, d.heads, 1},
        {"cylinder past the last", d.cylinders, 0, 1},
    };
    // A filler unlike the numbered sectors, so that a write let through by mistake shows in the
    // file comparison.
    const std::vector<uint8_t> junk(512, 0xEE);
    for (const Address &a : outside) {
        buf.assign(512, 0x11);
        EXPECT_EQ(tav_read_sector(inst, &g, buf.data(), a.c, a.h, a.s), TAV_ERR_NO_DATA) << a.what;
        EXPECT_EQ(tav_write_sector(inst, &g, junk.data(), a.c, a.h, a.s), TAV_ERR_NO_DATA) << a.what;
    }
    // Cylinder 1, head 0, sector 1 is the sector after the first cylinder.
    const std::vector<uint8_t> mark(512, 0x3C);
    ASSERT_EQ(tav_write_sector(inst, &g, mark.data(), 1, 0, 1), 0);
    ASSERT_EQ(tav_close(&inst), 0);
    // The same change is made to the expected image: on 40 x 1 x 8 it starts at byte 8 * 512 =
    // 4096.
    std::copy(mark.begin(), mark.end(), image.begin() + (long)d.heads * d.sectors * 512);
    EXPECT_EQ(drive.bytes(), image);
}

INSTANTIATE_TEST_SUITE_P(
    PcSizes, FloppyImage,
    ::testing::Values(DriveCase{40, 1, 8}, DriveCase{40, 1, 9}, DriveCase{80, 2, 9},
                      DriveCase{80, 2, 15}),
    [](const ::testing::TestParamInfo<DriveCase> &p) {
        // Yields names such as 80x2x9; test names may hold only letters, digits and underscores.
        return std::to_string(p.param.cylinders) + "x" + std::to_string(p.param.heads) + "x" +
               std::to_string(p.param.sectors);
    });

TEST(FloppyHost, LayoutFromTheBootSectorWhenTheSizeIsNoPcSize)
{
    // 80 x 2 x 10: 800K, which no PC diskette has.
    std::vector<uint8_t> image = numbered_image(1600);
    // 1600 sectors at 10 a track and 2 heads make 80 cylinders.
    put_bpb(image, 512, 10, 2, 1600);
    ImageDrive drive('A', "floppy", image);
    ASSERT_EQ(drive.open_rc, 0);
    DriverInstance *&inst = drive.inst;
    // The caller's geometry does not move the sectors: the disc's does.
    const DiscGeometry g = tavtest::mfm_geometry(80, 2, 9, 512);
    std::vector<uint8_t> buf(512);
    // Sector 10 is past the caller's 9 but on the disc. It lies at (79 * 2 + 1) * 10 + 9 = 1599;
    // reckoned with the caller's 9 it would be 1440.
    ASSERT_EQ(tav_read_sector(inst, &g, buf.data(), 79, 1, 10), 0);
    EXPECT_EQ(buf, sector_of(image, 1599));
    ASSERT_EQ(tav_read_sector(inst, &g, buf.data(), 1, 0, 1), 0);
    // 2 * 10 = 20; the caller's geometry would give 18.
    EXPECT_EQ(buf, sector_of(image, 20));
    EXPECT_EQ(tav_read_sector(inst, &g, buf.data(), 0, 0, 11), TAV_ERR_NO_DATA);
    // A sector size other than the disc's is not found either.
    const DiscGeometry g256 = tavtest::mfm_geometry(80, 2, 10, 256);
    EXPECT_EQ(tav_read_sector(inst, &g256, buf.data(), 0, 0, 1), TAV_ERR_NO_DATA);

    // Without a parameter block the file's layout is unknown: nothing is found.
    tav_close(&inst);
    tavtest::write_file(drive.path(), numbered_image(1600));
    // The drive still opens without a known layout; the transfers are what fails.
    drive.reopen();
    ASSERT_EQ(drive.open_rc, 0);
    EXPECT_EQ(tav_read_sector(inst, &g, buf.data(), 0, 0, 1), TAV_ERR_NO_DATA);
    EXPECT_EQ(tav_write_sector(inst, &g, buf.data(), 0, 0, 1), TAV_ERR_NO_DATA);
    tav_close(&inst);
    EXPECT_EQ(drive.bytes(), numbered_image(1600));
}

TEST(FloppyHost, FormatWritesOnlyWhatTheDiscHolds)
{
    std::vector<uint8_t> image = numbered_image(720);  // 360K: 40 x 2 x 9
    ImageDrive drive('A', "floppy", image);
    ASSERT_EQ(drive.open_rc, 0);
    DriverInstance *&inst = drive.inst;
    DiscGeometry g = tavtest::mfm_geometry(40, 2, 9, 512);
    std::vector<SectorId> ids;
    for (uint16_t s = 1; s <= 9; ++s) ids.push_back({3, 1, s, 512});
    ASSERT_EQ(inst->cls->format_track(inst, &g, 3, 1, ids.data(), 0xE5), 0);
    std::fill(image.begin() + (3 * 2 + 1) * 9 * 512, image.begin() + (3 * 2 + 2) * 9 * 512, 0xE5);
    EXPECT_EQ(drive.bytes(), image);
    // Ten sectors, a track past the last, a head past the last: refused whole.
    g.sectors = 10;
    ids.push_back({3, 1, 10, 512});
    EXPECT_EQ(inst->cls->format_track(inst, &g, 3, 1, ids.data(), 0x00), TAV_ERR_BAD_PARAMETER);
    g.sectors = 9;
    EXPECT_EQ(inst->cls->format_track(inst, &g, 40, 0, ids.data(), 0x00), TAV_ERR_NO_DATA);
    EXPECT_EQ(inst->cls->format_track(inst, &g, 3, 2, ids.data(), 0x00), TAV_ERR_NO_DATA);
    tav_close(&inst);
    EXPECT_EQ(drive.bytes(), image);
}

// A regular file or a block device counts as a drive, a folder or a missing path does not. B:
// alone still gives 0041h, since the count must reach two to cover it, and A: then opens although
// its path is missing.
TEST(FloppyHost, EquipmentListCountsTheDrivesThatExist)
{
    scratch::ScratchDir dir("tavequip");
    const std::string file = dir.file("disc.img"), missing = dir.file("missing"),
                      folder = dir.file("folder"), node = dir.file("fd0");
    tavtest::write_file(file, std::vector<uint8_t>(1474560, 0));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // A block device node of a loop device that is never opened here.
    const bool have_node = ::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 250)) == 0;
    struct Case {
        std::string a, b;
        uint16_t want;
    } cases[] = {
        {missing, missing, 0x0000}, {file, missing, 0x0001}, {missing, file, 0x0041},
        {file, file, 0x0041},       {folder, missing, 0x0000}, {node, missing, 0x0001},
    };
    for (const Case &c : cases) {
        if (c.a == node && !have_node) continue;
        ScopedEnv a("TAVRIN_DRIVE_A", c.a), b("TAVRIN_DRIVE_B", c.b);
        EXPECT_EQ(tavrin::bios_services().equipment_list(), c.want) << c.a << " " << c.b;
        DriverInstance *inst = nullptr;
        // The open depends on bit 0 of the same word, so the list and the driver are checked
        // against each other.
        EXPECT_EQ(tav_open(&inst, "A:", "floppy", "none"), (c.want & 1) ? 0 : TAV_ERR_DISC_REJECTED)
            << c.a << " " << c.b;
        if (inst) tav_close(&inst);
    }
    if (!have_node) GTEST_SKIP() << "no device node without privilege";
}

} // namespace
