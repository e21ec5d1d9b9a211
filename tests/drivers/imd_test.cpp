// The IMD driver: loading every kind of record, writing it back, and the
// files it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imddsk_support.h"
#include "tavrin/tavrin.h"

using namespace imddsk;

namespace {

// Builds IMD images byte by byte, has the driver load them, and compares the resulting store, or
// the file written from it, with the bytes that went in. The load tests describe a track as an
// ImdRecord, turn it into bytes with imd_record() behind imd_head(), and read the tracks back from
// an exported store. The writer tests go the other way: they fill a store from TrackSpec values
// and inspect the written file at fixed offsets. Those offsets count from the end of the signature
// line, which after_line() cuts off because the driver writes its own there.
constexpr char kLine[] = "IMD 1.18: 24/12/1999 10:20:30\r\n";

// Signature line, comment (code page 437) and the 0x1A that ends it.
Bytes imd_head(const std::string &comment = "A comment")
{
    Bytes b;
    append(b, kLine);
    append(b, comment);
    b.push_back(0x1A);
    return b;
}

// The bytes must fit the status, since imd_record() copies them unchecked: none for status 0, the
// whole sector for an odd status, a single fill byte for an even one.
struct ImdSector {
    uint8_t status;
    Bytes bytes;   // the sector's bytes, or its one fill byte
};

// One track as the file stores it. The fields are independent, so a test can build records that do
// not agree with themselves: filling lengths does not set size_code to 0xFF, and the sector count
// comes from smap, not from sectors.
struct ImdRecord {
    uint8_t mode = 5, cylinder = 0, head = 0, size_code = 2;
    Bytes smap, cmap, hmap;   // cmap/hmap set the head flags
    std::vector<uint16_t> lengths;
    std::vector<ImdSector> sectors;
};

// Lays a record out in file order: five head bytes, the sector map, the optional cylinder and head
// maps, the optional length table, then the sectors. A map is announced only by its flag in the
// head byte, so both the flag and the map bytes follow from whether the vector is empty. Head 0
// with both maps gives 0xC0.
Bytes imd_record(const ImdRecord &r)
{
    Bytes b{r.mode, r.cylinder,
            (uint8_t)(r.head | (r.cmap.empty() ? 0 : 0x80) | (r.hmap.empty() ? 0 : 0x40)),
            (uint8_t)r.smap.size(), r.size_code};
    append(b, r.smap);
    append(b, r.cmap);
    append(b, r.hmap);
    // Lengths go out low byte first: 300 is 0x012C and becomes 2C 01.
    for (uint16_t len : r.lengths) {
        b.push_back((uint8_t)len);
        b.push_back((uint8_t)(len >> 8));
    }
    for (const ImdSector &s : r.sectors) {
        b.push_back(s.status);
        append(b, s.bytes);
    }
    return b;
}

// A track of n sectors numbered from 1, all status 1 with their own bytes.
ImdRecord plain_record(uint8_t cylinder, uint8_t head, uint8_t n, uint16_t length, uint8_t mode = 5)
{
    ImdRecord r;
    r.mode = mode;
    r.cylinder = cylinder;
    r.head = head;
    // The size code is derived from the length, so the record needs no length table; 512 gives
    // code 2.
    r.size_code = tav_size_to_psh(length);
    for (uint8_t i = 0; i < n; ++i) {
        r.smap.push_back((uint8_t)(i + 1));
        // The seed differs between neighbouring sectors and heads, so a sector loaded into the
        // wrong place shows up as wrong data. Cylinder 0, head 1, sector 4 has index 3 and so seed
        // 53. Later tests work out the expected data from this same formula.
        r.sectors.push_back({1, pattern(cylinder * 100u + head * 50u + i, length)});
    }
    return r;
}

// The bytes of an IMD file after its signature line (which holds the time).
Bytes after_line(const Bytes &file)
{
    // Only the first line feed counts; later 0x0A bytes may belong to the comment or to sector
    // data. A file without one gives an empty result, which then fails the comparison or size
    // check in the caller.
    auto lf = std::find(file.begin(), file.end(), (uint8_t)0x0A);
    return Bytes(lf == file.end() ? file.end() : lf + 1, file.end());
}

// Copies a sector's stored block out of the store. The store hands over an allocated buffer that
// the caller must free, so the bytes are copied first. A failed read gives an empty result, which
// cannot equal the non-empty pattern it is compared with.
Bytes block_of(BlockStore *s, const SectorEntry &e)
{
    void *buf = nullptr;
    uint16_t len = 0;
    if (vstore_get_block_alloc(s, e.data_offset, nullptr, &buf, &len) != TAV_ERR_NONE) return {};
    Bytes b((uint8_t *)buf, (uint8_t *)buf + len);
    std::free(buf);
    return b;
}

}  // namespace

