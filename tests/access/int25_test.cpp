// The DOS absolute-disk driver against a scripted DOS, and once against the
// host DOS over an image file standing in for drive C:.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

#include "access/int25.h"
#include "access/services.h"
#include "access_env.h"
#include "access_image.h"
#include "tavrin/core/bytes.h"
#include "tavrin/driver.h"

using namespace tavrin;

using namespace access_test;
using tavrin::Regs;

namespace {

// Checks the absolute-disk driver from opening a volume to closing it. FakeDos answers the
// version, device parameter, lock and unlock requests from plain fields, and sends the three kinds
// of sector transfer through one function that records them in order. The Int25 fixture installs
// it as the process-wide DOS services before the open and restores the old object after the close,
// because closing may have to unlock the volume. The Int25Host tests use the host services
// instead, with an image file as the volume, and compare what was read and written with the file.
struct Transfer {
    char form;  // 'c' classic, 'p' packet, 'x' extended
    bool write;
    uint32_t sector;
    // AL for the classic and packet forms, where A: is 0, but DX for the extended form, where A:
    // is 1.
    uint16_t drive_reg;
    // Has a meaning in the extended form only, where 1 asks for a write.
    uint16_t si;
};

// The default fields describe a 720K volume on a DOS that wants a lock. A test changes single
// fields before the open to steer it down another path.
class FakeDos : public tavrin::DosServices {
public:
    uint16_t version = 0x0A07;  // AL = 7, AH = 10: DOS 7.10
    // BH is the OEM number, FFh here.
    uint16_t oem_bx = 0xFF00;
    // 1440 sectors over 9 * 2 per cylinder give 80 cylinders.
    uint16_t bps = 512, spt = 9, heads = 2, total16 = 1440;
    // The 32-bit total, which takes over when total16 is 0.
    uint32_t total32 = 0;
    // AX for the failing request; 0 lets it succeed.
    uint16_t params_error = 0, lock_error = 0, unlock_error = 0;
    int locks = 0, unlocks = 0;
    // AX of a failing transfer form, 0 for success.
    std::function<uint16_t(char form)> fail = [](char) { return (uint16_t)0; };
    std::vector<Transfer> transfers;
    // What a read of absolute sector 0 returns; other sectors read as 3Ch.
    std::vector<uint8_t> boot = std::vector<uint8_t>(512, 0);

