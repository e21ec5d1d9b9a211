// The SAP driver: the record CRC, loading every drive type and record
// kind, writing discs back, the discs it refuses, and real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drivers/sap.h"
#include "imddsk_support.h"
#include "run_program.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

using namespace imddsk;

namespace {

// The text is 65 characters long. With the drive type byte in front of it, it fills the 66 bytes
// of kHeader, so the first record starts at offset 66. The array's closing zero byte must stay out
// of the file: sap_header appends the text through std::string, which stops before it.
constexpr char kSignature[] = "SYSTEME D'ARCHIVAGE PUKALL S.A.P. (c) Alexandre PUKALL Avril 1998";
constexpr size_t kHeader = 66;

// One sector record as the file holds it.
struct SapRecord {
    // Only the low two bits choose a length in code_length, but the whole byte is written to the
    // record and covered by its CRC.
    uint8_t code = 0;          // 0 = 256, 1 = 128, 2 = 1024, 3 = 512
    uint8_t cylinder = 0, sector = 1;
    Bytes data;                // plain bytes; empty: 0x00 of the code's length
    bool bad_crc = false;
    uint8_t protection = 0;
};

uint16_t code_length(uint8_t code)
{
    // Code 0 is longer than code 1, so the length cannot be had by shifting 128 by the code. The
    // mask keeps codes with high bits set inside the table: 0x3F & 3 is 3, which gives 512.
    static const uint16_t lengths[4] = {256, 128, 1024, 512};
    return lengths[code & 3];
}

// Lays a record out as four head bytes, the data and a two-byte CRC, so 256 data bytes make a
// record of 262. Given data goes in at its own length whatever the code says; a caller that
// changes the code must supply data to match or leave it empty.
Bytes sap_record(const SapRecord &r)
{
    Bytes plain = r.data;
    if (plain.empty()) plain.assign(code_length(r.code), 0);
    Bytes b{r.code, r.protection, r.cylinder, r.sector};
    append(b, plain);
    // The CRC covers the four head bytes and the plain data, so it has to be taken before the loop
    // below scrambles the data.
    uint16_t crc = sap_crc16(b.size(), b.data());
    // XOR with a constant other than zero changes any value, so the stored CRC is sure to
    // mismatch; 0x61DA, for example, becomes 0x3B80.
    if (r.bad_crc) crc ^= 0x5A5A;
    // Starting at 4 leaves the record head readable. The CRC is appended after the loop, high byte
    // first, and so stays unscrambled as well.
    for (size_t i = 4; i < b.size(); ++i) b[i] ^= 0xB3;
    b.push_back((uint8_t)(crc >> 8));
    b.push_back((uint8_t)crc);
    return b;
}

Bytes sap_header(uint8_t drive_type)
{
    Bytes b{drive_type};
    append(b, std::string(kSignature));
    return b;
}

// A file of the drive type's number of tracks, 16 records of 256 bytes
// each, sector IDs 1-16 and the data of pattern(track * 16 + i); `edit`
// may change any record before it is laid out.
template <typename Edit>
Bytes sap_file(uint8_t drive_type, Edit edit)
{
    // Bit 0x02 gives 40 tracks a side instead of 80, and bit 0x80 adds the second side: 0x82 makes
    // 40 * 2 = 80 tracks, 0x80 makes 160.
    unsigned tracks = (drive_type & 2) ? 40 : 80;
    if (drive_type & 0x80) tracks *= 2;
    Bytes file = sap_header(drive_type);
    for (unsigned t = 0; t < tracks; ++t) {
        // The second side follows the whole of the first, so the cylinder starts again at 0
        // halfway through. With drive type 0x82 there are 80 tracks; track 41 has 2 * 41 >= 80 and
        // gets cylinder 41 - 40 = 1.
        const unsigned cylinder = (drive_type & 0x80) && 2 * t >= tracks ? t - tracks / 2 : t;
        for (unsigned i = 0; i < 16; ++i) {
            SapRecord r;
            r.cylinder = (uint8_t)cylinder;
            r.sector = (uint8_t)(i + 1);
            r.data = pattern(t * 16 + i, 256);
            // The edit sees a record with its defaults already set, and sap_record works out the
            // CRC afterwards. A changed record is therefore still consistent unless the edit sets
            // bad_crc.
            edit(t, i, r);
            append(file, sap_record(r));
        }
    }
    return file;
}

Bytes sap_file(uint8_t drive_type)
{
    return sap_file(drive_type, [](unsigned, unsigned, SapRecord &) {});
}

// The result points into the view, so it is good only while the view lives unchanged. It is null
// when the view has no such track.
const TrackView *find_track(const DiscView &v, uint16_t cylinder, uint16_t head)
{
    for (const TrackView &t : v)
        if (t.cylinder == cylinder && t.head == head) return &t;
    return nullptr;
}

// The track header stored for (cylinder, head) of an image, through export.
struct LoadedTrack {
    uint8_t mode = 0, gap3 = 0;
    std::vector<SectorEntry> entries;
    std::vector<Bytes> blocks;   // stored block of each entry (empty: none)
};

// Opens the image, exports it to a block store and copies the track's header and blocks out of
// that store. Entries are appended, so the caller must pass a fresh LoadedTrack.
int load_track(const std::string &path, uint16_t cylinder, uint16_t head, LoadedTrack &out)
{
    DiscPtr d;
    int err = open_disc(d, path, "sap");
    if (err) return err;
    StorePtr s;
    if ((err = export_store(d.get(), s))) return err;
    TrackHeader *t = nullptr;
    if ((err = vstore_get_track_header(s.get(), &t, cylinder, head))) return err;
    // The lookup can succeed and still give no header; that is turned into an error here so that
    // callers never index an empty entry list.
    if (!t) return TAV_ERR_MISSING_ADDRESS_MARK;
    out.mode = t->mode;
    out.gap3 = t->gap3;
    for (uint16_t i = 0; i < t->count; ++i) {
        out.entries.push_back(t->sectors[i]);
        Bytes block;
        // Offset 0 means the entry has no block of its own. An empty Bytes is pushed for it all
        // the same, so that blocks[i] belongs to entries[i].
        if (t->sectors[i].data_offset) {
            void *buf = nullptr;
            uint16_t len = 0;
            if (vstore_get_block_alloc(s.get(), t->sectors[i].data_offset, nullptr, &buf, &len) ==
                TAV_ERR_NONE)
                block.assign((uint8_t *)buf, (uint8_t *)buf + len);
            std::free(buf);
        }
        out.blocks.push_back(block);
    }
    // The header is the caller's to free, like each block buffer above; what the tests need has
    // been copied into out by now.
    std::free(t);
    return TAV_ERR_NONE;
}

// Record i of track t in a file of 256-byte records.
Bytes record_at(const Bytes &file, unsigned t, unsigned i)
{
    // This holds only while every earlier record is 4 + 256 + 2 = 262 bytes long. Record 0 of
    // track 5 starts at 66 + 80 * 262 = 21026. There is no range check, so the tests compare the
    // file size before they call this.
    const size_t at = kHeader + (t * 16 + i) * 262u;
    return Bytes(file.begin() + (long)at, file.begin() + (long)(at + 262));
}

DiscGeometry thomson_geometry()
{
    return mfm_geometry(80, 1, 16, 256);
}

TEST(SapCrc, KnownValues)
{
    EXPECT_EQ(sap_crc16(3, "abc"), 0x61DA);
    EXPECT_EQ(sap_crc16(9, "123456789"), 0x6F91);
    EXPECT_EQ(sap_crc16(0, ""), 0xFFFF);
}

TEST(SapClass, Registered)
{
    EXPECT_EQ(tav_class_sap.parent, &tav_class_vorn);
    EXPECT_STREQ(tav_class_sap.desc, "SAP file driver");
    EXPECT_STREQ(tav_class_sap.names, "sap");
    // The names are strings laid end to end, closed by an empty one: "sap" takes bytes 0 to 3,
    // "SAP" bytes 4 to 7, and the zero at index 8 ends the list.
    EXPECT_STREQ(tav_class_sap.names + 4, "SAP");
    EXPECT_EQ(tav_class_sap.names[8], '\0');
    EXPECT_EQ(tav_class_sap.probe_geometry, sap_probe_geometry);
}

// Drive type -> the track positions the file holds.
TEST(SapLoad, DriveTypesGiveTheirLayout)
{
    // 0x00 and 0x01 expect the same layout because bit 0x01 has no say in the number of tracks or
    // sides.
    struct Case {
        uint8_t drive_type;
        uint16_t cylinders, heads;
    } cases[] = {{0x00, 80, 1}, {0x01, 80, 1}, {0x02, 40, 1}, {0x82, 40, 2}, {0x80, 80, 2}};
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.drive_type);
        const std::string path = dir.file("layout.sap");
        write_file(path, sap_file(c.drive_type));
        DiscView view;
        ASSERT_EQ(view_image(path, "sap", view), TAV_ERR_NONE);
        ASSERT_EQ(view.size(), (size_t)c.cylinders * c.heads);
        // Track t of the file sits at its out-and-out position, with the
        // file's data, IDs and the physical head as ID head.
        for (unsigned t = 0; t < view.size(); ++t) {
            // For drive type 0x82, track 41 must turn up at cylinder 1, head 1, and its sector 6
            // must hold pattern(41 * 16 + 5), that is pattern(661).
            const uint16_t head = t >= c.cylinders ? 1 : 0;
            const uint16_t cyl = (uint16_t)(t % c.cylinders);
            const TrackView *tv = find_track(view, cyl, head);
            ASSERT_TRUE(tv) << "track " << t;
            ASSERT_EQ(tv->sectors.size(), 16u);
            EXPECT_EQ(tv->sectors[5].s, 6);
            EXPECT_EQ(tv->sectors[5].c, cyl);
            EXPECT_EQ(tv->sectors[5].h, head);
            EXPECT_EQ(tv->sectors[5].data, pattern(t * 16 + 5, 256));
        }
    }
    EXPECT_EQ(dir.temp_files(), 0u);
}