// Every status kind loads into the store's status bits, filler and data;
// written back, the records come out byte for byte as they went in.
TEST(ImdTest, StatusKindsLoadAndWriteBackUnchanged)
{
    ScratchDir dir;
    ImdRecord r;
    r.size_code = 1;
    // The status value doubles as the index, so sector st + 1 has status st. Status 0 carries no
    // bytes, odd ones carry 256 bytes of their own, and even ones carry one fill byte: status 2
    // has 0x12, status 8 has 0x18.
    for (uint8_t st = 0; st <= 8; ++st) {
        r.smap.push_back((uint8_t)(st + 1));
        if (st == 0)
            r.sectors.push_back({0, {}});
        else if (st % 2)
            r.sectors.push_back({st, pattern(st, 256)});
        else
            r.sectors.push_back({st, {(uint8_t)(0x10 + st)}});
    }
    // 0x82 is an e with an acute accent in code page 437; the driver must hand it out as the UTF-8
    // pair C3 A9 and turn it back into 0x82 when writing.
    Bytes file = imd_head("caf\x82");
    append(file, imd_record(r));
    const std::string path = dir.file("kinds.imd");
    write_file(path, file);

    DiscPtr d;
    ASSERT_EQ(open_disc(d, path, "imd"), TAV_ERR_NONE);
    EXPECT_EQ(comment_of(d.get()), "caf\xc3\xa9");
    StorePtr s;
    ASSERT_EQ(export_store(d.get(), s), TAV_ERR_NONE);
    TrackHeader *t = get_track(s.get(), 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 9);
    EXPECT_EQ(t->rate, TRACK_RATE_SD);
    EXPECT_EQ(t->mode, TRACK_MODE_MFM);
    EXPECT_EQ(t->gap3, 82);
    EXPECT_EQ(t->filler, 0xE5);
    // Indexed by status. Statuses 1 to 8 go in pairs, with data and filled, that share their bits:
    // 3 and 4 give 0x40 for deleted data, 5 and 6 give 0x20 for a data error, 7 and 8 give both.
    // Status 0 leaves this byte clear and is marked in status1 instead.
    const uint8_t st2[] = {0, 0, 0, 0x40, 0x40, 0x20, 0x20, 0x60, 0x60};
    for (uint8_t st = 0; st <= 8; ++st) {
        const SectorEntry &e = t->sectors[st];
        SCOPED_TRACE("status " + std::to_string(st));
        EXPECT_EQ(e.id_sector, st + 1);
        EXPECT_EQ(e.data_length, 256);
        EXPECT_EQ(e.size_code, 1);
        EXPECT_EQ(e.status1, st == 0 ? 0x04 : 0);
        EXPECT_EQ(e.status2, st2[st]);
        if (st % 2) {
            EXPECT_EQ(e.copies, 1);
            EXPECT_EQ(block_of(s.get(), e), pattern(st, 256));
        } else {
            // A filled sector has no block at all: zero copies, offset 0, and the fill byte in the
            // entry. Status 0 has no byte in the file, so the loader supplies 0xF6.
            EXPECT_EQ(e.copies, 0);
            EXPECT_EQ(e.data_offset, 0u);
            EXPECT_EQ(e.filler, st == 0 ? 0xF6 : 0x10 + st);
        }
    }
    // The track header is an allocated copy that the test must free, and only after the loop,
    // since the sector entries are references into it.
    std::free(t);

    const std::string out = dir.file("out.imd");
    ASSERT_EQ(write_image(out, "imd", s.get()), TAV_ERR_NONE);
    EXPECT_EQ(after_line(read_file(out)), after_line(file));
    Bytes written = read_file(out);
    EXPECT_EQ(std::string(written.begin(), written.begin() + 11), "IMD Tavrin ");
    // Store and disc are released before the count, so the check covers what remains in the
    // directory once nothing is open.
    s.reset();
    d.reset();
    EXPECT_EQ(dir.temp_files(), 0u);
}

