// The Gotek drivers: one image of a collection of 1440K images in 1536K
// slots or 720K images in 1024K slots, chosen by the disc name and by the
// "GOTEK:PARTITION" option.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "direct_support.h"
#include "file_size_limit.h"
#include "drivers/gotek.h"
#include "oracle_tool.h"
#include "programs_files.h"
#include "tavrin/driver.h"
#include "tavrin/probe.h"
#include "tavrin/store.h"

using namespace tavrin;

using namespace direct_test;

namespace {

// In 512-byte sectors these are 3072 and 2048. Neither is a multiple of a cylinder (36 or 18
// sectors), so every slot ends in a few sectors that belong to no whole cylinder.
constexpr uint32_t SLOT1440 = 0x180000, SLOT720 = 0x100000;

// One row per slot size, so that a test can run the same steps on both and derive its limits and
// offsets from the row.
struct Layout {
    const char *prefix;
    const char *driver;
    uint32_t slot_size;
    uint16_t sectors;
    // Rounded down: 3072 / 36 gives 85 with 12 sectors over, and 2048 / 18 gives 113 with 14 over.
    uint16_t cylinders;  // whole cylinders in a slot
};
// The order matters: tests take layouts[0] as the 18-sector kind and layouts[1] as the 9-sector
// kind.
const Layout layouts[] = {
    {"gotek:", "gotek", SLOT1440, 18, 85},
    {"gotek72:", "gotek72", SLOT720, 9, 113},
};

// Covers the whole slot, not the 80 cylinders of a usual image. Tests change the cylinder count or
// sector size afterwards to ask for something the slot cannot give.
DiscGeometry layout_geometry(const Layout &l, uint16_t secsize = 512)
{
    return geometry(SIDES_ALT, l.cylinders, 2, l.sectors, 1, secsize);
}

// The expected byte position in the collection, worked out apart from the driver. Sides alternate
// within a cylinder, and sector 0 shares the place of sector 1. Slot 5, cylinder 3, head 1, sector
// 4 of the first layout: (7 * 18 + 3) * 512 = 66048, plus 5 * 1572864, gives 7930368.
uint32_t sector_offset(const Layout &l, uint32_t slot, uint32_t c, uint32_t h, uint32_t s)
{
    return slot * l.slot_size + ((c * 2 + h) * l.sectors + (s ? s - 1 : 0)) * 512;
}

// The cast holds only for a disc that a Gotek driver opened; d.inst is null after a rejected open,
// so check the result of the open first.
GotekInstance *gotek_of(const Disc &d) { return reinterpret_cast<GotekInstance *>(d.inst); }

// A name is a prefix, a file and a slot number after a comma. The prefix must be in lower case and
// belong to the driver asked for, and the slot must lie in 0 to 999.
TEST(Gotek, DiscNamesChooseTheClassAndTheSlot)
{
    TempDir dir;
    const std::string f = dir.file("coll.img");
    // Sixteen bytes are enough, since opening does not need the slot to lie inside the file: slot
    // 999 opens as well.
    write_file(f, Bytes(16, 0));
    // This file exists so that the name with "a,b.img,3" cannot be rejected merely because "a" is
    // missing.
    write_file(dir.file("a"), Bytes(16, 0));
    // Leading zeros and trailing letters are tolerated: "007" is 7 and "12abc" is 12. The large
    // numbers guard against wrapping: 65541 is 65536 + 5 and 4294967301 is 2^32 + 5, so a parser
    // that cut them to 16 or 32 bits would open slot 5 instead of rejecting them.
    struct Case {
        std::string name;
        const char *driver;  // null: detect
        int slot;            // -1: rejected
        // Slot number times slot size; the two slot 5 rows spell out the product so that they do
        // not depend on the constants above.
        uint32_t offset;
        uint16_t sectors;
    } cases[] = {
        {"gotek:" + f + ",5", "gotek", 5, 7864320, 18},
        {"gotek144:" + f + ",0", "gotek", 0, 0, 18},
        {"gotek1440:" + f + ",12", "gotek1440", 12, 12 * SLOT1440, 18},
        {"gotek72:" + f + ",5", "gotek72", 5, 5242880, 9},
        {"gotek720:" + f + ",999", "gotek720", 999, 999 * SLOT720, 9},
        {"gotek72:" + f + ",1", nullptr, 1, SLOT720, 9},
        {"gotek:" + f + ",007", "gotek", 7, 7 * SLOT1440, 18},
        {"gotek:" + f + ",12abc", "gotek", 12, 12 * SLOT1440, 18},
        {"gotek:" + f + ",0000000000000000000003", "gotek", 3, 3 * SLOT1440, 18},
        {"gotek:" + f, "gotek", -1, 0, 0},
        {"gotek:" + f + ",x", "gotek", -1, 0, 0},
        {"gotek:" + f + ",", "gotek", -1, 0, 0},
        {"gotek:" + f + ",1000", "gotek", -1, 0, 0},
        {"gotek:" + f + ",65541", "gotek", -1, 0, 0},
        {"gotek:" + f + ",4294967301", "gotek", -1, 0, 0},
        {"gotek:" + f + ",99999999999999999999999999", "gotek", -1, 0, 0},
        {"GOTEK:" + f + ",1", "gotek", -1, 0, 0},
        {"gotek72:" + f + ",0", "gotek", -1, 0, 0},
        {"gotek:" + f + ",0", "gotek72", -1, 0, 0},
        {"gotek:" + dir.file("a") + ",b.img,3", "gotek", -1, 0, 0},
        {"gotek:" + dir.file("missing.img") + ",0", "gotek", -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Disc d;
        int rc = d.open(c.name, c.driver);
        if (c.slot < 0) {
            EXPECT_EQ(rc, TAV_ERR_DISC_REJECTED);
            // A rejected open must leave no instance behind.
            EXPECT_EQ(d.inst, nullptr);
            continue;
        }
        ASSERT_EQ(rc, 0);
        GotekInstance *gi = gotek_of(d);
        EXPECT_EQ(gi->slot, c.slot);
        EXPECT_EQ(gi->slot_offset, c.offset);
        EXPECT_EQ(gi->sectors, c.sectors);
        EXPECT_EQ(std::string(gi->collection), f);
        // Starts at a value no slot can have, so a getter that succeeds without storing anything
        // is caught.
        int16_t value = -1;
        EXPECT_EQ(tav_option_get(d.inst, GOTEK_OPTION_PARTITION, &value), 0);
        EXPECT_EQ(value, c.slot);
    }
    // The collection file was only read.
    EXPECT_EQ(read_file(f), Bytes(16, 0));
}

// Two rounds on one file: the first makes the collection and grows it, the second reopens it
// through create and must keep what is there.
TEST(Gotek, SectorsLieAtTheirPlaceInTheSlot)
{
    TempDir dir;
    const std::string f = dir.file("new.img");
    const Layout &l = layouts[0];
    DiscGeometry g = layout_geometry(l);
    {
        // Creating a missing collection makes an empty, writable file.
        Disc d;
        ASSERT_EQ(d.create("gotek:" + f + ",2", "gotek"), 0);
        EXPECT_EQ(read_file(f).size(), 0u);
        Bytes one = pattern(512, 0, 0, 1);
        // The file is still empty and slot 2 starts at 3145728, so this one write also has to fill
        // everything before it with 0xE5. The file ends right after the sector, at 3146240 bytes,
        // not at the end of the slot.
        ASSERT_EQ(tav_write_sector(d.inst, &g, one.data(), 0, 0, 1), 0);
        ASSERT_EQ(d.close(), 0);
        Bytes file = read_file(f);
        ASSERT_EQ(file.size(), 2 * SLOT1440 + 512);
        EXPECT_TRUE(all_equal(file, 0, 2 * SLOT1440, 0xE5));
        EXPECT_EQ(slice(file, 2 * SLOT1440, 512), one);
    }
    {
        // Create never truncates an existing collection.
        Disc d;
        ASSERT_EQ(d.create("gotek:" + f + ",5", "gotek"), 0);
        EXPECT_EQ(read_file(f).size(), 2 * SLOT1440 + 512);
        Bytes data = pattern(512, 3, 1, 4);
        // This lands in slot 5, well past the current end of the file, so the file grows again.
        ASSERT_EQ(tav_write_sector(d.inst, &g, data.data(), 3, 1, 4), 0);
        Bytes first = pattern(512, 7, 0, 1);
        ASSERT_EQ(tav_write_sector(d.inst, &g, first.data(), 7, 0, 1), 0);
        // Sector 0 addresses sector 1; sector 0 and 19 cannot be written.
        Bytes buf(512);
        ASSERT_EQ(tav_read_sector(d.inst, &g, buf.data(), 7, 0, 0), 0);
        EXPECT_EQ(buf, first);
        // Taken after the good writes and before the refused ones; comparing it with the file
        // after closing shows that the refused writes changed none of these bytes.
        const Bytes before = read_file(f);
        EXPECT_EQ(tav_write_sector(d.inst, &g, buf.data(), 0, 0, 0), TAV_ERR_MISSING_ADDRESS_MARK);
        EXPECT_EQ(tav_write_sector(d.inst, &g, buf.data(), 0, 0, 19),
                  TAV_ERR_MISSING_ADDRESS_MARK);
        ASSERT_EQ(d.close(), 0);
        Bytes file = read_file(f);
        EXPECT_EQ(slice(file, 0, before.size()), before);
        // The literal offset checks the driver, and the next line checks the helper against the
        // same number, so the two cannot be wrong together unnoticed.
        EXPECT_EQ(slice(file, 7930368, 512), data);
        EXPECT_EQ(sector_offset(l, 5, 3, 1, 4), 7930368u);
    }
}

TEST(Gotek, AddressesBeyondTheSlotAreRefused)
{
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.driver);
        TempDir dir;
        const std::string f = dir.file("c.img");
        // Three slots with the middle one in use, so that a stray write in either direction would
        // spoil the 0x5A fill.
        write_file(f, Bytes(3 * l.slot_size, 0x5A));
        DiscGeometry g = layout_geometry(l);
        // More cylinders than the slot holds, so that cylinder numbers such as 86 or 114 are
        // within the geometry and the refusal has to come from the slot's own limit.
        g.cylinders = 200;
        Disc d;
        ASSERT_EQ(d.open(std::string(l.prefix) + f + ",1", l.driver), 0);
        const uint16_t last = l.cylinders - 1;
        Bytes data = pattern(512, last, 1, l.sectors), buf(512);
        // The last sector of the last whole cylinder must still work. In the first layout it has
        // index (84 * 2 + 1) * 18 + 17 = 3059, just before the 12 spare sectors.
        ASSERT_EQ(tav_write_sector(d.inst, &g, data.data(), last, 1, l.sectors), 0);
        ASSERT_EQ(tav_read_sector(d.inst, &g, buf.data(), last, 1, l.sectors), 0);
        EXPECT_EQ(buf, data);

        // The slot's last whole cylinder is followed by a few spare sectors;
        // nothing may reach past them into the next image.
        const DriverClass *cls = d.inst->cls;
        // One cylinder further than the first one that does not fit whole, because that one starts
        // in the spare sectors: 85 * 36 = 3060 is below 3072, while 86 * 36 = 3096 is beyond it.
        // In the other layout, 113 * 18 = 2034 is below 2048 and 114 * 18 = 2052 is not.
        const uint16_t past = l.cylinders + 1;
        EXPECT_EQ(tav_read_sector(d.inst, &g, buf.data(), past, 0, 1), TAV_ERR_SEEK_FAIL);
        // A valid track with a sector number that runs out of the slot: index 169 * 18 + 199 =
        // 3241 in the first layout.
        EXPECT_EQ(tav_read_sector(d.inst, &g, buf.data(), last, 1, 200), TAV_ERR_SEEK_FAIL);
        EXPECT_EQ(tav_read_sector(d.inst, &g, buf.data(), 60000, 1, 1), TAV_ERR_SEEK_FAIL);
        EXPECT_EQ(tav_write_sector(d.inst, &g, data.data(), past, 0, 1), TAV_ERR_SEEK_FAIL);
        // A track has to fit completely. In the 9-sector layout, side 1 of cylinder 113 starts at
        // sector 2043, inside the slot, but would end at 2052, four sectors into the next image.
        EXPECT_EQ(cls->format_track(d.inst, &g, l.cylinders, 1, nullptr, 0), TAV_ERR_SEEK_FAIL);
        EXPECT_EQ(cls->seek_track(d.inst, &g, l.cylinders, 1), TAV_ERR_SEEK_FAIL);
        EXPECT_EQ(cls->seek_track(d.inst, &g, last, 1), 0);
        // Formats side 0 only, after the write to side 1, so the file check below can tell that
        // the neighbouring track kept its data.
        ASSERT_EQ(cls->format_track(d.inst, &g, last, 0, nullptr, 0xF6), 0);
        ASSERT_EQ(d.close(), 0);

        Bytes file = read_file(f);
        ASSERT_EQ(file.size(), 3 * l.slot_size);
        const uint32_t track0 = sector_offset(l, 1, last, 0, 1);
        EXPECT_TRUE(all_equal(file, 0, track0, 0x5A));
        EXPECT_TRUE(all_equal(file, track0, l.sectors * 512, 0xF6));
        EXPECT_EQ(slice(file, sector_offset(l, 1, last, 1, l.sectors), 512), data);
        // From here to the end of the file come the spare sectors of slot 1 and all of slot 2,
        // which must be untouched.
        const uint32_t end = sector_offset(l, 1, last, 1, l.sectors) + 512;
        EXPECT_TRUE(all_equal(file, end, file.size() - end, 0x5A));
    }
}

