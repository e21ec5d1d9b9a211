// The JV3 driver: decoding the entry table, files cut short, the writer's
// header blocks and flags, discs it refuses, and real images.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "drivers/jv3.h"
#include "imddsk_support.h"
#include "oracle_tool.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

using namespace imddsk;

namespace {

constexpr size_t kHeader = 8704;
constexpr size_t kTable = 2901;

struct Jv3Entry {
    uint8_t c, s, flags;
    Bytes data;   // exactly the entry's size
};

// One section: a header block of the given entries (the rest free), then
// the entries' data.
Bytes jv3_section(const std::vector<Jv3Entry> &entries, uint8_t last_byte = 0xFF)
{
    Bytes b(kHeader, 0xFF);
    for (size_t i = 0; i < entries.size(); ++i) {
        b[3 * i] = entries[i].c;
        b[3 * i + 1] = entries[i].s;
        b[3 * i + 2] = entries[i].flags;
    }
    b[kHeader - 1] = last_byte;
    for (const Jv3Entry &e : entries) append(b, e.data);
    return b;
}

int open_export(const std::string &path, DiscPtr &disc, StorePtr &store)
{
    int err = open_disc(disc, path, "jv3");
    return err ? err : export_store(disc.get(), store);
}

}  // namespace

TEST(Jv3Test, SizeCodesOfUsedAndFreeEntries)
{
    const uint16_t used[] = {256, 128, 1024, 512};
    const uint16_t freed[] = {512, 1024, 128, 256};
    for (uint8_t code = 0; code < 4; ++code) {
        EXPECT_EQ(jv3_sector_size(code, 0), used[code]);
        EXPECT_EQ(jv3_sector_size((uint8_t)(0xFC | code), 1), freed[code]);
        EXPECT_EQ(jv3_size_flags(used[code], 0), code);
        EXPECT_EQ(jv3_size_flags(freed[code], 1), code);
    }
    EXPECT_EQ(jv3_size_flags(300, 0), 0);
    EXPECT_EQ(jv3_size_flags(300, 1), 3);
}

// Every kind of entry decodes into its track, head, size and marks; a free
// entry's data is skipped at its own size; the first sector of a track
// decides its recording mode.
TEST(Jv3Test, EntriesLoadIntoTracks)
{
    ScratchDir dir;
    const std::vector<Jv3Entry> entries = {
        {0xFF, 0xFF, 0xFF, Bytes(256, 0x11)},        // free, 256 bytes
        {0xFF, 0xFF, 0xFB, pattern(1, 512)},         // used: cylinder 255 head 1 sector 255
        {1, 1, 0x81, pattern(2, 128)},               // MFM 128, head 0
        {2, 3, 0x92, pattern(3, 1024)},              // MFM 1024, head 1
        {3, 1, 0x20, pattern(4, 256)},               // FM, deleted
        {3, 2, 0x88, pattern(5, 256)},               // MFM bit on an FM track, CRC error
        {4, 7, 0x80, Bytes(256, 0x42)},              // uniform: filler only
    };
    const std::string path = dir.file("kinds.jv3");
    write_file(path, jv3_section(entries));

    DiscPtr d;
    StorePtr s;
    ASSERT_EQ(open_export(path, d, s), TAV_ERR_NONE);

    struct Want {
        uint16_t c, h;
        uint8_t mode, id, size_code;
        uint16_t length;
        uint8_t st2;
        size_t entry;
    };
    const Want wants[] = {
        {255, 1, TRACK_MODE_MFM, 255, 2, 512, 0x60, 1},
        {1, 0, TRACK_MODE_MFM, 1, 0, 128, 0x00, 2},
        {2, 1, TRACK_MODE_MFM, 3, 3, 1024, 0x00, 3},
        {3, 0, TRACK_MODE_FM, 1, 1, 256, 0xC0, 4},   // deleted, the mark coded 0x20
    };
    for (const Want &w : wants) {
        SCOPED_TRACE("cylinder " + std::to_string(w.c));
        TrackPtr t(get_track(s.get(), w.c, w.h));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->mode, w.mode);
        EXPECT_EQ(t->rate, TRACK_RATE_SD);
        EXPECT_EQ(t->filler, 0xE5);
        const SectorEntry &e = t->sectors[0];
        EXPECT_EQ(e.id_cylinder, w.c);
        EXPECT_EQ(e.id_head, w.h);
        EXPECT_EQ(e.id_sector, w.id);
        EXPECT_EQ(e.size_code, w.size_code);
        EXPECT_EQ(e.data_length, w.length);
        EXPECT_EQ(e.status2, w.st2);
        DiscView v;
        ASSERT_EQ(view_track(s.get(), w.c, w.h, t.get(), &v), TAV_ERR_NONE);
        EXPECT_EQ(v[0].sectors[0].data, entries[w.entry].data);
    }
    TrackPtr t3(get_track(s.get(), 3, 0));
    ASSERT_TRUE(t3);
    ASSERT_EQ(t3->count, 2);
    EXPECT_EQ(t3->sectors[1].status2, 0x20);
    EXPECT_EQ(t3->gap3, 80);

    TrackPtr t4(get_track(s.get(), 4, 0));
    ASSERT_TRUE(t4);
    EXPECT_EQ(t4->sectors[0].copies, 0);
    EXPECT_EQ(t4->sectors[0].data_offset, 0u);
    EXPECT_EQ(t4->sectors[0].filler, 0x42);
    EXPECT_FALSE(get_track(s.get(), 0, 0));   // the free entry added nothing
}