    void int21(Regs &r) override
    {
        r.carry = false;
        if (r.ah() == 0x30) {
            r.ax = version;
            r.bx = oem_bx;
        } else if (r.ax == 0x440D && r.cx == 0x0860) {
            if (params_error) return failed(r, params_error);
            uint8_t *b = (uint8_t *)r.buffer;
            // The driver must hand over a block of zeros, so that fields DOS does not fill in are
            // not read as leftovers.
            for (int i = 0; i < 92; ++i) EXPECT_EQ(b[i], 0) << "block not cleared";
            // The BIOS parameter block starts at byte 7 of the device block, so its total, sectors
            // per track and heads lie at 15, 20 and 22 and the large total at 28.
            vstore_put_le16(bps, b + 7);
            vstore_put_le16(total16, b + 15);
            vstore_put_le16(spt, b + 20);
            vstore_put_le16(heads, b + 22);
            vstore_put_le32(total32, b + 28);
        } else if (r.ax == 0x440D && r.cx == 0x084A) {
            // Counted before the outcome is decided, so a refused lock or unlock is included.
            ++locks;
            if (lock_error) failed(r, lock_error);
        } else if (r.ax == 0x440D && r.cx == 0x086A) {
            ++unlocks;
            if (unlock_error) failed(r, unlock_error);
        } else if (r.ax == 0x7305) {
            transfer(r, 'x', r.si == 1);
        }
    }
    // CX = FFFFh marks the packet form; any other value is the classic sector count.
    void abs_read(Regs &r) override { transfer(r, r.cx == 0xFFFF ? 'p' : 'c', false); }
    void abs_write(Regs &r) override { transfer(r, r.cx == 0xFFFF ? 'p' : 'c', true); }

private:
    static void failed(Regs &r, uint16_t ax)
    {
        r.ax = ax;
        r.carry = true;
    }
    // The classic form has its sector in DX and its data in the buffer. The other two pass a
    // packet with the 32-bit sector at byte 0 and the count at byte 4, and the data address comes
    // separately in transfer.
    void transfer(Regs &r, char form, bool write)
    {
        uint32_t sector = form == 'c' ? r.dx : vstore_get_le32(r.buffer);
        void *data = form == 'c' ? r.buffer : r.transfer;
        if (form != 'c') {
            EXPECT_EQ(vstore_get_le16((uint8_t *)r.buffer + 4), 1);
        }
        // Recorded before the script may fail the request, so the list shows the forms that were
        // tried and not just the one that worked.
        transfers.push_back({form, write, sector, (uint16_t)(form == 'x' ? r.dx : r.al()), r.si});
        if (uint16_t ax = fail(form)) return failed(r, ax);
        // The temporary vector lives until the end of the whole statement, so its data is still
        // valid while memcpy runs.
        if (!write) memcpy(data, sector == 0 ? boot.data() : std::vector<uint8_t>(bps, 0x3C).data(), bps);
        r.carry = false;
    }
};

// The close in TearDown must come before the services are restored, or the unlock would go to
// another DOS object than the lock did.
class Int25 : public ::testing::Test {
protected:
    void SetUp() override { old = tavrin::dos_set_services(&dos); }
    void TearDown() override
    {
        if (inst) tav_close(&inst);
        tavrin::dos_set_services(old);
    }
    // Valid only while inst is an open int25 instance.
    Int25Instance *ii() { return (Int25Instance *)inst; }
    FakeDos dos;
    tavrin::DosServices *old = nullptr;
    DriverInstance *inst = nullptr;
    uint8_t buf[512] = {};
};

TEST_F(Int25, OpenTakesVersionGeometryAndLock)
{
    ASSERT_EQ(tav_open(&inst, "c:", nullptr, "none"), 0);
    EXPECT_STREQ(tav_driver_name(inst), "int25");
    EXPECT_EQ(ii()->drive, 2);
    // The version is kept with the major number in the high byte, the reverse of AX: 0A07h becomes
    // 070Ah. Versions can then be compared as plain numbers.
    EXPECT_EQ(ii()->dos_version, 0x070A);
    EXPECT_EQ(ii()->dos_oem, 0xFF);
    EXPECT_EQ(ii()->locked, 1);
    const DiscGeometry &g = ii()->geometry;
    EXPECT_EQ(g.sidedness, SIDES_ALT);
    EXPECT_EQ(g.cylinders, 80);
    EXPECT_EQ(g.heads, 2);
    EXPECT_EQ(g.sectors, 9);
    EXPECT_EQ(g.secbase, 1);
    EXPECT_EQ(g.secsize, 512);
    EXPECT_EQ(g.datarate, RATE_SD);
    EXPECT_EQ(g.rwgap, 0x2A);
    EXPECT_EQ(g.fmtgap, 0x52);
    DiscGeometry asked{};
    ASSERT_EQ(tav_get_geometry(inst, &asked), 0);
    EXPECT_EQ(asked.cylinders, 80);
    EXPECT_EQ(tav_close(&inst), 0);
    // The lock taken at the open is released once by the close.
    EXPECT_EQ(dos.unlocks, 1);
}

// Device parameters come before the lock, so a row that fails on them expects no lock request. The
// lock itself needs version 7.00 or later and an OEM number other than 0, and if it is refused the
// open fails.
TEST_F(Int25, OpenOutcomes)
{
    struct Case {
        const char *label;
        std::function<void(FakeDos &)> setup;
        int want;
        int locks;
    } cases[] = {
        {"no lock under 7.00", [](FakeDos &d) { d.version = 0x0007; }, 0, 0},
        {"no lock for OEM 0", [](FakeDos &d) { d.oem_bx = 0; }, 0, 0},
        {"lock refused", [](FakeDos &d) { d.lock_error = 5; }, TAV_ERR_ACCESS_DENIED, 1},
        {"no device parameters", [](FakeDos &d) { d.params_error = 1; }, TAV_ERR_DISC_REJECTED, 0},
        {"parameters denied", [](FakeDos &d) { d.params_error = 5; }, TAV_ERR_ACCESS_DENIED, 0},
        {"equipment check", [](FakeDos &d) { d.params_error = 6; }, TAV_ERR_EQUIPMENT_CHECK, 0},
        {"other error", [](FakeDos &d) { d.params_error = 0x0F; },
         TAV_ERR_UNKNOWN_CONTROLLER_ERROR, 0},
        {"sector size 0", [](FakeDos &d) { d.bps = 0; }, TAV_ERR_IMAGE_CORRUPT, 0},
        {"sector size 700", [](FakeDos &d) { d.bps = 700; }, TAV_ERR_IMAGE_CORRUPT, 0},
    };
    for (const Case &c : cases) {
        // A new object for each row, so the counters start at zero and one row's settings do not
        // leak into the next.
        FakeDos fresh;
        c.setup(fresh);
        tavrin::dos_set_services(&fresh);
        DriverInstance *d = nullptr;
        EXPECT_EQ(tav_open(&d, "C:", "int25", "none"), c.want) << c.label;
        EXPECT_EQ(fresh.locks, c.locks) << c.label;
        // Closed while fresh still exists, because the close may send it an unlock.
        if (d) tav_close(&d);
    }
    // The last fresh object is gone by now, so the fixture's own must be installed before the next
    // open.
    tavrin::dos_set_services(&dos);
    for (const char *name : {"C", "CC:", "C:\\", "disk.img"}) {
        DriverInstance *d = nullptr;
        EXPECT_EQ(tav_open(&d, name, "int25", "none"), TAV_ERR_DISC_REJECTED) << name;
    }
}

TEST_F(Int25, CylindersFromTheLargeTotalWithoutWrap)
{
    dos.total16 = 0;
    dos.total32 = 1000000;
    dos.heads = 255;
    dos.spt = 63;  // 16065 per cylinder; the 16-bit product stays within range
    ASSERT_EQ(tav_open(&inst, "D:", "int25", "none"), 0);
    // 62 whole cylinders; the remaining 3970 sectors do not fill another and are not counted.
    EXPECT_EQ(ii()->geometry.cylinders, 1000000 / 16065);
    tav_close(&inst);

    dos.heads = 1024;
    dos.spt = 64;  // 65536 per cylinder: 0 in 16 bits
    dos.total32 = 65536 * 3;
    ASSERT_EQ(tav_open(&inst, "D:", "int25", "none"), 0);
    // 196608 / 65536 = 3. With the product cut to 16 bits this would be a division by zero, so it
    // has to be formed in a wider type.
    EXPECT_EQ(ii()->geometry.cylinders, 3);
}

TEST_F(Int25, UnlockFailureFailsTheClose)
{
    ASSERT_EQ(tav_open(&inst, "C:", "int25", "none"), 0);
    dos.unlock_error = 1;
    // The class's close is called directly, which leaves the instance there to be looked at. It
    // stays marked as locked after the failure, so the tav_close below sends a second unlock and
    // succeeds.
    EXPECT_EQ(inst->cls->close(inst), TAV_ERR_DISC_REJECTED);
    EXPECT_EQ(ii()->locked, 1);
    dos.unlock_error = 0;
    EXPECT_EQ(tav_close(&inst), 0);
    EXPECT_EQ(dos.unlocks, 2);
}

TEST_F(Int25, AbsoluteSectorAndTransferForms)
{
    ASSERT_EQ(tav_open(&inst, "C:", "int25", "none"), 0);
    inst->retries = 1;
    DiscGeometry g = ii()->geometry;
    ASSERT_EQ(tav_read_sector(inst, &g, buf, 3, 1, 4), 0);
    ASSERT_EQ(dos.transfers.size(), 1u);
    EXPECT_EQ(dos.transfers[0].form, 'c');
    // Cylinder 3, head 1, sector 4 is (3 * 2 + 1) * 9 + 3 = 66; sector numbers start at 1, so 4
    // adds 3.
    EXPECT_EQ(dos.transfers[0].sector, (3u * 2 + 1) * 9 + 3);
    EXPECT_EQ(dos.transfers[0].drive_reg, 2);
    EXPECT_EQ(buf[0], 0x3C);

    // The classic form is tried first unless the sector does not fit in 16 bits, as with 70000.
    // 0207h or 0001h leads from it to the packet form, and 701Fh or 0001h from there to 7305h.
    // Another error ends the chain and is the result.
    struct Case {
        const char *label;
        uint32_t sector;
        std::function<uint16_t(char)> fail;
        std::string forms;
        int want;
    } cases[] = {
        {"large sector goes to the packet call", 70000, [](char) { return (uint16_t)0; }, "p", 0},
        {"0207h moves on to the packet call", 5,
         [](char f) { return (uint16_t)(f == 'c' ? 0x0207 : 0); }, "cp", 0},
        {"701Fh moves on to 7305h", 70000,
         [](char f) { return (uint16_t)(f == 'p' ? 0x701F : 0); }, "px", 0},
        {"0001h from both", 5, [](char f) { return (uint16_t)(f != 'x' ? 0x0001 : 0); }, "cpx", 0},
        {"other error ends it", 5, [](char) { return (uint16_t)0x0408; }, "c", TAV_ERR_NO_DATA},
        {"extended failure", 5, [](char f) { return (uint16_t)(f == 'x' ? 0x0005 : 0x0001); },
         "cpx", TAV_ERR_UNKNOWN_CONTROLLER_ERROR},
    };
    for (const Case &c : cases) {
        dos.transfers.clear();
        dos.fail = c.fail;
        uint8_t packet[10] = {};
        vstore_put_le32(c.sector, packet);
        vstore_put_le16(1, packet + 4);
        // Drive 2 is C: counted from 0, and 1 asks for a write. The result is the AX of the last
        // form tried, with 0 for success.
        uint16_t ax = int25_abs_disk_io(2, 1, packet, buf);
        EXPECT_EQ(int25_dos_error(ax), c.want) << c.label;
        std::string forms;
        for (const Transfer &t : dos.transfers) {
            forms += t.form;
            EXPECT_TRUE(t.write);
            EXPECT_EQ(t.sector, c.sector);
            if (t.form == 'x') {
                EXPECT_EQ(t.drive_reg, 3) << "7305h numbers A: as 1";
                EXPECT_EQ(t.si, 1);
            }
        }
        EXPECT_EQ(forms, c.forms) << c.label;
    }

    // Sector numbers below the first sector would wrap to the volume's end.
    dos.transfers.clear();
    EXPECT_EQ(tav_read_sector(inst, &g, buf, 0, 0, 0), TAV_ERR_NO_DATA);
    EXPECT_TRUE(dos.transfers.empty());
    // Under an extended surface side 1 continues the numbering of side 0.
    g.sidedness = SIDES_EXTSURFACE;
    // The script of the last table row is still in force and would fail this read.
    dos.fail = [](char) { return (uint16_t)0; };
    ASSERT_EQ(tav_read_sector(inst, &g, buf, 1, 1, 10), 0);
    // Side 1 holds sectors 10 to 18, so sector 10 is its first: (1 * 2 + 1) * 9 = 27.
    EXPECT_EQ(dos.transfers.back().sector, (1u * 2 + 1) * 9 + 0);
    EXPECT_EQ(TAV_SLOT(inst, format_track)->format_track(inst, &g, 0, 0, nullptr, 0),
              TAV_ERR_NOT_SUPPORTED);
}

// The high byte decides and the low byte is ignored: 0408h and 1004h are read as 04h and 10h.
// Unlike the floppy driver's table, 06h has no meaning of its own here.
TEST_F(Int25, ErrorWords)
{
    struct Map {
        uint16_t word;
        int err;
    } table[] = {{0x0000, 0},
                 {0x0102, TAV_ERR_BAD_PARAMETER},
                 {0x0200, TAV_ERR_MISSING_ADDRESS_MARK},
                 {0x0300, TAV_ERR_READ_ONLY},
                 {0x0408, TAV_ERR_NO_DATA},
                 {0x0800, TAV_ERR_OVERRUN},
                 {0x1004, TAV_ERR_DATA_ERROR},
                 {0x2000, TAV_ERR_CONTROLLER_FAILED},
                 {0x4006, TAV_ERR_SEEK_FAIL},
                 {0x8002, TAV_ERR_NOT_READY}};
    for (const Map &m : table) EXPECT_EQ(int25_dos_error(m.word), m.err) << m.word;
    testing::internal::CaptureStderr();
    EXPECT_EQ(int25_dos_error(0x0605), TAV_ERR_UNKNOWN_CONTROLLER_ERROR);
    // The whole word is printed, low byte included, since the error code returned no longer tells
    // which one it was.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown INT25/26 error 0x0605\n");
}

TEST_F(Int25, OldDosTakesTheGeometryFromTheBootSector)
{
    dos.version = 0x1303;  // DOS 3.19: below 3.20, no device parameters
    // A 720K FAT boot sector.
    std::vector<uint8_t> &b = dos.boot;
    // The fields follow the standard FAT layout. The geometry needs the sector size at 11, the
    // total at 19, the sectors per track at 24 and the heads at 26: 1440 / (9 * 2) = 80 cylinders.
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    memcpy(&b[3], "MSDOS5.0", 8);
    vstore_put_le16(512, &b[11]);
    b[13] = 2;
    vstore_put_le16(1, &b[14]);
    b[16] = 2;
    vstore_put_le16(112, &b[17]);
    vstore_put_le16(1440, &b[19]);
    b[21] = 0xF9;
    vstore_put_le16(3, &b[22]);
    vstore_put_le16(9, &b[24]);
    vstore_put_le16(2, &b[26]);
    b[510] = 0x55;
    b[511] = 0xAA;
    int rc = tav_open(&inst, "A:", "int25", "none");
    ASSERT_EQ(rc, 0) << tav_strerror(rc);
    // AL = 3 and AH = 13h, which is 19, swap to 0313h. That is below 7.00 too, so no lock is
    // taken.
    EXPECT_EQ(ii()->dos_version, 0x0313);
    EXPECT_EQ(ii()->locked, 0);
    EXPECT_EQ(ii()->geometry.sectors, 9);
    EXPECT_EQ(ii()->geometry.cylinders, 80);
    EXPECT_EQ(ii()->geometry.heads, 2);
}

TEST(Int25Host, ImageFileStandsInForDriveC)
{
    std::vector<uint8_t> image(1440 * 512, 0);
    // Sector size, total, sectors per track and heads are the only boot sector fields set; the
    // rest of the image is zero.
    vstore_put_le16(512, &image[11]);
    vstore_put_le16(1440, &image[19]);
    vstore_put_le16(9, &image[24]);
    vstore_put_le16(2, &image[26]);
    ScratchFile file(image);
    ASSERT_FALSE(file.path().empty());
    ScopedEnv env("TAVRIN_DRIVE_C", file.path());
    DriverInstance *inst = nullptr;
    ASSERT_EQ(tav_open(&inst, "C:", nullptr, "none"), 0);
    EXPECT_STREQ(tav_driver_name(inst), "int25");
    // A second open of the same drive meets the volume lock.
    DriverInstance *second = nullptr;
    EXPECT_EQ(tav_open(&second, "C:", "int25", "none"), TAV_ERR_ACCESS_DENIED);
    DiscGeometry g{};
    ASSERT_EQ(tav_get_geometry(inst, &g), 0);
    EXPECT_EQ(g.cylinders, 80);
    std::vector<uint8_t> data(512, 0x6B), back(512);
    // The last sector of the volume, so an address that is one too high would fall outside the
    // file.
    ASSERT_EQ(tav_write_sector(inst, &g, data.data(), 79, 1, 9), 0);
    ASSERT_EQ(tav_read_sector(inst, &g, back.data(), 79, 1, 9), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(tav_read_sector(inst, &g, back.data(), 80, 0, 1), TAV_ERR_NO_DATA);
    ASSERT_EQ(tav_close(&inst), 0);
    // 79/1/9 is sector (79 * 2 + 1) * 9 + 8 = 1439, the last of 1440.
    EXPECT_EQ(file.read()[1439 * 512], 0x6B);
    ASSERT_EQ(tav_open(&inst, "C:", "int25", "none"), 0);  // the lock went with the close
    tav_close(&inst);
}

// Each address is tried for reading and writing under one of three geometries. The refusals must
// leave both the caller's buffer and the file as they were.
TEST(Int25Host, AddressesOutsideTheGeometryAreNotFound)
{
    // A 720K volume, 80 x 2 x 9, every sector numbered.
    std::vector<uint8_t> image = numbered_image(1440);
    put_bpb(image, 512, 9, 2, 1440);
    ImageDrive drive('C', "int25", image);
    ASSERT_EQ(drive.open_rc, 0);
    DriverInstance *&inst = drive.inst;
    DiscGeometry g{};
    ASSERT_EQ(tav_get_geometry(inst, &g), 0);
    ASSERT_EQ(g.cylinders, 80);
    ASSERT_EQ(g.sectors, 9);
    DiscGeometry ext = g;
    ext.sidedness = SIDES_EXTSURFACE;  // head 1 holds sectors 10 to 18
    DiscGeometry small = g;
    small.secsize = 256;  // DOS would move 512 bytes into a buffer of 256
    // Some of these would hit a real sector if the number were just added up: 0/0/10 comes to 9,
    // which is 0/1/1, and sector 19 on the extended second side comes to 18, which is 1/0/1. Each
    // part of the address therefore has to be checked on its own.
    struct Case {
        const char *what;
        const DiscGeometry &g;
        uint16_t c, h, s;
    } outside[] = {
        {"sector past the last", g, 0, 0, 10},
        {"sector past the last of the last track", g, 79, 1, 10},
        {"sector before the first", g, 0, 0, 0},
        {"head past the last", g, 0, 2, 1},
        {"cylinder past the last", g, 80, 0, 1},
        {"far cylinder", g, 0xFFFF, 1, 9},
        {"far sector", g, 0, 0, 0xFFFF},
        {"first side's number on the second side", ext, 0, 1, 5},
        {"past the second side's numbers", ext, 0, 1, 19},
        {"sector of another size than the volume's", small, 0, 0, 1},
    };
    std::vector<uint8_t> buf(512);
    const std::vector<uint8_t> junk(512, 0xEE);
    for (const Case &c : outside) {
        // Filled anew for each address, so the check after the read shows whether that read
        // touched the buffer.
        buf.assign(512, 0x11);
        EXPECT_EQ(tav_read_sector(inst, &c.g, buf.data(), c.c, c.h, c.s), TAV_ERR_NO_DATA) << c.what;
        EXPECT_EQ(buf, std::vector<uint8_t>(512, 0x11)) << c.what;
        EXPECT_EQ(tav_write_sector(inst, &c.g, junk.data(), c.c, c.h, c.s), TAV_ERR_NO_DATA) << c.what;
    }
    // The edges inside: the last sector, and head 1 under both numberings.
    ASSERT_EQ(tav_read_sector(inst, &g, buf.data(), 79, 1, 9), 0);
    EXPECT_EQ(buf, sector_of(image, 1439));
    ASSERT_EQ(tav_read_sector(inst, &g, buf.data(), 0, 1, 1), 0);
    EXPECT_EQ(buf, sector_of(image, 9));
    // On the extended second side the first 9 numbers belong to side 0, so 18 is position 9 + (18
    // - 10) = 17, the same sector as 0/1/9 in the plain numbering.
    ASSERT_EQ(tav_read_sector(inst, &ext, buf.data(), 0, 1, 18), 0);
    EXPECT_EQ(buf, sector_of(image, 17));
    ASSERT_EQ(tav_close(&inst), 0);
    EXPECT_EQ(drive.bytes(), image) << "nothing written anywhere";
}

} // namespace