// The collection stores 512-byte sectors whatever size the geometry asks for. A larger request
// transfers the 512 bytes and reports a data error; a smaller one gets the start of the sector
// without an error.
TEST(Gotek, SectorsLargerThan512BytesAreReportedOnReadAndWrite)
{
    TempDir dir;
    const std::string f = dir.file("c.img");
    Bytes content(SLOT1440);
    // Adding i / 512 makes neighbouring sectors differ. The low byte of i alone repeats every 256
    // bytes, so all sectors would look alike and a wrong offset would pass.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = (uint8_t)(i / 512 + i);
    write_file(f, content);
    Disc d;
    ASSERT_EQ(d.open("gotek:" + f + ",0", "gotek"), 0);

    DiscGeometry big = layout_geometry(layouts[0], 1024);
    Bytes buf(1024, 0);
    // The error does not mean an empty buffer: the first half holds sector 2, from offset 512.
    EXPECT_EQ(tav_read_sector(d.inst, &big, buf.data(), 0, 0, 2), TAV_ERR_DATA_ERROR);
    EXPECT_EQ(slice(buf, 0, 512), slice(content, 512, 512));
    Bytes data = pattern(1024, 0, 0, 2);
    EXPECT_EQ(tav_write_sector(d.inst, &big, data.data(), 0, 0, 2), TAV_ERR_DATA_ERROR);
    // A write that reports the error does not mark the instance as dirty, although its first 512
    // bytes reach the file.
    EXPECT_EQ(d.inst->dirty, 0);

    DiscGeometry small = layout_geometry(layouts[0], 256);
    Bytes part(256);
    // Sector 3 is still at 2 * 512 = 1024; the smaller size shortens the transfer but does not
    // move the sector.
    EXPECT_EQ(tav_read_sector(d.inst, &small, part.data(), 0, 0, 3), 0);
    EXPECT_EQ(part, slice(content, 1024, 256));
    ASSERT_EQ(d.close(), 0);

    // Only the sector's own 512 bytes were written.
    Bytes file = read_file(f);
    EXPECT_EQ(slice(file, 512, 512), slice(data, 0, 512));
    EXPECT_EQ(slice(file, 1024, file.size() - 1024), slice(content, 1024, content.size() - 1024));
}