// A file may end at any entry boundary; a sector or a header block cut
// short is a damaged image, not a system error.
TEST(Jv3Test, FilesEndingEarly)
{
    ScratchDir dir;
    std::vector<Jv3Entry> entries;
    for (uint8_t i = 0; i < 4; ++i) entries.push_back({0, (uint8_t)(i + 1), 0x80, pattern(i, 256)});
    const Bytes whole = jv3_section(entries);
    std::vector<Jv3Entry> full(kTable, Jv3Entry{1, 1, 0x81, Bytes(128, 0)});
    const Bytes two = [&] {
        Bytes b = jv3_section(full);
        append(b, jv3_section(entries));
        return b;
    }();

    struct Case {
        const char *name;
        Bytes file;
        int result;
        uint16_t sectors;   // on cylinder 0 head 0
    };
    const Case cases[] = {
        {"header only", Bytes(whole.begin(), whole.begin() + kHeader), TAV_ERR_NONE, 0},
        {"two sectors", Bytes(whole.begin(), whole.begin() + kHeader + 512), TAV_ERR_NONE, 2},
        {"half a sector", Bytes(whole.begin(), whole.begin() + kHeader + 300),
         TAV_ERR_IMAGE_CORRUPT, 0},
        {"short header", Bytes(whole.begin(), whole.begin() + kHeader - 1), TAV_ERR_DISC_REJECTED,
         0},
        {"second header cut", Bytes(two.begin(), two.begin() + kHeader + kTable * 128 + 100),
         TAV_ERR_IMAGE_CORRUPT, 0},
        {"second section", two, TAV_ERR_NONE, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("cut.jv3");
        write_file(path, c.file);
        DiscPtr d;
        StorePtr s;
        ASSERT_EQ(open_export(path, d, s), c.result);
        if (c.result) continue;
        TrackPtr t(get_track(s.get(), 0, 0));
        EXPECT_EQ(t ? t->count : 0, c.sectors);
    }
    EXPECT_EQ(dir.temp_files(), 0u);
}

// The structure dump shows both header blocks, their entries and the data.
TEST(Jv3Test, StructureDump)
{
    ScratchDir dir;
    std::vector<Jv3Entry> full(kTable, Jv3Entry{1, 9, 0x81, Bytes(128, 0)});
    Bytes file = jv3_section(full);
    append(file, jv3_section({{2, 3, 0x80, pattern(1, 256)}}));
    const std::string path = dir.file("dump.jv3");
    write_file(path, file);
    ASSERT_EQ(dump_image(path, "jv3"), TAV_ERR_NONE);
    std::string all;
    for (const std::string &l : g_dump) all += l + "\n";
    size_t at = 0;
    for (const char *label : {"JV3 disk image", "Header area", "Cylinder 1", "Sector 9", "Flags",
                              "Read-only flag", "Data area", "Data for cylinder 1 sector 9",
                              "Additional header", "Cylinder 2", "Sector 3", "Padding",
                              "Data for cylinder 2 sector 3"}) {
        const size_t found = all.find(label, at);
        ASSERT_NE(found, std::string::npos) << label;
        at = found;
    }
    // The second block's first entry is dumped at its file offset.
    char address[16];
    std::snprintf(address, sizeof address, "%08zx", kHeader + kTable * 128);
    EXPECT_NE(all.find(std::string(address) + ": 02"), std::string::npos);
}

// 3000 sectors fill one table and 99 entries of a second; reading the
// file back gives every sector as it was.
TEST(Jv3Test, WriterSplitsTablesAndReadsBack)
{
    ScratchDir dir;
    std::vector<TrackSpec> tracks;
    for (uint16_t h = 0; h < 2; ++h)
        for (uint16_t c = 0; c < 75; ++c) tracks.push_back(regular_track(c, h, 20, 256));
    StorePtr src = store_of(tracks);
    ASSERT_TRUE(src);
    const std::string path = dir.file("big.jv3");
    ASSERT_EQ(write_image(path, "jv3", src.get()), TAV_ERR_NONE);

    const Bytes file = read_file(path);
    const size_t second = kHeader + kTable * 256;
    ASSERT_EQ(file.size(), 2 * kHeader + 3000 * 256);
    // Head 0 comes first, cylinder by cylinder; entry 2900 is head 1's
    // cylinder 70, sector 1.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 3), (Bytes{0, 1, 0x80}));
    EXPECT_EQ(Bytes(file.begin() + 3 * 2900, file.begin() + 3 * 2901), (Bytes{70, 1, 0x90}));
    EXPECT_EQ(file[kHeader - 1], 0xFF);
    EXPECT_EQ(Bytes(file.begin() + second, file.begin() + second + 3), (Bytes{70, 2, 0x90}));
    EXPECT_EQ(file[second + 3 * 98], 74);
    EXPECT_EQ(file[second + 3 * 99], 0xFF);   // free from the 100th entry on
    EXPECT_EQ(file[second + 3 * 99 + 2], 0xFF);

    expect_written_as(dir, src, path, "jv3");
}

TEST(Jv3Test, WrittenFlags)
{
    ScratchDir dir;
    struct Case {
        uint16_t c, h, length;
        uint8_t mode, st2, flags;
    };
    const Case cases[] = {
        {0, 0, 256, TRACK_MODE_MFM, 0x00, 0x80},      {1, 1, 128, TRACK_MODE_FM, 0x40, 0x71},
        {2, 0, 1024, TRACK_MODE_MFM, 0x20, 0x8A},     {3, 1, 512, TRACK_MODE_UNKNOWN, 0x60, 0xFB},
        {4, 0, 512, TRACK_MODE_FM, 0x00, 0x03},
    };
    std::vector<TrackSpec> tracks;
    for (const Case &c : cases) {
        TrackSpec t = regular_track(c.c, c.h, 1, c.length);
        t.mode = c.mode;
        t.sectors[0].st2 = c.st2;
        tracks.push_back(t);
    }
    StorePtr src = store_of(tracks);
    ASSERT_TRUE(src);
    const std::string path = dir.file("flags.jv3");
    ASSERT_EQ(write_image(path, "jv3", src.get()), TAV_ERR_NONE);
    const Bytes file = read_file(path);
    // Head 0's tracks first (cylinders 0, 2, 4), then head 1's (1, 3).
    const size_t order[] = {0, 2, 4, 1, 3};
    for (size_t i = 0; i < 5; ++i) {
        const Case &c = cases[order[i]];
        SCOPED_TRACE("cylinder " + std::to_string(c.c));
        EXPECT_EQ(file[3 * i], c.c);
        EXPECT_EQ(file[3 * i + 1], 1);
        EXPECT_EQ(file[3 * i + 2], c.flags);
    }
}

// Every data address mark comes back as it was read: TRSDOS marks its
// directory sectors 0xFA (code 0x20 on FM), which must not turn into the
// deleted mark (0x60) when the image is written again.  To the store every
// mark but the normal one stays a deleted-data mark.
TEST(Jv3Test, DataMarksSurviveRewrite)
{
    ScratchDir dir;
    const uint8_t flags[] = {0x00, 0x20, 0x40, 0x60, 0x28, 0x4B, 0x80, 0xA0, 0xC8, 0xE1};
    std::vector<Jv3Entry> entries;
    for (uint8_t i = 0; i < std::size(flags); ++i) {
        const uint8_t c = (flags[i] & 0x80) ? 1 : 0;   // an FM track and an MFM one
        entries.push_back({c, static_cast<uint8_t>(i + 1), flags[i],
                           pattern(i, jv3_sector_size(flags[i], 0))});
    }
    const std::string path = dir.file("marks.jv3");
    write_file(path, jv3_section(entries));

    DiscPtr d;
    StorePtr s;
    ASSERT_EQ(open_export(path, d, s), TAV_ERR_NONE);
    for (uint16_t c = 0; c < 2; ++c) {
        TrackPtr t(get_track(s.get(), c, 0));
        ASSERT_TRUE(t);
        for (uint16_t k = 0; k < t->count; ++k) {
            const SectorEntry &e = t->sectors[k];
            const bool marked = (flags[e.id_sector - 1] & 0x60) != 0;
            EXPECT_EQ((e.status2 & 0x40) != 0, marked) << "sector " << int(e.id_sector);
        }
    }
    const std::string out = dir.file("again.jv3");
    ASSERT_EQ(write_image(out, "jv3", s.get()), TAV_ERR_NONE);
    const Bytes file = read_file(out);
    ASSERT_GE(file.size(), kHeader);
    for (const Jv3Entry &e : entries) {
        // Written head 0 by cylinder, in the order the tracks were read.
        bool found = false;
        for (size_t i = 0; i < entries.size() && !found; ++i) {
            if (file[3 * i] != e.c || file[3 * i + 1] != e.s) continue;
            found = true;
            EXPECT_EQ(file[3 * i + 2], e.flags) << "sector " << int(e.s);
        }
        EXPECT_TRUE(found) << "sector " << int(e.s);
    }
    expect_written_as(dir, s, out, "jv3");
}

// A write-protection byte of 0 opens the disc read-only: writes are
// refused and the file stays as it was.
TEST(Jv3Test, WriteProtectedImage)
{
    ScratchDir dir;
    const Bytes file = jv3_section({{0, 1, 0x80, pattern(9, 256)}}, 0x00);
    const std::string path = dir.file("ro.jv3");
    write_file(path, file);
    DriverInstance *d = nullptr;
    ASSERT_EQ(tav_open(&d, path.c_str(), "jv3", "none"), TAV_ERR_NONE);
    DiscGeometry g = mfm_geometry(1, 1, 1, 256);
    Bytes buf(256);
    EXPECT_EQ(tav_read_sector(d, &g, buf.data(), 0, 0, 1), TAV_ERR_NONE);
    EXPECT_EQ(buf, pattern(9, 256));
    EXPECT_EQ(tav_write_sector(d, &g, buf.data(), 0, 0, 1), TAV_ERR_READ_ONLY);
    EXPECT_EQ(tav_close(&d), TAV_ERR_NONE);
    EXPECT_EQ(read_file(path), file);
}

// A created disc closed unchanged is one blank header block, which opens
// as a disc without sectors.
TEST(Jv3Test, CreatedDiscIsOneBlankHeader)
{
    ScratchDir dir;
    const std::string path = dir.file("new.jv3");
    EXPECT_EQ(created_unchanged(path, "jv3"), Bytes(kHeader, 0xFF));
    DiscView view;
    ASSERT_EQ(view_image(path, "jv3", view), TAV_ERR_NONE);
    EXPECT_TRUE(view.empty());
}

// Sectors the format cannot record are refused before the image is touched.
TEST(Jv3Test, UnsuitableDiscLeavesImageAlone)
{
    ScratchDir dir;
    const Bytes original = jv3_section({{0, 1, 0x80, pattern(3, 256)}});
    TrackSpec odd = regular_track(0, 0, 2, 256);
    odd.sectors[1].length = 300;
    odd.sectors[1].data = pattern(4, 300);
    TrackSpec far = regular_track(256, 0, 1, 256);
    TrackSpec head2 = regular_track(0, 2, 1, 256);
    for (const TrackSpec &t : {odd, far, head2}) {
        SCOPED_TRACE("cylinder " + std::to_string(t.cylinder) + " head " +
                     std::to_string(t.head));
        const std::string path = dir.file("keep.jv3");
        expect_refused_import(dir, path, original, "jv3", {t});
    }
}

// The real images open, dump, and go to JV3, VORN and raw and back without
// a changed sector; MAME's floptool reads a JV3 file we wrote as we do.
TEST(Jv3Test, SampleImages)
{
    const std::string samples = std::string(TAV_SAMPLES_DIR) + "/jv3";
    if (!std::filesystem::exists(samples)) GTEST_SKIP() << "no JV3 samples";
    const std::string tavid = tavtest::program_path("tavid");
    ScratchDir dir;
    for (const auto &entry : std::filesystem::directory_iterator(samples)) {
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        DiscView original;
        ASSERT_EQ(view_image(path, "jv3", original), TAV_ERR_NONE);
        ASSERT_FALSE(original.empty());
        if (std::filesystem::exists(tavid)) {
            const tavtest::ProgramResult r = tavtest::run_program(tavid, {"-type", "jv3", path});
            EXPECT_EQ(r.exit_code, 0) << r.err;
        }

        // Through the library: into every writable format and back.
        StorePtr s;
        ASSERT_EQ(open_export(path, "jv3", s), TAV_ERR_NONE);
        const std::string ours = dir.file("ours.jv3");
        ASSERT_EQ(write_image(ours, "jv3", s.get()), TAV_ERR_NONE);
        DiscView again;
        ASSERT_EQ(view_image(ours, "jv3", again), TAV_ERR_NONE);
        EXPECT_EQ(again, original);
        EXPECT_EQ(read_file(ours), read_file(path)) << "written exactly as read";

        expect_vorn_round_trip(dir, s.get(), original);
        s.reset();
        expect_converted_raw(dir, "jv3", path, raw_of(original));
    }
    EXPECT_EQ(dir.temp_files(), 0u);
}

TEST(Jv3Test, FloptoolReadsWhatWeWrite)
{
    TAVTEST_REQUIRE_TOOLS("floptool", "mkfs.fat", "mcopy");
    ScratchDir dir;
    const std::string img = dir.file("fat.img");
    ASSERT_EQ(tavtest::run_tool("mkfs.fat", {"-C", img, "720"}).exit_code, 0);
    const std::string file = dir.file("data.bin");
    write_file(file, pattern(77, 200000));
    ASSERT_EQ(tavtest::run_tool("mcopy", {"-i", img, file, "::DATA.BIN"}).exit_code, 0);
    const Bytes raw = read_file(img);
    StorePtr src = store_from_raw(raw, 80, 2, 9, 512, TRACK_RATE_SD);
    ASSERT_TRUE(src);
    const std::string ours = dir.file("ours.jv3");
    ASSERT_EQ(write_image(ours, "jv3", src.get()), TAV_ERR_NONE);
    const std::string back = dir.file("back.img");
    const tavtest::ProgramResult r =
        tavtest::run_tool("floptool", {"flopconvert", "jv3", "pc", ours, back});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(back), raw);
}
