// A damaged file in a recognised format is reported as corrupt: once its
// driver's signature has matched, detection must not go on and let the raw
// driver take the file, or tavid would print a raw dump and tavconv would
// convert the damaged bytes as a raw disc, both with exit code 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "drivers/apridisk.h"
#include "imddsk_support.h"
#include "labels_fixtures.h"
#include "run_program.h"
#include "store_testutil.h"
#include "tavrin/tavrin.h"
#include "tele_builder.h"

using namespace tavrin;

using imddsk::Bytes;

namespace {

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

// ---- APRIDISK: the header, then records of a 16-byte head and data.

Bytes apri_record(uint32_t type, uint16_t compression, uint32_t size, const Bytes &data,
                  uint8_t sector)
{
    Bytes r(16);
    vstore_put_le32(type, &r[0]);
    vstore_put_le16(compression, &r[4]);
    vstore_put_le16(16, &r[6]);
    vstore_put_le32(size, &r[8]);
    r[13] = sector;
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

Bytes apri_file(const Bytes &second_record)
{
    Bytes f = bytes_of(std::string("ACT Apricot disk image\x1a\x04", 24));
    f.resize(128, 0);
    imddsk::append(f, apri_record(APRIDISK_SECTOR, APRIDISK_RAW, 512, imddsk::pattern(1, 512), 1));
    imddsk::append(f, second_record);
    return f;
}

// ---- images written by the library, then damaged.

// cylinders tracks (one head) of count sectors of length bytes.
std::vector<imddsk::TrackSpec> tracks_of(uint16_t cylinders, uint16_t count, uint16_t length)
{
    std::vector<imddsk::TrackSpec> tracks;
    for (uint16_t c = 0; c < cylinders; ++c)
        tracks.push_back(imddsk::regular_track(c, 0, count, length));
    return tracks;
}

Bytes written_image(const imddsk::ScratchDir &dir, const char *driver,
                    const std::vector<imddsk::TrackSpec> &tracks = tracks_of(2, 9, 512))
{
    const std::string path = dir.file(std::string("written.") + driver);
    imddsk::StorePtr store = imddsk::store_of(tracks);
    EXPECT_TRUE(store);
    EXPECT_EQ(imddsk::write_image(path, driver, store.get()), TAV_ERR_NONE);
    Bytes b = imddsk::read_file(path);
    std::remove(path.c_str());
    return b;
}

// A written image with bytes at the given offsets replaced.
Bytes damaged(Bytes file, std::initializer_list<std::pair<size_t, uint8_t>> changes)
{
    for (const auto &[at, value] : changes) {
        EXPECT_LT(at, file.size());
        if (at < file.size()) file[at] = value;
    }
    return file;
}

// DSK and EDSK offsets: the Disk-Info block, then the first Track-Info
// block, whose sector list starts at 24 with 8 bytes a sector.
constexpr size_t kDskCylinders = 48;
constexpr size_t kDskTrackSize = 50;
constexpr size_t kEdskTable = 52;
constexpr size_t kFirstTrack = 256;
constexpr size_t kTrackCount = kFirstTrack + 21;
constexpr size_t kFirstSizeCode = kFirstTrack + 24 + 3;
constexpr size_t kFirstLength = kFirstTrack + 24 + 6;

// A DSK or EDSK file whose first track (or, plain, every track) is 256
// bytes longer than its sectors need, the room filled with `fill`.
Bytes dsk_with_room(Bytes f, bool extended, uint8_t fill)
{
    const size_t tracks = f[kDskCylinders] * f[kDskCylinders + 1];
    const size_t size = extended ? f[kEdskTable] * 256u : vstore_get_le16(&f[kDskTrackSize]);
    const Bytes room(256, fill);
    if (extended) {
        f[kEdskTable] = (uint8_t)(f[kEdskTable] + 1);
        f.insert(f.begin() + (long)(kFirstTrack + size), room.begin(), room.end());
        return f;
    }
    vstore_put_le16((uint16_t)(size + 256), &f[kDskTrackSize]);
    for (size_t t = tracks; t > 0; --t)
        f.insert(f.begin() + (long)(kFirstTrack + t * size), room.begin(), room.end());
    return f;
}

Bytes dsk_with_broken_second_track(const imddsk::ScratchDir &dir)
{
    Bytes f = written_image(dir, "dsk");
    const size_t second = 256 + vstore_get_le16(&f[0x32]);
    EXPECT_EQ(std::string(f.begin() + (long)second, f.begin() + (long)second + 10), "Track-Info");
    f[second] = 'X';
    return f;
}

// A CopyQM header whose comment runs past the end of the file; the header
// and its check byte are sound.
Bytes copyqm_with_overlong_comment(const imddsk::ScratchDir &dir)
{
    constexpr size_t kHeader = 133, kCommentSize = 111;
    Bytes f = written_image(dir, "copyqm");
    vstore_put_le16(60000, &f[kCommentSize]);
    unsigned sum = 0;
    for (size_t i = 0; i < kHeader - 1; ++i) sum += f[i];
    f[kHeader - 1] = (uint8_t)(0x100 - (sum & 0xFF));
    return f;
}

// A VORN file whose root names a block that is no directory.
Bytes vorn_with_foreign_root()
{
    Bytes f = storetest::make_file_header(VSTORE_TYPE_DSK2, 20, 0, 20);
    storetest::append(f, storetest::make_block("INFO", 4, 4, 0));
    return f;
}

// A written VORN file cut off inside its track directory.
Bytes vorn_cut_in_directory(const imddsk::ScratchDir &dir)
{
    Bytes f = written_image(dir, "vorn");
    const size_t root = vstore_get_le32(&f[16]);
    EXPECT_LT(root + 30, f.size());
    f.resize(root + 30);
    return f;
}

// A written VORN file with its first directory entry changed: the track
// key's head byte, or the block it names.
Bytes vorn_with_entry(const imddsk::ScratchDir &dir, bool head)
{
    Bytes f = written_image(dir, "vorn");
    const size_t root = vstore_get_le32(&f[16]);
    const size_t entry = root + 20 + 2;
    EXPECT_EQ(f[entry], 'T');
    if (head)
        f[entry + 3] = 0xFF;
    else
        vstore_put_le32((uint32_t)root, &f[entry + 4]);
    return f;
}

// A Teledisk file with an end mark after its first track and a second
// track behind it.
Bytes tele_with_early_end()
{
    using comptest::TeleBuilder;
    return TeleBuilder()
        .track(1, 0, 0)
        .sector(0, 0, 1, 2, 0, TeleBuilder::enc_raw(imddsk::pattern(4, 512)))
        .end()
        .track(1, 1, 0)
        .sector(1, 0, 1, 2, 0, TeleBuilder::enc_raw(imddsk::pattern(5, 512)))
        .end()
        .bytes();
}

// A Teledisk file of two tracks, the second recorded for cylinder 0 head 0
// again (with_end: followed by the end mark).
Bytes tele_two_tracks(uint8_t second_cylinder, bool with_end)
{
    using comptest::TeleBuilder;
    TeleBuilder b;
    b.track(1, 0, 0)
        .sector(0, 0, 1, 2, 0, TeleBuilder::enc_raw(imddsk::pattern(4, 512)))
        .track(1, second_cylinder, 0)
        .sector(second_cylinder, 0, 1, 2, 0, TeleBuilder::enc_raw(imddsk::pattern(5, 512)));
    if (with_end) b.end();
    return b.bytes();
}

// A written QRST file with only its header and first `records` track
// records (records 0 to 2 long by type: raw, fill, packed).
Bytes qrst_first_records(Bytes f, size_t records)
{
    constexpr size_t kHeader = 796;
    size_t at = kHeader;
    for (size_t r = 0; r < records && at + 3 <= f.size(); ++r) {
        const size_t track = 9 * 512;
        const uint8_t type = f[at + 2];
        at += 3 + (type == 0 ? track : type == 1 ? 1 : 2 + vstore_get_le16(&f[at + 3]));
    }
    EXPECT_LE(at, f.size());
    f.resize(std::min(at, f.size()));
    return f;
}

// A file with bytes put at its end.
Bytes followed_by(Bytes f, const Bytes &tail)
{
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
}

Bytes cut(Bytes f, size_t bytes)
{
    EXPECT_LT(bytes, f.size());
    f.resize(f.size() - bytes);
    return f;
}

struct Damaged {
    const char *what;
    const char *name;
    Bytes file;
    const char *heading;   // of the structure tavid shows up to the damage
};

std::vector<Damaged> damaged_files(const imddsk::ScratchDir &dir)
{
    using comptest::TeleBuilder;
    const Bytes rle_overflow = {0xFF, 0xFF, 1, 0xFF, 0xFF, 2};
    const Bytes dsk = written_image(dir, "dsk"), edsk = written_image(dir, "edsk");
    const Bytes edsk3 = written_image(dir, "edsk", tracks_of(3, 9, 512));
    const Bytes apri_good = apri_file(apri_record(APRIDISK_SECTOR, APRIDISK_RAW, 512,
                                                  imddsk::pattern(2, 512), 2));
    Bytes apri_first_unknown = apri_good;
    apri_first_unknown.resize(128);
    imddsk::append(apri_first_unknown, apri_record(0xE31D0009, APRIDISK_RAW, 4, {1, 2, 3, 4}, 1));
    const char *const kApri = "Apridisk disk image", *const kCpc = "CPCEMU-format disk image";
    const char *const kQm = "CopyQM disk image", *const kTele = "Teledisk file header";
    const char *const kImd = "IMD disk image";
    const char *const kQrst = "Quick Release Sector Transfer disk image";
    const Bytes imd = written_image(dir, "imd"), copyqm = written_image(dir, "copyqm");
    const Bytes qrst = written_image(dir, "qrst", tracks_of(40, 9, 512));
    const Bytes vorn = written_image(dir, "vorn");
    return {
        {"APRIDISK unknown record type", "type.dsk",
         apri_file(apri_record(0xE31D0009, APRIDISK_RAW, 4, {1, 2, 3, 4}, 2)), kApri},
        {"APRIDISK RLE overflow", "rle.dsk",
         apri_file(apri_record(APRIDISK_SECTOR, APRIDISK_RLE, 6, rle_overflow, 2)), kApri},
        {"APRIDISK data size 0xFFFFFFFF", "size.dsk",
         apri_file(apri_record(APRIDISK_SECTOR, APRIDISK_RAW, 0xFFFFFFFF, Bytes(600, 7), 2)),
         kApri},
        {"IMD status 9", "status.imd",
         [] {
             Bytes f = bytes_of("IMD 1.18: 01/01/2000 00:00:00\r\n\x1a");
             imddsk::append(f, Bytes{5, 0, 0, 1, 2, 1, 9});
             imddsk::append(f, imddsk::pattern(2, 512));
             return f;
         }(),
         "IMD disk image"},
        {"Teledisk encoding 5", "enc.td0",
         TeleBuilder()
             .track(2, 0, 0)
             .sector(0, 0, 1, 2, 0, TeleBuilder::enc_raw(imddsk::pattern(3, 512)))
             .sector(0, 0, 2, 2, 0, Bytes{5, 0})
             .end()
             .bytes(),
         kTele},
        {"CPC DSK broken second Track-Info", "track.dsk", dsk_with_broken_second_track(dir), kCpc},
        {"CopyQM comment past the end", "comment.cqm", copyqm_with_overlong_comment(dir), kQm},
        {"VORN root that is no directory", "root.vorn", vorn_with_foreign_root(),
         "VORN disk image"},

        // Records behind the declared count or the end mark, or outside
        // every table entry: loading them in part would lose them.
        {"DSK cylinders byte lowered", "cyl.dsk", damaged(dsk, {{kDskCylinders, 1}}), kCpc},
        {"EDSK cylinders byte lowered", "cyl.edsk", damaged(edsk, {{kDskCylinders, 1}}), kCpc},
        {"EDSK track-size entry zeroed", "table.edsk", damaged(edsk3, {{kEdskTable + 1, 0}}),
         kCpc},
        {"Teledisk end mark midway", "end.td0", tele_with_early_end(), kTele},
        // Sector data past the end of its track.
        {"DSK Track-Info sector count 0xFF", "count.dsk", damaged(dsk, {{kTrackCount, 0xFF}}),
         kCpc},
        {"EDSK Track-Info sector count 0xFF", "count.edsk", damaged(edsk, {{kTrackCount, 0xFF}}),
         kCpc},
        {"DSK size code 8", "size8.dsk", damaged(dsk, {{kFirstSizeCode, 8}}), kCpc},
        // Track bytes that no sector covers, past the 256-byte rounding.
        {"EDSK sector count lowered", "fewer.edsk", damaged(edsk, {{kTrackCount, 8}}), kCpc},
        {"EDSK stored length shortened", "stored.edsk", damaged(edsk, {{kFirstLength + 1, 0}}),
         kCpc},
        {"EDSK track size raised, bytes put in", "room.edsk", dsk_with_room(edsk, true, 0x5A),
         kCpc},
        {"DSK track size more than any track needs", "room.dsk", dsk_with_room(dsk, false, 0),
         kCpc},
        {"EDSK sector length 0xFFFF", "length.edsk",
         damaged(edsk, {{kFirstLength, 0xFF}, {kFirstLength + 1, 0xFF}}), kCpc},
        // A strong signature, then a header or first record that fails.
        {"APRIDISK header padding", "pad.dsk", damaged(apri_good, {{100, 1}}), kApri},
        {"APRIDISK first record type", "first.dsk", apri_first_unknown, kApri},
        {"CopyQM header check byte", "sum.cqm", damaged(written_image(dir, "copyqm"), {{50, 0x55}}),
         kQm},
        {"SAP drive-type bits", "drive.sap",
         damaged(written_image(dir, "sap", tracks_of(2, 16, 256)), {{0, 0x04}}), "SAP disk image"},
        {"QRST capacity byte", "cap.qrs",
         damaged(written_image(dir, "qrst", tracks_of(40, 8, 512)), {{12, 9}}),
         "Quick Release Sector Transfer disk image"},
        {"VORN cut in its directory", "cut.vorn", vorn_cut_in_directory(dir), "VORN disk image"},

        // A second record for a track already loaded would replace it.
        {"IMD track recorded twice", "twice.imd",
         followed_by(imd, Bytes{5, 0, 0, 1, 2, 1, 2, 0xE5}), kImd},
        {"Teledisk track recorded twice", "twice.td0", tele_two_tracks(0, true), kTele},
        {"QRST track recorded twice", "twice.qrs", followed_by(qrst, Bytes{0, 0, 1, 0xE5}),
         kQrst},
        // Files cut short, whole records lost with them.
        {"APRIDISK cut inside a record head", "cuthead.dsk", cut(apri_good, 520), kApri},
        {"QRST cut at a record boundary", "cut.qrs", qrst_first_records(qrst, 30), kQrst},
        {"Teledisk without its end mark", "noend.td0", tele_two_tracks(1, false), kTele},
        // A record outside the capacity the header declares.
        {"QRST cylinder beyond the capacity", "cyl85.qrs",
         followed_by(qrst, Bytes{85, 0, 1, 0xE5}), kQrst},
        // Bytes after the last record, which a write-back would drop.
        {"IMD 1 byte of a record head", "tail1.imd", followed_by(imd, Bytes{5}), kImd},
        {"IMD 4 bytes of a record head", "tail4.imd", followed_by(imd, Bytes{5, 0, 0, 9}), kImd},
        {"APRIDISK 5 bytes of a record head", "tail.dsk",
         followed_by(apri_good, Bytes{1, 0, 0x1D, 0xE3, 0x90}), kApri},
        {"CopyQM byte after the last run", "tail.cqm", followed_by(copyqm, Bytes{0x55}), kQm},
        {"QRST 2 bytes of a record head", "tail.qrs", followed_by(qrst, Bytes{0, 0}), kQrst},
        // A VORN directory entry that names no track block, and bytes that
        // no block in use or free covers.
        {"VORN entry with head 0xFF", "head.vorn", vorn_with_entry(dir, true), "VORN disk image"},
        {"VORN entry naming another block", "entry.vorn", vorn_with_entry(dir, false),
         "VORN disk image"},
        {"VORN bytes after the last block", "tail.vorn", followed_by(vorn, Bytes(7, 0)),
         "VORN disk image"},
        {"VORN block on neither list", "stray.vorn",
         followed_by(vorn, storetest::make_block("INFO", 4, 4, 0)), "VORN disk image"},
        // The signature text, then a header byte that is not the format's.
        {"APRIDISK byte 22 changed", "sig22.dsk", damaged(apri_good, {{22, 0x1B}}), kApri},
    };
}

class DamagedImages : public ::testing::Test {
protected:
    imddsk::ScratchDir dir;
};

}  // namespace

TEST_F(DamagedImages, AreCorruptNotRawDiscs)
{
    for (const Damaged &d : damaged_files(dir)) {
        SCOPED_TRACE(d.what);
        const std::string path = dir.file(d.name);
        imddsk::write_file(path, d.file);

        DriverInstance *disc = nullptr;
        EXPECT_EQ(tav_open(&disc, path.c_str(), nullptr, nullptr), TAV_ERR_IMAGE_CORRUPT);
        EXPECT_EQ(disc, nullptr);

        const tavtest::ProgramResult id = tavtest::run_program(tavtest::program_path("tavid"), {path});
        EXPECT_EQ(id.exit_code, 1);
        EXPECT_NE(id.err.find(path + ": Disc image file is corrupt."), std::string::npos) << id.err;
        EXPECT_EQ(id.out.find("Raw / "), std::string::npos) << id.out;
        EXPECT_NE(id.out.find(std::string("  ") + d.heading + " "), std::string::npos) << id.out;

        const std::string out = dir.file("out.imd");
        const tavtest::ProgramResult conv =
            tavtest::run_program(tavtest::program_path("tavconv"), {"-otype", "imd", path, out});
        EXPECT_EQ(conv.exit_code, 1) << conv.out;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_EQ(imddsk::read_file(path), d.file);
        EXPECT_EQ(dir.temp_files(), 0u);
    }
}

namespace {

// A 360K DOS disc as tracks, so that tavlabel has a label to set.
std::vector<imddsk::TrackSpec> fat_tracks()
{
    const labelfix::Image image = labelfix::fat_image();
    std::vector<imddsk::TrackSpec> tracks;
    for (uint16_t c = 0; c < 40; ++c) {
        for (uint16_t h = 0; h < 2; ++h) {
            imddsk::TrackSpec t = imddsk::regular_track(c, h, 9, 512);
            for (imddsk::SectorSpec &sector : t.sectors) {
                const size_t at = ((c * 2u + h) * 9u + sector.s - 1u) * 512u;
                sector.data.assign(image.begin() + (long)at, image.begin() + (long)at + 512);
            }
            tracks.push_back(t);
        }
    }
    return tracks;
}

// A Teledisk file with an end mark put in after its first `tracks` tracks.
Bytes tele_end_after(Bytes f, unsigned tracks)
{
    size_t at = 12;
    if (f[7] & 0x80) at += 10 + vstore_get_le16(&f[at + 2]);
    for (unsigned t = 0; t < tracks; ++t) {
        const unsigned count = f[at];
        at += 4;
        for (unsigned i = 0; i < count; ++i) {
            const uint8_t flags = f[at + 4];
            at += 6;
            if (!(flags & 0x30)) at += 2 + vstore_get_le16(&f[at]);
        }
    }
    const Bytes mark = {0xFF, 0xFF, 0xFF, 0x34};
    f.insert(f.begin() + (long)at, mark.begin(), mark.end());
    return f;
}

}  // namespace

// A label write on a damaged file leaves every byte of it as it was (it
// would otherwise write back only the part that loaded); on the same file
// undamaged the label is written.
TEST_F(DamagedImages, LabelWriteLeavesTheFileAsItWas)
{
    const std::vector<imddsk::TrackSpec> fat = fat_tracks();
    const Bytes dsk = written_image(dir, "dsk", fat), edsk = written_image(dir, "edsk", fat);
    const Bytes tele = written_image(dir, "tele", fat), imd = written_image(dir, "imd", fat);
    const Bytes qrst = written_image(dir, "qrst", fat), apri = written_image(dir, "apridisk", fat);
    const Bytes copyqm = written_image(dir, "copyqm", fat), vorn = written_image(dir, "vorn", fat);
    const struct {
        const char *what;
        const char *name;
        Bytes sound, broken;
    } cases[] = {
        {"DSK cylinders byte lowered", "fat.dsk", dsk, damaged(dsk, {{kDskCylinders, 20}})},
        {"EDSK track-size entry zeroed", "fat.edsk", edsk, damaged(edsk, {{kEdskTable + 10, 0}})},
        {"Teledisk end mark midway", "fat.td0", tele, tele_end_after(tele, 2)},
        {"Teledisk without its end mark", "fat.td0", tele, cut(tele, 4)},
        {"IMD track recorded twice", "fat.imd", imd,
         followed_by(imd, Bytes{5, 0, 0, 1, 2, 1, 2, 0xE5})},
        {"QRST cut at a record boundary", "fat.qrs", qrst, qrst_first_records(qrst, 68)},
        {"APRIDISK 5 bytes of a record head", "fat.dsk", apri,
         followed_by(apri, Bytes{1, 0, 0x1D, 0xE3, 0x90})},
        {"CopyQM byte after the last run", "fat.cqm", copyqm, followed_by(copyqm, Bytes{0x55})},
        {"VORN block on neither list", "fat.vorn", vorn,
         followed_by(vorn, storetest::make_block("INFO", 4, 4, 0))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file(c.name);
        imddsk::write_file(path, c.sound);
        const tavtest::ProgramResult set =
            tavtest::run_program(tavtest::program_path("tavlabel"), {"-label", "NEW", path});
        EXPECT_EQ(set.exit_code, 0) << set.out << set.err;
        EXPECT_NE(imddsk::read_file(path), c.sound);

        imddsk::write_file(path, c.broken);
        const tavtest::ProgramResult refused =
            tavtest::run_program(tavtest::program_path("tavlabel"), {"-label", "NEW", path});
        EXPECT_NE(refused.exit_code, 0) << refused.out;
        EXPECT_NE(refused.err.find("Disc image file is corrupt."), std::string::npos)
            << refused.err;
        EXPECT_EQ(imddsk::read_file(path), c.broken);
        EXPECT_EQ(dir.temp_files(), 0u);
    }
}

// A user who wants the bytes of such a file as a raw disc says so.
TEST_F(DamagedImages, NamingTheRawDriverStillReadsTheBytes)
{
    const Damaged d = damaged_files(dir)[3];   // IMD status 9
    const std::string path = dir.file(d.name);
    imddsk::write_file(path, d.file);
    const tavtest::ProgramResult id =
        tavtest::run_program(tavtest::program_path("tavid"), {"-type", "raw", path});
    EXPECT_EQ(id.exit_code, 0) << id.err;
    EXPECT_NE(id.out.find("Raw / POSIX disk image"), std::string::npos) << id.out;
}

// The formats found only when named: once the file reads as one of them,
// a byte too many or too few is damage to the file, not another format.
TEST_F(DamagedImages, NamedFormatWithBytesAddedOrCutIsCorrupt)
{
    const Bytes jv3 = written_image(dir, "jv3"), cfi = written_image(dir, "cfi");
    const Bytes dc42 = written_image(dir, "dc42", fat_tracks());
    const struct {
        const char *what, *type, *name;
        Bytes file;
    } cases[] = {
        {"JV3 512 zero bytes appended", "jv3", "zeros.jv3", followed_by(jv3, Bytes(512, 0))},
        {"CFI byte appended", "cfi", "tail.cfi", followed_by(cfi, Bytes{0})},
        {"CFI 512 zero bytes appended", "cfi", "zeros.cfi", followed_by(cfi, Bytes(512, 0))},
        {"CFI cut by one byte", "cfi", "cut.cfi", cut(cfi, 1)},
        {"DiskCopy 4.2 byte appended", "dc42", "tail.dc42", followed_by(dc42, Bytes{0})},
        {"DiskCopy 4.2 512 bytes appended", "dc42", "zeros.dc42", followed_by(dc42, Bytes(512, 0))},
        {"DiskCopy 4.2 cut by one byte", "dc42", "cut.dc42", cut(dc42, 1)},
    };
    for (const auto &d : cases) {
        SCOPED_TRACE(d.what);
        const std::string path = dir.file(d.name);
        imddsk::write_file(path, d.file);
        DriverInstance *disc = nullptr;
        EXPECT_EQ(tav_open(&disc, path.c_str(), d.type, nullptr), TAV_ERR_IMAGE_CORRUPT);
        EXPECT_EQ(disc, nullptr);

        const std::string out = dir.file("out.imd");
        const tavtest::ProgramResult conv = tavtest::run_program(
            tavtest::program_path("tavconv"), {"-itype", d.type, "-otype", "imd", path, out});
        EXPECT_EQ(conv.exit_code, 1) << conv.out;
        EXPECT_NE(conv.err.find(path + ": "), std::string::npos) << conv.err;
        EXPECT_NE(conv.err.find(" offset "), std::string::npos) << conv.err;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_EQ(imddsk::read_file(path), d.file);
    }
    // The same files whole load.
    for (const auto &[type, file] : {std::pair{"jv3", jv3}, {"cfi", cfi}, {"dc42", dc42}}) {
        const std::string path = dir.file(std::string("whole.") + type);
        imddsk::write_file(path, file);
        DriverInstance *disc = nullptr;
        EXPECT_EQ(tav_open(&disc, path.c_str(), type, nullptr), TAV_ERR_NONE) << type;
        if (disc) tav_close(&disc);
    }
}
