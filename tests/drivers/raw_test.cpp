// The raw drivers: images stored track after track in alternate, out-and-out
// or out-and-back order of the sides.
#include <gtest/gtest.h>

#include "direct_support.h"
#include "drivers/raw.h"
#include "programs_files.h"
#include "tavrin/driver.h"
#include "tavrin/probe.h"
#include "tavrin/store.h"

using namespace tavrin;

using namespace direct_test;

namespace {

constexpr uint16_t C = 3, H = 2, S = 3, F = 1, Z = 128;

// Track number of (c, h) in each class's file, worked out independently.
uint32_t expected_track(const std::string &driver, uint16_t c, uint16_t h)
{
    if (driver == "rawob")
        return h == 0 ? c : 2 * C - 1 - c;
    if (driver == "rawoo")
        return h * C + c;
    return c * H + h;
}

std::vector<std::string> dump_lines;
void collect_line(const char *line) { dump_lines.emplace_back(line); }

TEST(Raw, EachClassLaysTracksOutInItsOwnOrder)
{
    struct Case {
        const char *driver;
        uint8_t sidedness;
    } cases[] = {
        {"raw", SIDES_ALT},      {"rawalt", SIDES_ALT},         {"rawoo", SIDES_ALT},
        {"rawob", SIDES_ALT},    {"raw", SIDES_EXTSURFACE},     {"rawob", SIDES_OUTOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " sidedness " + std::to_string(c.sidedness));
        TempDir dir;
        DiscGeometry g = geometry(c.sidedness, C, H, S, F, Z);
        Disc d;
        ASSERT_EQ(d.create(dir.file("r.img"), c.driver), 0);
        fill_disc(d.inst, g);
        expect_disc(d.inst, g);
        ASSERT_EQ(d.close(), 0);

        // The geometry's own sidedness never changes the class's order.
        const std::string order = std::string(c.driver) == "rawalt" ? "raw" : c.driver;
        Bytes file = read_file(dir.file("r.img"));
        ASSERT_EQ(file.size(), size_t(C) * H * S * Z);
        for (uint16_t cyl = 0; cyl < C; ++cyl)
            for (uint16_t h = 0; h < H; ++h)
                for (uint16_t k = 0; k < S; ++k)
                    EXPECT_EQ(slice(file, (expected_track(order, cyl, h) * S + k) * Z, Z),
                              pattern(Z, cyl, h, sector_number(g, h, k)))
                        << cyl << "/" << h << "/" << k;
    }
}

TEST(Raw, ReadsAreUncheckedWritesStayInTheirTrack)
{
    TempDir dir;
    const std::string path = dir.file("u.img");
    DiscGeometry g = geometry(SIDES_ALT, C, H, S, F, Z);
    Disc d;
    ASSERT_EQ(d.create(path, "raw"), 0);
    fill_disc(d.inst, g);
    ASSERT_EQ(d.close(), 0);
    const Bytes before = read_file(path);
    ASSERT_EQ(d.open(path, "raw"), 0);

    // Sector F + S of a track is the first sector of the next one.
    Bytes buf(Z);
    ASSERT_EQ(tav_read_sector(d.inst, &g, buf.data(), 0, 0, F + S), 0);
    EXPECT_EQ(buf, pattern(Z, 0, 1, F));
    // Sector F - 1 lies 65535 sectors past the track's start.
    EXPECT_EQ(tav_read_sector(d.inst, &g, buf.data(), 0, 0, F - 1), TAV_ERR_MISSING_ADDRESS_MARK);

    EXPECT_EQ(tav_write_sector(d.inst, &g, buf.data(), 0, 0, F + S), TAV_ERR_MISSING_ADDRESS_MARK);
    EXPECT_EQ(tav_write_sector(d.inst, &g, buf.data(), 0, 0, F - 1), TAV_ERR_MISSING_ADDRESS_MARK);

    const DriverClass *seek = TAV_SLOT(d.inst, seek_track);
    ASSERT_NE(seek, nullptr);
    EXPECT_EQ(seek->seek_track(d.inst, &g, C - 1, H - 1), 0);
    EXPECT_EQ(seek->seek_track(d.inst, &g, C, 0), TAV_ERR_SEEK_FAIL);
    EXPECT_EQ(seek->seek_track(d.inst, &g, 0, H), TAV_ERR_SEEK_FAIL);
    SectorId id{};
    EXPECT_EQ(tav_read_sector_id(d.inst, &g, 0, 0, &id), TAV_ERR_NOT_SUPPORTED);
    ASSERT_EQ(d.close(), 0);
    EXPECT_EQ(read_file(path), before);
}

TEST(Raw, OpenAcceptsAnyFileAndDumpsIt)
{
    struct Case {
        const char *driver;
        const char *heading;
    } cases[] = {
        {"raw", "Raw / POSIX disk image"},
        {"rawob", "Raw / POSIX disk image"},
        {"logical", "Raw / logically ordered disk image"},
    };
    TempDir dir;
    const std::string path = dir.file("any.bin");
    Bytes content = {'H', 'e', 'l', 'l', 'o', 0, 1, 2, 3, 4, 5};
    write_file(path, content);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.driver);
        dump_lines.clear();
        DriverInstance *inst = nullptr;
        ASSERT_EQ(tav_open_ex(&inst, path.c_str(), c.driver, "none", collect_line, nullptr), 0);
        ASSERT_EQ(tav_close(&inst), 0);
        ASSERT_EQ(dump_lines.size(), 4u);
        EXPECT_EQ(dump_lines[0], "");
        EXPECT_EQ(dump_lines[1].rfind(std::string("--------  ") + c.heading + " -", 0), 0u)
            << dump_lines[1];
        EXPECT_EQ(dump_lines[2],
                  "00000000: 48 65 6c 6c 6f 00 01 02 |Hello...| Raw data");
        EXPECT_EQ(dump_lines[3], "00000008: 03 04 05                |...     |");
    }
    // An empty file is a disc too, to the raw driver.
    write_file(path, {});
    Disc d;
    EXPECT_EQ(d.open(path, nullptr), 0);
    EXPECT_STREQ(tav_driver_name(d.inst), "raw");
}

