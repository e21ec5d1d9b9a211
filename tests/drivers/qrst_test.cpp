// The QRST driver: loading the three record kinds, the packing scheme,
// writing back (record choice, checksum, header fields), the capacity rows
// and the discs it refuses, damaged files and the dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/qrst.h"
#include "imddsk_support.h"
#include "qrst_builder.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

using namespace imddsk;
using qrsttest::fill_record;
using qrsttest::header;
using qrsttest::noise_track;
using qrsttest::packed_record;
using qrsttest::raw_record;

namespace {

// 4608 bytes, the size of one 360K track. The 80 tracks of such a disc add up to 368640 bytes.
constexpr size_t kTrack360 = 9 * 512;

// Packs in two passes: called without an output buffer, the packer only reports the size it needs,
// and the second call fills a buffer of exactly that size. The size is passed as 16 bits, so the
// input must stay below 65536 bytes.
Bytes pack(const Bytes &data)
{
    Bytes out(qrst_pack_track(data.data(), (uint16_t)data.size(), nullptr));
    qrst_pack_track(data.data(), (uint16_t)data.size(), out.data());
    return out;
}

// Expands packed bytes with the driver's reader.
int unpack(const Bytes &packed, size_t track_size, Bytes &out)
{
    Bytes copy = packed;
    // The extra byte lies outside the stream, which is opened with the size of packed alone. A
    // count that reaches too far therefore meets the end of the file, not this zero.
    copy.push_back(0);
    FILE *fp = fmemopen(copy.data(), packed.size(), "rb");
    out.assign(track_size, 0);
    // The stated packed length equals the stream's length here, so damage shows up inside the
    // groups. A stated length that is too long is tested separately in DamagedGroups.
    int err = qrst_unpack_track(fp, out.data(), (uint16_t)track_size, (uint16_t)packed.size(),
                                nullptr, 0);
    std::fclose(fp);
    return err;
}

// One record of a written file, split up without the driver's help so that a test can see which
// kind was chosen for a track.
struct Record {
    uint8_t c, h, type;
    Bytes payload;   // raw bytes, the fill byte, or the packed bytes
};

// Walks the records behind the header: three head bytes (cylinder, head, type), then a payload
// whose length depends on the type. It fits 360K files only, because a raw payload is taken to be
// kTrack360 bytes.
std::vector<Record> records_of(const Bytes &file)
{
    std::vector<Record> out;
    size_t p = qrsttest::kHeaderSize;
    while (p + 3 <= file.size()) {
        Record r{file[p], file[p + 1], file[p + 2], {}};
        p += 3;
        // Types 0 and 1 have a fixed length. Type 2 carries its own in two bytes, low byte first:
        // 0x2C 0x01 gives 0x12C, or 300 bytes. An unknown type gets an empty payload.
        size_t n = r.type == 0 ? kTrack360 : r.type == 1 ? 1 : 0;
        if (r.type == 2) {
            n = file[p] | file[p + 1] << 8;
            p += 2;
        }
        // A payload cut off by the end of the file is kept at the length that is there.
        r.payload.assign(file.begin() + (long)p, file.begin() + (long)std::min(file.size(), p + n));
        p += n;
        out.push_back(r);
    }
    return out;
}

// The sector bytes of a whole 360K disc, track by track.
Bytes disc_360(unsigned seed)
{
    Bytes disc;
    for (unsigned t = 0; t < 80; ++t) {
        // The track number modulo 3 picks the content, so that the three record kinds all have a
        // natural use: 0 gives a track of one value (track 3 is all 0x03), 1 gives noise with a
        // long run, 2 gives plain noise.
        Bytes track = t % 3 == 0 ? Bytes(kTrack360, (uint8_t)t) : noise_track(seed + t, kTrack360);
        // A run of 1400 equal bytes inside the noise makes packing worthwhile without making the
        // track uniform.
        if (t % 3 == 1) std::fill(track.begin() + 100, track.begin() + 1500, 0xF6);
        append(disc, track);
    }
    return disc;
}

// A 360K QRST file of that disc: fill records for tracks of one value,
// the others packed or raw in turn.
Bytes qrst_360(const Bytes &disc, const std::string &title = "Title", const std::string &desc = "")
{
    // Capacity 1, with 3 and 5 as the two volume bytes. The load and write-back tests look for
    // these two values again.
    Bytes file = header(1, title, desc, 3, 5);
    for (unsigned t = 0; t < 80; ++t) {
        // Tracks lie cylinder by cylinder with the heads alternating, so track 5 is cylinder 2
        // head 1.
        Bytes track(disc.begin() + (long)(t * kTrack360), disc.begin() + (long)((t + 1) * kTrack360));
        const uint8_t c = (uint8_t)(t / 2), h = (uint8_t)(t % 2);
        // The content decides on a fill record, not the track number. If a test alters track 0 so
        // that it no longer holds one value, it falls through to a raw record, as 0 % 3 is not 1.
        if (std::all_of(track.begin(), track.end(), [&](uint8_t b) { return b == track[0]; }))
            fill_record(file, c, h, track[0]);
        else if (t % 3 == 1)
            packed_record(file, c, h, pack(track));
        else
            raw_record(file, c, h, track);
    }
    return file;
}

DiscGeometry geometry_360()
{
    DiscGeometry g{};
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After a failure the caller still gets g.
    EXPECT_EQ(qrst_capacity_geometry(1, &g), TAV_ERR_NONE);
    return g;
}

}  // namespace