// Per-sector lengths, ID maps and several tracks survive a load and a write.
TEST(ImdTest, LengthTableAndIdMapsWriteBackUnchanged)
{
    ScratchDir dir;
    ImdRecord lengths;
    // Size code 0xFF says that a table of 16-bit lengths follows the maps. It has to be set by
    // hand to match the lengths vector.
    lengths.size_code = 0xFF;
    lengths.smap = {1, 2, 3};
    lengths.lengths = {128, 256, 300};
    for (int i = 0; i < 3; ++i)
        lengths.sectors.push_back({1, pattern(70 + i, lengths.lengths[i])});
    ImdRecord maps = plain_record(1, 0, 4, 512);
    // Sector 2 claims cylinder 40 on physical cylinder 1, and sector 3 claims head 1 on head 0.
    // One differing entry in each map is enough to make the writer keep the whole map.
    maps.cmap = {1, 40, 1, 1};
    maps.hmap = {0, 0, 1, 0};
    ImdRecord head1 = plain_record(1, 1, 9, 512);

    Bytes file = imd_head();
    append(file, imd_record(lengths));
    append(file, imd_record(maps));
    append(file, imd_record(head1));
    const std::string path = dir.file("maps.imd");
    write_file(path, file);

    StorePtr s;
    ASSERT_EQ(open_export(path, "imd", s), TAV_ERR_NONE);
    TrackHeader *t = get_track(s.get(), 0, 0);
    ASSERT_NE(t, nullptr);
    const uint16_t want_len[] = {128, 256, 300};
    // A length that is no standard size takes the code of the next larger one: 300 bytes do not
    // fit code 1 (256), so the entry gets code 2 (512) while data_length stays 300.
    const uint8_t want_code[] = {0, 1, 2};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(t->sectors[i].data_length, want_len[i]);
        EXPECT_EQ(t->sectors[i].size_code, want_code[i]);
        EXPECT_EQ(block_of(s.get(), t->sectors[i]), pattern(70 + i, want_len[i]));
    }
    std::free(t);
    t = get_track(s.get(), 1, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->sectors[1].id_cylinder, 40);
    EXPECT_EQ(t->sectors[2].id_head, 1);
    std::free(t);

    const std::string out = dir.file("out.imd");
    ASSERT_EQ(write_image(out, "imd", s.get()), TAV_ERR_NONE);
    EXPECT_EQ(after_line(read_file(out)), after_line(file));
}

// A map whose IDs all match the physical position is not written back.
TEST(ImdTest, MatchingMapsAreDropped)
{
    ScratchDir dir;
    ImdRecord r = plain_record(3, 1, 2, 256);
    // Both maps repeat the physical position, cylinder 3 and head 1, so they say nothing new. The
    // input has head byte 0xC1 and four map bytes; the expected output has head byte 0x01 and
    // none.
    r.cmap = {3, 3};
    r.hmap = {1, 1};
    Bytes file = imd_head("");
    append(file, imd_record(r));
    const std::string path = dir.file("m.imd");
    write_file(path, file);
    StorePtr s;
    ASSERT_EQ(open_export(path, "imd", s), TAV_ERR_NONE);
    const std::string out = dir.file("out.imd");
    ASSERT_EQ(write_image(out, "imd", s.get()), TAV_ERR_NONE);
    Bytes want = imd_head("");
    r.cmap.clear();
    r.hmap.clear();
    append(want, imd_record(r));
    EXPECT_EQ(after_line(read_file(out)), after_line(want));
}