TEST(SapLoad, RefusesWhatIsNotSap)
{
    ScratchDir dir;
    Bytes bad_sig = sap_file(0x00);
    bad_sig[10] ^= 0x20;
    Bytes reserved = sap_file(0x00);
    reserved[0] = 0x04;
    Bytes lowered = sap_file(0x00);   // 80 tracks, the drive type says 40
    lowered[0] = 0x02;
    const Bytes header = sap_header(0x00), small = sap_file(0x02);
    struct Case {
        const char *name;
        Bytes file;
        int expected;
    } cases[] = {
        {"empty", {}, TAV_ERR_DISC_REJECTED},
        {"short header", Bytes(header.begin(), header.begin() + 40),
         TAV_ERR_DISC_REJECTED},
        {"signature", bad_sig, TAV_ERR_DISC_REJECTED},
        // Past the signature text, a damaged file is a damaged SAP file.
        {"reserved drive bits", reserved, TAV_ERR_IMAGE_CORRUPT},
        {"tracks after the last", lowered, TAV_ERR_IMAGE_CORRUPT},
        {"header only", header, TAV_ERR_IMAGE_CORRUPT},
        {"ends in a record", Bytes(small.begin(), small.end() - 100),
         TAV_ERR_IMAGE_CORRUPT},
        {"ends after a record head", Bytes(small.begin(), small.end() - 258),
         TAV_ERR_IMAGE_CORRUPT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("bad.sap");
        expect_refused_open(path, c.file, "sap", c.expected);
    }
    EXPECT_EQ(dir.temp_files(), 0u);
}

TEST(SapLoad, BadCrcKeepsTheStoredCrcAndMarksADataError)
{
    ScratchDir dir;
    const std::string path = dir.file("crc.sap");
    // Sector 3 of track 0 has a bad CRC and uniform data; sector 4 is
    // uniform with a good CRC.
    const Bytes file = sap_file(0x00, [](unsigned t, unsigned i, SapRecord &r) {
        if (t == 0 && i == 2) {
            r.data.assign(256, 0x11);
            r.bad_crc = true;
        }
        if (t == 0 && i == 3) r.data.assign(256, 0x22);
    });
    write_file(path, file);

    LoadedTrack lt;
    ASSERT_EQ(load_track(path, 0, 0, lt), TAV_ERR_NONE);
    const SectorEntry &bad = lt.entries[2];
    // Bit 0x20 is the data error flag in both status bytes of a floppy controller: status 1
    // reports the CRC error, and status 2 says that it was in the data field.
    EXPECT_EQ(bad.status1 & 0x20, 0x20);
    EXPECT_EQ(bad.status2 & 0x20, 0x20);
    EXPECT_EQ(bad.copies, 1);
    EXPECT_EQ(bad.trailing, 2);
    // The block is 256 data bytes and the two CRC bytes from the file. That is why this sector has
    // a block although its data is uniform, while entry 3 is reduced to a filler byte with no
    // block.
    ASSERT_EQ(lt.blocks[2].size(), 258u);
    EXPECT_EQ(Bytes(lt.blocks[2].begin(), lt.blocks[2].begin() + 256), Bytes(256, 0x11));
    const SectorEntry &uniform = lt.entries[3];
    EXPECT_EQ(uniform.copies, 0);
    EXPECT_EQ(uniform.filler, 0x22);
    EXPECT_EQ(uniform.data_offset, 0u);
    EXPECT_EQ(lt.entries[0].status1 | lt.entries[0].status2, 0);

    // Reading the bad sector gives its data and a data error.
    {
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "sap"), TAV_ERR_NONE);
        DiscGeometry g = thomson_geometry();
        Bytes buf(256);
        // The read fails, yet the buffer must still be filled, so a caller can use the damaged
        // data.
        EXPECT_EQ(tav_read_sector(d.get(), &g, buf.data(), 0, 0, 3), TAV_ERR_DATA_ERROR);
        EXPECT_EQ(buf, Bytes(256, 0x11));
        // A change elsewhere makes the close write the whole file again.
        Bytes other = pattern(99, 256);
        // The disc is closed at the end of this block, before the file is read back below.
        ASSERT_EQ(tav_write_sector(d.get(), &g, other.data(), 5, 0, 1), TAV_ERR_NONE);
    }
    const Bytes written = read_file(path);
    ASSERT_EQ(written.size(), file.size());
    // A CRC worked out afresh would match the data, and the next load would no longer see the
    // error. Comparing the whole record catches that, as its last two bytes would differ.
    EXPECT_EQ(record_at(written, 0, 2), record_at(file, 0, 2)) << "bad CRC not kept";
    EXPECT_EQ(record_at(written, 0, 3), record_at(file, 0, 3));
    SapRecord changed;
    changed.cylinder = 5;
    changed.sector = 1;
    changed.data = pattern(99, 256);
    EXPECT_EQ(record_at(written, 5, 0), sap_record(changed));
    // Everything else is as it was.
    for (unsigned t = 0; t < 80; ++t) {
        for (unsigned i = 0; i < 16; ++i) {
            if (t == 5 && i == 0) continue;
            ASSERT_EQ(record_at(written, t, i), record_at(file, t, i));
        }
    }
    EXPECT_EQ(dir.temp_files(), 0u);
}

