// The CPCEMU DSK and Extended DSK drivers: the two layouts, sector copies
// and short sectors, Offset-Info, what plain DSK refuses, damaged files.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "imddsk_support.h"
#include "tavrin/tavrin.h"

using namespace imddsk;

namespace {

// Both signatures are 34 characters long without the terminating zero, so disk_info can copy 34
// bytes for either layout and the tests can compare the same range.
constexpr char kDskMagic[] = "MV - CPCEMU Disk-File\r\nDisk-Info\r\n";
constexpr char kEdskMagic[] = "EXTENDED CPC DSK File\r\nDisk-Info\r\n";

// Builds the 256-byte Disk-Info block. Plain DSK gives one track_size for the whole file in bytes
// 50 and 51; EDSK callers pass 0 there and give a table from byte 52, one byte per track position
// in units of 256 bytes. The copy is not bounded, so a table may have at most 256 - 52 = 204
// entries.
Bytes disk_info(bool extended, uint8_t cylinders, uint8_t heads, uint16_t track_size,
                const Bytes &table = {})
{
    Bytes b(256, 0);
    std::memcpy(b.data(), extended ? kEdskMagic : kDskMagic, 34);
    // Ten characters without a terminator; the zeros already in the block end the string. The
    // drivers write their own creator text, so tests that compare a rewritten file with its source
    // leave this block out.
    std::memcpy(b.data() + 34, "other tool", 10);
    b[48] = cylinders;
    b[49] = heads;
    b[50] = (uint8_t)track_size;
    b[51] = (uint8_t)(track_size >> 8);
    std::copy(table.begin(), table.end(), b.begin() + 52);
    return b;
}

// What a test wants stored for one sector. The size code n and the number of bytes in data are
// independent, which is how short sectors, repeated copies and trailing bytes are made.
struct DskSector {
    uint8_t s, n;
    Bytes data;             // the stored bytes
    // Set it to make the list claim a length the track does not hold. A claim of zero is possible
    // just with empty data, since 0 here means the real size.
    uint16_t length = 0;    // the list's length (EDSK); 0: data.size()
    uint8_t st1 = 0, st2 = 0;
};

// Size of a Track-Info block: a 24-byte head and 8 bytes per sector, rounded up to 256. 29 sectors
// fill one block exactly (24 + 232 = 256); 30 need 264 bytes and so take 512.
size_t info_size(size_t n) { return n <= 29 ? 256 : (24 + 8 * n + 255) / 256 * 256; }

// One track: Track-Info block, the sectors' bytes, zero padding to 256 (or
// to pad_to when that is larger).
Bytes dsk_track(uint8_t cylinder, uint8_t head, const std::vector<DskSector> &sectors,
                bool extended, uint8_t filler = 0xE5, size_t pad_to = 0)
{
    Bytes b(info_size(sectors.size()), 0);
    std::memcpy(b.data(), "Track-Info\r\n", 12);
    b[16] = cylinder;
    b[17] = head;
    b[18] = 1;
    b[19] = 2;
    // The head's size code comes from the last sector. An empty track has no last sector, and
    // back() on an empty vector is undefined, hence the separate zero.
    b[20] = sectors.empty() ? 0 : sectors.back().n;
    b[21] = (uint8_t)sectors.size();
    b[22] = 0x4E;
    b[23] = filler;
    for (size_t i = 0; i < sectors.size(); ++i) {
        // The pointer goes into b's own storage, so b must not grow inside this loop; the sector
        // data is appended after it.
        uint8_t *e = &b[24 + 8 * i];
        const DskSector &s = sectors[i];
        e[0] = cylinder;
        e[1] = head;
        e[2] = s.s;
        e[3] = s.n;
        e[4] = s.st1;
        e[5] = s.st2;
        // In a plain track bytes 6 and 7 of the entry stay zero and a length set in DskSector has
        // no effect.
        if (extended) {
            uint16_t len = s.length ? s.length : (uint16_t)s.data.size();
            e[6] = (uint8_t)len;
            e[7] = (uint8_t)(len >> 8);
        }
    }
    // The sectors follow each other without gaps, and what is appended is the real data, not the
    // claimed length. A false length therefore leaves the rest of the track where it was.
    for (const DskSector &s : sectors) append(b, s.data);
    // Rounds up to whole 256-byte units, the unit of the EDSK table: 4640 bytes become 4864, while
    // 256 + 9 * 512 = 4864 is already 19 units and gets no padding.
    b.resize((b.size() + 255) / 256 * 256, 0);
    if (pad_to > b.size()) b.resize(pad_to, 0);
    return b;
}

// Sectors numbered upward from 0xC1, so nine of them are 0xC1 to 0xC9. The pattern number is seed
// * 100 + i, which keeps the contents of different seeds apart as long as n is at most 100.
std::vector<DskSector> cpc_sectors(unsigned seed, int n = 9, uint16_t size = 512)
{
    std::vector<DskSector> v;
    for (int i = 0; i < n; ++i) v.push_back({(uint8_t)(0xC1 + i), tav_size_to_psh(size),
                                             pattern(seed * 100 + i, size)});
    return v;
}

// An EDSK file of one cylinder and one head holding `track`.
Bytes one_track_edsk(const Bytes &track)
{
    // The table entry is the track's size in 256-byte units, 19 for a track of 4864 bytes. It fits
    // its byte up to 255 * 256 = 65280 bytes, and dsk_track's rounding makes the division exact.
    Bytes file = disk_info(true, 1, 1, 0, {(uint8_t)(track.size() / 256)});
    append(file, track);
    return file;
}

// Reads a little-endian value; at + 1 must lie inside b, as nothing here checks it.
uint16_t le16(const Bytes &b, size_t at) { return (uint16_t)(b[at] | (b[at + 1] << 8)); }

}  // namespace