// Mode byte on load and the mode chosen when the track is written back.
TEST(ImdTest, ModeTable)
{
    struct Case {
        uint8_t mode, sectors, rate, recmode, written;
        uint16_t kbps;
    } cases[] = {
        {0, 9, TRACK_RATE_HD, TRACK_MODE_FM, 0, 500},
        {1, 16, TRACK_RATE_SD, TRACK_MODE_FM, 1, 300},
        {2, 10, TRACK_RATE_SD, TRACK_MODE_FM, 2, 250},
        {3, 18, TRACK_RATE_HD, TRACK_MODE_MFM, 3, 500},
        {4, 11, TRACK_RATE_SD, TRACK_MODE_MFM, 4, 300},
        {5, 9, TRACK_RATE_SD, TRACK_MODE_MFM, 5, 250},
        {6, 4, TRACK_RATE_ED, TRACK_MODE_FM, 6, 1000},
        {9, 36, TRACK_RATE_ED, TRACK_MODE_MFM, 9, 1000},
        // Unknown modes: the rate is taken from the sector count.
        {7, 10, TRACK_RATE_UNKNOWN, TRACK_MODE_UNKNOWN, 5, 0},
        {8, 11, TRACK_RATE_UNKNOWN, TRACK_MODE_UNKNOWN, 4, 0},
        {200, 1, TRACK_RATE_UNKNOWN, TRACK_MODE_UNKNOWN, 5, 0},
        // 300 and 250 kbit/s come back as they were, whatever the count.
        {1, 9, TRACK_RATE_SD, TRACK_MODE_FM, 1, 300},
        {2, 26, TRACK_RATE_SD, TRACK_MODE_FM, 2, 250},
        {4, 9, TRACK_RATE_SD, TRACK_MODE_MFM, 4, 300},
        {5, 18, TRACK_RATE_SD, TRACK_MODE_MFM, 5, 250},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", " + std::to_string(c.sectors) +
                     " sectors");
        Bytes file = imd_head();
        append(file, imd_record(plain_record(0, 0, c.sectors, 128, c.mode)));
        const std::string path = dir.file("mode.imd");
        write_file(path, file);
        StorePtr s;
        ASSERT_EQ(open_export(path, "imd", s), TAV_ERR_NONE);
        TrackHeader *t = get_track(s.get(), 0, 0);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->rate, c.rate);
        EXPECT_EQ(t->mode, c.recmode);
        EXPECT_EQ(t->rate_kbps, c.kbps);
        std::free(t);
        const std::string out = dir.file("mode-out.imd");
        ASSERT_EQ(write_image(out, "imd", s.get()), TAV_ERR_NONE);
        Bytes rec = after_line(read_file(out));
        ASSERT_GT(rec.size(), 11u);   // "A comment", 0x1A, then the mode byte
        EXPECT_EQ(rec[10], c.written);
    }
}

// Files that are not IMD, or are damaged, and where loading stops.
TEST(ImdTest, SignatureCommentAndTruncation)
{
    Bytes track = imd_record(plain_record(0, 0, 2, 128));
    Bytes no_comment;
    append(no_comment, "IMD 1.18\x1A");
    append(no_comment, track);
    Bytes cut_head = imd_head();
    append(cut_head, track);
    append(cut_head, Bytes{5, 1, 0, 2});
    Bytes cut_data = imd_head();
    append(cut_data, Bytes(track.begin(), track.end() - 20));
    Bytes cut_map = imd_head();
    append(cut_map, Bytes(track.begin(), track.begin() + 6));
    Bytes bad_status = imd_head();
    append(bad_status, track);
    bad_status[bad_status.size() - 129] = 9;   // status of the second sector
    Bytes unterminated;
    append(unterminated, "IMD without an end of line");
    Bytes long_comment;
    append(long_comment, "IMD \n");
    append(long_comment, std::string(70000, 'c'));
    long_comment.push_back(0x1A);

    struct Case {
        const char *name;
        Bytes file;
        int result;
        int tracks;
    } cases[] = {
        {"not an IMD file", Bytes{'I', 'M', 'G', ' ', '\n', 0x1A}, TAV_ERR_DISC_REJECTED, 0},
        {"short file", Bytes{'I', 'M'}, TAV_ERR_DISC_REJECTED, 0},
        {"no terminated signature line", unterminated, TAV_ERR_DISC_REJECTED, 0},
        {"comment without its 0x1A", Bytes{'I', 'M', 'D', ' ', '\n', 'x'}, TAV_ERR_IMAGE_CORRUPT, 0},
        {"ends after the comment", imd_head(), TAV_ERR_NONE, 0},
        {"comment longer than 64K", long_comment, TAV_ERR_IMAGE_CORRUPT, 0},
        {"line ended by 0x1A, no comment", no_comment, TAV_ERR_NONE, 1},
        {"truncated last record head", cut_head, TAV_ERR_IMAGE_CORRUPT, 0},
        {"truncated sector data", cut_data, TAV_ERR_IMAGE_CORRUPT, 0},
        {"truncated sector map", cut_map, TAV_ERR_IMAGE_CORRUPT, 0},
        {"unknown status", bad_status, TAV_ERR_IMAGE_CORRUPT, 0},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("t.imd");
        write_file(path, c.file);
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "imd"), c.result);
        if (c.result == TAV_ERR_NONE) {
            StorePtr s;
            ASSERT_EQ(export_store(d.get(), s), TAV_ERR_NONE);
            DiscView view;
            ASSERT_EQ(view_store(s.get(), view), TAV_ERR_NONE);
            EXPECT_EQ((int)view.size(), c.tracks);
            if (c.tracks) {
                EXPECT_EQ(view[0].sectors[1].data, pattern(1, 128));
            }
        } else {
            EXPECT_EQ(d, nullptr);
        }
        d.reset();
        EXPECT_EQ(dir.temp_files(), 0u);
    }
}