TEST(Raw, ImportWithoutGeometryPutsTracksBackToBack)
{
    // Four tracks of nine 512-byte sectors, stored in a shuffled ID order.
    Store s;
    ASSERT_EQ(vstore_create(&s.store, nullptr, VSTORE_TYPE_DSK2), 0);
    const std::pair<uint16_t, uint16_t> tracks[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (auto [c, h] : tracks) {
        std::vector<StoredSector> sectors;
        for (uint8_t id : {3, 1, 2, 4, 5, 6, 7, 8, 9})
            sectors.push_back({id, id == 5 ? Bytes{} : pattern(512, c, h, id), 0x44, 512});
        ASSERT_EQ(put_track(s.store, c, h, sectors), 0);
    }
    auto track_bytes = [](uint16_t c, uint16_t h) {
        Bytes t;
        for (uint8_t id = 1; id <= 9; ++id) {
            Bytes b = id == 5 ? Bytes(512, 0x44) : pattern(512, c, h, id);
            t.insert(t.end(), b.begin(), b.end());
        }
        return t;
    };
    struct Case {
        const char *driver;
        std::vector<std::pair<uint16_t, uint16_t>> order;
    } cases[] = {
        {"raw", {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
        {"rawoo", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
        {"rawob", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.driver);
        TempDir dir;
        const std::string path = dir.file("t.img");
        const size_t old_size = 5 * 9 * 512;
        write_file(path, Bytes(old_size, 0x33));
        Disc d;
        ASSERT_EQ(d.open(path, c.driver), 0);
        ASSERT_EQ(d.import_store(s.store, nullptr), 0);
        EXPECT_NE(d.inst->dirty, 0);
        ASSERT_EQ(d.close(), 0);
        Bytes expected;
        for (auto [cyl, h] : c.order) {
            Bytes t = track_bytes(cyl, h);
            expected.insert(expected.end(), t.begin(), t.end());
        }
        expected.resize(old_size, 0xE5);
        EXPECT_EQ(read_file(path), expected);
    }

    // The file is read back by one geometry for the whole disc: a track
    // missing, a sector missing or out of the run, or one of another
    // length would move every sector after it.
    struct Refused {
        const char *what;
        std::function<void(BlockStore *)> change;
        std::string why;
    } refused[] = {
        {"a track missing", nullptr,
         "cylinder 1 head 0 holds no track, and the format keeps no gap between tracks"},
        {"a sector missing",
         [](BlockStore *st) {
             std::vector<StoredSector> v;
             for (uint8_t id : {1, 2, 3, 4, 6, 7, 8, 9})
                 v.push_back({id, pattern(512, 1, 0, id), 0, 512});
             ASSERT_EQ(put_track(st, 1, 0, v), 0);
         },
         "cylinder 0 head 0 has 9 sectors and cylinder 1 head 0 8; every track must have the "
         "same number"},
        {"a number out of the run",
         [](BlockStore *st) {
             std::vector<StoredSector> v;
             for (uint8_t id : {1, 2, 3, 4, 68, 6, 7, 8, 9})
                 v.push_back({id, pattern(512, 1, 0, id), 0, 512});
             ASSERT_EQ(put_track(st, 1, 0, v), 0);
         },
         "the sectors of cylinder 1 head 0 are not numbered 1 to 9 without a gap"},
        {"a longer sector",
         [](BlockStore *st) {
             std::vector<StoredSector> v;
             for (uint8_t id = 1; id <= 9; ++id) {
                 const uint16_t length = id == 3 ? 1024 : 512;
                 v.push_back({id, pattern(length, 1, 0, id), 0, length});
             }
             ASSERT_EQ(put_track(st, 1, 0, v), 0);
         },
         "the disc has sectors of 512 and 1024 bytes; the format holds sectors of one length"},
        {"a third head",
         [](BlockStore *st) {
             ASSERT_EQ(put_track(st, 0, 2, {{1, pattern(512, 0, 2, 1), 0, 512}}), 0);
         },
         "cylinder 0 head 2 lies beyond the 2 heads it holds"},
    };
    for (const Refused &r : refused)
        for (const char *driver : {"raw", "rawoo", "rawob"}) {
            SCOPED_TRACE(std::string(r.what) + " / " + driver);
            Store t;
            ASSERT_EQ(vstore_create(&t.store, nullptr, VSTORE_TYPE_DSK2), 0);
            for (auto [c, h] : tracks) {
                if (!r.change && c == 1 && h == 0) continue;   // the track missing
                std::vector<StoredSector> v;
                for (uint8_t id = 1; id <= 9; ++id)
                    v.push_back({id, pattern(512, c, h, id), 0, 512});
                ASSERT_EQ(put_track(t.store, c, h, v), 0);
            }
            if (r.change) r.change(t.store);
            TempDir dir;
            const std::string path = dir.file("t.img");
            write_file(path, Bytes(4096, 0x33));
            EXPECT_EQ(expect_refused_import(path, driver, path, t.store, nullptr, driver),
                      std::string("Cannot write ") + driver + " file " + path + ": " + r.why +
                          ".\n");
        }
}

// With a geometry every stored sector goes to the place its number gives: a
// block shorter than the sector leaves 0xE5 after its data, a sector
// without data is its filler.  A disc with a sector the geometry has no
// place for is refused before the image is touched.
TEST(Raw, ImportWithGeometryPlacesEverySectorOrRefuses)
{
    const Bytes shorter = slice(pattern(Z, 0, 0, 2), 0, 50);
    auto placeable = [&](BlockStore *store) {
        for (uint16_t c = 0; c < C; ++c)
            for (uint16_t h = 0; h < H; ++h) {
                std::vector<StoredSector> v;
                for (uint8_t k = 0; k < S; ++k)
                    v.push_back({uint8_t(F + S - 1 - k), pattern(Z, c, h, F + S - 1 - k), 0, Z});
                ASSERT_EQ(put_track(store, c, h, v), 0);
            }
        ASSERT_EQ(put_track(store, 0, 0,
                            {{1, pattern(Z, 0, 0, 1), 0, Z}, {2, shorter, 0x77, Z, true},
                             {3, {}, 0x66, Z}}),
                  0);
    };
    TempDir dir;
    const std::string path = dir.file("g.img");
    const Bytes old(2 * C * H * S * Z, 0x33);
    DiscGeometry g = geometry(SIDES_ALT, C, H, S, F, Z);
    {
        Store s;
        ASSERT_EQ(vstore_create(&s.store, nullptr, VSTORE_TYPE_DSK2), 0);
        placeable(s.store);
        write_file(path, old);
        Disc d;
        ASSERT_EQ(d.open(path, "rawob"), 0);
        ASSERT_EQ(d.import_store(s.store, &g), 0);
        ASSERT_EQ(d.close(), 0);
    }
    Bytes expected(old.size(), 0xE5);
    auto place = [&](uint32_t track, uint16_t k, const Bytes &b) {
        std::copy(b.begin(), b.end(), expected.begin() + (long)((track * S + k) * Z));
    };
    place(expected_track("rawob", 0, 0), 0, pattern(Z, 0, 0, 1));
    place(expected_track("rawob", 0, 0), 1, shorter);  // 0xE5 after the short data
    place(expected_track("rawob", 0, 0), 2, Bytes(Z, 0x66));
    for (uint16_t c = 0; c < C; ++c)
        for (uint16_t h = 0; h < H; ++h)
            if (c || h)
                for (uint16_t k = 0; k < S; ++k)
                    place(expected_track("rawob", c, h), k, pattern(Z, c, h, F + k));
    EXPECT_EQ(read_file(path), expected);

    expect_refused_tracks(
        {
            {"a number below the first", 0, 1, {{0, pattern(Z, 9, 9, 0), 0, Z}}},
            {"a number past the last", 0, 1, {{F + S, pattern(Z, 9, 9, 4), 0, Z}}},
            {"a cylinder past the last", C, 0, {{1, pattern(Z, 8, 8, 8), 0, Z}}},
            {"another length", 2, 0, {{1, pattern(Z / 2, 2, 0, 1), 0, Z / 2}}},
            {"a number twice", 1, 1,
             {{2, pattern(Z, 1, 1, 2), 0, Z}, {2, pattern(Z, 1, 1, 9), 0, Z}}},
            {"a sector missing", 1, 1,
             {{1, pattern(Z, 1, 1, 1), 0, Z}, {3, pattern(Z, 1, 1, 3), 0, Z}}},
        },
        placeable, path, "rawob", path, old, &g, "rawob");
}

TEST(Raw, ConversionBetweenTrackOrdersKeepsEverySector)
{
    TempDir dir;
    DiscGeometry g = geometry(SIDES_ALT, C, H, S, F, Z);
    Disc src;
    ASSERT_EQ(src.create(dir.file("a.img"), "raw"), 0);
    fill_disc(src.inst, g);

    // Exports `from` into a new image of the driver, which must then hold
    // every sector.
    auto copy_into = [&](Disc &from, Disc &to, const char *name, const char *driver) {
        Store s;
        ASSERT_EQ(from.export_store(&s.store, &g), 0);
        ASSERT_EQ(to.create(dir.file(name), driver), 0);
        ASSERT_EQ(to.import_store(s.store, &g), 0);
        expect_disc(to.inst, g);
    };
    Disc ob, oo;
    ASSERT_NO_FATAL_FAILURE(copy_into(src, ob, "b.img", "rawob"));
    ASSERT_NO_FATAL_FAILURE(copy_into(ob, oo, "c.img", "rawoo"));
    ASSERT_EQ(oo.close(), 0);
    Bytes file = read_file(dir.file("c.img"));
    EXPECT_EQ(slice(file, expected_track("rawoo", 0, 1) * S * Z, Z), pattern(Z, 0, 1, F));
}

TEST(Raw, SampleImagesSurviveExportAndImport)
{
    const std::string samples = std::string(TAV_SAMPLES_DIR) + "/raw_fat";
    if (!std::filesystem::is_directory(samples))
        GTEST_SKIP() << "no sample folder " << samples;
    int tried = 0;
    for (const auto &entry : std::filesystem::directory_iterator(samples)) {
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        Bytes original = read_file(path);
        ASSERT_GE(original.size(), 512u);
        DiscGeometry boot{};
        if (tav_geometry_from_boot(&boot, original.data()) != 0)
            continue;  // no boot sector to take a geometry from
        Disc d;
        ASSERT_EQ(d.open(path, "raw"), 0);
        Store s;
        ASSERT_EQ(d.export_store(&s.store, nullptr), 0);
        DiscGeometry g{};
        ASSERT_EQ(tav_get_geometry(d.inst, &g), 0);
        TempDir dir;
        Disc out;
        ASSERT_EQ(out.create(dir.file("copy.img"), "raw"), 0);
        ASSERT_EQ(out.import_store(s.store, &g), 0);
        ASSERT_EQ(out.close(), 0);
        Bytes copy = read_file(dir.file("copy.img"));
        const size_t disc = size_t(g.cylinders) * g.heads * g.sectors * g.secsize;
        ASSERT_EQ(copy.size(), disc);
        EXPECT_EQ(copy, slice(original, 0, disc));
        ++tried;
    }
    EXPECT_GT(tried, 0);
}

// A headerless image holds no geometry.  Without one named, the export
// takes it from the boot sector, and a file longer than that geometry
// covers would lose its rest: the export is refused, naming the image and
// both sizes.  With the geometry named, it exports as named.
// A file longer than its boot sector's geometry would lose the rest (it
// converts with the geometry named), and one shorter than it lacks sectors
// of the disc: both are refused with the two sizes.
TEST(Raw, ExportRefusesAFileLongerThanItsBootSectorsGeometry)
{
    const Bytes fat = tavtest::make_fat_image(tavtest::kFat360);
    Bytes longer = fat;
    longer.resize(fat.size() + 9 * 512, 0x5A);
    const Bytes shorter(fat.begin(), fat.end() - 9 * 512);
    DiscGeometry g = geometry(SIDES_ALT, 40, 2, 9, 1, 512);
    const struct {
        const Bytes &file;
        const char *holds, *says;
        int err, named_err;   // without a geometry and with it
    } cases[] = {
        {longer, " holds 373248 bytes", "covers only 368640 of them; name the disc's format",
         TAV_ERR_BAD_FORMAT, TAV_ERR_NONE},
        {shorter, " holds 364032 bytes", "needs 368640.", TAV_ERR_MISSING_ADDRESS_MARK,
         TAV_ERR_MISSING_ADDRESS_MARK},
    };
    for (const auto &c : cases)
    for (const char *driver : {"raw", "rawoo", "rawob", "logical"}) {
        SCOPED_TRACE(std::string(driver) + c.holds);
        TempDir dir;
        const std::string path = dir.file("long.img");
        write_file(path, c.file);
        Disc d;
        ASSERT_EQ(d.open(path, driver), 0);
        Store s;
        testing::internal::CaptureStderr();
        EXPECT_EQ(d.export_store(&s.store, nullptr), c.err);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.store, nullptr);
        EXPECT_NE(said.find(path + c.holds), std::string::npos) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;

        ASSERT_EQ(d.export_store(&s.store, &g), c.named_err);
        EXPECT_EQ(s.store != nullptr, c.named_err == TAV_ERR_NONE);
        ASSERT_EQ(d.close(), 0);

        // A file of exactly the boot sector's geometry exports without one.
        write_file(path, fat);
        Disc whole;
        ASSERT_EQ(whole.open(path, driver), 0);
        Store t;
        EXPECT_EQ(whole.export_store(&t.store, nullptr), 0);
    }
}

// Without a geometry the tracks go back to back, each at its own length:
// the 128 KiB tracks of a hard disc image too.  Two sectors of one number
// on a track would not both come back, so such a disc is refused before
// the image is touched.
TEST(Raw, ImportWithoutGeometryTakesLongTracksAndRefusesANumberTwice)
{
    TempDir dir;
    const std::string myz80 = dir.file("hd.myz80");
    const Bytes one = pattern(1024, 3, 0, 17), two = pattern(1024, 63, 0, 127);
    {
        Disc hd;
        ASSERT_EQ(hd.create(myz80, "myz80"), 0);
        DiscGeometry g{};
        ASSERT_EQ(tav_get_geometry(hd.inst, &g), 0);
        ASSERT_EQ(tav_write_sector(hd.inst, &g, one.data(), 3, 0, 17), 0);
        ASSERT_EQ(tav_write_sector(hd.inst, &g, two.data(), 63, 0, 127), 0);
        ASSERT_EQ(hd.close(), 0);
    }
    Store s;
    ASSERT_EQ(open_export(myz80, "myz80", s), 0);
    const std::string path = dir.file("hd.img");
    {
        Disc d;
        ASSERT_EQ(d.create(path, "raw"), 0);
        ASSERT_EQ(d.import_store(s.store, nullptr), 0);
        ASSERT_EQ(d.close(), 0);
    }
    Bytes expected(64 * 128 * 1024, 0xE5);
    std::copy(one.begin(), one.end(), expected.begin() + (3 * 128 + 17) * 1024);
    std::copy(two.begin(), two.end(), expected.begin() + (63 * 128 + 127) * 1024);
    EXPECT_EQ(read_file(path), expected);

    Store dup;
    ASSERT_EQ(vstore_create(&dup.store, nullptr, VSTORE_TYPE_DSK2), 0);
    ASSERT_EQ(put_track(dup.store, 0, 0,
                        {{0xC1, pattern(512, 0, 0, 1), 0, 512},
                         {0xC2, pattern(512, 0, 0, 5), 0, 512},
                         {0xC2, pattern(512, 0, 0, 6), 0, 512}}),
              0);
    for (const char *driver : {"raw", "rawoo", "rawob"}) {
        SCOPED_TRACE(driver);
        write_file(path, Bytes(4096, 0x33));
        EXPECT_EQ(expect_refused_import(path, driver, path, dup.store, nullptr, driver),
                  std::string("Cannot write ") + driver + " file " + path +
                      ": cylinder 0 head 0 has two sectors numbered 194.\n");
    }

    // Without a geometry the file is read back as a disc of two sides at
    // most: a third side has no place in any order.
    Store three;
    ASSERT_EQ(vstore_create(&three.store, nullptr, VSTORE_TYPE_DSK2), 0);
    for (uint16_t h = 0; h < 3; ++h)
        ASSERT_EQ(put_track(three.store, 0, h, {{1, pattern(512, 0, h, 1), 0, 512}}), 0);
    for (const char *driver : {"raw", "rawoo", "rawob"}) {
        SCOPED_TRACE(driver);
        write_file(path, Bytes(4096, 0x33));
        EXPECT_EQ(expect_refused_import(path, driver, path, three.store, nullptr, driver),
                  std::string("Cannot write ") + driver + " file " + path +
                      ": cylinder 0 head 2 lies beyond the 2 heads it holds.\n");
    }
}

} // namespace