TEST(Gotek, PartitionOptionSelectsAnotherSlot)
{
    TempDir dir;
    const std::string f = dir.file("c.img");
    // Each slot is filled with 0x10 plus its number, so one byte tells which slot a read came
    // from.
    Bytes content(4 * SLOT720);
    for (uint32_t slot = 0; slot < 4; ++slot)
        std::fill(content.begin() + (long)(slot * SLOT720),
                  content.begin() + (long)((slot + 1) * SLOT720), (uint8_t)(0x10 + slot));
    write_file(f, content);
    Disc d;
    ASSERT_EQ(d.open("gotek720:" + f + ",0", "gotek72"), 0);
    DiscGeometry g = layout_geometry(layouts[1]);
    Bytes buf(512);

    ASSERT_EQ(tav_option_set(d.inst, GOTEK_OPTION_PARTITION, 3), 0);
    int16_t value = 0;
    ASSERT_EQ(tav_option_get(d.inst, GOTEK_OPTION_PARTITION, &value), 0);
    EXPECT_EQ(value, 3);
    ASSERT_EQ(tav_read_sector(d.inst, &g, buf.data(), 0, 0, 1), 0);
    EXPECT_EQ(buf, Bytes(512, 0x13));

    // 1000 is the first number past the range. A refused value must leave the earlier choice of
    // slot 3 in force.
    for (int16_t bad : {(int16_t)1000, (int16_t)-1, (int16_t)32767})
        EXPECT_EQ(tav_option_set(d.inst, GOTEK_OPTION_PARTITION, bad), TAV_ERR_BAD_FEATURE_VALUE);
    ASSERT_EQ(tav_option_get(d.inst, GOTEK_OPTION_PARTITION, &value), 0);
    EXPECT_EQ(value, 3);
    // Option names are compared with case, and an unknown name gives a different error from a bad
    // value.
    EXPECT_EQ(tav_option_set(d.inst, "gotek:partition", 1), TAV_ERR_FEATURE_NOT_AVAILABLE);
    EXPECT_EQ(tav_option_get(d.inst, "GOTEK:SLOT", &value), TAV_ERR_FEATURE_NOT_AVAILABLE);

    const char *name = nullptr;
    ASSERT_EQ(tav_option_enum(d.inst, 0, &name), 0);
    EXPECT_STREQ(name, GOTEK_OPTION_PARTITION);
    EXPECT_EQ(tav_option_enum(d.inst, 1, &name), TAV_ERR_FEATURE_NOT_AVAILABLE);

    // A slot past the end of the file reads as missing.
    ASSERT_EQ(tav_option_set(d.inst, GOTEK_OPTION_PARTITION, 4), 0);
    EXPECT_EQ(tav_read_sector(d.inst, &g, buf.data(), 0, 0, 1), TAV_ERR_MISSING_ADDRESS_MARK);
}