// Checks the packer against the driver's own reader first, then pins the exact bytes of a few
// results, since a round trip alone would not notice wasteful grouping.
TEST(QrstPack, RoundTripsAndChoosesGroups)
{
    const struct {
        const char *what;
        Bytes data;
    } cases[] = {
        {"one byte", {7}},
        {"two alike", {7, 7}},
        {"three alike", {7, 7, 7}},
        {"long run", Bytes(4608, 0xE5)},
        {"noise", noise_track(1, 4608)},
        {"noise then run", [] {
             Bytes b = noise_track(2, 600);
             b.insert(b.end(), 700, 0x00);
             return b;
         }()},
        {"run then literal end", [] {
             Bytes b(300, 0x11);
             append(b, noise_track(3, 10));
             return b;
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes packed = pack(c.data), back;
        ASSERT_EQ(unpack(packed, c.data.size(), back), TAV_ERR_NONE);
        EXPECT_EQ(back, c.data);
    }
    // A run of 4608 bytes takes 19 groups of literal 0 and up to 255 repeats.
    EXPECT_EQ(pack(Bytes(4608, 0xE5)).size(), 19u * 3);
    // Three literals followed by a run: count 3, the bytes 1 2 3, then repeat count 4 and the
    // value 4.
    EXPECT_EQ(pack({1, 2, 3, 4, 4, 4, 4}), (Bytes{3, 1, 2, 3, 4, 4}));
    // A literal part reaching the end still gets a repeat group of 0.
    EXPECT_EQ(pack({1, 2}), (Bytes{2, 1, 2, 0, 0}));
}

// Separates damage that is tolerated from damage that is refused. A count that is too large is
// shortened to what the data or the track can hold; a group that stops before its next count or
// its repeat value is an error.
TEST(QrstPack, DamagedGroups)
{
    Bytes out;
    // The track is 10 bytes long. In the third row 8 repeats of 1 leave room for two bytes, so the
    // literal count of 10 is shortened to 2. In the last row the repeat count 3 has no value
    // behind it.
    const struct {
        const char *what;
        Bytes packed;
        int result;
        Bytes start;   // first bytes of the track that loads
    } cases[] = {
        {"literal count longer than the data (shortened)", {5, 1, 2}, TAV_ERR_NONE, {1, 2}},
        {"repeat past the track (shortened)", {0, 255, 9, 0, 255, 9}, TAV_ERR_NONE, {9, 9}},
        {"literal past the track (shortened)", {0, 8, 1, 10, 1, 2, 3, 4}, TAV_ERR_NONE, {1, 1}},
        {"ends after a literal count", {0}, TAV_ERR_IMAGE_CORRUPT, {}},
        {"ends after a repeat count", {1, 5, 3}, TAV_ERR_IMAGE_CORRUPT, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // All rows share out; unpack resets it to ten zeros before reading, so nothing of the
        // previous row remains.
        EXPECT_EQ(unpack(c.packed, 10, out), c.result);
        if (!c.start.empty()) {
            EXPECT_TRUE(std::equal(c.start.begin(), c.start.end(), out.begin()));
        }
    }
    // The stated length runs past the end of the file.
    Bytes packed = {2, 1, 2, 3, 4};
    packed.push_back(0);
    // The five bytes form one sound group that gives 1, 2, 4, 4, 4. The refusal thus comes from
    // the stated length of 9, of which four bytes are missing.
    FILE *fp = fmemopen(packed.data(), 5, "rb");
    Bytes track(10);
    EXPECT_EQ(qrst_unpack_track(fp, track.data(), 10, 9, nullptr, 0), TAV_ERR_IMAGE_CORRUPT);
    std::fclose(fp);
}

// Loads a file that mixes fill, packed and raw records, then compares the geometry, the sector
// data, the sector IDs and the volume bytes with what the builder put in.
TEST(QrstTest, LoadsEveryRecordKind)
{
    ScratchDir dir;
    const std::string path = dir.file("disc.qrs");
    const Bytes disc = disc_360(10);
    write_file(path, qrst_360(disc, "My title", "Line two"));

    DiscPtr d;
    ASSERT_EQ(open_disc(d, path, nullptr), TAV_ERR_NONE);   // found by detection
    EXPECT_STREQ(d->cls->names, "qrst");
    // The title and the description are separate header fields; they are read back as one comment
    // joined by CR LF.
    EXPECT_EQ(comment_of(d.get()), "My title\r\nLine two");

    StorePtr s;
    ASSERT_EQ(export_store(d.get(), s), TAV_ERR_NONE);
    DiscGeometry g{};
    ASSERT_EQ(vstore_get_geometry(s.get(), &g), TAV_ERR_NONE);
    EXPECT_EQ(g.cylinders, 40);
    EXPECT_EQ(g.heads, 2);
    EXPECT_EQ(g.sectors, 9);
    EXPECT_EQ(g.secbase, 1);
    DiscView view;
    ASSERT_EQ(view_store(s.get(), view), TAV_ERR_NONE);
    ASSERT_EQ(view.size(), 80u);
    EXPECT_EQ(raw_of(view), disc);
    for (const TrackView &t : view)
        for (const SectorView &sv : t.sectors) {
            EXPECT_EQ(sv.c, t.cylinder);
            EXPECT_EQ(sv.h, t.head);
            // Size code 2 stands for 128 << 2 = 512 bytes.
            EXPECT_EQ(sv.n, 2);
        }
    uint8_t volume[2] = {};
    // Holds the size of the volume buffer when the call is made.
    uint16_t got = 2;
    // The two volume bytes of the header travel in a keyed block of the store, which is how they
    // can survive a write that rebuilds the header.
    ASSERT_EQ(vstore_get_keyed_block(s.get(), "uqrs", volume, &got), TAV_ERR_NONE);
    EXPECT_EQ(volume[0], 3);
    EXPECT_EQ(volume[1], 5);
}

// A changed disc is written with the cheapest record for each track, the
// running checksum and the header fields it came with.
TEST(QrstTest, WriteBackChoosesRecordsAndChecksum)
{
    ScratchDir dir;
    const std::string path = dir.file("disc.qrs");
    Bytes disc = disc_360(20);
    write_file(path, qrst_360(disc));
    const DiscGeometry g = geometry_360();
    // One odd byte in a sector of 0xE5. It keeps track 0 from being a track of one value and so
    // rules out a fill record, while the long runs around it still pack well.
    Bytes sector(512, 0xE5);
    sector[17] = 0x42;
    {
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "qrst"), TAV_ERR_NONE);
        // Track 0 (cylinder 0 head 0) was all 0x00: one byte changes.
        ASSERT_EQ(tav_write_sector(d.get(), &g, sector.data(), 0, 0, 1), TAV_ERR_NONE);
        Bytes e5(512, 0xE5);
        for (uint16_t s = 2; s <= 9; ++s)
            ASSERT_EQ(tav_write_sector(d.get(), &g, e5.data(), 0, 0, s), TAV_ERR_NONE);
        // The image is examined only after the close, which has to succeed for the changes to
        // count as written.
        ASSERT_EQ(close_disc(d), TAV_ERR_NONE);
    }
    // Brings the expected disc up to date with the same nine sectors, as both the checksum and the
    // final comparison are made against it.
    std::copy(sector.begin(), sector.end(), disc.begin());
    std::fill(disc.begin() + 512, disc.begin() + kTrack360, 0xE5);

    const Bytes file = read_file(path);
    ASSERT_GE(file.size(), qrsttest::kHeaderSize);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{'Q', 'R', 'S', 'T', 0, 0, 0x80, 0x3F}));
    // The checksum is stored at offset 8, low byte first, and covers the sector bytes of the whole
    // disc, not the packed bytes in the file.
    EXPECT_EQ(vstore_get_le32(&file[8]), qrsttest::checksum(disc));
    // Offset 12 is the capacity number; 13 and 14 are the volume bytes that qrst_360 set to 3 and
    // 5.
    EXPECT_EQ(file[12], 1);
    EXPECT_EQ(file[13], 3);
    EXPECT_EQ(file[14], 5);
    EXPECT_EQ(file[795], 0);
    const std::vector<Record> recs = records_of(file);
    ASSERT_EQ(recs.size(), 80u);
    for (unsigned t = 0; t < 80; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(recs[t].c, t / 2);
        EXPECT_EQ(recs[t].h, t % 2);
        // Track 0 was a fill record and must now be packed. The others keep their kind: track 3 is
        // fill, track 4 packs because of its run, and track 5 is noise that packing would not
        // shorten, so it stays raw.
        const uint8_t want = t == 0 ? 2 : t % 3 == 0 ? 1 : t % 3 == 1 ? 2 : 0;
        EXPECT_EQ(recs[t].type, want);
    }
    EXPECT_EQ(recs[3].payload, Bytes{3});   // a whole track of one value: 4 bytes
    DiscView view;
    ASSERT_EQ(view_image(path, "qrst", view), TAV_ERR_NONE);
    EXPECT_EQ(raw_of(view), disc);
    EXPECT_EQ(dir.temp_files(), 0u);
}