// A 9-sector, 512-byte disc written as plain DSK: every track exactly
// 256 + 9 * 512 bytes; read back every sector is the same, a uniform one
// stored as its filler only.  Detection finds each layout by itself.
TEST(DskTest, PlainDskTracksHaveTheDeclaredSize)
{
    ScratchDir dir;
    std::vector<TrackSpec> tracks;
    for (uint16_t c = 0; c < 2; ++c)
        for (uint16_t h = 0; h < 2; ++h) tracks.push_back(regular_track(c, h, 9, 512, 0xC1));
    // Tracks were pushed head by head within a cylinder, so index 3 is cylinder 1 head 1. Its
    // fifth sector becomes uniform, which the checks on copies and filler below rely on.
    tracks[3].sectors[4].data = Bytes(512, 0x3C);
    StorePtr src = store_of(tracks);
    ASSERT_TRUE(src);
    DiscView want;
    ASSERT_EQ(view_store(src.get(), want), TAV_ERR_NONE);

    const std::string path = dir.file("plain.dsk");
    ASSERT_EQ(write_image(path, "dsk", src.get()), TAV_ERR_NONE);
    Bytes file = read_file(path);
    ASSERT_EQ(file.size(), 256u + 4 * 4864);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 34), kDskMagic);
    // Built from a C string, so this also needs a zero byte right behind the creator text.
    EXPECT_EQ(std::string((const char *)&file[34]), "TAVRIN " TAVRIN_VERSION);
    EXPECT_EQ(file[48], 2);
    EXPECT_EQ(file[49], 2);
    EXPECT_EQ(le16(file, 50), 4864);
    // Track k of the file is cylinder k / 2, head k % 2: both heads of a cylinder come before the
    // next cylinder. The step of 4864 bytes holds because plain tracks all have the declared size.
    for (int k = 0; k < 4; ++k) {
        const size_t at = 256 + (size_t)k * 4864;
        EXPECT_EQ(std::string(file.begin() + at, file.begin() + at + 12), "Track-Info\r\n");
        EXPECT_EQ(file[at + 16], k / 2);
        EXPECT_EQ(file[at + 17], k % 2);
        EXPECT_EQ(file[at + 21], 9);
        EXPECT_EQ(le16(file, at + 24 + 6), 0);   // no lengths in plain DSK
    }

    // With no driver named, the open has to tell the layout from the file itself.
    DiscPtr d;
    ASSERT_EQ(open_disc(d, path, nullptr), TAV_ERR_NONE);
    EXPECT_STREQ(tav_driver_name(d.get()), "dsk");
    StorePtr back;
    ASSERT_EQ(export_store(d.get(), back), TAV_ERR_NONE);
    DiscView got;
    ASSERT_EQ(view_store(back.get(), got), TAV_ERR_NONE);
    EXPECT_EQ(got, want);
    // The track is a heap copy that the test frees. Sector index 4 must have no stored copy and
    // keep its byte as filler, while its neighbour at index 3 still has one.
    TrackHeader *t = get_track(back.get(), 1, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->sectors[4].copies, 0);
    EXPECT_EQ(t->sectors[4].filler, 0x3C);
    EXPECT_EQ(t->sectors[3].copies, 1);
    std::free(t);

    const std::string epath = dir.file("ext.dsk");
    // Written under the name "cpcemu", the file must be detected as "edsk", and it must give the
    // same view as the plain one.
    ASSERT_EQ(write_image(epath, "cpcemu", src.get()), TAV_ERR_NONE);
    DiscPtr e;
    ASSERT_EQ(open_disc(e, epath, nullptr), TAV_ERR_NONE);
    EXPECT_STREQ(tav_driver_name(e.get()), "edsk");
    DiscView egot;
    ASSERT_EQ(view_image(epath, "edsk", egot), TAV_ERR_NONE);
    EXPECT_EQ(egot, want);
}