// IMD keeps one copy of each sector at its data length; an entry without a
// data block is a filler sector, whatever its copies count says.
TEST(ImdTest, WriterTakesTheDataLengthAndRefusesAWeakSector)
{
    ScratchDir dir;
    TrackSpec t;
    SectorSpec twice;
    twice.s = 1;
    Bytes copy0 = pattern(1, 512), copy1 = pattern(2, 512), tags = pattern(3, 12);
    append(twice.data, copy0);
    SectorSpec hollow;
    hollow.s = 2;
    hollow.filler = 0x4E;
    hollow.copies_without_block = true;
    SectorSpec shortblock;
    shortblock.s = 3;
    shortblock.data = pattern(4, 100);
    shortblock.filler = 0x77;
    t.sectors = {twice, hollow, shortblock};
    StorePtr src = store_of({t});
    ASSERT_TRUE(src);

    const std::string out = dir.file("copies.imd");
    ASSERT_EQ(write_image(out, "imd", src.get()), TAV_ERR_NONE);
    DiscView view;
    ASSERT_EQ(view_image(out, "imd", view), TAV_ERR_NONE);
    ASSERT_EQ(view.size(), 1u);
    ASSERT_EQ(view[0].sectors.size(), 3u);
    EXPECT_EQ(view[0].sectors[0].data, copy0);
    EXPECT_EQ(view[0].sectors[1].data, Bytes(512, 0x4E));
    Bytes padded = pattern(4, 100);
    padded.resize(512, 0x77);
    EXPECT_EQ(view[0].sectors[2].data, padded);
    // Three sectors of 512: size code 2 throughout, no length table.
    Bytes file = after_line(read_file(out));
    EXPECT_EQ(file[0], 0x1A);
    EXPECT_EQ(file[5], 2);
    EXPECT_EQ(file.size(), 1u + 5 + 3 + (1 + 512) + 2 + (1 + 512));
}

// A store that IMD cannot hold is refused before the old image is touched.
TEST(ImdTest, RefusesWhatIMDCannotHold)
{
    TrackSpec far = regular_track(256, 0, 1, 256);
    TrackSpec high = regular_track(0, 64, 1, 256);
    TrackSpec crowded = regular_track(0, 0, 256, 128);
    for (SectorSpec &s : crowded.sectors) s.data.clear();
    // IMD keeps one copy of a sector and nothing behind its data: a weak
    // sector and one with tag bytes would lose bytes.
    TrackSpec weak = regular_track(0, 1, 1, 512);
    append(weak.sectors[0].data, pattern(2, 512));
    weak.sectors[0].copies = 2;
    TrackSpec tagged = regular_track(0, 1, 1, 512);
    append(tagged.sectors[0].data, pattern(3, 12));
    tagged.sectors[0].trailing = 12;
    struct Case {
        const char *name;
        TrackSpec track;
    } cases[] = {{"cylinder 256", far}, {"head 64", high},  {"256 sectors", crowded},
                 {"a weak sector", weak}, {"tag bytes", tagged}};
    ScratchDir dir;
    const std::string path = dir.file("keep.imd");
    Bytes original = imd_head();
    append(original, imd_record(plain_record(0, 0, 9, 512)));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, original);
        StorePtr bad = store_of({regular_track(0, 0, 9, 512), c.track});
        ASSERT_TRUE(bad);
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "imd"), TAV_ERR_NONE);
        ASSERT_EQ(import_store(d.get(), bad.get()), TAV_ERR_NONE);
        DriverInstance *raw = d.release();
        testing::internal::CaptureStderr();
        EXPECT_EQ(tav_close(&raw), TAV_ERR_DISC_UNSUITABLE);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("IMD"), std::string::npos);
        EXPECT_EQ(read_file(path), original);
        EXPECT_EQ(dir.temp_files(), 0u);   // nothing named is left (stores have no name)
    }
}