// Every capacity row is found from the disc's shape; shapes that match no
// row or are uneven are refused without a file being written.
TEST(QrstTest, CapacityRowsAndRefusedShapes)
{
    ScratchDir dir;
    for (uint8_t cap = 1; cap <= 7; ++cap) {
        SCOPED_TRACE((int)cap);
        // The shape table is indexed by the capacity number itself, from 1 to 7.
        const auto &sh = qrsttest::kShapes[cap];
        const Bytes raw = noise_track(cap, (size_t)sh.cylinders * sh.heads * sh.sectors * 512);
        StorePtr s = store_from_raw(raw, sh.cylinders, sh.heads, sh.sectors, 512, TRACK_RATE_SD);
        ASSERT_TRUE(s);
        const std::string path = dir.file("cap" + std::to_string(cap) + ".qrs");
        ASSERT_EQ(write_image(path, "qrst", s.get()), TAV_ERR_NONE);
        const Bytes file = read_file(path);
        ASSERT_GT(file.size(), 12u);
        // The store was built from plain sectors and a shape, so the writer can only have worked
        // this number out from the shape.
        EXPECT_EQ(file[12], cap);
        DiscView view;
        ASSERT_EQ(view_image(path, "qrst", view), TAV_ERR_NONE);
        EXPECT_EQ(raw_of(view), raw);
    }

    const Bytes raw = noise_track(9, 40 * 2 * kTrack360);
    StorePtr zero_based;
    {
        // Built track by track because its sectors have to be numbered 0 to 8; only the numbering
        // differs from a valid 360K disc.
        zero_based = new_store();
        for (uint16_t c = 0; c < 40; ++c)
            for (uint16_t h = 0; h < 2; ++h)
                ASSERT_EQ(put_track(zero_based.get(), regular_track(c, h, 9, 512, 0)), TAV_ERR_NONE);
        ASSERT_EQ(vstore_sync(zero_based.get()), TAV_ERR_NONE);
    }
    StorePtr uneven = store_from_raw(raw, 40, 2, 9, 512, TRACK_RATE_SD);
    // Puts ten sectors on cylinder 5 head 1 of a disc that has nine elsewhere.
    ASSERT_EQ(put_track(uneven.get(), regular_track(5, 1, 10, 512)), TAV_ERR_NONE);
    ASSERT_EQ(vstore_sync(uneven.get()), TAV_ERR_NONE);
    // 39 cylinders are regular in themselves, so this one gets past the numbering and sector count
    // checks and fails on the capacity alone.
    StorePtr short_disc = store_from_raw(raw, 39, 2, 9, 512, TRACK_RATE_SD);
    // What does not fit, then the format's own sentence (no line end).
    const struct {
        BlockStore *store;
        const char *why;
    } refused[] = {
        {zero_based.get(),
         "the sectors of cylinder 0 head 0 are not numbered 1 to 9 without a gap"},
        {uneven.get(), "cylinder 0 head 0 has 9 sectors and cylinder 5 head 1 10; every track "
                       "must have the same number"},
        {short_disc.get(), "its 39 cylinders of 2 heads of 9 sectors are none of the seven "
                           "capacities"},
    };
    for (const auto &r : refused) {
        const std::string path = dir.file("refused.qrs");
        testing::internal::CaptureStderr();
        // The refusal is reported as a read-only error, and the reason reaches the user only
        // through the text on stderr.
        EXPECT_EQ(write_image(path, "qrst", r.store), TAV_ERR_READ_ONLY);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "Cannot write QRST file " + path + ": " + r.why + ".\n" + path +
                           " cannot be accurately represented in QRST format. Abandoning.");
        EXPECT_EQ(read_file(path).size(), 0u);   // created, never written
    }
    // The stores are released before temporary files are counted, so that nothing they still hold
    // can affect the result.
    zero_based.reset();
    uneven.reset();
    short_disc.reset();
    EXPECT_EQ(dir.temp_files(), 0u);
}

