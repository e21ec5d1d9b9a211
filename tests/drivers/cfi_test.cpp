// The CFI driver: loading packed tracks, the geometry it works out, packing
// on write, the files it refuses, and conversions of real images.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drivers/cfi.h"
#include "imddsk_support.h"
#include "run_program.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

using namespace imddsk;

namespace {

// Blocks of a track, built from the layout.
Bytes run_block(uint16_t count, uint8_t byte)
{
    return {(uint8_t)count, (uint8_t)(0x80 | (count >> 8)), byte};
}

Bytes literal_block(const Bytes &data)
{
    Bytes b{(uint8_t)data.size(), (uint8_t)(data.size() >> 8)};
    append(b, data);
    return b;
}

// A track: its stored length, then its blocks.
Bytes track_record(const std::vector<Bytes> &blocks)
{
    Bytes body;
    for (const Bytes &b : blocks) append(body, b);
    Bytes t{(uint8_t)body.size(), (uint8_t)(body.size() >> 8)};
    append(t, body);
    return t;
}

// Data packed as literal blocks only (a valid, if poor, packing).
Bytes literal_track(const Bytes &data)
{
    std::vector<Bytes> blocks;
    for (size_t at = 0; at < data.size(); at += 0x7FFF) {
        size_t n = std::min<size_t>(0x7FFF, data.size() - at);
        blocks.push_back(literal_block(Bytes(data.begin() + (long)at, data.begin() + (long)(at + n))));
    }
    return track_record(blocks);
}

// Bytes without any run of equal neighbours, from first on.  (Counting
// from 0, the first bytes read as a PCW boot sector.)
Bytes counting(size_t n, uint8_t first = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(i % 251 + first);
    return b;
}

const CfiInstance *cfi_of(const DiscPtr &d) { return reinterpret_cast<const CfiInstance *>(d.get()); }

// A DOS boot sector for a disc of the given shape.
Bytes dos_boot(uint16_t cylinders, uint16_t heads, uint16_t sectors)
{
    Bytes b = pattern(7, 512);
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    vstore_put_le16(512, &b[11]);
    vstore_put_le16((uint16_t)(cylinders * heads * sectors), &b[19]);
    b[21] = 0xF9;
    vstore_put_le16(sectors, &b[24]);
    vstore_put_le16(heads, &b[26]);
    b[27] = 0;
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

}  // namespace

// Without a boot sector the first track's length picks the geometry; every
// track is numbered by it, placed on alternate sides, and uniform sectors
// keep no data block.
TEST(CfiTest, LoadsTracksByGuessedGeometry)
{
    ScratchDir dir;
    const Bytes track0 = pattern(1, 9216);
    Bytes track2 = pattern(3, 512);
    track2.resize(9216, 0x00);
    Bytes file = literal_track(track0);
    append(file, track_record({run_block(9216, 0xE5)}));
    append(file, track_record({literal_block(pattern(3, 512)), run_block(8704, 0x00)}));
    const std::string path = dir.file("disc.cfi");
    write_file(path, file);

    DiscPtr d;
    ASSERT_EQ(open_disc(d, path, "cfi"), TAV_ERR_NONE);
    DiscGeometry want{};
    ASSERT_EQ(tav_get_format(4, &want, nullptr, nullptr), TAV_ERR_NONE);
    const DiscGeometry &g = cfi_of(d)->geometry;
    EXPECT_EQ(g.sectors, 18);
    EXPECT_EQ(g.secsize, 512);
    EXPECT_EQ(g.heads, want.heads);
    EXPECT_EQ(g.cylinders, want.cylinders);
    EXPECT_EQ(g.sidedness, SIDES_ALT);

    StorePtr s;
    ASSERT_EQ(export_store(d.get(), s), TAV_ERR_NONE);
    DiscView view;
    ASSERT_EQ(view_store(s.get(), view), TAV_ERR_NONE);
    ASSERT_EQ(view.size(), 3u);
    const uint16_t where[3][2] = {{0, 0}, {0, 1}, {1, 0}};
    const Bytes *expanded[3] = {&track0, nullptr, &track2};
    for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE("track " + std::to_string(t));
        EXPECT_EQ(view[t].cylinder, where[t][0]);
        EXPECT_EQ(view[t].head, where[t][1]);
        ASSERT_EQ(view[t].sectors.size(), 18u);
        for (int i = 0; i < 18; ++i) {
            const SectorView &sv = view[t].sectors[i];
            EXPECT_EQ(sv.c, where[t][0]);
            EXPECT_EQ(sv.h, where[t][1]);
            EXPECT_EQ(sv.s, i + 1);
            EXPECT_EQ(sv.n, 2);
            Bytes want_data = expanded[t] ? Bytes(expanded[t]->begin() + i * 512,
                                                  expanded[t]->begin() + (i + 1) * 512)
                                          : Bytes(512, 0xE5);
            EXPECT_EQ(sv.data, want_data);
        }
    }
    TrackHeader *t1 = get_track(s.get(), 0, 1);
    ASSERT_NE(t1, nullptr);
    EXPECT_EQ(t1->filler, 0xF6);
    EXPECT_EQ(t1->rate, TRACK_RATE_UNKNOWN);
    EXPECT_EQ(t1->mode, TRACK_MODE_UNKNOWN);   // MFM geometry: left to the store's guess
    EXPECT_EQ(t1->gap3, want.fmtgap);
    for (uint16_t i = 0; i < t1->count; ++i) {
        EXPECT_EQ(t1->sectors[i].copies, 0);
        EXPECT_EQ(t1->sectors[i].filler, 0xE5);
        EXPECT_EQ(t1->sectors[i].data_offset, 0u);
    }
    std::free(t1);

