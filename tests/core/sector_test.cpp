#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/handle_internal.h"
#include "core_fake_disc.h"
#include "tavrin/compress.h"
#include "tavrin/driver.h"

using namespace tavrin;

namespace {

class Sectors : public ::testing::Test {
protected:
    // Tests call this themselves instead of relying on SetUp, because each needs its own geometry.
    // The geometry is also kept in the fixture, since the sector calls take it again as an
    // argument. The fake is reset before the open so that the driver finds a disc of the new
    // shape.
    void open_disc(const DiscGeometry &g, const char *driver = "fakedisc")
    {
        geometry = g;
        fake::current().reset(g);
        ASSERT_EQ(tav_open_list(fake::disc_list, &inst, "mem", driver, "none", nullptr, nullptr),
                  TAV_ERR_NONE);
    }
    void TearDown() override
    {
        // A test whose open failed leaves this null, and there is then nothing to close.
        if (inst) {
            // The read-only test points this at a local variable that is gone once the test body
            // ends, so it must be detached before tav_close looks at the instance.
            inst->compression = nullptr;
            EXPECT_EQ(tav_close(&inst), TAV_ERR_NONE);
        }
    }
    fake::Disc &disc() { return fake::current(); }

    DriverInstance *inst = nullptr;
    DiscGeometry geometry{};
};

TEST_F(Sectors, DerivedClassReadsAndWritesThroughItsParentsSlots)
{
    open_disc(fake::geometry(2, 2, 9), "fakederived");
    std::vector<uint8_t> out(512, 0x5A), in(512);
    ASSERT_EQ(tav_write_sector(inst, &geometry, out.data(), 1, 1, 9), TAV_ERR_NONE);
    EXPECT_EQ(inst->dirty, 1);
    ASSERT_EQ(tav_read_sector(inst, &geometry, in.data(), 1, 1, 9), TAV_ERR_NONE);
    EXPECT_EQ(in, out);
    // The last sector of the disc holds it.
    EXPECT_EQ(disc().image[disc().image.size() - 1], 0x5A);

    // The lookup yields the class that fills the slot, not the class the disc was opened with:
    // read_sector is found in the parent, open in the derived class itself, and a slot that no
    // class in the chain fills gives null.
    EXPECT_EQ(TAV_SLOT(inst, read_sector), &fake::disc_class);
    EXPECT_EQ(TAV_SLOT(inst, open), &fake::derived_class);
    EXPECT_EQ(TAV_SLOT(inst, format_track), nullptr);
    EXPECT_EQ(TAV_SLOT(inst, import_from_store), nullptr);
    // Offsets that are no slot find nothing.
    EXPECT_EQ(tav_find_slot_class(inst, offsetof(DriverClass, names)), nullptr);
    // One byte into a slot is inside the structure but is not the start of a slot; the next check
    // uses the first offset past the structure.
    EXPECT_EQ(tav_find_slot_class(inst, offsetof(DriverClass, read_sector) + 1), nullptr);
    EXPECT_EQ(tav_find_slot_class(inst, sizeof(DriverClass)), nullptr);
    EXPECT_EQ(tav_find_slot_class(nullptr, offsetof(DriverClass, read_sector)), nullptr);
}

TEST_F(Sectors, EmptySlotsAreNotSupported)
{
    // A class that fills nothing but open and close; the instance still
    // names it when the fixture closes the disc after this body returns.
    static const DriverClass bare = [] {
        DriverClass c = fake::make_class(sizeof(fake::Instance), nullptr, "bare\0", "Bare");
        c.open = fake::open;
        c.close = fake::close;
        return c;
    }();
    static const DriverClass *const list[] = {&bare, nullptr};
    geometry = fake::geometry(1, 1, 9);
    // No driver name is given, so the open has to settle on the single class in the list.
    ASSERT_EQ(tav_open_list(list, &inst, "mem", nullptr, "none", nullptr, nullptr), 0);
    uint8_t buf[512] = {};
    SectorId id;
    int deleted = 0;
    EXPECT_EQ(tav_read_sector(inst, &geometry, buf, 0, 0, 1), TAV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(tav_write_sector(inst, &geometry, buf, 0, 0, 1), TAV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(tav_read_sector_ext(inst, &geometry, buf, 0, 0, 0, 0, 1, 512, &deleted),
              TAV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(tav_write_sector_ext(inst, &geometry, buf, 0, 0, 0, 0, 1, 512, 0),
              TAV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(tav_read_sector_id(inst, &geometry, 0, 0, &id), TAV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(tav_read_logical_sector_id(inst, &geometry, 0, &id), TAV_ERR_NOT_SUPPORTED);
    // The refused writes must not mark the disc as changed.
    EXPECT_EQ(inst->dirty, 0);
}

TEST_F(Sectors, NullArgumentsAreBadPointers)
{
    open_disc(fake::geometry(1, 1, 9));
    uint8_t buf[512];
    SectorId id;
    EXPECT_EQ(tav_read_sector(nullptr, &geometry, buf, 0, 0, 1), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_read_sector(inst, nullptr, buf, 0, 0, 1), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_read_sector(inst, &geometry, nullptr, 0, 0, 1), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_write_sector(inst, &geometry, nullptr, 0, 0, 1), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_read_sector_ext(inst, &geometry, nullptr, 0, 0, 0, 0, 1, 512, nullptr),
              TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_write_sector_ext(nullptr, &geometry, buf, 0, 0, 0, 0, 1, 512, 0),
              TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_read_sector_id(inst, &geometry, 0, 0, nullptr), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_write_logical_sector(nullptr, &geometry, buf, 0), TAV_ERR_BAD_POINTER);
    // The class pointer is taken away to imitate an instance without a driver, and put back
    // because TearDown still closes this instance.
    const DriverClass *cls = inst->cls;
    inst->cls = nullptr;
    EXPECT_EQ(tav_read_sector(inst, &geometry, buf, 0, 0, 1), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_read_sector_id(inst, &geometry, 0, 0, &id), TAV_ERR_BAD_POINTER);
    inst->cls = cls;
    // The pointer checks come before any driver call, so the fake has counted nothing.
    EXPECT_EQ(disc().read_calls + disc().write_calls + disc().id_calls, 0);
}

// Recoverable medium errors (-10 to -23) are tried again while the retry
// count allows; everything else is returned after the first try.
TEST_F(Sectors, RetriesOnlyRecoverableMediumErrors)
{
    open_disc(fake::geometry(1, 1, 9));
    uint8_t buf[512] = {};
    inst->retries = 3;
    // Each code is queued once. For -23 the first try uses up the script and the second succeeds,
    // giving 0 after 2 calls; -24 lies outside the range and comes back after 1 call.
    for (int code = -99; code <= 0; ++code) {
        const bool retried = code >= -23 && code <= -10;
        disc().script = {code};
        disc().read_calls = disc().write_calls = 0;
        EXPECT_EQ(tav_read_sector(inst, &geometry, buf, 0, 0, 1), retried ? 0 : code) << code;
        EXPECT_EQ(disc().read_calls, retried ? 2 : 1) << code;

        disc().script = {code};
        // Cleared for each code, since an earlier successful write would otherwise hide a failing
        // one that wrongly sets it.
        inst->dirty = 0;
        EXPECT_EQ(tav_write_sector(inst, &geometry, buf, 0, 0, 1), retried ? 0 : code) << code;
        EXPECT_EQ(disc().write_calls, retried ? 2 : 1) << code;
        EXPECT_EQ(inst->dirty, retried || code == 0 ? 1 : 0) << code;
    }
}

TEST_F(Sectors, TriesEndAtTheRetryCount)
{
    open_disc(fake::geometry(1, 1, 9));
    uint8_t buf[512] = {};
    int deleted = 0;
    // The count is the total number of tries, not the extra ones: with 2, the queued success in
    // third place is not reached, and the caller gets the error of the last try, not the first.
    inst->retries = 2;
    disc().script = {TAV_ERR_DATA_ERROR, TAV_ERR_NO_DATA, TAV_ERR_NONE};
    EXPECT_EQ(tav_read_sector_ext(inst, &geometry, buf, 0, 0, 0, 0, 1, 512, &deleted),
              TAV_ERR_NO_DATA);
    EXPECT_EQ(disc().read_calls, 2);

    disc().script = {TAV_ERR_SEEK_FAIL, TAV_ERR_SEEK_FAIL};
    EXPECT_EQ(tav_write_sector_ext(inst, &geometry, buf, 0, 0, 0, 0, 1, 512, 0),
              TAV_ERR_SEEK_FAIL);
    EXPECT_EQ(inst->dirty, 0);

    // No try at all.
    inst->retries = 0;
    disc().read_calls = disc().write_calls = 0;
    // With no try made there is no driver result to return, so this error stands in for one.
    EXPECT_EQ(tav_read_sector(inst, &geometry, buf, 0, 0, 1), TAV_ERR_UNKNOWN_CONTROLLER_ERROR);
    EXPECT_EQ(tav_write_sector(inst, &geometry, buf, 0, 0, 1), TAV_ERR_UNKNOWN_CONTROLLER_ERROR);
    EXPECT_EQ(disc().read_calls + disc().write_calls, 0);
    EXPECT_EQ(inst->dirty, 0);
}

TEST_F(Sectors, SectorIdsAreReadOnceWithoutRetries)
{
    open_disc(fake::geometry(80, 2, 10, SIDES_OUTBACK));
    inst->retries = 5;
    SectorId id{};
    disc().script = {TAV_ERR_MISSING_ADDRESS_MARK};
    // Five tries are allowed, yet the single queued error is returned after one call.
    EXPECT_EQ(tav_read_sector_id(inst, &geometry, 3, 1, &id), TAV_ERR_MISSING_ADDRESS_MARK);
    EXPECT_EQ(disc().id_calls, 1);
    // Logical track 159 is cylinder 0 of side 1 out and back.
    ASSERT_EQ(tav_read_logical_sector_id(inst, &geometry, 159, &id), 0);
    EXPECT_EQ(id.cylinder, 0);
    EXPECT_EQ(id.head, 1);
    // 80 cylinders by 2 heads gives tracks 0 to 159, so 160 is the first one out of range. It is
    // refused before the driver is asked, which keeps the count at 2.
    EXPECT_EQ(tav_read_logical_sector_id(inst, &geometry, 160, &id), TAV_ERR_BAD_PARAMETER);
    EXPECT_EQ(disc().id_calls, 2);
}

TEST_F(Sectors, ComplementedDiscsStoreInvertedData)
{
    DiscGeometry g = fake::geometry(1, 1, 9);
    g.recmode = RECMODE_MFM | RECMODE_COMPLEMENT;
    open_disc(g);
    const std::vector<uint8_t> zeros(512, 0x00), ones(512, 0xFF);

    std::vector<uint8_t> buf = zeros;
    ASSERT_EQ(tav_write_sector(inst, &geometry, buf.data(), 0, 0, 1), 0);
    // The driver receives an inverted copy: 0x00 from the caller arrives as 0xFF.
    EXPECT_EQ(disc().last_written, ones);
    EXPECT_EQ(buf, zeros);  // the caller's buffer is left alone
    std::vector<uint8_t> in(512, 0x33);
    ASSERT_EQ(tav_read_sector(inst, &geometry, in.data(), 0, 0, 1), 0);
    EXPECT_EQ(in, zeros);

    // The extended forms invert exactly length bytes.
    std::vector<uint8_t> part(512, 0x0F);
    ASSERT_EQ(tav_write_sector_ext(inst, &geometry, part.data(), 0, 0, 0, 0, 2, 100, 0), 0);
    EXPECT_EQ(disc().last_written, std::vector<uint8_t>(100, 0xF0));
    std::vector<uint8_t> back(512, 0x77);
    int deleted = 0;
    ASSERT_EQ(tav_read_sector_ext(inst, &geometry, back.data(), 0, 0, 0, 0, 2, 100, &deleted), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 100),
              std::vector<uint8_t>(100, 0x0F));
    // Byte 100 is the first past the requested length; inverting it as well would have turned 0x77
    // into 0x88.
    EXPECT_EQ(back[100], 0x77);

    // A failed read is inverted too.
    disc().script = {TAV_ERR_SECTOR_MISMATCH};
    // Starting from zeros makes the inversion visible: the buffer comes back as 0xFF although the
    // call reports an error, so callers cannot count on it being unchanged.
    std::vector<uint8_t> failed(512, 0x00);
    EXPECT_EQ(tav_read_sector(inst, &geometry, failed.data(), 0, 0, 1), TAV_ERR_SECTOR_MISMATCH);
    EXPECT_EQ(failed, ones);
}

TEST_F(Sectors, ReadOnlyCompressionRefusesEveryWrite)
{
    open_disc(fake::geometry(1, 1, 9));
    CompressInstance ci{};
    ci.read_only = 1;
    inst->compression = &ci;
    uint8_t buf[512] = {};
    EXPECT_EQ(tav_write_sector(inst, &geometry, buf, 0, 0, 1), TAV_ERR_READ_ONLY);
    EXPECT_EQ(tav_write_sector_ext(inst, &geometry, buf, 0, 0, 0, 0, 1, 512, 0),
              TAV_ERR_READ_ONLY);
    EXPECT_EQ(tav_write_logical_sector(inst, &geometry, buf, 0), TAV_ERR_READ_ONLY);
    // The refusal happens above the driver, and the disc is not marked as changed either.
    EXPECT_EQ(disc().write_calls, 0);
    EXPECT_EQ(inst->dirty, 0);
    // Reads still work, and a writable compression instance lets writes through.
    EXPECT_EQ(tav_read_sector(inst, &geometry, buf, 0, 0, 1), 0);
    ci.read_only = 0;
    EXPECT_EQ(tav_write_logical_sector(inst, &geometry, buf, 0), 0);
    EXPECT_EQ(inst->dirty, 1);
}

TEST_F(Sectors, LogicalSectorsGoThroughTheConversion)
{
    // Extended surface: the driver is given the recorded sector numbers.
    DiscGeometry g = fake::geometry(80, 2, 10, SIDES_EXTSURFACE);
    open_disc(g);
    std::vector<uint8_t> buf(512, 0xA5);
    ASSERT_EQ(tav_write_logical_sector(inst, &geometry, buf.data(), 15), 0);
    // With 10 sectors a track, logical sector 15 is index 5 on the second track, cylinder 0 head
    // 1. Numbering from 1 makes that 6, and the second side continues after the first side's 10,
    // giving 16.
    EXPECT_EQ(disc().last_sector, 16);
    EXPECT_EQ(disc().image[15 * 512], 0xA5);
    std::vector<uint8_t> in(512);
    ASSERT_EQ(tav_read_logical_sector(inst, &geometry, in.data(), 15), 0);
    EXPECT_EQ(in, buf);

    // Past the end of the disc, the driver is not called.
    disc().read_calls = disc().write_calls = 0;
    // 80 * 2 * 10 = 1600 sectors, numbered 0 to 1599, so 1600 is the first invalid one. The
    // largest 32-bit value below also covers arithmetic that could wrap round to a valid sector.
    EXPECT_EQ(tav_read_logical_sector(inst, &geometry, in.data(), 1600), TAV_ERR_BAD_PARAMETER);
    EXPECT_EQ(tav_write_logical_sector(inst, &geometry, in.data(), 0xFFFFFFFFu),
              TAV_ERR_BAD_PARAMETER);
    EXPECT_EQ(disc().read_calls + disc().write_calls, 0);
}

}  // namespace