// How an EDSK sector's stored length becomes copies, trailing bytes or a
// short block, and that writing it back gives the same stored bytes.
TEST(DskTest, EdskStoredLengthsBecomeCopiesAndComeBack)
{
    // The sectors are all declared as 512 bytes. Whole multiples count as copies and a remainder
    // as trailing bytes, so 1536 is three copies and 700 is one copy with 188 trailing; 100 bytes
    // are one copy in a short block. Uniform or absent data gives zero copies.
    struct Case {
        const char *name;
        uint16_t stored;
        bool uniform;
        uint8_t copies;
        uint16_t trailing;
        uint16_t written;
    } cases[] = {
        {"short sector", 100, false, 1, 0, 100},
        {"two copies", 1024, false, 2, 0, 1024},
        {"three copies", 1536, false, 3, 0, 1536},
        {"one copy and trailing bytes", 700, false, 1, 188, 700},
        {"exactly one copy", 512, false, 1, 0, 512},
        {"uniform bytes", 512, true, 0, 0, 512},
        {"nothing stored", 0, false, 0, 0, 512},
    };
    std::vector<DskSector> sectors;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // 0x6D differs from the track's filler 0x4E given below, so the test can tell a filler
        // taken from the stored bytes from one taken from the Track-Info block.
        Bytes data = cases[i].uniform ? Bytes(cases[i].stored, 0x6D)
                                      : pattern((unsigned)i + 7, cases[i].stored);
        sectors.push_back({(uint8_t)(i + 1), 2, data});
    }
    ScratchDir dir;
    Bytes file = one_track_edsk(dsk_track(0, 0, sectors, true, 0x4E));
    const std::string path = dir.file("lengths.dsk");
    write_file(path, file);

    StorePtr s;
    ASSERT_EQ(open_export(path, "edsk", s), TAV_ERR_NONE);
    TrackHeader *t = get_track(s.get(), 0, 0);
    ASSERT_NE(t, nullptr);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const SectorEntry &e = t->sectors[i];
        EXPECT_EQ(e.data_length, 512);
        EXPECT_EQ(e.copies, cases[i].copies);
        EXPECT_EQ(e.trailing, cases[i].trailing);
        if (e.copies) {
            uint16_t len = 0;
            // All copies and trailing bytes of a sector share one block, so the block's length is
            // the full stored length, 1536 for three copies.
            ASSERT_EQ(vstore_get_block_info(s.get(), e.data_offset, nullptr, &len), TAV_ERR_NONE);
            EXPECT_EQ(len, cases[i].stored);
        } else {
            EXPECT_EQ(e.data_offset, 0u);
            EXPECT_EQ(e.filler, cases[i].uniform ? 0x6D : 0x4E);
        }
    }
    std::free(t);

    const std::string out = dir.file("out.dsk");
    ASSERT_EQ(write_image(out, "edsk", s.get()), TAV_ERR_NONE);
    Bytes w = read_file(out);
    // Seven sectors fit a 256-byte Track-Info block, so the data starts behind it and the
    // Disk-Info block, at 512.
    size_t pos = 256 + 256;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(le16(w, 256 + 24 + 8 * i + 6), cases[i].written);
        Bytes expect = sectors[i].data;
        // A sector read with nothing stored is written out in full as filler, so its length
        // changes from 0 to 512 and the sectors behind it would shift accordingly.
        if (cases[i].stored == 0) expect.assign(512, 0x4E);
        // Checked with ASSERT before the iterators are formed, since a range past the end of w
        // would be undefined.
        ASSERT_LE(pos + expect.size(), w.size());
        EXPECT_EQ(Bytes(w.begin() + (long)pos, w.begin() + (long)(pos + expect.size())), expect);
        pos += cases[i].written;
    }
    // The written lengths add up to 4896, so pos ends at 5408. The track's 5152 bytes round up to
    // 21 units, which gives a file of 5632 bytes and 21 in the table.
    EXPECT_EQ(w.size(), 256 + (pos - 256 + 255) / 256 * 256);
    EXPECT_EQ(w[52], (w.size() - 256) / 256);
}