    // The sectors read through the disc interface with the disc's geometry.
    DiscGeometry probed{};
    ASSERT_EQ(tav_get_geometry(d.get(), &probed), TAV_ERR_NONE);
    Bytes buf(512);
    ASSERT_EQ(tav_read_sector(d.get(), &probed, buf.data(), 1, 0, 1), TAV_ERR_NONE);
    EXPECT_EQ(buf, pattern(3, 512));
    ASSERT_EQ(tav_read_sector(d.get(), &probed, buf.data(), 0, 0, 18), TAV_ERR_NONE);
    EXPECT_EQ(buf, Bytes(track0.end() - 512, track0.end()));
}

// The first track's length in 512-byte sectors picks PCW 720K, 1200K or
// 1440K with that many sectors; an empty first track keeps the format's own.
TEST(CfiTest, GuessedGeometryByFirstTrackLength)
{
    struct Case {
        uint32_t length;
        int format;
        uint16_t sectors;
    } cases[] = {{0, 3, 9},      {4608, 3, 9},   {5120, 3, 10},  {5632, 27, 11},
                 {8192, 27, 16}, {8704, 4, 17},  {9216, 4, 18},  {9300, 4, 18}};
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        const std::string path = dir.file("len.cfi");
        write_file(path, c.length ? literal_track(pattern(c.length, c.length))
                                  : track_record({run_block(0, 0)}));
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "cfi"), TAV_ERR_NONE);
        DiscGeometry want{};
        ASSERT_EQ(tav_get_format(c.format, &want, nullptr, nullptr), TAV_ERR_NONE);
        want.sectors = c.sectors;
        const DiscGeometry &g = cfi_of(d)->geometry;
        EXPECT_EQ(g.sectors, want.sectors);
        EXPECT_EQ(g.heads, want.heads);
        EXPECT_EQ(g.cylinders, want.cylinders);
        EXPECT_EQ(g.secbase, want.secbase);
        EXPECT_EQ(g.datarate, want.datarate);
    }
}