TEST(SapLoad, SizeCodesSetLengthGapAndMode)
{
    ScratchDir dir;
    const std::string path = dir.file("sizes.sap");
    // Track 0: sixteen 128-byte records on an MFM disc; track 1 ends in a
    // 512-byte record; track 2 mixes 128 and 1024 and ends with 1024.
    write_file(path, sap_file(0x01, [](unsigned t, unsigned i, SapRecord &r) {
        if (t == 0) r.code = 1;
        if (t == 1 && i == 15) r.code = 3;
        if (t == 2) r.code = i < 10 ? 1 : 2;
        // Records left at code 0 keep the 256 bytes sap_file gave them. The length is settled
        // before the high bits go in: record 15 of track 1 ends up with code 3 | 0x3C = 0x3F and
        // must still load as 512 bytes.
        if (r.code) r.data = pattern(t * 16 + i, code_length(r.code));
        r.code |= 0xFC & (i << 2);   // high bits of the size byte are ignored
    }));
    // The mode comes from the record sizes and not from the drive type: track 0 is FM although the
    // file says 0x01. The gap goes with the last record's length, so track 1 expects 84 though
    // fifteen of its records have 256 bytes.
    struct Case {
        uint16_t cylinder;
        uint8_t mode, gap3;
        uint16_t last_length;
    } cases[] = {
        {0, TRACK_MODE_FM, 27, 128},
        {1, TRACK_MODE_MFM, 84, 512},
        {2, TRACK_MODE_FM, 116, 1024},   // 10 small sectors outnumber 6 large
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cylinder);
        LoadedTrack lt;
        ASSERT_EQ(load_track(path, c.cylinder, 0, lt), TAV_ERR_NONE);
        EXPECT_EQ(lt.mode, c.mode);
        EXPECT_EQ(lt.gap3, c.gap3);
        EXPECT_EQ(lt.entries[15].data_length, c.last_length);
        EXPECT_EQ(tav_psh_to_size(lt.entries[15].size_code), c.last_length);
    }
}

