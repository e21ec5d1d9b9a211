// The APRIDISK driver: loading every record kind, the comment's line ends,
// writing discs back, the files it refuses, and real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drivers/apridisk.h"
#include "imddsk_oracle.h"
#include "imddsk_support.h"
#include "run_program.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

using namespace imddsk;

namespace {

Bytes apri_header()
{
    Bytes b;
    append(b, std::string("ACT Apricot disk image\x1a\x04"));
    b.resize(128, 0);
    return b;
}

void put16(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

void put32(Bytes &b, uint32_t v)
{
    put16(b, (uint16_t)v);
    put16(b, (uint16_t)(v >> 16));
}

struct ApriRecord {
    uint32_t type = APRIDISK_SECTOR;
    uint16_t compression = APRIDISK_RAW;
    uint16_t cylinder = 0;
    uint8_t head = 0, sector = 1;
    Bytes data;
    Bytes extra;                 // header bytes past the fixed 16
    long data_size = -1;         // -1: data.size()
};

Bytes apri_record(const ApriRecord &r)
{
    Bytes b;
    put32(b, r.type);
    put16(b, r.compression);
    put16(b, (uint16_t)(16 + r.extra.size()));
    put32(b, r.data_size < 0 ? (uint32_t)r.data.size() : (uint32_t)r.data_size);
    b.push_back(r.head);
    b.push_back(r.sector);
    put16(b, r.cylinder);
    append(b, r.extra);
    append(b, r.data);
    return b;
}

ApriRecord sector_record(uint16_t c, uint8_t h, uint8_t s, const Bytes &data)
{
    ApriRecord r;
    r.cylinder = c;
    r.head = h;
    r.sector = s;
    r.data = data;
    return r;
}

Bytes rle(std::initializer_list<std::pair<uint16_t, uint8_t>> groups)
{
    Bytes b;
    for (auto [count, value] : groups) {
        put16(b, count);
        b.push_back(value);
    }
    return b;
}

Bytes apri_file(const std::vector<ApriRecord> &records)
{
    Bytes b = apri_header();
    for (const ApriRecord &r : records) append(b, apri_record(r));
    return b;
}

// How many lines of the dump hold the text.
size_t times_dumped(const std::string &text)
{
    size_t n = 0;
    for (const std::string &l : g_dump) n += l.find(text) != std::string::npos;
    return n;
}

struct Loaded {
    std::vector<SectorEntry> entries;
    uint8_t rate = 0, mode = 0, gap3 = 0, filler = 0;
};

int load_track(BlockStore *s, uint16_t c, uint16_t h, Loaded &out)
{
    TrackHeader *t = nullptr;
    int err = vstore_get_track_header(s, &t, c, h);
    if (err) return err;
    if (!t) return TAV_ERR_MISSING_ADDRESS_MARK;
    out.entries.assign(t->sectors, t->sectors + t->count);
    out.rate = t->rate;
    out.mode = t->mode;
    out.gap3 = t->gap3;
    out.filler = t->filler;
    std::free(t);
    return TAV_ERR_NONE;
}

TEST(ApridiskClass, Registered)
{
    EXPECT_EQ(tav_class_apridisk.parent, &tav_class_vorn);
    EXPECT_STREQ(tav_class_apridisk.desc, "APRIDISK file driver");
    EXPECT_STREQ(tav_class_apridisk.names, "apridisk");
    EXPECT_EQ(tav_class_apridisk.names[9], '\0');
    EXPECT_FALSE(tav_class_apridisk.probe_geometry);
}

TEST(ApridiskRle, Expands)
{
    const Bytes coded = rle({{3, 0xAA}, {2, 0x55}, {0, 0x11}});
    Bytes withtail = coded;
    withtail.push_back(9);
    withtail.push_back(9);   // two stray bytes after the last group
    for (const Bytes *b : {&coded, static_cast<const Bytes *>(&withtail)}) {
        ASSERT_EQ(apridisk_rle_expand((uint32_t)b->size(), b->data(), nullptr), 5u);
        Bytes out(5);
        apridisk_rle_expand((uint32_t)b->size(), b->data(), out.data());
        EXPECT_EQ(out, (Bytes{0xAA, 0xAA, 0xAA, 0x55, 0x55}));
    }
    // Counted past 16 bits, so an oversized expansion can be refused.
    const Bytes big = rle({{0xFFFF, 1}, {0xFFFF, 2}});
    EXPECT_EQ(apridisk_rle_expand((uint32_t)big.size(), big.data(), nullptr), 0x1FFFEu);
}

TEST(ApridiskLoad, EveryRecordKind)
{
    ScratchDir dir;
    const Bytes two_halves = rle({{256, 0x12}, {256, 0x34}});
    ApriRecord deleted;
    deleted.type = APRIDISK_DELETED;
    deleted.data = pattern(5, 40);
    ApriRecord long_head = sector_record(0, 0, 4, pattern(4, 512));
    long_head.extra = {0xDE, 0xAD, 0xBE, 0xEF};
    ApriRecord coded = sector_record(0, 0, 2, two_halves);
    coded.compression = APRIDISK_RLE;
    ApriRecord uniform = sector_record(0, 1, 1, rle({{512, 0xE5}}));
    uniform.compression = APRIDISK_RLE;
    ApriRecord creator;
    creator.type = APRIDISK_CREATOR;
    append(creator.data, std::string("Someone\x81s tool"));
    creator.data.push_back(0);
    const std::string path = dir.file("kinds.dsk");
    write_file(path, apri_file({creator, sector_record(0, 0, 1, pattern(1, 512)), deleted, coded,
                                sector_record(0, 0, 1, pattern(2, 512)), long_head, uniform,
                                sector_record(300, 0, 9, pattern(9, 256))}));

    DiscPtr d;
    ASSERT_EQ(open_dumped(d, path, "apridisk"), TAV_ERR_NONE);
    StorePtr s;
    ASSERT_EQ(export_store(d.get(), s), TAV_ERR_NONE);

    Loaded t0;
    ASSERT_EQ(load_track(s.get(), 0, 0, t0), TAV_ERR_NONE);
    // File order; the second record of sector 1 adds a second entry.
    ASSERT_EQ(t0.entries.size(), 4u);
    EXPECT_EQ(t0.entries[0].id_sector, 1);
    EXPECT_EQ(t0.entries[1].id_sector, 2);
    EXPECT_EQ(t0.entries[2].id_sector, 1);
    EXPECT_EQ(t0.entries[3].id_sector, 4);
    EXPECT_EQ(t0.rate, TRACK_RATE_SD);
    EXPECT_EQ(t0.mode, TRACK_MODE_MFM);
    EXPECT_EQ(t0.filler, 0xF6);
    EXPECT_EQ(t0.gap3, 80);
    for (const SectorEntry &e : t0.entries) {
        EXPECT_EQ(e.data_length, 512);
        EXPECT_EQ(e.size_code, 2);
        EXPECT_EQ(e.copies, 1);
    }
    Bytes expected(256, 0x12);
    expected.resize(512, 0x34);
    DiscView view;
    ASSERT_EQ(view_store(s.get(), view), TAV_ERR_NONE);
    const TrackView &v0 = view[0];
    EXPECT_EQ(v0.sectors[1].data, expected);
    EXPECT_EQ(v0.sectors[2].data, pattern(2, 512));
    EXPECT_EQ(v0.sectors[3].data, pattern(4, 512));

    Loaded t1;
    ASSERT_EQ(load_track(s.get(), 0, 1, t1), TAV_ERR_NONE);
    ASSERT_EQ(t1.entries.size(), 1u);
    EXPECT_EQ(t1.entries[0].copies, 0);
    EXPECT_EQ(t1.entries[0].data_offset, 0u);
    EXPECT_EQ(t1.entries[0].filler, 0xE5);
    EXPECT_EQ(t1.entries[0].data_length, 512);
    EXPECT_EQ(t1.entries[0].id_head, 1);

    // A 16-bit cylinder; the ID keeps its low 8 bits.
    Loaded t300;
    ASSERT_EQ(load_track(s.get(), 300, 0, t300), TAV_ERR_NONE);
    EXPECT_EQ(t300.entries[0].id_cylinder, 300 & 0xFF);

    char *text = nullptr;
    ASSERT_EQ(vstore_get_creator(s.get(), &text), TAV_ERR_NONE);
    EXPECT_STREQ(text, "Someone\xc3\xbcs tool");   // code page 437 0x81 is u-umlaut
    std::free(text);

    EXPECT_EQ(times_dumped("Apridisk disk image"), 1u);
    EXPECT_EQ(times_dumped("Magic number"), 1u);
    EXPECT_EQ(times_dumped("Block type: Data"), 6u);
    EXPECT_EQ(times_dumped("Block type: Deleted"), 1u);
    EXPECT_EQ(times_dumped("Block type: Creator"), 1u);
    EXPECT_EQ(times_dumped("Deleted data"), 1u);
    EXPECT_EQ(times_dumped("Block data"), 1u);
    EXPECT_EQ(times_dumped("Compressed data"), 2u);
    EXPECT_EQ(times_dumped("Uncompressed data"), 5u);
    for (const std::string row : {"Compression", "Header size", "Data size", "Head", "Sector",
                                  "Cylinder"}) {
        size_t n = 0;
        for (const std::string &l : g_dump)
            n += l.size() >= row.size() + 2 && l.compare(l.size() - row.size() - 2,
                                                         std::string::npos, "| " + row) == 0;
        EXPECT_EQ(n, 8u) << row;
    }
}

TEST(ApridiskLoad, RefusesDamagedFiles)
{
    ApriRecord unknown_type = sector_record(0, 0, 1, pattern(1, 512));
    unknown_type.type = 0xE31D0007;
    ApriRecord unknown_comp = sector_record(0, 0, 2, pattern(1, 512));
    unknown_comp.compression = 0x1234;
    ApriRecord short_rle = sector_record(0, 0, 2, {1, 0});
    short_rle.compression = APRIDISK_RLE;
    ApriRecord huge_rle = sector_record(0, 0, 2, rle({{0xFFFF, 1}, {2, 2}}));
    huge_rle.compression = APRIDISK_RLE;
    ApriRecord huge_size = sector_record(0, 0, 2, {});
    huge_size.data_size = 0x10000;
    ApriRecord max_size = sector_record(0, 0, 2, {});
    max_size.data_size = 0xFFFFFFFF;
    const ApriRecord good = sector_record(0, 0, 1, pattern(1, 512));
    Bytes truncated_data = apri_file({good, sector_record(0, 0, 2, pattern(2, 512))});
    truncated_data.resize(truncated_data.size() - 10);
    Bytes small_header = apri_file({good, good});
    small_header[128 + 528 + 6] = 8;   // second record's header size
    Bytes bad_header = apri_file({good});
    bad_header[100] = 1;
    Bytes cut_head = apri_file({good});
    const Bytes next = apri_record(sector_record(0, 0, 2, pattern(2, 512)));
    cut_head.insert(cut_head.end(), next.begin(), next.begin() + 9);

    struct Case {
        const char *name;
        Bytes file;
        int expected;
    } cases[] = {
        {"empty", {}, TAV_ERR_DISC_REJECTED},
        {"header only", apri_header(), TAV_ERR_DISC_REJECTED},
        // Past the signature text, damage is damage, never "not APRIDISK"
        // (detection would take the file for raw).
        {"header differs", bad_header, TAV_ERR_IMAGE_CORRUPT},
        {"first record unknown", apri_file({unknown_type}), TAV_ERR_IMAGE_CORRUPT},
        {"later record unknown", apri_file({good, unknown_type}), TAV_ERR_IMAGE_CORRUPT},
        {"unknown compression", apri_file({good, unknown_comp}), TAV_ERR_IMAGE_CORRUPT},
        {"coded data below 3 bytes", apri_file({good, short_rle}), TAV_ERR_IMAGE_CORRUPT},
        {"expansion over 65534", apri_file({good, huge_rle}), TAV_ERR_IMAGE_CORRUPT},
        {"data size over 65534", apri_file({good, huge_size}), TAV_ERR_IMAGE_CORRUPT},
        {"data size 4G", apri_file({good, max_size}), TAV_ERR_IMAGE_CORRUPT},
        {"data cut short", truncated_data, TAV_ERR_IMAGE_CORRUPT},
        {"header size below 16", small_header, TAV_ERR_IMAGE_CORRUPT},
        {"record head cut short", cut_head, TAV_ERR_IMAGE_CORRUPT},
    };
    ScratchDir dir;
    const std::string path = dir.file("bad.dsk");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused_open(path, c.file, "apridisk", c.expected);
    }
    EXPECT_EQ(dir.temp_files(), 0u);
}

// ---- writer ----

struct ParsedRecord {
    uint32_t type;
    uint16_t compression, header_size;
    uint8_t head, sector;
    uint16_t cylinder;
    Bytes data;
};

std::vector<ParsedRecord> parse(const Bytes &file)
{
    std::vector<ParsedRecord> out;
    for (size_t p = 128; p + 16 <= file.size();) {
        ParsedRecord r;
        r.type = vstore_get_le32(&file[p]);
        r.compression = vstore_get_le16(&file[p + 4]);
        r.header_size = vstore_get_le16(&file[p + 6]);
        const uint32_t size = vstore_get_le32(&file[p + 8]);
        r.head = file[p + 12];
        r.sector = file[p + 13];
        r.cylinder = vstore_get_le16(&file[p + 14]);
        p += r.header_size;
        r.data.assign(file.begin() + (long)p, file.begin() + (long)(p + size));
        p += size;
        out.push_back(r);
    }
    return out;
}

TEST(ApridiskWrite, LayoutOfAWrittenFile)
{
    ScratchDir dir;
    // Stored out of order: head 1 before head 0, cylinder 1 before 0, and
    // track 0/0 listing sector 3 before 1.
    TrackSpec a = regular_track(1, 0, 2, 512);
    TrackSpec b = regular_track(0, 1, 1, 512);
    TrackSpec c = regular_track(0, 0, 2, 512);
    std::swap(c.sectors[0], c.sectors[1]);
    c.sectors[0].s = 3;
    SectorSpec blank;
    blank.s = 5;
    blank.copies = 0;
    blank.filler = 0xE5;
    blank.length = 512;
    c.sectors.push_back(blank);
    StorePtr src = store_of({a, b, c});
    ASSERT_TRUE(src);
    ASSERT_EQ(vstore_put_comment(src.get(), "line one\nline two\r\n"), TAV_ERR_NONE);
    ASSERT_EQ(vstore_put_creator(src.get(), "Another tool"), TAV_ERR_NONE);
    ASSERT_EQ(vstore_sync(src.get()), TAV_ERR_NONE);
    const std::string path = dir.file("out.dsk");
    ASSERT_EQ(write_image(path, "apridisk", src.get()), TAV_ERR_NONE);

    const Bytes file = read_file(path);
    ASSERT_GE(file.size(), 128u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 128), apri_header());
    const std::vector<ParsedRecord> recs = parse(file);
    ASSERT_EQ(recs.size(), 8u);
    EXPECT_EQ(recs[0].type, APRIDISK_CREATOR);
    const char creator[] = "TAVRIN v" TAVRIN_VERSION;
    EXPECT_EQ(recs[0].data, Bytes(std::begin(creator), std::end(creator)));
    struct Want {
        uint16_t cylinder;
        uint8_t head, sector;
    } order[] = {{0, 0, 3}, {0, 0, 1}, {0, 0, 5}, {0, 1, 1}, {1, 0, 1}, {1, 0, 2}};
    for (size_t i = 0; i < std::size(order); ++i) {
        SCOPED_TRACE(i);
        const ParsedRecord &r = recs[1 + i];
        EXPECT_EQ(r.type, APRIDISK_SECTOR);
        EXPECT_EQ(r.header_size, 16);
        EXPECT_EQ(r.cylinder, order[i].cylinder);
        EXPECT_EQ(r.head, order[i].head);
        EXPECT_EQ(r.sector, order[i].sector);
    }
    // The uniform sector is one run: count 512, value 0xE5.
    EXPECT_EQ(recs[3].compression, APRIDISK_RLE);
    EXPECT_EQ(recs[3].data, (Bytes{0x00, 0x02, 0xE5}));
    EXPECT_EQ(recs[1].compression, APRIDISK_RAW);
    EXPECT_EQ(recs[1].data, c.sectors[0].data);
    // The comment comes last, its line feeds stored as CR.
    EXPECT_EQ(recs[7].type, APRIDISK_COMMENT);
    const std::string stored(recs[7].data.begin(), recs[7].data.end());
    EXPECT_EQ(stored, std::string("line one\rline two\r\n", 19) + '\0');