// A track that holds more or fewer bytes than the geometry's track keeps
// every byte (a short last sector included) and no empty entries; written
// again, each track reads back the same.
TEST(CfiTest, ShortAndLongTracksKeepTheirBytes)
{
    ScratchDir dir;
    Bytes longer = pattern(10, 4608 + 100);
    Bytes shorter = pattern(11, 1024);
    Bytes file = literal_track(pattern(9, 4608));
    append(file, literal_track(longer));
    append(file, literal_track(shorter));
    const std::string path = dir.file("odd.cfi");
    write_file(path, file);

    DiscPtr d;
    ASSERT_EQ(open_disc(d, path, "cfi"), TAV_ERR_NONE);
    StorePtr s;
    ASSERT_EQ(export_store(d.get(), s), TAV_ERR_NONE);
    TrackHeader *t = get_track(s.get(), 0, 1);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->count, 10);
    EXPECT_EQ(t->sectors[9].id_sector, 10);
    EXPECT_EQ(t->sectors[9].data_length, 100);
    std::free(t);
    t = get_track(s.get(), 1, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 2);
    std::free(t);
    DiscView before;
    ASSERT_EQ(view_store(s.get(), before), TAV_ERR_NONE);
    Bytes all = pattern(9, 4608);
    append(all, longer);
    append(all, shorter);
    EXPECT_EQ(raw_of(before), all);

    const std::string out = dir.file("out.cfi");
    ASSERT_EQ(write_image(out, "cfi", s.get()), TAV_ERR_NONE);
    DiscView after;
    ASSERT_EQ(view_image(out, "cfi", after), TAV_ERR_NONE);
    EXPECT_EQ(after, before);
    s.reset();
    d.reset();
    EXPECT_EQ(dir.temp_files(), 0u);
}

// Packing: runs of six or more equal bytes become run blocks, shorter ones
// stay literal, and no block holds more than 32767 bytes.
TEST(CfiTest, WriterPacksRunsAndLiterals)
{
    Bytes five{1, 2, 3, 7, 7, 7, 7, 7, 4};
    Bytes six{1, 2, 7, 7, 7, 7, 7, 7, 4};
    Bytes long_literal = counting(40000, 'A');
    struct Case {
        const char *name;
        Bytes data;
        Bytes file;
    } cases[] = {
        {"uniform track", Bytes(4608, 0xE5), {0x03, 0x00, 0x00, 0x92, 0xE5}},
        {"run of five", five, track_record({literal_block(five)})},
        {"run of six", six,
         track_record({literal_block({1, 2}), run_block(6, 7), literal_block({4})})},
        {"run of 40000", Bytes(40000, 0x33),
         track_record({run_block(32767, 0x33), run_block(7233, 0x33)})},
        {"literal of 40000", long_literal,
         track_record({literal_block(Bytes(long_literal.begin(), long_literal.begin() + 32767)),
                       literal_block(Bytes(long_literal.begin() + 32767, long_literal.end()))})},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The track's data as the loader will cut it: 512-byte sectors, the
        // last one shorter.
        TrackSpec t;
        for (size_t at = 0; at < c.data.size(); at += 512) {
            SectorSpec sp;
            sp.s = (uint8_t)(1 + at / 512);
            sp.data.assign(c.data.begin() + (long)at,
                           c.data.begin() + (long)std::min(at + 512, c.data.size()));
            sp.length = (uint16_t)sp.data.size();
            sp.size_code = 2;
            t.sectors.push_back(sp);
        }
        StorePtr s = store_of({t});
        ASSERT_NE(s, nullptr);
        const std::string out = dir.file("packed.cfi");
        ASSERT_EQ(write_image(out, "cfi", s.get()), TAV_ERR_NONE);
        EXPECT_EQ(read_file(out), c.file);

        DiscView view;
        ASSERT_EQ(view_image(out, "cfi", view), TAV_ERR_NONE);
        EXPECT_EQ(raw_of(view), c.data);
    }
    EXPECT_EQ(dir.temp_files(), 0u);
}