TEST(SapGeometry, AlwaysOutAndOut)
{
    ScratchDir dir;
    for (uint8_t drive_type : {0x00, 0x82}) {
        const std::string path = dir.file("geo.sap");
        write_file(path, sap_file(drive_type));
        DiscPtr d;
        ASSERT_EQ(open_disc(d, path, "sap"), TAV_ERR_NONE);
        DiscGeometry g{};
        ASSERT_EQ(tav_get_geometry(d.get(), &g), TAV_ERR_NONE);
        EXPECT_EQ(g.sidedness, SIDES_OUTOUT);
        EXPECT_EQ(g.sectors, 16);
        EXPECT_EQ(g.secsize, 256);
        // This shortcut suits just the two drive types in the loop. A type such as 0x02 is not
        // zero either but has one side; bit 0x80 is what tells.
        EXPECT_EQ(g.heads, drive_type ? 2 : 1);
    }
}

TEST(SapDump, PrintsHeaderTracksAndRecords)
{
    ScratchDir dir;
    const std::string path = dir.file("dump.sap");
    write_file(path, sap_file(0x02, [](unsigned t, unsigned i, SapRecord &r) {
        // The dump counts records from 0, so this record, whose sector ID is 5, appears as "Sector
        // 4", and the last of a track as "Sector 15".
        if (t == 1 && i == 4) r.bad_crc = true;
    }));
    ASSERT_EQ(dump_image(path, "sap"), TAV_ERR_NONE);
    for (const char *text : {"SAP disk image", "Drive type", "Magic number",
                             "Track 39 (Cylinder 39 head 0)", "Sector 15 size",
                             "Sector 15 protection", "Sector 15 cylinder ID",
                             "Sector 15 sector ID", "Sector 15 data", "Sector 4 CRC bad"})
        EXPECT_TRUE(dumped(text)) << text;
    size_t bad = 0;
    // Counting the lines also catches a good record reported as bad, which a search for the
    // expected text alone would miss.
    for (const std::string &l : g_dump) bad += l.find("CRC bad") != std::string::npos;
    EXPECT_EQ(bad, 1u);
}