// Title and description: two lines round trip; a comment without a CR is
// the title alone; long texts are cut to their fields, and the
// description's last byte (the compressed-file marker) stays 0.
TEST(QrstTest, CommentFields)
{
    ScratchDir dir;
    const std::string path = dir.file("c.qrs");
    const std::string long_desc(800, 'd');
    // In the first row the accented letter is UTF-8 outside and the single byte 0x82 in the file.
    // In the third, the surplus CR and LF characters between the two parts are dropped, so it
    // reads back with one CR LF.
    const struct {
        std::string comment, title, desc, reads_back;
    } cases[] = {
        {"First\r\nSecond \xc3\xa9", "First", "Second \x82", "First\r\nSecond \xc3\xa9"},
        {"Only a title", "Only a title", "", "Only a title\r\n"},
        {"T\r\r\n\nD", "T", "D", "T\r\nD"},
        {std::string(70, 't') + "\r\n" + long_desc, std::string(60, 't'), std::string(720, 'd'),
         std::string(60, 't') + "\r\n" + std::string(720, 'd')},
    };
    for (const auto &c : cases) {
        // A new file for each row, so that a long text from an earlier row cannot linger in the
        // fields.
        write_file(path, qrst_360(disc_360(1)));
        {
            DiscPtr d;
            ASSERT_EQ(open_disc(d, path, "qrst"), TAV_ERR_NONE);
            ASSERT_EQ(tav_set_comment(d.get(), c.comment.c_str()), TAV_ERR_NONE);
            ASSERT_EQ(close_disc(d), TAV_ERR_NONE);
        }
        const Bytes file = read_file(path);
        ASSERT_GE(file.size(), qrsttest::kHeaderSize);
        // The title field runs from 15 to 74. A title of 60 characters fills it without a
        // terminating zero, hence the bounded length.
        EXPECT_EQ(std::string((const char *)&file[15], strnlen((const char *)&file[15], 60)), c.title);
        // The description field is 721 bytes, from 75 to 795. Text may use 720 of them, which is
        // where the 800 characters of the last row are cut.
        EXPECT_EQ(std::string((const char *)&file[75], strnlen((const char *)&file[75], 721)), c.desc);
        EXPECT_EQ(file[795], 0);
        // Opened a second time, so the comment comes from the file and not from the instance that
        // set it.
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "qrst"), TAV_ERR_NONE);
        const char *text = nullptr;
        ASSERT_EQ(tav_get_comment(d.get(), &text), TAV_ERR_NONE);
        EXPECT_EQ(std::string(text ? text : ""), c.reads_back);
    }
}