    // Read back: the same sectors and the same comment.
    DiscView before, after;
    ASSERT_EQ(view_store(src.get(), before), TAV_ERR_NONE);
    ASSERT_EQ(view_image(path, "apridisk", after), TAV_ERR_NONE);
    EXPECT_EQ(after, before);
    DiscPtr d;
    ASSERT_EQ(open_disc(d, path, "apridisk"), TAV_ERR_NONE);
    EXPECT_EQ(comment_of(d.get()), "line one\nline two\r\n");
}

// Every line end of a comment comes back as it was, blank lines included.
TEST(ApridiskWrite, CommentKeepsEveryLineEnd)
{
    ScratchDir dir;
    const std::string path = dir.file("comment.dsk");
    for (const char *comment : {"a\n\nb", "a\r\n\nb", "a\n\r\nb", "\n\nx\n\n\n", "a\r\n\r\nb"}) {
        SCOPED_TRACE(comment);
        StorePtr src = store_of({regular_track(0, 0, 1, 512)});
        ASSERT_TRUE(src);
        ASSERT_EQ(vstore_put_comment(src.get(), comment), TAV_ERR_NONE);
        ASSERT_EQ(vstore_sync(src.get()), TAV_ERR_NONE);
        ASSERT_EQ(write_image(path, "apridisk", src.get()), TAV_ERR_NONE);
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "apridisk"), TAV_ERR_NONE);
        EXPECT_EQ(comment_of(d.get()), comment);
    }
}