// Every stored sector is written whole into its place in the slot (a block
// shorter than the sector with the sector's filler after it); a disc with
// a sector the slot has no place for is refused before the slot is
// blanked.
TEST(Gotek, ImportWritesWhole512ByteSectorsIntoTheSlotOrRefuses)
{
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.driver);
        const Bytes half = pattern(256, 0, 0, 1);
        // Fills a store with sectors that all have a place in the slot: the first and last sector
        // of a track, a block with no data, and a track on the last whole cylinder. An ASSERT in
        // here leaves only the lambda, not the test.
        auto placeable = [&](BlockStore *store) {
            ASSERT_EQ(put_track(store, 0, 0,
                                {{1, half, 0x99, 512, true},
                                 {(uint8_t)l.sectors, pattern(512, 0, 0, l.sectors), 0, 512}}),
                      0);
            ASSERT_EQ(put_track(store, 1, 1, {{2, {}, 0x42, 512}}), 0);
            ASSERT_EQ(put_track(store, l.cylinders - 1, 1, {{1, pattern(512, 1, 1, 1), 0, 512}}),
                      0);
        };
        TempDir dir;
        const std::string f = dir.file("c.img");
        const std::string name = std::string(l.prefix) + f + ",1";
        {
            Store s;
            ASSERT_EQ(vstore_create(&s.store, nullptr, VSTORE_TYPE_DSK2), 0);
            placeable(s.store);
            write_file(f, Bytes(3 * l.slot_size, 0x33));
            Disc d;
            ASSERT_EQ(d.open(name, l.driver), 0);
            ASSERT_EQ(d.import_store(s.store, nullptr), 0);
            EXPECT_NE(d.inst->dirty, 0);
            ASSERT_EQ(d.close(), 0);
        }
        Bytes expected(3 * l.slot_size, 0x33);
        // The whole slot is blanked, spare sectors included, before the stored sectors are laid
        // over it. Slots 0 and 2 keep 0x33.
        std::fill(expected.begin() + l.slot_size, expected.begin() + 2 * l.slot_size, 0xE5);
        auto place = [&](uint32_t c, uint32_t h, uint32_t sector, const Bytes &b) {
            std::copy(b.begin(), b.end(),
                      expected.begin() + (long)sector_offset(l, 1, c, h, sector));
        };
        // The 256-byte block must be followed by its own filler 0x99, not by the 0xE5 of the
        // blanked slot.
        Bytes first = half;
        first.resize(512, 0x99);
        place(0, 0, 1, first);
        place(0, 0, l.sectors, pattern(512, 0, 0, l.sectors));
        place(1, 1, 2, Bytes(512, 0x42));
        place(l.cylinders - 1, 1, 1, pattern(512, 1, 1, 1));
        EXPECT_EQ(read_file(f), expected);

        // Each row breaks one rule of placement. The cylinder row is refused although its sector 1
        // would still fall in the spare sectors (index 3060 of 3072), since only whole cylinders
        // count. The file to compare with is the one the successful import left.
        expect_refused_tracks(
            {
                {"sector 0", 2, 0, {{0, pattern(512, 9, 9, 0), 0, 512}}},
                {"a sector past the track", 2, 0,
                 {{(uint8_t)(l.sectors + 1), pattern(512, 9, 9, 9), 0, 512}}},
                {"a third side", 0, 2, {{1, pattern(512, 0, 2, 1), 0, 512}}},
                {"a cylinder past the slot", l.cylinders, 0, {{1, pattern(512, 8, 8, 8), 0, 512}}},
                {"a 256-byte sector", 2, 0, {{1, half, 0, 256}}},
            },
            placeable, name, l.driver, f, expected, nullptr, "Gotek");
    }
}