TEST(QrstTest, DamagedFiles)
{
    ScratchDir dir;
    const Bytes track = noise_track(4, kTrack360);
    auto with = [&](std::initializer_list<uint8_t> tail) {
        Bytes f = header(1);
        raw_record(f, 0, 0, track);
        f.insert(f.end(), tail);
        return f;
    };
    Bytes bad_sig = header(1);
    bad_sig[3] = 'X';
    const Bytes full = header(1);
    Bytes short_raw = header(1);
    raw_record(short_raw, 0, 0, Bytes(track.begin(), track.begin() + 100));
    // A whole capacity-1 file (40 x 2 tracks) and damaged forms of it.
    auto whole = [&](unsigned records) {
        Bytes f = header(1);
        for (unsigned t = 0; t < records; ++t)
            fill_record(f, (uint8_t)(t / 2), (uint8_t)(t % 2), 0xE5);
        return f;
    };
    Bytes twice = whole(80);
    fill_record(twice, 3, 1, 0x33);
    Bytes beyond = whole(80);
    fill_record(beyond, 40, 0, 0x33);
    Bytes third_head = whole(80);
    fill_record(third_head, 0, 2, 0x33);
    Bytes whole_and_one = whole(80);
    whole_and_one.push_back(0);
    const struct {
        const char *what;
        Bytes file;
        int result;
        size_t tracks;   // tracks loaded, when it opens
    } cases[] = {
        // "QRST" and its zero byte make the file QRST: a damaged header is a
        // damaged file, not some other format.
        {"short header", Bytes(full.begin(), full.begin() + 795), TAV_ERR_IMAGE_CORRUPT, 0},
        {"no signature", bad_sig, TAV_ERR_DISC_REJECTED, 0},
        {"capacity 0", header(0), TAV_ERR_IMAGE_CORRUPT, 0},
        {"capacity 8", header(8), TAV_ERR_IMAGE_CORRUPT, 0},
        {"every track", whole(80), TAV_ERR_NONE, 80},
        // Every track of the capacity has one record, and nothing else is
        // in the file.
        {"header only", header(1), TAV_ERR_IMAGE_CORRUPT, 0},
        {"cut at a record boundary", whole(68), TAV_ERR_IMAGE_CORRUPT, 0},
        {"ends inside a record head", with({0, 1}), TAV_ERR_IMAGE_CORRUPT, 0},
        {"whole, then 1 byte of a record head", whole_and_one, TAV_ERR_IMAGE_CORRUPT, 0},
        {"a track recorded twice", twice, TAV_ERR_IMAGE_CORRUPT, 0},
        {"a cylinder beyond the capacity", beyond, TAV_ERR_IMAGE_CORRUPT, 0},
        {"a head beyond the capacity", third_head, TAV_ERR_IMAGE_CORRUPT, 0},
        {"short raw record", short_raw, TAV_ERR_IMAGE_CORRUPT, 0},
        {"fill record without its byte", with({0, 1, 1}), TAV_ERR_IMAGE_CORRUPT, 0},
        {"packed record without its length", with({0, 1, 2, 9}), TAV_ERR_IMAGE_CORRUPT, 0},
        {"packed record cut short", with({0, 1, 2, 9, 0, 3, 1}), TAV_ERR_IMAGE_CORRUPT, 0},
        {"unknown record type", with({0, 1, 7, 0}), TAV_ERR_IMAGE_CORRUPT, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("bad.qrs");
        write_file(path, c.file);
        testing::internal::CaptureStderr();
        DiscView view;
        EXPECT_EQ(view_image(path, "qrst", view), c.result);
        testing::internal::GetCapturedStderr();
        if (c.result == TAV_ERR_NONE) {
            EXPECT_EQ(view.size(), c.tracks);
        }
    }
    EXPECT_EQ(dir.temp_files(), 0u);

    // The message names the offset just behind the record head.
    const std::string path = dir.file("bad.qrs");
    write_file(path, with({0, 1, 7, 0}));
    testing::internal::CaptureStderr();
    DiscView view;
    view_image(path, "qrst", view);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "QRST: Unknown compression type 07 @ 0x1522\n");
}