// 30 sectors need a 512-byte Track-Info block; the data starts behind it.
TEST(DskTest, ThirtySectorsTakeTwoInfoBlocks)
{
    ScratchDir dir;
    std::vector<DskSector> sectors = cpc_sectors(3, 30, 128);
    Bytes track = dsk_track(0, 0, sectors, true);
    ASSERT_EQ(track.size(), 512u + 30 * 128);
    Bytes file = one_track_edsk(track);
    const std::string path = dir.file("thirty.dsk");
    write_file(path, file);

    DiscView view;
    ASSERT_EQ(view_image(path, "edsk", view), TAV_ERR_NONE);
    ASSERT_EQ(view.size(), 1u);
    ASSERT_EQ(view[0].sectors.size(), 30u);
    // If the reader took the info block as 256 bytes, each sector's data would come from 256 bytes
    // too early, two whole 128-byte sectors, so this comparison would fail.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(view[0].sectors[i].data, sectors[i].data);

    StorePtr s;
    ASSERT_EQ(open_export(path, "edsk", s), TAV_ERR_NONE);
    const std::string out = dir.file("out.dsk");
    ASSERT_EQ(write_image(out, "edsk", s.get()), TAV_ERR_NONE);
    Bytes w = read_file(out);
    ASSERT_EQ(w.size(), file.size());
    // The comparison starts behind the Disk-Info block and the double Track-Info block: the
    // creator text differs, but the sector data must match to the last byte.
    EXPECT_EQ(Bytes(w.begin() + 256 + 512, w.end()), Bytes(file.begin() + 256 + 512, file.end()));
}

// Offset-Info values come back on every track and sector, also with a track
// position that holds no track: the reader skips table entry 0, the writer
// gives such a position an empty Track-Info block.
TEST(DskTest, OffsetInfoAndEmptyPositions)
{
    ScratchDir dir;
    Bytes t0 = dsk_track(0, 0, cpc_sectors(1, 2), true);
    Bytes t2 = dsk_track(2, 0, cpc_sectors(2, 3), true);
    // The tracks take 5 units (256 + 2 * 512) and 7 units (256 + 3 * 512). The zero between them
    // means no bytes in the file, so the third position's track directly follows the first.
    Bytes file = disk_info(true, 3, 1, 0,
                           {(uint8_t)(t0.size() / 256), 0, (uint8_t)(t2.size() / 256)});
    append(file, t0);
    append(file, t2);
    append(file, "Offset-Info\r\n");
    append(file, Bytes{0, 0});
    // Each track gives its total length and then one value per sector: 6250 with two offsets, 6100
    // with three. The absent position has no value here; a reader that took one for it would read
    // 50 as the last track's length.
    const uint16_t values[] = {6250, 100, 700, 6100, 50, 650, 1250};
    for (uint16_t v : values) append(file, Bytes{(uint8_t)v, (uint8_t)(v >> 8)});
    const std::string path = dir.file("offsets.dsk");
    write_file(path, file);

    // Run on the source and on the rewritten file. The values must agree in both; what differs is
    // the middle position, absent in the source and a track of zero sectors after writing.
    auto check = [&](const std::string &p, bool middle_present) {
        StorePtr s;
        ASSERT_EQ(open_export(p, "edsk", s), TAV_ERR_NONE);
        TrackHeader *a = get_track(s.get(), 0, 0);
        TrackHeader *m = get_track(s.get(), 1, 0);
        TrackHeader *b = get_track(s.get(), 2, 0);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(m != nullptr, middle_present);
        if (m) {
            EXPECT_EQ(m->count, 0);
        }
        EXPECT_EQ(a->total_length, 6250);
        EXPECT_EQ(a->sectors[0].offset_info, 100);
        EXPECT_EQ(a->sectors[1].offset_info, 700);
        EXPECT_EQ(b->total_length, 6100);
        EXPECT_EQ(b->sectors[0].offset_info, 50);
        EXPECT_EQ(b->sectors[2].offset_info, 1250);
        std::free(a);
        std::free(m);
        std::free(b);
    };
    check(path, false);

    StorePtr s;
    ASSERT_EQ(open_export(path, "edsk", s), TAV_ERR_NONE);
    const std::string out = dir.file("out.dsk");
    ASSERT_EQ(write_image(out, "edsk", s.get()), TAV_ERR_NONE);
    Bytes w = read_file(out);
    EXPECT_EQ(w[52 + 1], 1);   // the empty position
    // The first track is unchanged at 1280 bytes, so the empty position's block must start right
    // behind it, at 1536.
    const size_t empty_at = 256 + t0.size();
    EXPECT_EQ(std::string(w.begin() + (long)empty_at, w.begin() + (long)empty_at + 12),
              "Track-Info\r\n");
    EXPECT_EQ(w[empty_at + 21], 0);
    check(out, true);
    // One value for the empty position as well.
    EXPECT_EQ(w.size(), 256 + t0.size() + 256 + t2.size() + 15 + 2 * (3 + 5));
}