// Damaged files are refused whole and leave nothing behind; a lone byte
// after the last track is no track and is ignored.
TEST(CfiTest, RefusesMalformedTracks)
{
    Bytes trailing_byte = track_record({run_block(512, 0xE5)});
    trailing_byte.push_back(0x42);
    Bytes too_long = track_record({run_block(32767, 1), run_block(32767, 2), run_block(2, 3)});
    struct Case {
        const char *name;
        Bytes file;
        int result;
    } cases[] = {
        {"literal header of 0", {0x03, 0x00, 0x00, 0x00, 0x00}, TAV_ERR_DISC_REJECTED},
        {"run block with 2 bytes left", {0x05, 0x00, 0x01, 0x00, 0x41, 0x05, 0x80},
         TAV_ERR_DISC_REJECTED},
        {"block header cut by the length", {0x04, 0x00, 0x01, 0x00, 0x41, 0x05},
         TAV_ERR_DISC_REJECTED},
        {"literal past the length", {0x04, 0x00, 0x05, 0x00, 0x41, 0x42}, TAV_ERR_DISC_REJECTED},
        {"stored length below 3", {0x02, 0x00, 0x00, 0x80}, TAV_ERR_DISC_REJECTED},
        {"track cut short", {0x10, 0x00, 0x05, 0x80, 0xE5}, TAV_ERR_DISC_REJECTED},
        {"second track cut short", [] {
             Bytes b = track_record({run_block(512, 0xE5)});
             append(b, Bytes{0x03, 0x00, 0x05});
             return b;
         }(), TAV_ERR_IMAGE_CORRUPT},
        {"track expanding past 65535 bytes", too_long, TAV_ERR_IMAGE_CORRUPT},
        {"lone trailing byte", trailing_byte, TAV_ERR_IMAGE_CORRUPT},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("bad.cfi");
        write_file(path, c.file);
        for (DumpFn dump : {static_cast<DumpFn>(capture), static_cast<DumpFn>(nullptr)}) {
            DriverInstance *raw = nullptr;
            EXPECT_EQ(tav_open_ex(&raw, path.c_str(), "cfi", "none", dump, nullptr), c.result);
            DiscPtr d(raw);
            if (c.result != TAV_ERR_NONE) {
                EXPECT_EQ(raw, nullptr);
            }
        }
        EXPECT_EQ(read_file(path), c.file);
        EXPECT_EQ(dir.temp_files(), 0u);
    }
}

// A disc the format cannot hold is refused at close and the image it was
// to replace stays as it was.
TEST(CfiTest, RefusesDiscsItCannotHold)
{
    auto one_sector = [](uint16_t cylinder, const Bytes &data) {
        TrackSpec t;
        t.cylinder = cylinder;
        SectorSpec sp;
        sp.c = (uint8_t)cylinder;
        sp.length = (uint16_t)data.size();
        sp.size_code = tav_size_to_psh(sp.length);
        sp.data = data;
        t.sectors.push_back(sp);
        return t;
    };
    TrackSpec two_big = one_sector(0, counting(40000));
    SectorSpec second = two_big.sectors[0];
    second.s = 2;
    two_big.sectors.push_back(second);
    struct Case {
        const char *name;
        std::vector<TrackSpec> tracks;
    } cases[] = {
        {"track data past 65535 bytes", {two_big}},
        {"track that packs past 65535 bytes", {one_sector(0, counting(65535))}},
        {"cylinder past 255", {one_sector(0, counting(512)), one_sector(300, counting(512))}},
    };
    ScratchDir dir;
    const std::string path = dir.file("kept.cfi");
    const Bytes old = track_record({run_block(512, 0xE5)});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, old);
        StorePtr s = store_of(c.tracks);
        ASSERT_NE(s, nullptr);
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "cfi"), TAV_ERR_NONE);
        ASSERT_EQ(import_store(d.get(), s.get()), TAV_ERR_NONE);
        DriverInstance *open = d.release();
        EXPECT_EQ(tav_close(&open), TAV_ERR_DISC_UNSUITABLE);
        EXPECT_EQ(read_file(path), old);
        s.reset();
        EXPECT_EQ(dir.temp_files(), 0u);
    }
}

// An empty file is a disc without tracks; a disc created and closed without
// a change leaves an empty file, and one given tracks writes them.
TEST(CfiTest, EmptyFileAndCreate)
{
    ScratchDir dir;
    const std::string path = dir.file("empty.cfi");
    write_file(path, {});
    DiscView view;
    EXPECT_EQ(view_image(path, "cfi", view), TAV_ERR_NONE);
    EXPECT_TRUE(view.empty());

    const std::string made = dir.file("new.cfi");
    {
        DriverInstance *raw = nullptr;
        ASSERT_EQ(tav_create(&raw, made.c_str(), "cfi", "none"), TAV_ERR_NONE);
        EXPECT_EQ(tav_close(&raw), TAV_ERR_NONE);
    }
    ASSERT_TRUE(std::filesystem::exists(made));
    EXPECT_EQ(std::filesystem::file_size(made), 0u);

    StorePtr s = store_of({regular_track(0, 0, 9, 512), regular_track(0, 1, 9, 512)});
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(write_image(made, "cfi", s.get()), TAV_ERR_NONE);
    expect_written_as(dir, s, made, "cfi");
}

