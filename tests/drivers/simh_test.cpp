// The SIMH driver: 127 cylinders of two sides, 32 records of 137 bytes per
// track, each carrying a 128-byte sector after three framing bytes.
#include <gtest/gtest.h>

#include "direct_support.h"
#include "run_program.h"
#include "tavrin/driver.h"
#include "tavrin/store.h"

using namespace tavrin;

using namespace direct_test;

namespace {

constexpr uint16_t Z = 128;
// The 128 data bytes have 3 bytes before them and 6 after, which makes 137. A track of 32 records
// is 4384 bytes.
constexpr uint32_t RECORD = 137;
constexpr uint32_t TRACK = 32 * RECORD;

// Gives the file offset of a sector's first data byte, past the three framing bytes. The two sides
// of a cylinder follow each other, so cylinder 1, head 1 is track 3 and its sector 0 lies at 3 *
// 32 * 137 + 3 = 13155.
uint32_t offset_of(uint32_t cylinder, uint32_t head, uint32_t sector)
{
    return ((cylinder * 2 + head) * 32 + sector) * RECORD + 3;
}

DiscGeometry fixed_geometry()
{
    return tavtest::disc_geometry({.cylinders = 127, .heads = 2, .sectors = 32, .secbase = 0,
                                   .secsize = Z, .datarate = RATE_DD, .rwgap = 42, .fmtgap = 82});
}

// Every sector of the fixed geometry.
std::vector<Bytes> read_all(DriverInstance *inst)
{
    DiscGeometry g = fixed_geometry();
    std::vector<Bytes> out;
    Bytes buf(Z);
    for (uint16_t c = 0; c < g.cylinders; ++c)
        for (uint16_t h = 0; h < g.heads; ++h)
            for (uint16_t s = 0; s < g.sectors; ++s) {
                // An ASSERT returns without a value and cannot be used in a function that returns
                // one. After a failed read the loop goes on, so the list still has 127 * 2 * 32 =
                // 8128 entries and stays comparable by position.
                EXPECT_EQ(tav_read_sector(inst, &g, buf.data(), c, h, s), 0);
                out.push_back(buf);
            }
    return out;
}

TEST(Simh, AnyFileOpensWithTheFixedGeometryAndParameters)
{
    TempDir dir;
    for (size_t size : {size_t(0), size_t(1), size_t(5000)}) {
        SCOPED_TRACE(size);
        write_file(dir.file("s.dsk"), Bytes(size, 0x00));
        Disc d;
        ASSERT_EQ(d.open(dir.file("s.dsk"), "SIMH"), 0);
        DiscGeometry g{}, want = fixed_geometry();
        ASSERT_EQ(tav_get_geometry(d.inst, &g), 0);
        EXPECT_EQ(memcmp(&g, &want, sizeof g), 0);
        int16_t v = 0;
        ASSERT_EQ(tav_option_get(d.inst, "FS:CP/M:OFF", &v), 0);
        EXPECT_EQ(v, 6);
        ASSERT_EQ(tav_option_get(d.inst, "FS:CP/M:DSM", &v), 0);
        EXPECT_EQ(v, 495);
        const DriverClass *cls = TAV_SLOT(d.inst, seek_track);
        // Cylinder 127 is already one past the last, 126, and may still be sought; the refusal
        // starts at 128.
        EXPECT_EQ(cls->seek_track(d.inst, &g, 127, 1), 0);
        EXPECT_EQ(cls->seek_track(d.inst, &g, 128, 0), TAV_ERR_SEEK_FAIL);
    }
}

TEST(Simh, SectorsSitInsideTheirRecordsAndKeepTheFraming)
{
    TempDir dir;
    const std::string path = dir.file("s.dsk");
    DiscGeometry g = fixed_geometry();
    Bytes first = pattern(Z, 0, 0, 0);
    {
        Disc d;
        ASSERT_EQ(d.create(path, "simh"), 0);
        ASSERT_EQ(tav_write_sector(d.inst, &g, first.data(), 0, 0, 0), 0);
        ASSERT_EQ(d.close(), 0);
    }
    Bytes file = read_file(path);
    // 3 framing bytes, 128 data bytes and the 4 bytes written after them make 135. The file stops
    // there and is not filled up to the full 137-byte record.
    ASSERT_EQ(file.size(), 135u);
    EXPECT_TRUE(all_equal(file, 0, 3, 0xE5));
    EXPECT_EQ(slice(file, 3, Z), first);
    EXPECT_TRUE(all_equal(file, 131, 4, 0xE5));

    // Over an existing image a write leaves the bytes around the data
    // (except the four after it) as they were.
    Bytes image(offset_of(3, 0, 0), 0x00);
    // The image is 26307 bytes of zeros, well past the end of the write at 22608 + 128 + 4 =
    // 22740. A stray 0xE5 anywhere would show up in the final comparison.
    write_file(path, image);
    Bytes p = pattern(Z, 2, 1, 5);
    EXPECT_EQ(offset_of(2, 1, 5), 22608u);
    {
        Disc d;
        ASSERT_EQ(d.open(path, "simh"), 0);
        ASSERT_EQ(tav_write_sector(d.inst, &g, p.data(), 2, 1, 5), 0);
        Bytes buf(Z);
        ASSERT_EQ(tav_read_sector(d.inst, &g, buf.data(), 2, 1, 5), 0);
        EXPECT_EQ(buf, p);
        // Beyond the end of the file every sector reads as unwritten.
        ASSERT_EQ(tav_read_sector(d.inst, &g, buf.data(), 100, 1, 31), 0);
        EXPECT_EQ(buf, Bytes(Z, 0xE5));
        // A cylinder far out must not wrap onto the start of the disc.
        ASSERT_EQ(tav_read_sector(d.inst, &g, buf.data(), 32768, 0, 5), 0);
        EXPECT_EQ(buf, Bytes(Z, 0xE5));
        ASSERT_EQ(d.close(), 0);
    }
    Bytes expected = image;
    std::copy(p.begin(), p.end(), expected.begin() + 22608);
    std::fill_n(expected.begin() + 22608 + Z, 4, 0xE5);
    EXPECT_EQ(read_file(path), expected);
}

TEST(Simh, ExtendedSurfaceNumbersContinueOnTheSecondSide)
{
    TempDir dir;
    DiscGeometry alt = fixed_geometry(), ext = alt;
    ext.sidedness = SIDES_EXTSURFACE;
    Disc d;
    ASSERT_EQ(d.create(dir.file("s.dsk"), "simh"), 0);
    Bytes p = pattern(Z, 4, 1, 5), buf(Z);
    // On head 1 the extended numbering counts on from the first side's 32 sectors, so number 37 is
    // sector 5 of the second side.
    ASSERT_EQ(tav_write_sector(d.inst, &ext, p.data(), 4, 1, 32 + 5), 0);
    ASSERT_EQ(tav_read_sector(d.inst, &alt, buf.data(), 4, 1, 5), 0);
    EXPECT_EQ(buf, p);
    ASSERT_EQ(tav_read_sector(d.inst, &ext, buf.data(), 4, 1, 32 + 5), 0);
    EXPECT_EQ(buf, p);
    DiscGeometry bad = alt;
    bad.sidedness = 4;
    // An unknown sidedness value must be refused by both calls and not mapped as if it were one of
    // the known layouts.
    EXPECT_EQ(tav_read_sector(d.inst, &bad, buf.data(), 4, 1, 5), TAV_ERR_BAD_PARAMETER);
    EXPECT_EQ(tav_write_sector(d.inst, &bad, buf.data(), 4, 1, 5), TAV_ERR_BAD_PARAMETER);
}

TEST(Simh, FormatFillsFromTheFirstDataByteToNearTheTracksEnd)
{
    TempDir dir;
    const std::string path = dir.file("s.dsk");
    DiscGeometry g = fixed_geometry();
    {
        Disc d;
        ASSERT_EQ(d.create(path, "simh"), 0);
        ASSERT_EQ(TAV_SLOT(d.inst, format_track)->format_track(d.inst, &g, 0, 0, nullptr, 0x40), 0);
        ASSERT_EQ(TAV_SLOT(d.inst, format_track)->format_track(d.inst, &g, 1, 1, nullptr, 0x41), 0);
        ASSERT_EQ(d.close(), 0);
    }
    Bytes file = read_file(path);
    // Cylinder 1, head 1 is track 3, so the file ends at 3 * 4384 + 4351 = 17503. Each fill starts
    // at byte 3 of its track and runs for 4348 bytes without a break, over the framing between
    // sectors too, stopping 33 bytes short of the track's end.
    ASSERT_EQ(file.size(), 3 * TRACK + 4351);
    EXPECT_TRUE(all_equal(file, 0, 3, 0xE5));
    EXPECT_TRUE(all_equal(file, 3, 4348, 0x40));
    // The gap from 4351 up to byte 3 of track 3 was never formatted. It is 8804 bytes long and
    // reads 0xE5.
    EXPECT_TRUE(all_equal(file, 4351, 3 * TRACK + 3 - 4351, 0xE5));
    EXPECT_TRUE(all_equal(file, 3 * TRACK + 3, 4348, 0x41));
}

TEST(Simh, ExportHoldsEveryTrackAndTheParameters)
{
    TempDir dir;
    const std::string path = dir.file("s.dsk");
    DiscGeometry g = fixed_geometry();
    Disc d;
    ASSERT_EQ(d.create(path, "simh"), 0);
    Bytes p = pattern(Z, 126, 1, 31);
    ASSERT_EQ(tav_write_sector(d.inst, &g, p.data(), 126, 1, 31), 0);
    Store s;
    ASSERT_EQ(d.export_store(&s.store, nullptr), 0);

    DiscGeometry stored{};
    ASSERT_EQ(vstore_get_geometry(s.store, &stored), 0);
    EXPECT_EQ(stored.cylinders, 127);
    EXPECT_EQ(stored.heads, 2);
    CpmParams dpb{};
    ASSERT_EQ(vstore_get_dpb(s.store, &dpb), 0);
    // The values fit together by the CP/M rules. A bsh of 4 means blocks of 2048 bytes; 254 tracks
    // less 6 reserved ones, at 4096 bytes each, make 496 blocks, numbered up to 495. The 256
    // directory entries of 32 bytes take 4 blocks, hence the four bits of 0xF0, and 256 / 4 gives
    // a cks of 64.
    EXPECT_EQ(dpb.spt, 32);
    EXPECT_EQ(dpb.bsh, 4);
    EXPECT_EQ(dpb.dsm, 495);
    EXPECT_EQ(dpb.drm, 255);
    EXPECT_EQ(dpb.al0, 0xF0);
    EXPECT_EQ(dpb.cks, 64);
    EXPECT_EQ(dpb.off, 6);

    uint16_t cylinders = 0, heads = 0;
    ASSERT_EQ(vstore_track_extent(s.store, &cylinders, &heads), 0);
    EXPECT_EQ(cylinders, 127);
    EXPECT_EQ(heads, 2);
    TrackHeader *t = nullptr;
    ASSERT_EQ(vstore_get_track_header(s.store, &t, 126, 1), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 32);
    EXPECT_EQ(t->rate, TRACK_RATE_SD);
    EXPECT_EQ(t->mode, TRACK_MODE_MFM);
    // 0x52 is 82, the fmtgap of the fixed geometry.
    EXPECT_EQ(t->gap3, 0x52);
    // Sector 0 was never written, so it is uniform and stored as a filler with no copy; sector 31
    // holds a pattern and needs one.
    EXPECT_EQ(t->sectors[0].copies, 0);
    EXPECT_EQ(t->sectors[31].copies, 1);
    EXPECT_EQ(t->sectors[31].id_head, 1);
    EXPECT_EQ(t->sectors[31].size_code, 0);
    EXPECT_EQ(stored_data(s.store, t->sectors[31]), p);
    free(t);
}

// Every stored sector goes to its record, and everything else of the image
// is blanked.  A disc with a sector SIMH has no place for (127 cylinders of
// two sides of 32 sectors of 128 bytes) is refused before the image is
// touched.
TEST(Simh, ImportPlacesEverySectorOrRefuses)
{
    TempDir dir;
    Bytes a = pattern(Z, 0, 1, 3), b = pattern(Z, 5, 0, 31);
    // Sector 0 of cylinder 5 has no data, just the filler 0x99, so an import has to expand it to
    // 128 bytes. The same tracks serve again in the refusal cases below.
    auto placeable = [&](BlockStore *store) {
        ASSERT_EQ(put_track(store, 0, 1, {{3, a, 0, Z}}), 0);
        ASSERT_EQ(put_track(store, 5, 0, {{31, b, 0, Z}, {0, {}, 0x99, Z}}), 0);
    };
    const std::string path = dir.file("s.dsk");
    {
        Store src;
        ASSERT_EQ(vstore_create(&src.store, nullptr, VSTORE_TYPE_DSK2), 0);
        placeable(src.store);
        // The image starts as zeros, so the expected 0xE5 bytes prove that the import blanked
        // everything it did not place, framing included.
        write_file(path, Bytes(20 * TRACK, 0x00));
        Disc d;
        ASSERT_EQ(d.open(path, "simh"), 0);
        ASSERT_EQ(d.import_store(src.store, nullptr), 0);
        ASSERT_EQ(d.close(), 0);
    }
    Bytes expected(20 * TRACK, 0xE5);
    std::copy(a.begin(), a.end(), expected.begin() + offset_of(0, 1, 3));
    std::copy(b.begin(), b.end(), expected.begin() + offset_of(5, 0, 31));
    std::fill_n(expected.begin() + offset_of(5, 0, 0), Z, 0x99);
    EXPECT_EQ(read_file(path), expected);

    // Each case breaks one limit by one step: sectors 0 to 31, heads 0 and 1, cylinders 0 to 126,
    // 128-byte sectors. The last gives sector 0 twice, and one record cannot hold both.
    expect_refused_tracks(
        {
            {"sector 32", 0, 0, {{32, pattern(Z, 0, 0, 32), 0, Z}}},
            {"a third side", 0, 2, {{0, pattern(Z, 0, 2, 0), 0, Z}}},
            {"cylinder 127", 127, 0, {{0, pattern(Z, 127, 0, 0), 0, Z}}},
            {"a 256-byte sector", 1, 0, {{0, pattern(256, 1, 0, 0), 0, 256}}},
            {"a number twice", 1, 0,
             {{0, pattern(Z, 1, 0, 0), 0, Z}, {0, pattern(Z, 1, 0, 1), 0, Z}}},
        },
        placeable, path, "simh", path, expected, nullptr, "SIMH");
}

std::string sample_path()
{
    return std::string(TAV_SAMPLES_DIR) + "/simh_altairz80/lifeboat-cpm2-altair-24k.dsk";
}

TEST(Simh, SampleImageDumpsAndConvertsWithoutAChangedSector)
{
    const std::string sample = sample_path();
    if (!std::filesystem::exists(sample))
        GTEST_SKIP() << "no sample " << sample;
    const std::string tavid = tavtest::program_path("tavid");
    const std::string tavconv = tavtest::program_path("tavconv");
    TAVTEST_REQUIRE_PROGRAMS("tavid", "tavconv");

    // The structure dump program names no driver, so it takes the file
    // for a raw image; named, the driver prints its own dump.
    tavtest::ProgramResult r = tavtest::run_program(tavid, {sample});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    std::vector<std::string> lines;
    {
        Disc d;
        // The callback is a plain function pointer, and a lambda that captures cannot become one.
        // A static pointer can be used without a capture.
        static std::vector<std::string> *sink;
        sink = &lines;
        ASSERT_EQ(tav_open_ex(&d.inst, sample.c_str(), "simh", "none",
                              [](const char *line) { sink->push_back(line); }, nullptr),
                  0);
    }
    ASSERT_GT(lines.size(), 337664u / 8);
    EXPECT_NE(lines[1].find("SIMH disk image"), std::string::npos) << lines[1];

    std::vector<Bytes> original;
    {
        Disc d;
        ASSERT_EQ(d.open(sample, "simh"), 0);
        original = read_all(d.inst);
    }
    TempDir dir;
    const std::string vorn = dir.file("s.vorn"), back = dir.file("back.dsk");
    // The input type has to be named because the format has no signature to recognise the file by.
    r = tavtest::run_program(tavconv, {"-itype", "simh", sample, vorn});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    r = tavtest::run_program(tavconv, {"-otype", "simh", vorn, back});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    Disc d;
    ASSERT_EQ(d.open(back, "simh"), 0);
    // Sectors are compared and not whole files: an import blanks the framing bytes to 0xE5, so
    // those may differ from the sample.
    EXPECT_TRUE(read_all(d.inst) == original);

    // Through a raw image of the same geometry and back.
    DiscGeometry g = fixed_geometry();
    Disc again;
    // A failed assertion inside the helper returns from the helper alone; this wrapper ends the
    // test too, before the disc is read.
    ASSERT_NO_FATAL_FAILURE(copy_through_raw(dir, d, g, "s.img", "again.dsk", "simh", again));
    EXPECT_TRUE(read_all(again.inst) == original);
}

} // namespace