// What plain DSK cannot hold is refused with the EDSK message before the old
// image is touched; the same store goes to EDSK unchanged.
TEST(DskTest, PlainDskRefusesOtherShapes)
{
    // Each call starts from a fresh two-track disc that plain DSK can hold and applies one change,
    // so a refusal comes from that change alone.
    auto with = [](auto change) {
        std::vector<TrackSpec> v{regular_track(0, 0, 9, 512), regular_track(1, 0, 9, 512)};
        change(v);
        return v;
    };
    // EDSK takes a sector's size from its size code, so it refuses a length
    // unlike the code; it holds every other case as it is.
    struct Case {
        const char *name;
        std::vector<TrackSpec> tracks;
        bool edsk_holds = true;
    } cases[] = {
        {"9 and 10 sectors", with([](auto &v) { v[1] = regular_track(1, 0, 10, 512); })},
        {"nine 128-byte sectors", {regular_track(0, 0, 9, 128), regular_track(1, 0, 9, 128)}},
        {"a sector stored twice", with([](auto &v) {
             // A second copy means doubling the bytes as well as the count: 1024 bytes with copies
             // = 2.
             append(v[0].sectors[2].data, pattern(5, 512));
             v[0].sectors[2].copies = 2;
         })},
        {"a short sector", with([](auto &v) { v[1].sectors[0].data.resize(100); })},
        {"trailing bytes", with([](auto &v) {
             append(v[1].sectors[0].data, Bytes(12, 1));
             v[1].sectors[0].trailing = 12;
         })},
        {"length unlike its size code", with([](auto &v) {
             // Size code 3 stands for 1024 bytes while the sectors keep 512, the mismatch that the
             // EDSK message further down reports.
             for (auto &t : v)
                 for (auto &sp : t.sectors) sp.size_code = 3;
         }),
         false},
        {"30 sectors", {regular_track(0, 0, 30, 256), regular_track(1, 0, 30, 256)}},
        {"offsets", with([](auto &v) { v[1].total_length = 6250; })},
        {"an empty track first", with([](auto &v) { v[0].sectors.clear(); })},
    };
    ScratchDir dir;
    const std::string path = dir.file("keep.dsk");
    // A valid one-track image of 256 + 4864 bytes. It is written again for each case and must be
    // found unchanged after the refusal.
    Bytes original = disk_info(false, 1, 1, 4864);
    append(original, dsk_track(0, 0, cpc_sectors(9), false));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StorePtr src = store_of(c.tracks);
        ASSERT_TRUE(src);
        write_file(path, original);
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "dsk"), TAV_ERR_NONE);
        // The import itself succeeds even for a shape plain DSK cannot hold; the refusal comes at
        // close, when the file would be written.
        ASSERT_EQ(import_store(d.get(), src.get()), TAV_ERR_NONE);
        testing::internal::CaptureStderr();
        EXPECT_EQ(close_disc(d), TAV_ERR_READ_ONLY);
        // What the file cannot hold, naming it, then the format's own line.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Cannot write DSK file " + path +
                      ": a plain DSK file holds tracks of one sector count, each sector as long "
                      "as its size code says, without offsets.\n"
                      "Input file cannot be converted to DSK -- EDSK format is required.\n");
        EXPECT_EQ(read_file(path), original);
        EXPECT_EQ(dir.temp_files(), 0u);   // nothing named is left (stores have no name)

        DiscView want, got;
        ASSERT_EQ(view_store(src.get(), want), TAV_ERR_NONE);
        const std::string epath = dir.file("ok.dsk");
        // The EDSK writer's own limit gives TAV_ERR_DISC_UNSUITABLE, unlike the plain driver's
        // TAV_ERR_READ_ONLY, which points to the other format. There is no file to compare
        // afterwards.
        if (!c.edsk_holds) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(write_image(epath, "edsk", src.get()), TAV_ERR_DISC_UNSUITABLE);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      "Cannot write EDSK file " + epath +
                          ": sector 1 of cylinder 0 head 0 is 512 bytes long; its size code "
                          "gives 1024.\n");
            continue;
        }
        ASSERT_EQ(write_image(epath, "edsk", src.get()), TAV_ERR_NONE);
        ASSERT_EQ(view_image(epath, "edsk", got), TAV_ERR_NONE);
        EXPECT_EQ(got, want);
    }
}