// A missing track between stored ones is written as an empty track, so the
// tracks after it keep their cylinder and head when the file is read again.
TEST(CfiTest, MissingTrackHoldsItsPlace)
{
    ScratchDir dir;
    StorePtr s = store_of({regular_track(0, 0, 9, 512), regular_track(1, 0, 9, 512),
                           regular_track(1, 1, 9, 512)});
    ASSERT_NE(s, nullptr);
    const std::string out = dir.file("gap.cfi");
    ASSERT_EQ(write_image(out, "cfi", s.get()), TAV_ERR_NONE);
    Bytes file = read_file(out);
    ASSERT_GT(file.size(), 4608u);
    // The first track is all literal bytes: 2 + 2 + 4608; then the empty one.
    const Bytes empty = track_record({run_block(0, 0)});
    EXPECT_EQ(Bytes(file.begin() + 4612, file.begin() + 4617), empty);

    DiscView want, got;
    ASSERT_EQ(view_store(s.get(), want), TAV_ERR_NONE);
    ASSERT_EQ(view_image(out, "cfi", got), TAV_ERR_NONE);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].cylinder, 0);
    EXPECT_EQ(got[1].head, 1);
    EXPECT_TRUE(got[1].sectors.empty());
    got.erase(got.begin() + 1);
    EXPECT_EQ(got, want);
}

// A DOS boot sector on the first track gives the geometry; a sector written
// through the disc interface is in the file after close, and the rest of the
// disc is as it was.
TEST(CfiTest, BootSectorGeometryAndWriteBack)
{
    ScratchDir dir;
    Bytes raw = dos_boot(40, 2, 9);
    for (unsigned t = 0; t < 4; ++t) {
        Bytes rest = pattern(100 + t, t == 0 ? 8 * 512 : 9 * 512);
        append(raw, rest);
    }
    Bytes file;
    for (unsigned t = 0; t < 4; ++t)
        append(file, literal_track(Bytes(raw.begin() + t * 4608, raw.begin() + (t + 1) * 4608)));
    const std::string path = dir.file("dos.cfi");
    write_file(path, file);

    DiscGeometry g{};
    {
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "cfi"), TAV_ERR_NONE);
        const DiscGeometry &found = cfi_of(d)->geometry;
        EXPECT_EQ(found.cylinders, 40);
        EXPECT_EQ(found.heads, 2);
        EXPECT_EQ(found.sectors, 9);
        ASSERT_EQ(tav_get_geometry(d.get(), &g), TAV_ERR_NONE);
        const Bytes fresh = pattern(999, 512);
        ASSERT_EQ(tav_write_sector(d.get(), &g, fresh.data(), 1, 1, 9), TAV_ERR_NONE);
        DriverInstance *open = d.release();
        ASSERT_EQ(tav_close(&open), TAV_ERR_NONE);
        std::copy(fresh.begin(), fresh.end(), raw.begin() + 3 * 4608 + 8 * 512);
    }
    EXPECT_EQ(dir.temp_files(), 0u);
    DiscView view;
    ASSERT_EQ(view_image(path, "cfi", view), TAV_ERR_NONE);
    EXPECT_EQ(raw_of(view), raw);
}

// The dump names the file, each track's stored length and each block.
TEST(CfiTest, DumpShowsTracksAndBlocks)
{
    ScratchDir dir;
    Bytes file = track_record({run_block(4608, 0xE5)});
    append(file, track_record({literal_block({1, 2, 3}), run_block(4605, 0)}));
    const std::string path = dir.file("dump.cfi");
    write_file(path, file);
    DiscPtr d;
    ASSERT_EQ(open_dumped(d, path, "cfi"), TAV_ERR_NONE);
    for (const char *line : {"Compressed Floppy Image disk file", "Track 0", "Track 1",
                             "Stored length = 3", "Stored length = 8",
                             "Block length = 4608 Compressed", "Pattern",
                             "Block length = 3 Uncompressed", "Uncompressed data"})
        EXPECT_TRUE(dumped(line)) << line;
}