TEST(ApridiskWrite, CreatedAndUnchangedLeavesOnlyTheHeader)
{
    ScratchDir dir;
    const std::string path = dir.file("new.dsk");
    EXPECT_EQ(created_unchanged(path, "apridisk"), apri_header());
    DiscPtr again;
    EXPECT_EQ(open_disc(again, path, "apridisk"), TAV_ERR_DISC_REJECTED);
}

TEST(ApridiskWrite, ChangedSectorIsWrittenAndTheRestKept)
{
    ScratchDir dir;
    const std::string path = dir.file("edit.dsk");
    std::vector<ApriRecord> recs;
    for (uint8_t s = 1; s <= 9; ++s) recs.push_back(sector_record(0, 0, s, pattern(s, 512)));
    write_file(path, apri_file(recs));
    DiscGeometry g = mfm_geometry(1, 1, 9, 512);
    {
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "apridisk"), TAV_ERR_NONE);
        Bytes data = pattern(77, 512);
        ASSERT_EQ(tav_write_sector(d.get(), &g, data.data(), 0, 0, 4), TAV_ERR_NONE);
    }
    DiscPtr d;
    ASSERT_EQ(open_disc(d, path, "apridisk"), TAV_ERR_NONE);
    for (uint16_t s = 1; s <= 9; ++s) {
        Bytes buf(512);
        ASSERT_EQ(tav_read_sector(d.get(), &g, buf.data(), 0, 0, s), TAV_ERR_NONE);
        EXPECT_EQ(buf, pattern(s == 4 ? 77 : s, 512)) << s;
    }
    d.reset();
    EXPECT_EQ(dir.temp_files(), 0u);
}