// With this sidedness, side 1 carries sector numbers 19 to 36, and the driver takes off 18 to find
// the place on the track.
TEST(Gotek, ExtendedSurfaceNumbersSideOneOnFromSideZero)
{
    TempDir dir;
    const std::string f = dir.file("c.img");
    write_file(f, Bytes(SLOT1440, 0x33));
    DiscGeometry g = geometry(SIDES_EXTSURFACE, 80, 2, 18, 1, 512);
    Disc d;
    ASSERT_EQ(d.open("gotek:" + f + ",0", "gotek"), 0);
    Bytes data = pattern(512, 2, 1, 19);
    ASSERT_EQ(tav_write_sector(d.inst, &g, data.data(), 2, 1, 19), 0);
    // 37 - 18 is 19, one past the end of the track.
    EXPECT_EQ(tav_write_sector(d.inst, &g, data.data(), 2, 1, 37), TAV_ERR_MISSING_ADDRESS_MARK);
    // Reading back with ordinary numbering shows where the sector really went: number 19 on side 1
    // is that side's sector 1.
    DiscGeometry plain = g;
    plain.sidedness = SIDES_ALT;
    Bytes buf(512);
    ASSERT_EQ(tav_read_sector(d.inst, &plain, buf.data(), 2, 1, 1), 0);
    EXPECT_EQ(buf, data);

    // A store whose side-1 IDs continue from side 0 goes to side 1's sectors.
    Store s;
    ASSERT_EQ(vstore_create(&s.store, nullptr, VSTORE_TYPE_DSK2), 0);
    ASSERT_EQ(put_track(s.store, 0, 1, {{36, pattern(512, 0, 1, 36), 0, 512}}), 0);
    // Import needs the geometry here to bring number 36 down to sector 18 of side 1, at (18 + 17)
    // * 512 = 17920. It also blanks the slot, so the read-back above has to come first.
    ASSERT_EQ(d.import_store(s.store, &g), 0);
    ASSERT_EQ(d.close(), 0);
    Bytes file = read_file(f);
    EXPECT_EQ(slice(file, sector_offset(layouts[0], 0, 0, 1, 18), 512), pattern(512, 0, 1, 36));
}

TEST(Gotek, ImportPastTheEndOfTheFileLeavesNoGap)
{
    TempDir dir;
    const std::string f = dir.file("short.img");
    write_file(f, Bytes(1000, 0x11));
    // The store stays empty: importing it only blanks the slot, which is enough to make the file
    // grow.
    Store s;
    ASSERT_EQ(vstore_create(&s.store, nullptr, VSTORE_TYPE_DSK2), 0);
    Disc d;
    ASSERT_EQ(d.open("gotek:" + f + ",2", "gotek"), 0);
    ASSERT_EQ(d.import_store(s.store, nullptr), 0);
    ASSERT_EQ(d.close(), 0);
    Bytes file = read_file(f);
    // The file now reaches the end of slot 2. The bytes from 1000 up to the slot's start at
    // 3145728 must hold 0xE5 like the slot itself, not zeros.
    ASSERT_EQ(file.size(), 3 * SLOT1440);
    EXPECT_TRUE(all_equal(file, 0, 1000, 0x11));
    EXPECT_TRUE(all_equal(file, 1000, file.size() - 1000, 0xE5));
}

// A collection whose every byte tells its place apart.
Bytes numbered(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(i * 7 + i / 4099);
    return b;
}