TEST(QrstTest, CreatedDiscAndDump)
{
    ScratchDir dir;
    const std::string path = dir.file("new.qrs");
    EXPECT_EQ(created_unchanged(path, "QRST").size(), 0u);   // nothing is written until a change

    Bytes file = header(6, "Dumped");
    fill_record(file, 0, 0, 0xE5);
    packed_record(file, 1, 0, pack(Bytes(4608, 0x11)));
    raw_record(file, 2, 0, noise_track(5, 4608));
    for (uint8_t c = 3; c < 40; ++c) fill_record(file, c, 0, 0xE5);
    write_file(path, file);
    ASSERT_EQ(dump_image(path, "qrst"), TAV_ERR_NONE);
    for (const char *label :
         {"Quick Release Sector Transfer disk image", "Magic number", "Unknown", "Checksum",
          "Disk capacity", "Volume 1", " of 1", "Title", "Description", "Cylinder 0 head 0",
          "Cylinder 1 head 0", "Compression", "Fill track with 0xe5", "Length of compressed data",
          "Literal run of 0 bytes", "RLE run of 255 bytes", "RLE pattern", "Uncompressed data"})
        EXPECT_TRUE(dumped(label)) << label;
}

// The programs on a QRST image: tavid prints its structure; tavconv takes it
// to raw and to VORN and back without a changed sector.
TEST(QrstTest, ProgramsDumpAndConvert)
{
    ScratchDir dir;
    Bytes disc = disc_360(30);
    // A DOS boot sector for 360K, so that the raw image's geometry is found.
    std::fill(disc.begin(), disc.begin() + 512, 0);
    const uint8_t bpb[] = {0xEB, 0x3C, 0x90, 'T', 'A', 'V', 'R', 'I', 'N', ' ', ' ', 0x00, 0x02,
                           0x02, 0x01, 0x00, 0x02, 0x70, 0x00, 0xD0, 0x02, 0xFD, 0x02, 0x00,
                           0x09, 0x00, 0x02, 0x00};
    std::copy(std::begin(bpb), std::end(bpb), disc.begin());
    // 0x55 0xAA in the last two bytes is the usual boot sector signature.
    disc[510] = 0x55;
    disc[511] = 0xAA;
    const std::string qrs = dir.file("disc.qrs");
    // With the boot sector in place track 0 is no longer one value, so qrst_360 stores it as a raw
    // record.
    write_file(qrs, qrst_360(disc, "Programs"));

    const tavtest::ProgramResult shown = tavtest::run_program(tavtest::program_path("tavid"), {qrs});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    const std::string &printed = shown.out;
    EXPECT_NE(printed.find("Quick Release Sector Transfer disk image"), std::string::npos);
    // The last track of the disc, which shows that the dump ran through to the end.
    EXPECT_NE(printed.find("Cylinder 39 head 1"), std::string::npos);

    const std::string img = dir.file("disc.img"), vorn = dir.file("disc.vorn");
    const std::string back = dir.file("back.qrs"), again = dir.file("again.qrs");
    auto tavconv = [](const std::vector<std::string> &args) {
        return tavtest::run_program(tavtest::program_path("tavconv"), args);
    };
    tavtest::ProgramResult r = tavconv({"-otype", "raw", qrs, img});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(img), disc);
    // The raw image carries no geometry of its own, so this step depends on the boot sector
    // written above.
    r = tavconv({"-otype", "qrst", img, back});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = tavconv({qrs, vorn});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = tavconv({"-otype", "qrst", vorn, again});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Both routes end in a QRST file. The sectors and the capacity number are compared, not the
    // file bytes, because the writer may choose other records than qrst_360 did.
    for (const std::string &f : {back, again}) {
        SCOPED_TRACE(f);
        DiscView view;
        ASSERT_EQ(view_image(f, "qrst", view), TAV_ERR_NONE);
        EXPECT_EQ(raw_of(view), disc);
        const Bytes file = read_file(f);
        ASSERT_GT(file.size(), 12u);
        EXPECT_EQ(file[12], 1);
    }
    EXPECT_EQ(dir.temp_files(), 0u);
}