// ---- writer ----

TEST(SapWrite, TrackPositionsWithNothingStoredGetBlankRecords)
{
    ScratchDir dir;
    // Sixteen sectors 1-16 whose IDs name cylinder 7 on track 0.
    TrackSpec t = regular_track(0, 0, 16, 256);
    for (SectorSpec &s : t.sectors) s.c = 7;
    StorePtr src = store_of({t});
    ASSERT_TRUE(src);
    const std::string path = dir.file("short.sap");
    ASSERT_EQ(write_image(path, "sap", src.get()), TAV_ERR_NONE);
    const Bytes file = read_file(path);
    // One side of 40 tracks: track 0 as stored, the rest blank.
    ASSERT_EQ(file.size(), kHeader + 40 * 16 * 262u);
    EXPECT_EQ(file[0] & 0x82, 0x02);
    for (unsigned i = 0; i < 16; ++i) {
        SapRecord r;
        r.cylinder = 7;
        r.sector = (uint8_t)(i + 1);
        r.data = t.sectors[i].data;
        EXPECT_EQ(record_at(file, 0, i), sap_record(r)) << i;
    }
    // A track position with nothing stored gets blank sectors 1-16 of its
    // own cylinder, so later tracks stay where the layout puts them.
    SapRecord blank;
    blank.cylinder = 3;
    blank.sector = 16;
    blank.data.assign(256, 0xE5);
    EXPECT_EQ(record_at(file, 3, 15), sap_record(blank));
}