// Stores whose tracks no header field can describe.
TEST(DskTest, RefusesWhatTheHeadersCannotHold)
{
    std::vector<TrackSpec> many;
    many.push_back(regular_track(102, 1, 1, 512));   // 103 x 2 = 206 positions
    TrackSpec big = regular_track(0, 0, 16, 4096);   // 256 + 64K bytes
    TrackSpec crowded = regular_track(0, 0, 256, 128);
    for (SectorSpec &sp : crowded.sectors) sp.data.clear();
    // A sector of zeros with 12 tag bytes of zeros behind it (a Lisa
    // sector): EDSK would read it back as a plain sector without tags.
    TrackSpec tagged = regular_track(0, 0, 9, 512);
    tagged.sectors[0].data.assign(524, 0);
    tagged.sectors[0].trailing = 12;
    struct Case {
        const char *name;
        const char *driver;
        std::vector<TrackSpec> tracks;
        int result;
    } cases[] = {
        {"206 track positions", "edsk", many, TAV_ERR_DISC_UNSUITABLE},
        {"a track over 65280 bytes", "edsk", {big}, TAV_ERR_DISC_UNSUITABLE},
        {"256 sectors", "edsk", {crowded}, TAV_ERR_DISC_UNSUITABLE},
        {"tag bytes behind a sector of one value", "edsk", {tagged}, TAV_ERR_DISC_UNSUITABLE},
        {"256 sectors", "dsk", {crowded}, TAV_ERR_DISC_UNSUITABLE},
        {"cylinder 255", "dsk", {regular_track(255, 0, 1, 512)}, TAV_ERR_DISC_UNSUITABLE},
        {"plain track over 64K", "dsk", {big}, TAV_ERR_READ_ONLY},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " as " + c.driver);
        StorePtr src = store_of(c.tracks);
        ASSERT_TRUE(src);
        const std::string path = dir.file("x.dsk");
        std::remove(path.c_str());
        testing::internal::CaptureStderr();
        EXPECT_EQ(write_image(path, c.driver, src.get()), c.result);
        EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
        // The created file keeps its empty Disk-Info block.
        EXPECT_EQ(read_file(path).size(), 256u);
        EXPECT_EQ(dir.temp_files(), 0u);   // nothing named is left (stores have no name)
    }
}

// Room in a track that the format gives it is no damage: a plain DSK track
// unformatted or of fewer sectors than the shared track size holds, an
// EDSK track padded to 256 bytes after a short stored length.
TEST(DskTest, SpareRoomThatTheFormatGivesLoads)
{
    Bytes plain = disk_info(false, 3, 1, 4864);
    append(plain, dsk_track(0, 0, cpc_sectors(1), false));
    append(plain, dsk_track(1, 0, {}, false, 0xE5, 4864));
    append(plain, dsk_track(2, 0, cpc_sectors(2, 8), false, 0xE5, 4864));
    std::vector<DskSector> short_stored = cpc_sectors(3, 2);
    short_stored[0].data.resize(300);
    Bytes edsk = disk_info(true, 1, 1, 0, {5});
    append(edsk, dsk_track(0, 0, short_stored, true));
    ASSERT_EQ(edsk.size(), 256u + 5 * 256);
    ScratchDir dir;
    const struct {
        const char *driver;
        Bytes file;
        size_t tracks;
    } cases[] = {{"dsk", plain, 3}, {"edsk", edsk, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.driver);
        const std::string path = dir.file("room.dsk");
        write_file(path, c.file);
        DiscView view;
        ASSERT_EQ(view_image(path, c.driver, view), TAV_ERR_NONE);
        EXPECT_EQ(view.size(), c.tracks);
    }
}