TEST(ApridiskWrite, FloptoolReadsWhatWeWrite)
{
    check_with_floptool("apridisk", "apridisk", true);
}

// ---- real files ----

TEST(ApridiskSample, OpensDumpsAndConvertsWithoutChange)
{
    const std::string sample = std::string(TAV_SAMPLES_DIR) + "/apridisk/hxc_apridisk.dsk";
    if (!std::filesystem::exists(sample)) GTEST_SKIP() << "sample not present";
    DiscView view;
    ASSERT_EQ(view_image(sample, "apridisk", view), TAV_ERR_NONE);
    ASSERT_EQ(view.size(), 70u);
    const Bytes raw = raw_of(view);
    ASSERT_EQ(raw.size(), 70u * 9 * 512);

    const std::string tavconv = tavtest::program_path("tavconv");
    TAVTEST_REQUIRE_PROGRAMS("tavid", "tavconv");
    const std::string shown = tavid_output({sample});
    EXPECT_NE(shown.find("Apridisk disk image"), std::string::npos);
    EXPECT_NE(shown.find("Block type: Comment"), std::string::npos);

    ScratchDir dir;
    const std::string raw_out = dir.file("a.raw");
    ASSERT_EQ(tavtest::run_program(tavconv, {"-otype", "raw", sample, raw_out}).exit_code, 0);
    EXPECT_EQ(read_file(raw_out), raw);
    for (const char *via : {"vorn", "imd", "raw"}) {
        SCOPED_TRACE(via);
        const std::string mid = dir.file(std::string("a.") + via);
        const std::string back = dir.file(std::string("back-") + via + ".dsk");
        ASSERT_EQ(tavtest::run_program(tavconv, {"-otype", via, sample, mid}).exit_code, 0);
        ASSERT_EQ(tavtest::run_program(tavconv, {"-otype", "apridisk", mid, back}).exit_code, 0);
        DiscView again;
        ASSERT_EQ(view_image(back, "apridisk", again), TAV_ERR_NONE);
        EXPECT_EQ(raw_of(again), raw);
    }

    // floptool reads the sample and our rewrite of it alike; its side 0
    // holds our sectors (it lays a one-sided disc out as two sides).
    TAVTEST_REQUIRE_TOOLS("floptool");
    const std::string ours = dir.file("back-vorn.dsk");
    Bytes theirs[2];
    const std::string inputs[2] = {sample, ours};
    for (int i = 0; i < 2; ++i) {
        const std::string out = dir.file("floptool" + std::to_string(i) + ".img");
        const tavtest::ProgramResult r =
            tavtest::run_tool("floptool", {"flopconvert", "apridisk", "pc", inputs[i], out});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        theirs[i] = read_file(out);
    }
    EXPECT_EQ(theirs[0], theirs[1]);
    const size_t track = 9 * 512;
    ASSERT_GE(theirs[0].size(), 140 * track);
    for (size_t c = 0; c < 70; ++c)
        EXPECT_TRUE(std::equal(raw.begin() + (long)(c * track), raw.begin() + (long)((c + 1) * track),
                               theirs[0].begin() + (long)(2 * c * track)))
            << "cylinder " << c;
}

}  // namespace