// Through the public sector calls: an unchanged close leaves the file alone,
// a sector write makes the close rewrite it; the comment is written in code
// page 437 without any 0x1A of its own.
TEST(ImdTest, SectorWriteAndCommentRewriteTheFile)
{
    ScratchDir dir;
    const std::string path = dir.file("disc.imd");
    Bytes original = imd_head();
    append(original, imd_record(plain_record(0, 0, 9, 512)));
    append(original, imd_record(plain_record(0, 1, 9, 512)));
    write_file(path, original);

    DiscGeometry g = mfm_geometry(1, 2, 9, 512);
    {
        // The inner scope closes the disc before the file is read again; without it the comparison
        // would run before the close that it is meant to test.
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "imd"), TAV_ERR_NONE);
        Bytes buf(512);
        ASSERT_EQ(tav_read_sector(d.get(), &g, buf.data(), 0, 1, 4), TAV_ERR_NONE);
        EXPECT_EQ(buf, pattern(100u * 0 + 50u * 1 + 3, 512));
    }
    EXPECT_EQ(read_file(path), original);

    {
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "imd"), TAV_ERR_NONE);
        Bytes fresh = pattern(999, 512);
        ASSERT_EQ(tav_write_sector(d.get(), &g, fresh.data(), 0, 1, 4), TAV_ERR_NONE);
        // The 0x1A inside the comment has to be dropped: written out, it would end the comment
        // after the x, and the next load would take the y for the mode byte of a record.
        ASSERT_EQ(tav_set_comment(d.get(), "x\x1Ay \xc3\xa9"), TAV_ERR_NONE);
        // Closed explicitly so that an error while rewriting the file reaches the test.
        ASSERT_EQ(close_disc(d), TAV_ERR_NONE);
    }
    Bytes file = after_line(read_file(path));
    ASSERT_GE(file.size(), 5u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 5), (Bytes{'x', 'y', ' ', 0x82, 0x1A}));
    DiscPtr d;
    ASSERT_EQ(open_disc(d, path, "imd"), TAV_ERR_NONE);
    Bytes buf(512);
    ASSERT_EQ(tav_read_sector(d.get(), &g, buf.data(), 0, 1, 4), TAV_ERR_NONE);
    EXPECT_EQ(buf, pattern(999, 512));
    // The neighbour, sector 5 with seed 50 + 4, must survive the rewrite, which shows that the
    // change touched only the sector written.
    ASSERT_EQ(tav_read_sector(d.get(), &g, buf.data(), 0, 1, 5), TAV_ERR_NONE);
    EXPECT_EQ(buf, pattern(50u + 4, 512));
}

// A created disc closed unchanged holds just the signature line and 0x1A.
TEST(ImdTest, CreatedEmptyDisc)
{
    // With no comment and no tracks, the last three bytes are the line end of the signature and
    // the 0x1A that closes the empty comment. The file must also load again as a disc without
    // tracks.
    ScratchDir dir;
    const std::string path = dir.file("new.imd");
    Bytes file = created_unchanged(path, "IMD");
    ASSERT_GT(file.size(), 3u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 11), "IMD Tavrin ");
    EXPECT_EQ(file[file.size() - 3], '\r');
    EXPECT_EQ(file[file.size() - 2], '\n');
    EXPECT_EQ(file.back(), 0x1A);
    DiscView view;
    EXPECT_EQ(view_image(path, "imd", view), TAV_ERR_NONE);
    EXPECT_TRUE(view.empty());
}

// Sector 2 is replaced by a filled one so that both the uncompressed and the compressed labels
// appear. The labels number sectors by position from 0, not by their IDs. The comment's first
// letter is at 0x1f, so the row at 0x20 starts with its second letter, 65, and ends in the 0x1A.
TEST(ImdTest, DumpNamesEveryPart)
{
    ScratchDir dir;
    ImdRecord r = plain_record(0, 0, 2, 128);
    r.sectors[1] = {2, {0xE5}};
    Bytes file = imd_head("hello");
    append(file, imd_record(r));
    const std::string path = dir.file("dump.imd");
    write_file(path, file);
    ASSERT_EQ(dump_image(path, "imd"), TAV_ERR_NONE);
    for (const char *label :
         {"--------  IMD disk image ---", "Signature / date stamp", "Comment",
          "--------  Header for track 0 ---", "Recording mode", "Cylinder = 0", "Head = 0",
          "Sectors = 2", "Sector size = 128", "Sector IDs", "Sector 0 status",
          "Sector 0 uncompressed", "Sector 1 status", "Sector 1 compressed"})
        EXPECT_TRUE(dumped(label)) << label;
    // The comment starts right after the signature line, at 0x1f.
    EXPECT_TRUE(dumped("00000020: 65 6c 6c 6f 1a"));
}