// Damaged and foreign files: a clear error, nothing left behind; sector
// data never reaches past its track.
TEST(DskTest, DamagedFiles)
{
    Bytes plain3 = disk_info(false, 3, 1, 4864);
    for (uint8_t c = 0; c < 3; ++c) append(plain3, dsk_track(c, 0, cpc_sectors(c), false));
    Bytes bad_sig = plain3;
    bad_sig[256 + 2 * 4864] = 'X';
    Bytes cut_plain(plain3.begin(), plain3.end() - 100);
    Bytes tiny_tracks = disk_info(false, 1, 1, 100);
    append(tiny_tracks, Bytes(100, 0));
    Bytes crowded_info = disk_info(false, 1, 1, 256);
    {
        Bytes t = dsk_track(0, 0, cpc_sectors(1, 40, 128), false);
        t.resize(256);
        append(crowded_info, t);
    }
    Bytes big_edsk = disk_info(true, 103, 2, 0);
    Bytes edsk2 = disk_info(true, 2, 1, 0, {19, 19});
    append(edsk2, dsk_track(0, 0, cpc_sectors(1), true));
    append(edsk2, dsk_track(1, 0, cpc_sectors(2), true));
    Bytes edsk_bad_sig = edsk2;
    edsk_bad_sig[256 + 19 * 256] = 'x';
    Bytes edsk_cut(edsk2.begin(), edsk2.begin() + 256 + 19 * 256 + 100);
    Bytes edsk_offsets = edsk2;
    append(edsk_offsets, "Offset-Info\r\n");
    append(edsk_offsets, Bytes{0, 0, 1, 2, 3});

    struct Case {
        const char *name;
        const char *driver;
        Bytes file;
        int result;
        const char *message;
    } cases[] = {
        {"short Disk-Info", "dsk", Bytes(plain3.begin(), plain3.begin() + 100),
         TAV_ERR_DISC_REJECTED, ""},
        {"plain file under the EDSK driver", "edsk", plain3, TAV_ERR_DISC_REJECTED, ""},
        {"EDSK file under the plain driver", "dsk", edsk2, TAV_ERR_DISC_REJECTED, ""},
        {"third track without signature", "dsk", bad_sig, TAV_ERR_IMAGE_CORRUPT,
         "Track-Info block 2 not found at offset "},
        {"truncated plain track", "dsk", cut_plain, TAV_ERR_IMAGE_CORRUPT, "Unexpected EOF"},
        {"track size too small", "dsk", tiny_tracks, TAV_ERR_IMAGE_CORRUPT, "Track length"},
        {"Track-Info longer than its track", "dsk", crowded_info, TAV_ERR_IMAGE_CORRUPT,
         "longer than its track"},
        {"206 track positions", "edsk", big_edsk, TAV_ERR_IMAGE_CORRUPT, "Disk-Info"},
        {"EDSK header signature", "edsk", edsk_bad_sig, TAV_ERR_IMAGE_CORRUPT,
         "Track header signature not found for cylinder 1 head 0\n"},
        {"EDSK truncated header", "edsk", edsk_cut, TAV_ERR_IMAGE_CORRUPT,
         "Unexpected EOF reading track header for cylinder 1 head 0\n"},
        {"EDSK truncated Offset-Info", "edsk", edsk_offsets, TAV_ERR_IMAGE_CORRUPT,
         "Unexpected end of file reading offset info"},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("bad.dsk");
        write_file(path, c.file);
        DiscPtr d;
        testing::internal::CaptureStderr();
        EXPECT_EQ(open_disc(d, path, c.driver), c.result);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(dir.temp_files(), 0u);
    }
}