// A store with data in every sector of the first cylinders.
void fill_store(BlockStore *store)
{
    for (uint16_t c = 0; c < 40; ++c)
        for (uint16_t h = 0; h < 2; ++h) {
            std::vector<StoredSector> sectors;
            for (uint8_t s = 1; s <= 18; ++s) sectors.push_back({s, pattern(512, c, h, s), 0, 512});
            ASSERT_EQ(put_track(store, c, h, sectors), 0);
        }
}

// An import into a slot that fails part way (a file-size limit stops the
// writes) leaves the collection byte for byte as it was, at its old
// length, whether the slot held an image, lay past the end or the file
// was empty; the slot's old bytes kept meanwhile are gone.  A successful
// import leaves nothing beside the collection either.
TEST(Gotek, FailedImportPutsTheSlotAndTheLengthBack)
{
    struct Case {
        const char *what;
        size_t size;      // of the collection
        unsigned slot;
        rlim_t limit;     // no write may reach past this offset
    };
    const Case cases[] = {
        {"slot 1 of three", 3 * SLOT1440, 1, 2 << 20},
        {"slot 3 of a collection of one and a bit", SLOT1440 + 1000, 3, 5 << 20},
        {"slot 0 of an empty file", 0, 0, 1 << 20},
    };
    Store s;
    ASSERT_EQ(vstore_create(&s.store, nullptr, VSTORE_TYPE_DSK2), 0);
    fill_store(s.store);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string f = dir.file("coll.img");
        const Bytes old = numbered(c.size);
        write_file(f, old);
        Disc d;
        ASSERT_EQ(d.open("gotek:" + f + "," + std::to_string(c.slot), "gotek"), 0);
        int err, saved;
        {
            tavtest::FileSizeLimit limit(c.limit);
            ASSERT_TRUE(limit.ok());
            err = d.import_store(s.store, nullptr);
            saved = errno;
        }
        EXPECT_EQ(err, TAV_ERR_SYSTEM);
        EXPECT_EQ(saved, EFBIG);
        ASSERT_EQ(d.close(), 0);
        EXPECT_TRUE(read_file(f) == old) << "the collection changed";
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"coll.img"});

        ASSERT_EQ(d.open("gotek:" + f + "," + std::to_string(c.slot), "gotek"), 0);
        ASSERT_EQ(d.import_store(s.store, nullptr), 0);
        ASSERT_EQ(d.close(), 0);
        const Bytes now = read_file(f);
        ASSERT_EQ(now.size(), std::max<size_t>(c.size, (c.slot + 1) * SLOT1440));
        EXPECT_EQ(slice(now, sector_offset(layouts[0], c.slot, 39, 1, 18), 512),
                  pattern(512, 39, 1, 18));
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"coll.img"});
    }
}