// The status byte the writer chooses from the stored status bits.
TEST(ImdTest, StatusFromStoredBits)
{
    struct Case {
        uint8_t st1, st2;
        bool data;
        uint8_t status;
    } cases[] = {
        {0x00, 0x00, true, 1}, {0x00, 0x40, true, 3}, {0x00, 0x20, true, 5},
        {0x00, 0x60, true, 7}, {0x20, 0x20, true, 5}, {0x20, 0x60, true, 7},
        {0x00, 0x00, false, 2}, {0x00, 0x40, false, 4}, {0x20, 0x20, false, 6},
        {0x00, 0x60, false, 8}, {0x04, 0x40, false, 0}, {0x24, 0x20, false, 0},
    };
    TrackSpec t;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SectorSpec s;
        s.s = (uint8_t)(i + 1);
        s.length = 128;
        s.size_code = 0;
        s.st1 = cases[i].st1;
        s.st2 = cases[i].st2;
        if (cases[i].data) s.data = pattern((unsigned)i, 128);
        t.sectors.push_back(s);
    }
    StorePtr src = store_of({t});
    ASSERT_TRUE(src);
    ScratchDir dir;
    const std::string out = dir.file("status.imd");
    ASSERT_EQ(write_image(out, "imd", src.get()), TAV_ERR_NONE);
    Bytes file = after_line(read_file(out));
    size_t pos = 1 + 5 + std::size(cases);   // 0x1A, record head, sector map
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("sector " + std::to_string(i));
        ASSERT_LT(pos, file.size());
        EXPECT_EQ(file[pos], cases[i].status);
        const uint8_t st = file[pos];
        pos += 1 + (st == 0 ? 0 : st % 2 ? 128 : 1);
    }
    EXPECT_EQ(pos, file.size());
}

// A track of unknown rate and mode (as the direct drivers export them) is
// written with the rate and mode of the geometry stored with the disc.
TEST(ImdTest, UnknownRateTakesTheStoredGeometry)
{
    // Without a geometry the sector count decides, as in ModeTable: 18 gives 4 and 9 gives 5. A
    // stored geometry takes precedence, so the same 18 sectors at high density give 3.
    struct Case {
        const char *name;
        bool geometry;
        uint8_t datarate;
        uint16_t recmode;
        uint16_t sectors;
        uint8_t written;
    } cases[] = {
        {"no geometry, 18 sectors", false, 0, 0, 18, 4},
        {"no geometry, 9 sectors", false, 0, 0, 9, 5},
        {"high density", true, RATE_HD, RECMODE_MFM, 18, 3},
        {"double density", true, RATE_DD, RECMODE_MFM, 9, 5},
        {"single density FM", true, RATE_SD, RECMODE_FM, 10, 2},
        {"extra-high density", true, RATE_ED, RECMODE_MFM, 36, 9},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TrackSpec t = regular_track(0, 0, c.sectors, 512);
        // Both fields must be unknown here; regular_track() is only used for the sectors.
        t.rate = TRACK_RATE_UNKNOWN;
        t.mode = TRACK_MODE_UNKNOWN;
        StorePtr src = new_store();
        ASSERT_TRUE(src);
        ASSERT_EQ(put_track(src.get(), t), TAV_ERR_NONE);
        if (c.geometry) {
            DiscGeometry g = tavtest::disc_geometry({.cylinders = 1, .heads = 1,
                                                     .sectors = c.sectors, .datarate = c.datarate,
                                                     .recmode = c.recmode});
            // The geometry goes into the store alongside the track, and both are in place before
            // the sync and the write that depends on them.
            ASSERT_EQ(vstore_put_geometry(src.get(), &g), TAV_ERR_NONE);
        }
        ASSERT_EQ(vstore_sync(src.get()), TAV_ERR_NONE);
        const std::string out = dir.file("rate.imd");
        ASSERT_EQ(write_image(out, "imd", src.get()), TAV_ERR_NONE);
        Bytes file = after_line(read_file(out));
        ASSERT_GT(file.size(), 1u);
        EXPECT_EQ(file[1], c.written);   // after the 0x1A
    }
}
