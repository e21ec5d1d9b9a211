// The logical driver: sectors in the logical order of the caller's geometry,
// written through at once, exported to and imported from a block store.
#include <gtest/gtest.h>

#include "direct_support.h"
#include "drivers/logical.h"
#include "oracle_tool.h"
#include "tavrin/driver.h"
#include "tavrin/probe.h"
#include "tavrin/store.h"

using namespace tavrin;

using namespace direct_test;

namespace {

// The full disc is small enough to check byte by byte: 3 cylinders by 2 heads by 4 sectors of 128
// bytes is 24 sectors, or 3072 bytes. Sector numbers run from F, so a track holds 1 to 4, and
// position k on a track carries number F + k unless the sidedness numbers side 1 differently.
constexpr uint16_t C = 3, H = 2, S = 4, F = 1, Z = 128;

// The logical sector of (c, h, k-th sector) under each side order, worked
// out independently of the library's conversions.
uint32_t expected_logical(uint8_t sidedness, uint16_t c, uint16_t h, uint16_t k)
{
    // The track is counted first, because the sidedness only reorders tracks; the order of sectors
    // inside a track stays the same.
    uint32_t track = 0;
    switch (sidedness) {
    // Head 0 runs outwards and head 1 comes back: cylinder 2 head 1 is track 3, right after
    // cylinder 2 head 0, and cylinder 0 head 1 is track 5, the last.
    case SIDES_OUTBACK: track = h == 0 ? c : 2 * C - 1 - c; break;
    // All of head 0 comes before head 1, both counted from cylinder 0, so cylinder 1 head 1 is 1 *
    // 3 + 1 = track 4.
    case SIDES_OUTOUT: track = h * C + c; break;
    // SIDES_ALT and SIDES_EXTSURFACE share this order, in which the heads alternate: cylinder 1
    // head 1 is track 3. They differ in how side 1 is numbered, not in where its tracks lie.
    default: track = c * H + h; break;
    }
    // The result counts sectors from 0, so callers multiply it by Z to get a byte offset.
    return track * S + k;
}

// Data goes in through the driver and is then looked up in the raw file, so a conversion that is
// wrong in the same way for reads and writes still fails here.
TEST(Logical, SectorsLieInTheLogicalOrderOfEachSidedness)
{
    for (uint8_t sidedness : {SIDES_ALT, SIDES_OUTBACK, SIDES_OUTOUT, SIDES_EXTSURFACE}) {
        // Without the cast the uint8_t would be printed as a character instead of a number.
        SCOPED_TRACE(int(sidedness));
        TempDir dir;
        DiscGeometry g = geometry(sidedness, C, H, S, F, Z);
        Disc d;
        ASSERT_EQ(d.create(dir.file("l.img"), "logical"), 0);
        fill_disc(d.inst, g);
        expect_disc(d.inst, g);
        ASSERT_EQ(d.close(), 0);

        Bytes file = read_file(dir.file("l.img"));
        // An exact size shows that the image holds sectors only, with no header or trailer.
        ASSERT_EQ(file.size(), size_t(C) * H * S * Z);
        // The offset uses the position k, while the expected pattern uses the number sector_number
        // gives for that position. Keeping the two apart matters for SIDES_EXTSURFACE, where
        // position 0 of side 1 is number 5.
        for (uint16_t c = 0; c < C; ++c)
            for (uint16_t h = 0; h < H; ++h)
                for (uint16_t k = 0; k < S; ++k)
                    EXPECT_EQ(slice(file, expected_logical(sidedness, c, h, k) * Z, Z),
                              pattern(Z, c, h, sector_number(g, h, k)))
                        << c << "/" << h << "/" << k;
    }
}

TEST(Logical, ExtendedSurfaceTakesSideOnesRecordedNumbers)
{
    TempDir dir;
    DiscGeometry g = geometry(SIDES_EXTSURFACE, C, H, S, F, Z);
    Disc d;
    ASSERT_EQ(d.create(dir.file("e.img"), "logical"), 0);
    Bytes data = pattern(Z, 0, 1, 5);
    // Side 1 is numbered 5..8; its per-side numbers 1..4 are not its own.
    EXPECT_EQ(tav_write_sector(d.inst, &g, data.data(), 0, 1, 5), 0);
    EXPECT_EQ(tav_write_sector(d.inst, &g, data.data(), 0, 1, 1), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_write_sector(d.inst, &g, data.data(), 0, 1, 9), TAV_ERR_BAD_POINTER);
    ASSERT_EQ(d.close(), 0);
    Bytes file = read_file(dir.file("e.img"));
    ASSERT_EQ(file.size(), size_t(S + 1) * Z);
    EXPECT_EQ(slice(file, S * Z, Z), data);
}

TEST(Logical, WritesFillGapsAndBadAddressesLeaveTheFileAlone)
{
    TempDir dir;
    const std::string path = dir.file("g.img");
    DiscGeometry g = geometry(SIDES_ALT, C, H, S, F, Z);
    Disc d;
    ASSERT_EQ(d.create(path, "logical"), 0);
    Bytes buf(Z);
    // The address is valid in this geometry, but the new image holds no sectors yet, so the read
    // reports a missing sector and not a bad parameter.
    EXPECT_EQ(tav_read_sector(d.inst, &g, buf.data(), 0, 0, 1), TAV_ERR_MISSING_ADDRESS_MARK);

    // Number 4 on cylinder 2 head 1 is the last sector of the disc. Writing it first makes
    // everything before it a gap.
    Bytes data = pattern(Z, 2, 1, 4);
    ASSERT_EQ(tav_write_sector(d.inst, &g, data.data(), 2, 1, 4), 0);
    // Position 3 of track 5 is logical sector 23, so the file must end at 23 * 128 + 128 = 3072
    // bytes.
    const uint32_t end = expected_logical(SIDES_ALT, 2, 1, 3) * Z + Z;

    // Cylinder 3 and head 2 are each one past the last. A sector number below F gets a different
    // error, TAV_ERR_BAD_POINTER. The size and content checks after the close show that none of
    // these calls changed the file.
    EXPECT_EQ(tav_write_sector(d.inst, &g, data.data(), 3, 0, 1), TAV_ERR_BAD_PARAMETER);
    EXPECT_EQ(tav_write_sector(d.inst, &g, data.data(), 0, 2, 1), TAV_ERR_BAD_PARAMETER);
    EXPECT_EQ(tav_write_sector(d.inst, &g, data.data(), 0, 0, 0), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_read_sector(d.inst, &g, buf.data(), 3, 0, 1), TAV_ERR_BAD_PARAMETER);
    const DriverClass *fmt = TAV_SLOT(d.inst, format_track);
    ASSERT_NE(fmt, nullptr);
    EXPECT_EQ(fmt->format_track(d.inst, &g, 3, 0, nullptr, 0), TAV_ERR_BAD_PARAMETER);

    // A sector before the one written reads as the fill.
    ASSERT_EQ(tav_read_sector(d.inst, &g, buf.data(), 1, 0, 2), 0);
    EXPECT_EQ(buf, Bytes(Z, 0xE5));

    // Seeking is bounded by the geometry: cylinder 2 head 1 is the last valid pair, and one step
    // past either limit fails with TAV_ERR_SEEK_FAIL, not the TAV_ERR_BAD_PARAMETER that reads and
    // writes give.
    const DriverClass *seek = TAV_SLOT(d.inst, seek_track);
    ASSERT_NE(seek, nullptr);
    EXPECT_EQ(seek->seek_track(d.inst, &g, 2, 1), 0);
    EXPECT_EQ(seek->seek_track(d.inst, &g, C, 0), TAV_ERR_SEEK_FAIL);
    EXPECT_EQ(seek->seek_track(d.inst, &g, 0, H), TAV_ERR_SEEK_FAIL);
    ASSERT_EQ(d.close(), 0);

    Bytes file = read_file(path);
    ASSERT_EQ(file.size(), end);
    EXPECT_TRUE(all_equal(file, 0, end - Z, 0xE5));
    EXPECT_EQ(slice(file, end - Z, Z), data);

    // A format writes the filler over the whole track, past the old end.
    ASSERT_EQ(d.open(path, "logical"), 0);
    // Two different fillers tell the tracks apart. Cylinder 1 head 1 is track 3, bytes 1536 to
    // 2047; cylinder 2 head 1 is track 5, bytes 2560 to 3071, which replaces the sector written
    // earlier.
    ASSERT_EQ(TAV_SLOT(d.inst, format_track)->format_track(d.inst, &g, 1, 1, nullptr, 0x4E), 0);
    ASSERT_EQ(TAV_SLOT(d.inst, format_track)->format_track(d.inst, &g, 2, 1, nullptr, 0xF6), 0);
    ASSERT_EQ(d.close(), 0);
    file = read_file(path);
    EXPECT_TRUE(all_equal(file, expected_logical(SIDES_ALT, 1, 1, 0) * Z, S * Z, 0x4E));
    EXPECT_TRUE(all_equal(file, expected_logical(SIDES_ALT, 2, 1, 0) * Z, S * Z, 0xF6));
    EXPECT_EQ(file.size(), end);
}

TEST(Logical, ExportAndImportCarryEverySectorAcrossSidedness)
{
    TempDir dir;
    DiscGeometry g = geometry(SIDES_ALT, C, H, S, F, Z);
    Disc src;
    ASSERT_EQ(src.create(dir.file("a.img"), "logical"), 0);
    fill_disc(src.inst, g);
    // One uniform track travels as filler bytes, without data blocks.
    ASSERT_EQ(TAV_SLOT(src.inst, format_track)->format_track(src.inst, &g, 1, 0, nullptr, 0xE5), 0);

    Store s;
    ASSERT_EQ(src.export_store(&s.store, &g), 0);
    DiscGeometry stored{};
    ASSERT_EQ(vstore_get_geometry(s.store, &stored), 0);
    EXPECT_EQ(stored.cylinders, C);
    EXPECT_EQ(stored.sectors, S);
    EXPECT_EQ(stored.secsize, Z);

    TrackHeader *t = nullptr;
    ASSERT_EQ(vstore_get_track_header(s.store, &t, 1, 0), 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->count, S);
    // With no copies stored, a sector is described by its filler alone, yet it still keeps its
    // recorded number, here 1 to 4.
    for (uint16_t k = 0; k < S; ++k) {
        EXPECT_EQ(t->sectors[k].copies, 0);
        EXPECT_EQ(t->sectors[k].filler, 0xE5);
        EXPECT_EQ(t->sectors[k].id_sector, F + k);
    }
    // The caller owns each track header it gets and must free it before the pointer is used for
    // the next one.
    free(t);
    ASSERT_EQ(vstore_get_track_header(s.store, &t, 2, 1), 0);
    ASSERT_NE(t, nullptr);
    // Index 3 is sector number 4. Its content is not uniform, so one copy of the data is stored;
    // size code 0 means 128 bytes.
    EXPECT_EQ(t->sectors[3].copies, 1);
    EXPECT_EQ(t->sectors[3].id_cylinder, 2);
    EXPECT_EQ(t->sectors[3].id_head, 1);
    EXPECT_EQ(t->sectors[3].size_code, 0);
    EXPECT_EQ(stored_data(s.store, t->sectors[3]), pattern(Z, 2, 1, 4));
    free(t);

    // Into an out-and-back image that was longer than the disc: its length
    // stays and everything the disc does not cover reads 0xE5.
    const std::string dest = dir.file("b.img");
    // The old image is 6144 bytes, twice the disc. The value 0x11 is neither a filler nor an empty
    // byte in this test, so anything left over would be seen.
    write_file(dest, Bytes(2 * C * H * S * Z, 0x11));
    Disc out;
    ASSERT_EQ(out.open(dest, "logical"), 0);
    DiscGeometry ob = g;
    // Only the sidedness changes, so the import has to place sectors by cylinder, head and number
    // and cannot copy the tracks in their old file order.
    ob.sidedness = SIDES_OUTBACK;
    ASSERT_EQ(out.import_store(s.store, &ob), 0);
    EXPECT_NE(out.inst->dirty, 0);
    Bytes buf(Z);
    for (uint16_t c = 0; c < C; ++c)
        for (uint16_t h = 0; h < H; ++h)
            for (uint16_t k = 0; k < S; ++k) {
                ASSERT_EQ(tav_read_sector(out.inst, &ob, buf.data(), c, h, F + k), 0);
                EXPECT_EQ(buf, c == 1 && h == 0 ? Bytes(Z, 0xE5) : pattern(Z, c, h, F + k));
            }
    ASSERT_EQ(out.close(), 0);
    Bytes file = read_file(dest);
    EXPECT_EQ(file.size(), size_t(2) * C * H * S * Z);
    // The disc covers bytes 0 to 3071; the second half must have lost its 0x11.
    EXPECT_TRUE(all_equal(file, C * H * S * Z, C * H * S * Z, 0xE5));
    // Cylinder 0 head 1 is the last track of an out-and-back image.
    EXPECT_EQ(slice(file, (2 * C - 1) * S * Z, Z), pattern(Z, 0, 1, 1));
}

TEST(Logical, ExtendedSurfaceRoundTripKeepsRecordedIds)
{
    TempDir dir;
    DiscGeometry g = geometry(SIDES_EXTSURFACE, C, H, S, F, Z);
    Disc src;
    ASSERT_EQ(src.create(dir.file("a.img"), "logical"), 0);
    fill_disc(src.inst, g);
    // Closing and opening again makes the export work from the image file alone. The recorded ids
    // then have to come from the geometry, since the image stores none.
    ASSERT_EQ(src.close(), 0);
    ASSERT_EQ(src.open(dir.file("a.img"), "logical"), 0);

    Store s;
    ASSERT_EQ(src.export_store(&s.store, &g), 0);
    TrackHeader *t = nullptr;
    ASSERT_EQ(vstore_get_track_header(s.store, &t, 1, 1), 0);
    ASSERT_NE(t, nullptr);
    // On this sidedness side 1 is recorded with head 0 and goes on counting, so its numbers are 5
    // to 8.
    for (uint16_t k = 0; k < S; ++k) {
        EXPECT_EQ(t->sectors[k].id_head, 0);
        EXPECT_EQ(t->sectors[k].id_sector, F + S + k);
    }
    free(t);

    Disc out;
    ASSERT_EQ(out.create(dir.file("b.img"), "logical"), 0);
    ASSERT_EQ(out.import_store(s.store, &g), 0);
    ASSERT_EQ(out.close(), 0);
    // Equal files show that the recorded ids led each sector back to its own place on import.
    EXPECT_EQ(read_file(dir.file("b.img")), read_file(dir.file("a.img")));
}

// Every stored sector goes to its logical place: a block shorter than the
// sector leaves the sector's filler after its data.  Without a geometry
// nothing can be placed; a disc with a sector the geometry has no place
// for is refused before the image is touched.
TEST(Logical, ImportPlacesEverySectorOrRefuses)
{
    TempDir dir;
    DiscGeometry g = geometry(SIDES_ALT, C, H, S, F, Z);
    const Bytes one = pattern(Z, 0, 0, 1), shorter = slice(pattern(Z, 0, 0, 2), 0, 100);
    const std::vector<StoredSector> placeable = {
        {1, one, 0, Z}, {2, shorter, 0x77, Z, true}, {3, {}, 0x55, Z}, {4, {}, 0xE5, Z}};
    const std::string path = dir.file("i.img");
    const Bytes old(C * H * S * Z, 0x22);
    {
        Store s;
        ASSERT_EQ(vstore_create(&s.store, nullptr, VSTORE_TYPE_DSK2), 0);
        ASSERT_EQ(put_track(s.store, 0, 0, placeable), 0);
        write_file(path, old);
        Disc d;
        ASSERT_EQ(d.open(path, "logical"), 0);
        EXPECT_EQ(d.import_store(s.store, nullptr), TAV_ERR_BAD_FORMAT);
        EXPECT_EQ(read_file(path), old);

        ASSERT_EQ(d.import_store(s.store, &g), 0);
        ASSERT_EQ(d.close(), 0);
    }
    Bytes file = read_file(path);
    ASSERT_EQ(file.size(), size_t(C) * H * S * Z);
    EXPECT_EQ(slice(file, 0, Z), one);
    Bytes second = shorter;
    second.resize(Z, 0x77);
    EXPECT_EQ(slice(file, Z, Z), second);
    EXPECT_TRUE(all_equal(file, 2 * Z, Z, 0x55));
    EXPECT_TRUE(all_equal(file, 3 * Z, file.size() - 3 * Z, 0xE5));

    expect_refused_tracks(
        {
            {"a number below the first", 0, 1, {{0, pattern(Z, 9, 9, 0), 0, Z}}},
            {"a number past the last", 0, 1, {{S + 1, pattern(Z, 9, 9, 9), 0, Z}}},
            {"a cylinder past the last", C, 0, {{1, pattern(Z, 7, 7, 7), 0, Z}}},
            {"a head past the last", 0, H, {{1, pattern(Z, 6, 6, 6), 0, Z}}},
            {"another length", 1, 0, {{1, pattern(2 * Z, 1, 0, 1), 0, 2 * Z}}},
            {"a sector missing", 1, 0,
             {{1, pattern(Z, 1, 0, 1), 0, Z}, {2, pattern(Z, 1, 0, 2), 0, Z},
              {4, pattern(Z, 1, 0, 4), 0, Z}}},
        },
        [&](BlockStore *store) { ASSERT_EQ(put_track(store, 0, 0, placeable), 0); }, path,
        "logical", path, old, &g, "logical");
}

TEST(Logical, FailedExportsLeaveNoStore)
{
    scratch::ScratchDir dir("tavdirect", scratch::Temp::here);
    DiscGeometry g = geometry(SIDES_ALT, C, H, S, F, Z);
    struct Case {
        const char *what;
        Bytes content;
        bool with_geometry;
        int expected;
    } cases[] = {
        {"shorter than a boot sector", Bytes(511, 0), false, TAV_ERR_BAD_FORMAT},
        {"unrecognised boot sector", Bytes(4096, 0xC7), false, 1},
        {"geometry beyond the end", Bytes(Z * 5, 0x12), true, TAV_ERR_MISSING_ADDRESS_MARK},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // An expected value of 1 marks the row whose code is worked out here, which is why the
        // loop takes the cases by non-const reference.
        if (c.expected == 1) {
            // Whatever the boot-sector recognisers answer for it.
            DiscGeometry probe{};
            c.expected = tav_geometry_from_boot(&probe, c.content.data());
            ASSERT_NE(c.expected, 0);
        }
        std::string path = dir.file("x.dat");
        write_file(path, c.content);
        Disc d;
        ASSERT_EQ(d.open(path, "logical"), 0);
        // The pointer starts as a non-null address that is no store, so finding it null afterwards
        // proves that the failed export cleared it. It must not be dereferenced.
        BlockStore *store = reinterpret_cast<BlockStore *>(&d);
        EXPECT_EQ(d.export_store(&store, c.with_geometry ? &g : nullptr), c.expected);
        EXPECT_EQ(store, nullptr);
        ASSERT_EQ(d.close(), 0);
        std::filesystem::remove(path);
        // With the image removed, anything still in the directory would be left over from the
        // failed export.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

TEST(Logical, ExportWithoutGeometryFollowsTheBootSector)
{
    TAVTEST_REQUIRE_TOOLS("mkfs.fat");
    TempDir dir;
    const std::string path = dir.file("fat.img");
    // The size is given in blocks of 1024 bytes: 720 of them make 737280 bytes, which is 80
    // cylinders by 2 heads by 9 sectors of 512 bytes.
    ASSERT_EQ(tavtest::run_tool("mkfs.fat", {"-C", "-f", "2", "-n", "LOGICAL", path, "720"}).exit_code, 0);
    Disc d;
    ASSERT_EQ(d.open(path, "logical"), 0);
    Store s;
    ASSERT_EQ(d.export_store(&s.store, nullptr), 0);
    // The boot sector's geometry serves the copy but is not stored.
    char key[4];
    // The key is four bytes without a terminating zero, so it is copied by length.
    memcpy(key, VSTORE_KEY_GEOMETRY, 4);
    uint16_t length = 0;
    // The query offers no room at all, so a stored geometry block would be answered with
    // TAV_ERR_OVERRUN. Any other answer means there is none.
    EXPECT_NE(vstore_get_keyed_block(s.store, key, nullptr, &length), TAV_ERR_OVERRUN);
    uint16_t cylinders = 0, heads = 0;
    ASSERT_EQ(vstore_track_extent(s.store, &cylinders, &heads), 0);
    EXPECT_EQ(cylinders, 80);
    EXPECT_EQ(heads, 2);

    // Written back through a fresh image, the disc is byte for byte the same.
    DiscGeometry g{};
    // The store carries no geometry and an import without one is refused, so it is taken from the
    // source disc.
    ASSERT_EQ(tav_get_geometry(d.inst, &g), 0);
    Disc out;
    ASSERT_EQ(out.create(dir.file("copy.img"), "logical"), 0);
    ASSERT_EQ(out.import_store(s.store, &g), 0);
    ASSERT_EQ(out.close(), 0);
    EXPECT_EQ(read_file(dir.file("copy.img")), read_file(path));
}

} // namespace