TEST(SapWrite, DriveTypeFollowsTheStore)
{
    // The mask picks the bits a case is about: 0x82 for tracks and sides, 0x01 for density. 41
    // cylinders are one too many for a 40-track file, so that case expects 80 tracks, 39 of them
    // blank.
    struct Case {
        const char *name;
        uint16_t cylinders, heads, length;
        uint8_t drive_type_mask, drive_type;
        size_t tracks;
    } cases[] = {
        {"80 cylinders two sides", 80, 2, 256, 0x82, 0x80, 160},
        {"40 cylinders two sides", 40, 2, 256, 0x82, 0x82, 80},
        {"41 cylinders one side", 41, 1, 256, 0x82, 0x00, 80},
        {"MFM", 40, 1, 256, 0x01, 0x01, 40},
        {"FM", 40, 1, 128, 0x01, 0x00, 40},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TrackSpec> tracks;
        for (uint16_t h = 0; h < c.heads; ++h)
            for (uint16_t cyl = 0; cyl < c.cylinders; ++cyl) {
                tracks.push_back(regular_track(cyl, h, 16, c.length));
                tracks.back().mode = c.length == 128 ? TRACK_MODE_FM : TRACK_MODE_MFM;
            }
        StorePtr src = store_of(tracks);
        ASSERT_TRUE(src);
        const std::string path = dir.file("type.sap");
        ASSERT_EQ(write_image(path, "sap", src.get()), TAV_ERR_NONE);
        const Bytes file = read_file(path);
        ASSERT_GE(file.size(), kHeader);
        EXPECT_EQ(file[0] & c.drive_type_mask, c.drive_type);
        // In the FM case a record is 4 + 128 + 2 = 134 bytes, so the file has 66 + 40 * 16 * 134 =
        // 85826.
        EXPECT_EQ(file.size(), kHeader + c.tracks * 16 * (4 + c.length + 2u));

        // Every stored sector reads back as it was.
        DiscView before, after;
        ASSERT_EQ(view_store(src.get(), before), TAV_ERR_NONE);
        ASSERT_EQ(view_image(path, "sap", after), TAV_ERR_NONE);
        // The loop runs over the stored tracks because the file may hold more: the 41-cylinder
        // case has blank ones added.
        for (const TrackView &t : before) {
            const TrackView *got = find_track(after, t.cylinder, t.head);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->sectors, t.sectors) << t.cylinder << "/" << t.head;
        }
    }
}

TEST(SapWrite, RefusesDiscsItCannotHoldAndKeepsTheOriginal)
{
    TrackSpec seventeen = regular_track(0, 0, 17, 256);
    TrackSpec big = regular_track(0, 0, 4, 2048);
    // What would come back otherwise: a track of ten sectors (it would
    // gain six), an FM track of 256-byte sectors and an MFM one of 128-byte
    // sectors (they would read back in the other mode), and a size code
    // that is not the length's.
    TrackSpec fm = regular_track(0, 0, 16, 256);
    fm.mode = TRACK_MODE_FM;
    TrackSpec mfm = regular_track(0, 0, 16, 128);
    TrackSpec code = regular_track(0, 0, 16, 256);
    code.sectors[3].size_code = 2;
    struct Case {
        const char *name;
        TrackSpec track;
    } cases[] = {
        {"17 sectors", seventeen},
        {"cylinder 80", regular_track(80, 0, 16, 256)},
        {"head 2", regular_track(0, 2, 16, 256)},
        {"2048-byte sectors", big},
        {"ten sectors", regular_track(0, 0, 10, 256)},
        {"FM with 256-byte sectors", fm},
        {"MFM with 128-byte sectors", mfm},
        {"size code 2 for 256 bytes", code},
    };
    ScratchDir dir;
    const std::string path = dir.file("keep.sap");
    const Bytes original = sap_file(0x02);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused_import(dir, path, original, "sap", {c.track});
    }
    EXPECT_EQ(dir.temp_files(), 0u);
}

TEST(SapWrite, CreatedAndUnchangedLeavesAnEmptyFile)
{
    ScratchDir dir;
    const std::string path = dir.file("new.sap");
    // Closing a new disc without a change writes nothing, and an empty file has no signature to
    // open it by.
    EXPECT_TRUE(created_unchanged(path, "sap").empty());
    DiscPtr again;
    EXPECT_EQ(open_disc(again, path, "sap"), TAV_ERR_DISC_REJECTED);
}