// Sector data that runs past the end of its track is damage: the file is
// corrupt, with a message that names it and where the sector lies.
TEST(DskTest, SectorDataPastTheTrackEndIsCorrupt)
{
    ScratchDir dir;
    std::vector<DskSector> sectors = cpc_sectors(4, 2);
    sectors[1].length = 60000;   // claims far more than the track holds
    const Bytes extended = one_track_edsk(dsk_track(0, 0, sectors, true));

    // Plain DSK: a sector of 8K in a track of 256 + 1024 bytes.
    Bytes plain = disk_info(false, 1, 1, 256 + 1024);
    std::vector<DskSector> one{{1, 6, pattern(8, 1024)}};
    append(plain, dsk_track(0, 0, one, false));

    const std::string path = dir.file("long.dsk");
    for (const auto &[driver, file, at] :
         {std::tuple{"edsk", extended, "(60000 bytes at offset 1024)"},
          std::tuple{"dsk", plain, "(8192 bytes at offset 512)"}}) {
        SCOPED_TRACE(driver);
        write_file(path, file);
        DiscPtr d;
        testing::internal::CaptureStderr();
        EXPECT_EQ(open_disc(d, path, driver), TAV_ERR_IMAGE_CORRUPT);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(path + ": sector "), std::string::npos) << err;
        EXPECT_NE(err.find(at), std::string::npos) << err;
        EXPECT_EQ(d, nullptr);
    }
}

// Creating and closing without adding a track leaves a lone Disk-Info block with zero cylinders
// and heads, and that must open again as a disc without tracks.
TEST(DskTest, CreatedEmptyDisc)
{
    ScratchDir dir;
    for (const char *driver : {"dsk", "edsk"}) {
        SCOPED_TRACE(driver);
        const std::string path = dir.file("new.dsk");
        DriverInstance *d = nullptr;
        ASSERT_EQ(tav_create(&d, path.c_str(), driver, "none"), TAV_ERR_NONE);
        ASSERT_EQ(tav_close(&d), TAV_ERR_NONE);
        Bytes file = read_file(path);
        ASSERT_EQ(file.size(), 256u);
        // The temporary string serves the comparison alone; magic points to one of the constant
        // arrays and stays valid after this statement.
        const char *magic = std::string(driver) == "dsk" ? kDskMagic : kEdskMagic;
        EXPECT_EQ(std::string(file.begin(), file.begin() + 34), magic);
        EXPECT_EQ(std::string((const char *)&file[34]), "TAVRIN " TAVRIN_VERSION);
        EXPECT_EQ(file[48], 0);
        EXPECT_EQ(file[49], 0);
        DiscView view;
        EXPECT_EQ(view_image(path, driver, view), TAV_ERR_NONE);
        EXPECT_TRUE(view.empty());
    }
}

TEST(DskTest, DumpNamesEveryPart)
{
    ScratchDir dir;
    Bytes t0 = dsk_track(0, 0, cpc_sectors(1, 1), true);
    Bytes file = one_track_edsk(t0);
    append(file, "Offset-Info\r\n");
    // Two bytes to complete the block's head, then one value for the track length and one for its
    // single sector.
    append(file, Bytes{0, 0, 0x10, 0x20, 0x30, 0x40});
    const std::string path = dir.file("dump.dsk");
    write_file(path, file);
    ASSERT_EQ(dump_image(path, "edsk"), TAV_ERR_NONE);
    for (const char *label :
         {"--------  CPCEMU-format disk image ---", "Magic number", "Creator", "Cylinders",
          "Heads", "Track lengths", "--------  Track 0 ---", "Track number", "Head number",
          "Data rate", "Recording mode", "Sector size", "Sector count", "GAP#3 length",
          "Filler byte", "Sector 0 ID: Cylinder", "Sector 0 ID: Sector number",
          "Sector 0 ID: status 2", "Sector 0 ID: data length", "Sector 0 data",
          "--------  Offset info block ---", "Offset data"})
        EXPECT_TRUE(dumped(label)) << label;
    // The values start behind the 13-character signature and two more bytes. With a track of 768
    // bytes that is 256 + 768 + 15 = 1039, so the dump must show a row beginning "0000040f:", the
    // position in the file.
    const size_t offset_at = 256 + t0.size() + 15;
    char row[64];
    std::snprintf(row, sizeof row, "%08zx:", offset_at);
    EXPECT_TRUE(dumped(row));

    Bytes plain = disk_info(false, 1, 1, 4864);
    append(plain, dsk_track(0, 0, cpc_sectors(2), false));
    write_file(path, plain);
    ASSERT_EQ(dump_image(path, "dsk"), TAV_ERR_NONE);
    EXPECT_TRUE(dumped("Track length"));
    // "Track length" is also the beginning of "Track lengths", so the check before this one would
    // pass on an EDSK dump too; this one shows that the plain dump has the single size and no
    // table.
    EXPECT_FALSE(dumped("Track lengths"));
    // The dump numbers sectors by position from 0, so the ninth is 8 whatever its ID says.
    EXPECT_TRUE(dumped("Sector 8 data"));
}