// An import killed part way (at its first write past a file-size limit)
// leaves the slot's old bytes under a name beside the collection, and the
// other slots as they were.
TEST(Gotek, KilledImportLeavesTheOldSlotUnderAName)
{
    TempDir dir;
    const std::string f = dir.file("coll.img");
    const Bytes old = numbered(3 * SLOT1440);
    write_file(f, old);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Store s;
        if (vstore_create(&s.store, nullptr, VSTORE_TYPE_DSK2) != 0) _exit(2);
        fill_store(s.store);
        Disc d;
        if (d.open("gotek:" + f + ",1", "gotek") != 0) _exit(3);
        std::signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit = {2 << 20, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
        d.import_store(s.store, nullptr);
        _exit(5);  // the import went past the limit: never reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    std::vector<std::string> names = dir.entries();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "coll.img");
    EXPECT_EQ(names[1].rfind("coll.img.tavrin-", 0), 0u) << names[1];
    EXPECT_TRUE(read_file(dir.file(names[1])) == slice(old, SLOT1440, SLOT1440));
    const Bytes now = read_file(f);
    ASSERT_EQ(now.size(), old.size());
    EXPECT_TRUE(slice(now, 0, SLOT1440) == slice(old, 0, SLOT1440));
    EXPECT_TRUE(slice(now, 2 * SLOT1440, SLOT1440) == slice(old, 2 * SLOT1440, SLOT1440));
}

TEST(Gotek, ExportWithoutGeometryFollowsTheSlotsBootSector)
{
    TempDir dir;
    const std::string f = dir.file("c.img");
    Bytes content(2 * SLOT1440, 0xC7);
    Bytes unknown(512, 0xC7);
    // Checks the premise of the test: a boot sector full of 0xC7 must not be recognised, or the
    // fallback to the slot's own format would not be exercised.
    DiscGeometry probe{};
    ASSERT_NE(tav_geometry_from_boot(&probe, unknown.data()), 0);

    // Without mkfs.fat the test still runs, leaving out the part with a real boot sector.
    bool have_fat = !tavtest::find_tool("mkfs.fat").empty();
    if (have_fat) {
        ASSERT_EQ(tavtest::run_tool("mkfs.fat", {"-C", dir.file("fat.img"), "1440"}).exit_code, 0);
        Bytes fat = read_file(dir.file("fat.img"));
        ASSERT_EQ(fat.size(), 1474560u);
        // The image is shorter than the slot, so the rest of slot 1 keeps 0xC7. Those bytes must
        // not matter, as the boot sector limits the export to 80 cylinders.
        std::copy(fat.begin(), fat.end(), content.begin() + SLOT1440);
    }
    write_file(f, content);

    Disc d;
    ASSERT_EQ(d.open("gotek:" + f + ",0", "gotek"), 0);
    // An unrecognised boot sector: the 1440K format over the whole slot.
    Store s;
    ASSERT_EQ(d.export_store(&s.store, nullptr), 0);
    DiscGeometry g{};
    ASSERT_EQ(vstore_get_geometry(s.store, &g), 0);
    EXPECT_EQ(g.cylinders, 85);
    EXPECT_EQ(g.heads, 2);
    EXPECT_EQ(g.sectors, 18);
    EXPECT_EQ(g.secsize, 512);
    EXPECT_EQ(g.datarate, RATE_HD);
    // The same variable receives the next export, so this store is closed first.
    vstore_close(&s.store);

    if (have_fat) {
        ASSERT_EQ(tav_option_set(d.inst, GOTEK_OPTION_PARTITION, 1), 0);
        ASSERT_EQ(d.export_store(&s.store, nullptr), 0);
        ASSERT_EQ(vstore_get_geometry(s.store, &g), 0);
        EXPECT_EQ(g.cylinders, 80);
        EXPECT_EQ(g.heads, 2);
        EXPECT_EQ(g.sectors, 18);
        vstore_close(&s.store);
    }

    // The whole 85-cylinder area must be there.
    ASSERT_EQ(d.close(), 0);
    // 85 cylinders take 1566720 bytes. One byte less leaves the last sector incomplete, and the
    // export must fail instead of giving a shortened store.
    write_file(f, Bytes(85 * 36 * 512 - 1, 0xC7));
    ASSERT_EQ(d.open("gotek:" + f + ",0", "gotek"), 0);
    BlockStore *store = nullptr;
    EXPECT_EQ(d.export_store(&store, nullptr), TAV_ERR_MISSING_ADDRESS_MARK);
    EXPECT_EQ(store, nullptr);
}

// A disc written into a 720K slot comes back whole from an export without
// a geometry, although its boot sector describes less of it (an
// 80-cylinder disc whose boot sector says 360K); with nothing in the slot
// beyond what the boot sector says, the export is the boot sector's disc.
TEST(Gotek, ExportKeepsEverySectorThatTheSlotHolds)
{
    const Bytes fat360 = tavtest::make_fat_image(tavtest::kFat360);
    const Bytes boot(fat360.begin(), fat360.begin() + 512);
    struct Case {
        const char *what;
        uint16_t cylinders;   // of the disc written into the slot
        uint16_t exported;    // cylinders of the export's geometry
    } cases[] = {
        {"the boot sector's disc", 40, 40},
        {"80 cylinders", 80, 80},
        {"the slot's last cylinder", 113, 113},
    };
    const Layout &l = layouts[1];
    const uint16_t sectors = 9;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Store in;
        ASSERT_EQ(vstore_create(&in.store, nullptr, VSTORE_TYPE_DSK2), 0);
        for (uint16_t cyl = 0; cyl < c.cylinders; ++cyl)
            for (uint16_t h = 0; h < 2; ++h) {
                std::vector<StoredSector> track;
                for (uint16_t s = 1; s <= sectors; ++s)
                    track.push_back({(uint8_t)s, cyl + h + s == 1 ? boot
                                                                   : pattern(512, cyl, h, s)});
                ASSERT_EQ(put_track(in.store, cyl, h, track), 0);
            }
        TempDir dir;
        const std::string name = std::string(l.prefix) + dir.file("c.img") + ",1";
        {
            Disc d;
            ASSERT_EQ(d.create(name, l.driver), 0);
            ASSERT_EQ(d.import_store(in.store, nullptr), 0);
            ASSERT_EQ(d.close(), 0);
        }
        Store out;
        ASSERT_EQ(open_export(name, l.driver, out), 0);
        DiscGeometry g{};
        ASSERT_EQ(vstore_get_geometry(out.store, &g), 0);
        EXPECT_EQ(g.cylinders, c.exported);
        EXPECT_EQ(g.heads, 2);
        EXPECT_EQ(g.sectors, sectors);
        for (uint16_t cyl = 0; cyl < c.cylinders; ++cyl)
            for (uint16_t h = 0; h < 2; ++h) {
                TrackHeader *t = nullptr;
                ASSERT_EQ(vstore_get_track_header(out.store, &t, cyl, h), 0);
                ASSERT_NE(t, nullptr) << "track " << cyl << "/" << h << " is lost";
                EXPECT_EQ(t->count, sectors);
                for (uint16_t s = 1; s <= sectors && s <= t->count; ++s) {
                    const Bytes want = cyl + h + s == 1 ? boot : pattern(512, cyl, h, s);
                    EXPECT_EQ(t->sectors[s - 1].id_sector, s);
                    EXPECT_EQ(stored_data(out.store, t->sectors[s - 1]), want)
                        << "sector " << cyl << "/" << h << "/" << s;
                }
                free(t);
            }
    }
}