// Real images converted to CFI and back keep every sector.
TEST(CfiTest, SampleImagesSurviveConversion)
{
    const std::filesystem::path samples = std::filesystem::path(TAV_SAMPLES_DIR) / "raw_fat";
    if (!std::filesystem::is_directory(samples)) GTEST_SKIP() << "no sample images";
    ScratchDir dir;
    int seen = 0;
    for (const auto &entry : std::filesystem::directory_iterator(samples)) {
        SCOPED_TRACE(entry.path().string());
        DiscPtr d;
        ASSERT_EQ(open_disc(d, entry.path().string(), "raw"), TAV_ERR_NONE);
        StorePtr s;
        const int exported = export_store(d.get(), s);
        if (exported == TAV_ERR_BAD_FORMAT) continue;   // no geometry the raw driver knows
        ASSERT_EQ(exported, TAV_ERR_NONE);
        const std::string cfi = dir.file("sample.cfi");
        ASSERT_EQ(write_image(cfi, "cfi", s.get()), TAV_ERR_NONE);
        DiscView packed;
        ASSERT_EQ(view_image(cfi, "cfi", packed), TAV_ERR_NONE);
        EXPECT_EQ(raw_of(packed), read_file(entry.path().string()));
        EXPECT_LT(std::filesystem::file_size(cfi), std::filesystem::file_size(entry.path()));

        // And on to VORN and back to CFI.
        StorePtr cs;
        ASSERT_EQ(open_export(cfi, "cfi", cs), TAV_ERR_NONE);
        const std::string vorn = dir.file("sample.vorn");
        ASSERT_EQ(write_image(vorn, "vorn", cs.get()), TAV_ERR_NONE);
        StorePtr vs;
        ASSERT_EQ(open_export(vorn, "vorn", vs), TAV_ERR_NONE);
        const std::string again = dir.file("again.cfi");
        ASSERT_EQ(write_image(again, "cfi", vs.get()), TAV_ERR_NONE);
        EXPECT_EQ(read_file(again), read_file(cfi));
        ++seen;
    }
    if (!seen) GTEST_SKIP() << "no sample images";
    EXPECT_EQ(dir.temp_files(), 0u);
}

// The converter writes CFI when asked and reads it back when named.
TEST(CfiTest, ConverterRoundTrip)
{
    const std::string sample = std::string(TAV_SAMPLES_DIR) + "/raw_fat/hxc_FAT_720kB.img";
    const std::string tavconv = tavtest::program_path("tavconv");
    if (!std::filesystem::exists(sample)) GTEST_SKIP() << "no sample image " << sample;
    TAVTEST_REQUIRE_PROGRAMS("tavconv");
    ScratchDir dir;
    const std::string cfi = dir.file("disc.cfi"), back = dir.file("back.img");
    tavtest::ProgramResult r = tavtest::run_program(tavconv, {"-otype", "cfi", sample, cfi});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = tavtest::run_program(tavconv, {"-itype", "cfi", "-otype", "raw", cfi, back});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(back), read_file(sample));
    EXPECT_EQ(dir.temp_files(), 0u);
}

// A disc whose boot sector names an out-and-back geometry is written in
// that order (side 1 coming back from the last cylinder), so every track
// is read back at its own cylinder and head.
TEST(CfiTest, OutAndBackDiscKeepsItsTracks)
{
    ScratchDir dir;
    TrackSpec first = regular_track(0, 0, 9, 512);
    first.sectors[0].data[511] = 0x48;   // CP/M-86 format byte: IBM 720K, out and back
    StorePtr s = store_of({first, regular_track(1, 0, 9, 512), regular_track(0, 1, 9, 512),
                           regular_track(1, 1, 9, 512)});
    ASSERT_NE(s, nullptr);
    const std::string out = dir.file("outback.cfi");
    ASSERT_EQ(write_image(out, "cfi", s.get()), TAV_ERR_NONE);

    DiscPtr d;
    ASSERT_EQ(open_disc(d, out, "cfi"), TAV_ERR_NONE);
    EXPECT_EQ(cfi_of(d)->geometry.sidedness, SIDES_OUTBACK);
    EXPECT_EQ(cfi_of(d)->geometry.cylinders, 80);
    StorePtr back;
    ASSERT_EQ(export_store(d.get(), back), TAV_ERR_NONE);
    DiscView want, got;
    ASSERT_EQ(view_store(s.get(), want), TAV_ERR_NONE);
    ASSERT_EQ(view_store(back.get(), got), TAV_ERR_NONE);
    std::erase_if(got, [](const TrackView &t) { return t.sectors.empty(); });
    EXPECT_EQ(got, want);
}