TEST(SapWrite, FormattedThomsonDiscRoundTrips)
{
    // A created disc, formatted and written sector by sector through the
    // library, reads back the same after close.
    ScratchDir dir;
    const std::string path = dir.file("fmt.sap");
    DiscGeometry g = thomson_geometry();
    g.cylinders = 40;
    g.heads = 2;
    {
        DriverInstance *d = nullptr;
        ASSERT_EQ(tav_create(&d, path.c_str(), "sap", "none"), TAV_ERR_NONE);
        // DiscPtr takes the disc over, so it is closed at the end of the block, even when an
        // assertion leaves the test early. The file is complete only after that close.
        DiscPtr disc(d);
        for (uint16_t c = 0; c < 40; ++c)
            for (uint16_t h = 0; h < 2; ++h) {
                std::vector<SectorId> ids;
                for (uint16_t s = 1; s <= 16; ++s) ids.push_back({c, h, s, 256});
                const DriverClass *cls = TAV_SLOT(d, format_track);
                ASSERT_TRUE(cls);
                ASSERT_EQ(cls->format_track(d, &g, c, h, ids.data(), 0xE5), TAV_ERR_NONE);
                for (uint16_t s = 1; s <= 16; ++s) {
                    // No two sectors share a seed: s stays below 20, and h * 20 + s is at most 36,
                    // below the step of 100 between cylinders.
                    Bytes data = pattern(c * 100u + h * 20u + s, 256);
                    ASSERT_EQ(tav_write_sector(d, &g, data.data(), c, h, s), TAV_ERR_NONE);
                }
            }
    }
    const Bytes file = read_file(path);
    ASSERT_EQ(file.size(), kHeader + 80 * 16 * 262u);
    // Two sides (0x80), 40 tracks (0x02) and MFM (0x01) add up to 0x83.
    EXPECT_EQ(file[0], 0x83);
    DiscPtr d;
    ASSERT_EQ(open_disc(d, path, "sap"), TAV_ERR_NONE);
    // The steps reach both ends of each range: cylinders 0, 13, 26 and 39, sectors 1, 6, 11 and
    // 16.
    for (uint16_t c = 0; c < 40; c += 13)
        for (uint16_t h = 0; h < 2; ++h)
            for (uint16_t s = 1; s <= 16; s += 5) {
                Bytes buf(256);
                ASSERT_EQ(tav_read_sector(d.get(), &g, buf.data(), c, h, s), TAV_ERR_NONE);
                EXPECT_EQ(buf, pattern(c * 100u + h * 20u + s, 256));
            }
}

// ---- real files ----

std::string sample_path()
{
    return std::string(TAV_SAMPLES_DIR) + "/sap/to8engine_goldorak_0.sap";
}

TEST(SapSample, OpensDumpsAndConvertsWithoutChange)
{
    const std::string sample = sample_path();
    if (!std::filesystem::exists(sample)) GTEST_SKIP() << "sample not present";
    const Bytes original = read_file(sample);

    DiscView view;
    ASSERT_EQ(view_image(sample, "sap", view), TAV_ERR_NONE);
    ASSERT_EQ(view.size(), 80u);
    for (const TrackView &t : view)
        for (const SectorView &s : t.sectors) EXPECT_EQ(s.st1 | s.st2, 0) << "CRC error in sample";

    const std::string tavconv = tavtest::program_path("tavconv");
    TAVTEST_REQUIRE_PROGRAMS("tavid", "tavconv");
    const std::string shown = tavid_output({sample});
    EXPECT_NE(shown.find("SAP disk image"), std::string::npos);
    EXPECT_NE(shown.find("Track 79 (Cylinder 79 head 0)"), std::string::npos);

    ScratchDir dir;
    // To VORN and back: the same file, byte for byte.
    const std::string vorn = dir.file("s.vorn"), back = dir.file("back.sap");
    ASSERT_EQ(tavtest::run_program(tavconv, {sample, vorn}).exit_code, 0);
    ASSERT_EQ(tavtest::run_program(tavconv, {"-otype", "sap", vorn, back}).exit_code, 0);
    // Comparing whole files covers the drive type, protection bytes and CRCs too, and not just the
    // sector data.
    EXPECT_EQ(read_file(back), original);
    // To raw: every sector in track order.
    const std::string raw = dir.file("s.raw");
    ASSERT_EQ(tavtest::run_program(tavconv, {"-otype", "raw", sample, raw}).exit_code, 0);
    EXPECT_EQ(read_file(raw), raw_of(view));
    // Through the other writable formats the loader knows.
    for (const char *other : {"imd", "vornt"}) {
        SCOPED_TRACE(other);
        const std::string mid = dir.file(std::string("s.") + other);
        const std::string again = dir.file(std::string("again-") + other + ".sap");
        ASSERT_EQ(tavtest::run_program(tavconv, {"-otype", other, sample, mid}).exit_code, 0);
        ASSERT_EQ(tavtest::run_program(tavconv, {"-otype", "sap", mid, again}).exit_code, 0);
        EXPECT_EQ(read_file(again), original);
    }
}

}  // namespace