// Collections built the way users build them: FAT images made by
// mkfs.fat/mcopy, laid one after another into slots.  mtools reads each slot
// at its offset; the driver must see exactly the same images there, and what
// it writes into a slot must be a disc mtools and fsck.fat accept.
TEST(Gotek, CollectionsOfFatImagesMatchWhatMtoolsReads)
{
    TAVTEST_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mdir", "mtype", "fsck.fat");
    struct Kind {
        const Layout &layout;
        const char *kib;
    } kinds[] = {{layouts[0], "1440"}, {layouts[1], "720"}};
    const tavtest::RunOptions mt = tavtest::mtools_options();
    for (const Kind &k : kinds) {
        const Layout &l = k.layout;
        SCOPED_TRACE(l.driver);
        TempDir dir;
        const std::string coll = dir.file("coll.img");
        Bytes collection;
        std::vector<Bytes> images;
        for (int i = 0; i < 3; ++i) {
            const std::string img = dir.file("disc" + std::to_string(i) + ".img");
            const std::string txt = dir.file("note.txt");
            // The notes are 100, 800 and 1500 bytes of 'a', 'b' and 'c', so the images differ in
            // both directory and data, and the last note spans several sectors.
            write_file(txt, Bytes(100 + 700 * i, (uint8_t)('a' + i)));
            ASSERT_EQ(tavtest::run_tool("mkfs.fat", {"-C", "-n", "DISC" + std::to_string(i), img, k.kib})
                          .exit_code,
                      0);
            ASSERT_EQ(tavtest::run_tool("mcopy", {"-i", img, txt, "::NOTE.TXT"}, mt).exit_code, 0);
            images.push_back(read_file(img));
            // The image itself is kept at its real size for comparison; only this copy is padded
            // with zeros to the slot size.
            Bytes slot = images.back();
            slot.resize(l.slot_size, 0);
            collection.insert(collection.end(), slot.begin(), slot.end());
        }
        write_file(coll, collection);

        Disc d;
        ASSERT_EQ(d.open(std::string(l.prefix) + coll + ",0", l.driver), 0);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            // One open disc walks through the slots by the option alone, so the geometry is asked
            // for again after each change.
            ASSERT_EQ(tav_option_set(d.inst, GOTEK_OPTION_PARTITION, (int16_t)i), 0);
            DiscGeometry g{};
            ASSERT_EQ(tav_get_geometry(d.inst, &g), 0);
            // The geometry must describe the image, not the slot: 80 * 2 * 18 * 512 = 1474560
            // bytes for the larger kind.
            ASSERT_EQ(size_t(g.cylinders) * g.heads * g.sectors * g.secsize, images[i].size());
            Bytes disc;
            Bytes buf(g.secsize);
            // Cylinder, then head, then sector is the order of the image file, so the sectors read
            // can simply be joined and compared.
            for (uint16_t c = 0; c < g.cylinders; ++c)
                for (uint16_t h = 0; h < g.heads; ++h)
                    for (uint16_t s = 1; s <= g.sectors; ++s) {
                        ASSERT_EQ(tav_read_sector(d.inst, &g, buf.data(), c, h, s), 0);
                        disc.insert(disc.end(), buf.begin(), buf.end());
                    }
            EXPECT_EQ(disc, images[i]);
            // mtools takes a byte offset after "@@", so slot 1 of the larger kind becomes
            // "coll.img@@1572864".
            const std::string at = coll + "@@" + std::to_string(uint64_t(i) * l.slot_size);
            const std::string own = dir.file("disc" + std::to_string(i) + ".img");
            EXPECT_EQ(tavtest::run_tool("mdir", {"-i", at, "::"}, mt).out,
                      tavtest::run_tool("mdir", {"-i", own, "::"}, mt).out);
        }

        // Slot 2 replaced by a copy of disc 0, through a store.
        Disc raw;
        ASSERT_EQ(raw.open(dir.file("disc0.img"), "raw"), 0);
        DiscGeometry g{};
        ASSERT_EQ(tav_get_geometry(raw.inst, &g), 0);
        Store s;
        ASSERT_EQ(raw.export_store(&s.store, &g), 0);
        // The option has to be set before the import, which writes to whichever slot is selected;
        // the loop above ended on slot 2, and this makes it explicit.
        ASSERT_EQ(tav_option_set(d.inst, GOTEK_OPTION_PARTITION, 2), 0);
        ASSERT_EQ(d.import_store(s.store, &g), 0);
        ASSERT_EQ(d.close(), 0);

        const std::string at = coll + "@@" + std::to_string(2 * l.slot_size);
        // Slot 2 held 1500 bytes of 'c' before, so 100 bytes of 'a' prove that directory,
        // allocation table and data were all replaced.
        EXPECT_EQ(tavtest::run_tool("mtype", {"-i", at, "::NOTE.TXT"}, mt).out, std::string(100, 'a'));
        Bytes after = read_file(coll);
        ASSERT_EQ(after.size(), 3 * l.slot_size);
        EXPECT_EQ(slice(after, 0, 2 * l.slot_size), slice(collection, 0, 2 * l.slot_size));
        EXPECT_EQ(slice(after, 2 * l.slot_size, images[0].size()), images[0]);
        // fsck.fat is given a file of its own that holds just the image, without the slot's
        // padding; "-n" makes it check without changing anything.
        write_file(dir.file("slot2.img"), slice(after, 2 * l.slot_size, images[0].size()));
        EXPECT_EQ(tavtest::run_tool("fsck.fat", {"-n", dir.file("slot2.img")}).exit_code, 0);
    }
}

} // namespace
