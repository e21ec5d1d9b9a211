// The structure dump of each driver, line by line: for a small file with one
// record of each kind, every heading and every hex row (offset, bytes,
// characters and label) that the open prints.  The expected rows are cut
// from the test file's own bytes at the offsets the format gives, so that a
// field shown at the wrong place, with the wrong length or under the wrong
// label fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tavrin/probe.h"
#include "tavrin/td_crc.h"
#include "drivers/sap.h"
#include "file_bytes.h"
#include "scratch_dir.h"
#include "tavrin/core/bytes.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

Lines *g_lines = nullptr;
void collect(const char *line) { g_lines->emplace_back(line); }

// The dump that opening the file with the driver prints.
Lines dump_of(const std::string &path, const char *driver)
{
    Lines lines;
    g_lines = &lines;
    DriverInstance *disc = nullptr;
    EXPECT_EQ(tav_open_ex(&disc, path.c_str(), driver, "none", collect, nullptr), TAV_ERR_NONE)
        << driver;
    if (disc) tav_close(&disc);
    g_lines = nullptr;
    return lines;
}

// The expected dump, built the way the dump lines are laid out: a heading is
// an empty line and "--------  text " filled with '-' to 79 columns; a hex
// row shows its address at 0, the bytes from column 10 and their characters
// from column 35 by address modulo 8, and the label from column 45 on its
// first row only, without trailing blanks.
class Expected {
public:
    explicit Expected(const Bytes &file) : file_(file) {}

    Expected &heading(const std::string &text)
    {
        lines_.emplace_back("");
        std::string h = "--------  " + text + " ";
        if (h.size() < 79) h.resize(79, '-');
        lines_.push_back(h);
        return *this;
    }
    Expected &blank()
    {
        lines_.emplace_back("");
        return *this;
    }
    // Rows of the file's bytes [at, at + n).
    Expected &rows(size_t at, size_t n, const std::string &label)
    {
        EXPECT_LE(at + n, file_.size()) << label;
        return rows_of(at, Bytes(file_.begin() + static_cast<long>(std::min(at, file_.size())),
                                 file_.begin() + static_cast<long>(std::min(at + n, file_.size()))),
                       label);
    }
    // Rows of given bytes shown at an address.
    Expected &rows_of(size_t at, const Bytes &bytes, const std::string &label)
    {
        std::string line;
        bool first = true;
        for (size_t k = 0; k < bytes.size(); ++k) {
            const size_t address = at + k;
            if (k == 0 || address % 8 == 0) {
                line.assign(44, ' ');
                line[34] = '|';
                line[43] = '|';
                char offset[16];
                std::snprintf(offset, sizeof offset, "%08zx:", address);
                line.replace(0, 9, offset);
            }
            const size_t i = address % 8;
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", bytes[k]);
            line.replace(10 + 3 * i, 2, hex);
            line[35 + i] = bytes[k] >= 0x20 && bytes[k] <= 0x7E ? static_cast<char>(bytes[k]) : '.';
            if (i == 7 || k + 1 == bytes.size()) {
                if (first && !label.empty()) line += " " + label;
                first = false;
                while (!line.empty() && line.back() == ' ') line.pop_back();
                lines_.push_back(line);
            }
        }
        return *this;
    }
    const Lines &lines() const { return lines_; }

private:
    const Bytes &file_;
    Lines lines_;
};

// Compares two dumps and names the first line where they part.
void expect_same_dump(const Lines &got, const Expected &want)
{
    const Lines &w = want.lines();
    for (size_t i = 0; i < std::min(got.size(), w.size()); ++i)
        if (got[i] != w[i]) {
            ADD_FAILURE() << "dump line " << i << " differs:\n got:  \"" << got[i]
                          << "\"\n want: \"" << w[i] << "\"";
            return;
        }
    EXPECT_EQ(got.size(), w.size()) << "dump lines: "
                                    << (got.size() > w.size() ? "more than" : "fewer than")
                                    << " expected; first extra line: \""
                                    << (got.size() > w.size() ? got[w.size()] : w[got.size()])
                                    << "\"";
}

void put(Bytes &file, size_t at, const Bytes &bytes)
{
    if (file.size() < at + bytes.size()) file.resize(at + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<long>(at));
}

void put_text(Bytes &file, size_t at, const std::string &text)
{
    put(file, at, Bytes(text.begin(), text.end()));
}

// Bytes that tell their positions apart.
Bytes ramp(size_t n, uint8_t from)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i * 3);
    return b;
}

// The rows of the 256-byte Disk-Info block; bytes 50 on are the track
// length and unused space in DSK, unused and the track size table in EDSK.
void disk_info_rows(Expected &want, const char *at50, const char *at52)
{
    want.heading("CPCEMU-format disk image")
        .rows(0, 34, "Magic number")
        .rows(34, 14, "Creator")
        .rows(48, 1, "Cylinders")
        .rows(49, 1, "Heads")
        .rows(50, 2, at50)
        .rows(52, 204, at52);
}

// The rows of a 256-byte Track-Info block at `at` listing n sectors.
void track_info_rows(Expected &want, size_t at, int sectors)
{
    want.rows(at, 11, "Magic number")
        .rows(at + 12, 2, "Unused")
        .rows(at + 14, 2, "Unused")
        .rows(at + 16, 1, "Track number")
        .rows(at + 17, 1, "Head number")
        .rows(at + 18, 1, "Data rate")
        .rows(at + 19, 1, "Recording mode")
        .rows(at + 20, 1, "Sector size")
        .rows(at + 21, 1, "Sector count")
        .rows(at + 22, 1, "GAP#3 length")
        .rows(at + 23, 1, "Filler byte");
    const char *const entry[] = {"Cylinder", "Head", "Sector number", "Sector length",
                                 "status 1", "status 2"};
    for (int s = 0; s < sectors; ++s) {
        const size_t e = at + 24 + 8 * static_cast<size_t>(s);
        const std::string sector = "Sector " + std::to_string(s) + " ID: ";
        for (int r = 0; r < 6; ++r) want.rows(e + r, 1, sector + entry[r]);
        want.rows(e + 6, 2, sector + "data length");
    }
    const size_t used = 24 + 8 * static_cast<size_t>(sectors);
    want.rows(at + used, 256 - used, "Unused");
}

class DumpLines : public ::testing::Test {
protected:
    scratch::ScratchDir dir{"tavdump"};

    std::string write(const std::string &name, const Bytes &file)
    {
        const std::string path = dir.file(name);
        tavtest::write_file(path, file);
        return path;
    }
};

}  // namespace

// Plain DSK: the Disk-Info block, one Track-Info block with two sectors, and
// the sectors' data.
TEST_F(DumpLines, Dsk)
{
    Bytes f(256 + 256 + 2 * 128, 0);
    put_text(f, 0, "MV - CPCEMU Disk-File\r\nDisk-Info\r\n");
    put_text(f, 34, "dump creator!!");
    f[48] = 1;
    f[49] = 1;
    put(f, 50, {0x00, 0x02});   // 512 bytes a track
    f[60] = 0x77;               // inside the unused part
    put_text(f, 256, "Track-Info\r\n");
    put(f, 256 + 12, {0x12, 0x34, 0x56, 0x78});
    put(f, 256 + 16, {0, 0, 1, 2, 0, 2, 0x4E, 0xE5});
    put(f, 256 + 24, {0, 0, 0xC1, 0, 0x20, 0x40, 0x11, 0x22});
    put(f, 256 + 32, {0, 0, 0xC2, 0, 0, 0, 0, 0});
    f[256 + 200] = 0x99;        // inside the unused rest of the block
    put(f, 512, ramp(128, 1));
    put(f, 640, Bytes(128, 0xE5));

    Expected want(f);
    disk_info_rows(want, "Track length", "Unused");
    want.heading("Track 0");
    track_info_rows(want, 256, 2);
    want.blank()
        .rows(512, 128, "Sector 0 data")
        .blank()
        .rows(640, 128, "Sector 1 data");
    expect_same_dump(dump_of(write("d.dsk", f), "dsk"), want);
}

// Extended DSK: the track size table, a sector stored at its own length, an
// empty track position and the Offset-Info block.
TEST_F(DumpLines, Edsk)
{
    Bytes f(256, 0);
    put_text(f, 0, "EXTENDED CPC DSK File\r\nDisk-Info\r\n");
    put_text(f, 34, "edsk creator  ");
    f[48] = 2;
    f[49] = 1;
    put(f, 50, {0xAB, 0xCD});   // unused in EDSK
    f[52] = 2;                  // track 0: 512 bytes
    f[53] = 0;                  // track 1: not stored
    put_text(f, 256, "Track-Info\r\n");
    put(f, 256 + 16, {0, 0, 2, 1, 1, 1, 0x52, 0xF6});
    put(f, 256 + 24, {0, 0, 1, 1, 0, 0, 0x00, 0x01});   // 256 bytes stored
    put(f, 512, ramp(256, 7));
    const size_t offsets = 768;
    put_text(f, offsets, "Offset-Info\r\n");
    put(f, offsets + 13, {0, 0});
    put(f, offsets + 15, {0x10, 0x27, 0x34, 0x12});    // track length, sector 0 offset

    Expected want(f);
    disk_info_rows(want, "Unused", "Track lengths");
    want.heading("Track 0");
    track_info_rows(want, 256, 1);
    want.blank()
        .rows(512, 256, "Sector 0 data")
        .heading("Offset info block")
        .rows(offsets, 14, "Magic number")
        .rows(offsets + 14, 1, "Unused")
        .rows(offsets + 15, 4, "Offset data");
    expect_same_dump(dump_of(write("e.dsk", f), "edsk"), want);
}

// IMD: the signature line, the comment, and a track record with both maps,
// a length table and one sector of each status kind (data, fill byte, none).
TEST_F(DumpLines, Imd)
{
    Bytes f;
    const std::string line = "IMD 1.18: 24/12/2001 10:11:12\r\n";
    put_text(f, 0, line);
    const std::string comment = "A comment\r\nover two lines\x1A";
    put_text(f, line.size(), comment);
    const size_t p = line.size() + comment.size();
    // Mode 5 (250 kbps MFM), cylinder 3, head byte 0xC1: head 1 with a
    // cylinder map and a head map; three sectors; size code 0xFF: a table.
    put(f, p, {5, 3, 0xC1, 3, 0xFF});
    put(f, p + 5, {7, 8, 9});            // sector IDs
    put(f, p + 8, {0x13, 0x14, 0x15});   // cylinder map
    put(f, p + 11, {0, 1, 0});           // head map
    put(f, p + 14, {0x80, 0, 0x00, 1, 0x00, 2});  // 128, 256, 512 bytes
    const size_t s0 = p + 20;
    put(f, s0, {1});                     // sector 0: its bytes
    put(f, s0 + 1, ramp(128, 0x40));
    const size_t s1 = s0 + 1 + 128;
    put(f, s1, {2, 0xAA});               // sector 1: one fill byte
    const size_t s2 = s1 + 2;
    put(f, s2, {0});                     // sector 2: no data

    Expected want(f);
    want.heading("IMD disk image")
        .rows(0, line.size(), "Signature / date stamp")
        .rows(line.size(), comment.size(), "Comment")
        .blank()
        .heading("Header for track 0")
        .rows(p, 1, "Recording mode")
        .rows(p + 1, 1, "Cylinder = 3")
        .rows(p + 2, 1, "Head = 193")
        .rows(p + 3, 1, "Sectors = 3")
        .rows(p + 4, 1, "Sector size = -1")
        .rows(p + 5, 3, "Sector IDs")
        .rows(p + 8, 3, "Sector cylinder map")
        .rows(p + 11, 3, "Sector head map")
        .rows(p + 14, 6, "Sector lengths")
        .rows(s0, 1, "Sector 0 status")
        .rows(s0 + 1, 128, "Sector 0 uncompressed")
        .rows(s1, 1, "Sector 1 status")
        .rows(s1 + 1, 1, "Sector 1 compressed")
        .rows(s2, 1, "Sector 2 status");
    expect_same_dump(dump_of(write("d.imd", f), "imd"), want);

    // A record with a plain size code shows the sector size in bytes.
    Bytes g;
    put_text(g, 0, "IMD 1.18\x1A");
    put(g, 9, {5, 0, 0, 1, 2, 1, 2, 0x33});
    Expected want_g(g);
    want_g.heading("IMD disk image")
        .rows(0, 9, "Signature / date stamp")
        .blank()
        .heading("Header for track 0")
        .rows(9, 1, "Recording mode")
        .rows(10, 1, "Cylinder = 0")
        .rows(11, 1, "Head = 0")
        .rows(12, 1, "Sectors = 1")
        .rows(13, 1, "Sector size = 512")
        .rows(14, 1, "Sector IDs")
        .rows(15, 1, "Sector 0 status")
        .rows(16, 1, "Sector 0 compressed");
    expect_same_dump(dump_of(write("g.imd", g), "imd"), want_g);
}

// YAZE: every field of the 128-byte header, then the rest of the file.
TEST_F(DumpLines, Ydsk)
{
    Bytes f(128 + 40, 0);
    put_text(f, 0, "<CPM_Disk>");
    put(f, 10, ramp(6, 0x61));
    f[16] = 1;
    put(f, 17, ramp(15, 0x30));
    put(f, 32, {0x20, 0x00, 3, 7, 0, 0xAE, 0x00, 0x3F, 0x00, 0xC0, 0x00, 0x10, 0x00, 0x02,
                0x00, 2, 3});
    put(f, 49, ramp(79, 0x10));
    put(f, 128, ramp(40, 0x41));

    Expected want(f);
    want.heading("YAZE disk image")
        .rows(0, 16, "Magic number")
        .rows(16, 1, "Version")
        .rows(17, 15, "Unused")
        .rows(32, 2, "DPB: Records / track")
        .rows(34, 1, "DPB: Block shift")
        .rows(35, 1, "DPB: Block mask")
        .rows(36, 1, "DPB: Extent mask")
        .rows(37, 2, "DPB: Block count -1")
        .rows(39, 2, "DPB: Directory entry count -1")
        .rows(41, 2, "DPB: Directory bitmap")
        .rows(43, 2, "DPB: Checksum size")
        .rows(45, 2, "DPB: Reserved tracks")
        .rows(47, 1, "DPB: Physical sector shift")
        .rows(48, 1, "DPB: Physical sector mask")
        .rows(49, 79, "Unused")
        .rows(128, 40, "CP/M filesystem");
    expect_same_dump(dump_of(write("d.ydsk", f), "ydsk"), want);
}

// The direct drivers without a header: a heading, then the whole file.
TEST_F(DumpLines, HeaderlessImagesShowTheWholeFile)
{
    // Past the 4096 bytes the file is read in, so that the rows run on.
    const Bytes f = ramp(4096 + 300, 5);
    const std::string path = write("plain.img", f);
    const std::pair<const char *, const char *> cases[] = {
        {"raw", "Raw / POSIX disk image"},
        {"rawoo", "Raw / POSIX disk image"},
        {"rawob", "Raw / POSIX disk image"},
        {"logical", "Raw / logically ordered disk image"},
        {"simh", "SIMH disk image"},
    };
    for (const auto &[driver, title] : cases) {
        SCOPED_TRACE(driver);
        Expected want(f);
        want.heading(title).rows(0, f.size(), "Raw data");
        expect_same_dump(dump_of(path, driver), want);
    }
    // Drivers whose open prints nothing.
    Bytes blank(256 + 128, 0xE5);
    EXPECT_EQ(dump_of(write("m.img", blank), "myz80"), Lines{});
    const std::string collection = write("g.img", Bytes(1536 * 1024, 0));
    EXPECT_EQ(dump_of("gotek:" + collection + ",0", "gotek"), Lines{});
}

// CFI: one track of a literal block and a run block.
TEST_F(DumpLines, Cfi)
{
    Bytes f = {9, 0, 4, 0, 'a', 'b', 'c', 'd', 0xFC, 0x81, 0xE5};
    Expected want(f);
    want.heading("Compressed Floppy Image disk file")
        .heading("Track 0")
        .rows(0, 2, "Stored length = 9")
        .rows(2, 2, "Block length = 4 Uncompressed")
        .rows(4, 4, "Uncompressed data")
        .rows(8, 2, "Block length = 508 Compressed")
        .rows(10, 1, "Pattern");
    expect_same_dump(dump_of(write("d.cfi", f), "cfi"), want);
}

// Teledisk: the header, the comment, a track with a sector in each encoding
// and one without data, and the end marker, which shows as a track header.
TEST_F(DumpLines, Teledisk)
{
    Bytes f = {'T', 'D', 0, 0x5A, 21, 0x80, 3, 0x80, 0, 1, 0, 0};
    vstore_put_le16(td_crc16(f.data(), 10), &f[10]);
    const Bytes text = {'o', 'n', 'e', 0, 't', 'w', 'o'};
    Bytes comment = {0, 0, static_cast<uint8_t>(text.size()), 0, 101, 13, 103, 4, 5, 66};
    comment.insert(comment.end(), text.begin(), text.end());
    vstore_put_le16(td_crc16(&comment[2], comment.size() - 2), &comment[0]);
    const size_t c = f.size();
    put(f, c, comment);
    const size_t t = f.size();
    put(f, t, {4, 2, 0x81, 0});          // four sectors, cylinder 2, head 1, FM
    const size_t s0 = f.size();          // raw
    put(f, s0, {2, 1, 1, 0, 0, 0x11, 129, 0, 0});
    put(f, s0 + 9, ramp(128, 9));
    const size_t s1 = f.size();          // one pattern repeated
    put(f, s1, {2, 1, 2, 0, 0, 0x22, 5, 0, 1, 64, 0, 0xAB, 0xCD});
    const size_t s2 = f.size();          // run-length blocks
    put(f, s2, {2, 1, 3, 0, 0, 0x33, 10, 0, 2, 0, 4, 'w', 'x', 'y', 'z', 1, 62, 0x5A, 0xA5});
    const size_t s3 = f.size();          // an ID without data
    put(f, s3, {2, 1, 4, 0, 0x10, 0x44});
    const size_t end = f.size();
    put(f, end, {0xFF, 0xFF, 0xFF, 0x34});

    Expected want(f);
    want.heading("Teledisk file header")
        .rows(0, 2, "Magic number")
        .rows(2, 1, "Volume sequence")
        .rows(3, 1, "Volume ID")
        .rows(4, 1, "Version")
        .rows(5, 1, "Data rate")
        .rows(6, 1, "Drive type")
        .rows(7, 1, "Double track (comment present)")
        .rows(8, 1, "DOS mode")
        .rows(9, 1, "Sides")
        .rows(10, 2, "Header CRC")
        .heading("Comment record")
        .rows(c, 2, "Comment CRC")
        .rows(c + 2, 2, "Comment length")
        .rows(c + 4, 3, "Date: 2001-02-03")     // month 13 is 1 past December
        .rows(c + 7, 3, "Time: 04:05:66")
        .rows(c + 10, text.size(), "Comment")
        .heading("Track header")
        .rows(t, 1, "Track header: SPT      =   4")
        .rows(t + 1, 1, "Track header: Cylinder =   2")
        .rows(t + 2, 1, "Track header: Head     =   1 FM")
        .rows(t + 3, 1, "Track header: CRC");
    const size_t sectors[] = {s0, s1, s2, s3};
    for (int i = 0; i < 4; ++i) {
        const size_t s = sectors[i];
        want.heading("Sector header: Cylinder 2  Head 1  Sector " + std::to_string(i))
            .rows(s, 1, "ID: Cylinder")
            .rows(s + 1, 1, "ID: Head")
            .rows(s + 2, 1, "ID: Sector")
            .rows(s + 3, 1, "ID: Sector size")
            .rows(s + 4, 1, "Syndrome")
            .rows(s + 5, 1, "Header CRC");
        if (i < 3) want.rows(s + 6, 2, "Sector data length").rows(s + 8, 1, "Sector data encoding");
        if (i == 0) want.rows(s + 9, 128, "Uncompressed sector data");
        if (i == 1) want.rows(s + 9, 2, "RLE1: Repetitions = 64").rows(s + 11, 2, "RLE1: Pattern");
        if (i == 2)
            want.rows(s + 9, 1, "RLE2: Type")
                .rows(s + 10, 1, "RLE2: Length")
                .rows(s + 11, 4, "RLE2: Uncompressed data")
                .rows(s + 15, 1, "RLE2: Type")
                .rows(s + 16, 1, "RLE2: Length")
                .rows(s + 17, 2, "RLE2: Compressed data");
    }
    want.heading("Track header")
        .rows(end, 1, "Track header: SPT      =  -1")
        .rows(end + 1, 1, "Track header: Cylinder = 255")
        .rows(end + 2, 1, "Track header: Head     = 127 FM")
        .rows(end + 3, 1, "Track header: CRC");
    expect_same_dump(dump_of(write("d.td0", f), "tele"), want);
}

// QRST: the header and one track record of each type (raw, fill, packed),
// the packed one ending on a literal group.
TEST_F(DumpLines, Qrst)
{
    Bytes f(796, 0);
    put_text(f, 0, "QRST");
    put(f, 5, {0x00, 0x80, 0x3F, 0x78, 0x56, 0x34, 0x12, 5, 2, 3});
    put_text(f, 15, "A title");
    put_text(f, 75, "A description");
    constexpr size_t kTrack = 8 * 512;   // capacity 5: 40 x 1 x 8 x 512
    const size_t r0 = f.size();
    put(f, r0, {0, 0, 0});
    put(f, r0 + 3, ramp(kTrack, 1));
    const size_t r1 = f.size();
    put(f, r1, {1, 0, 1, 0x6C});
    const size_t r2 = f.size();
    // (2 literals, 254 repeats), 15 x (no literal, 255 repeats), 15 literals.
    Bytes packed = {2, 'p', 'q', 254, 0x11};
    for (int i = 0; i < 15; ++i) packed.insert(packed.end(), {0, 255, static_cast<uint8_t>(0x20 + i)});
    packed.push_back(15);
    const Bytes tail = ramp(15, 0x70);
    packed.insert(packed.end(), tail.begin(), tail.end());
    put(f, r2, {2, 0, 2});
    put(f, r2 + 3, {static_cast<uint8_t>(packed.size()), static_cast<uint8_t>(packed.size() >> 8)});
    put(f, r2 + 5, packed);
    // The capacity's other tracks, so that the file is whole.
    const size_t r3 = f.size();
    for (uint8_t c = 3; c < 40; ++c) put(f, f.size(), {c, 0, 1, 0xE5});

    Expected want(f);
    want.heading("Quick Release Sector Transfer disk image")
        .rows(0, 5, "Magic number")
        .rows(5, 3, "Unknown")
        .rows(8, 4, "Checksum")
        .rows(12, 1, "Disk capacity")
        .rows(13, 1, "Volume 2")
        .rows(14, 1, " of 3")
        .rows(15, 60, "Title")
        .rows(75, 721, "Description");
    // The library puts an empty line before each track's heading.
    auto track = [&](size_t at, uint8_t cylinder) {
        want.blank()
            .heading("Cylinder " + std::to_string(cylinder) + " head 0")
            .rows(at, 1, "Cylinder")
            .rows(at + 1, 1, "Head")
            .rows(at + 2, 1, "Compression");
    };
    track(r0, 0);
    want.rows(r0 + 3, kTrack, "Uncompressed data");
    track(r1, 1);
    want.rows(r1 + 3, 1, "Fill track with 0x6c");
    track(r2, 2);
    want.rows(r2 + 3, 2, "Length of compressed data");
    size_t at = r2 + 5;
    want.rows(at, 1, "Literal run of 2 bytes").rows(at + 1, 2, "Literal data");
    want.rows(at + 3, 1, "RLE run of 254 bytes").rows(at + 4, 1, "RLE pattern");
    at += 5;
    for (int i = 0; i < 15; ++i, at += 3)
        want.rows(at, 1, "Literal run of 0 bytes")
            .rows(at + 1, 1, "RLE run of 255 bytes")
            .rows(at + 2, 1, "RLE pattern");
    want.rows(at, 1, "Literal run of 15 bytes").rows(at + 1, 15, "Literal data");
    for (uint8_t c = 3; c < 40; ++c) {
        track(r3 + (c - 3u) * 4u, c);
        want.rows(r3 + (c - 3u) * 4u + 3, 1, "Fill track with 0xe5");
    }
    expect_same_dump(dump_of(write("d.qrst", f), "qrst"), want);
}

// CopyQM: every header field, the comment, and runs of each kind (literal,
// empty, repeated).
TEST_F(DumpLines, CopyQm)
{
    Bytes f(133, 0);
    put(f, 0, {'C', 'Q', 0x14});
    put(f, 3, {0x80, 0x00, 1, 1, 0, 2, 64, 0, 1, 0, 0xF8, 1, 0, 1, 0, 1, 0});
    put(f, 20, {7, 0, 1, 0});            // hidden sectors: the low 16 bits count
    put(f, 24, {0x11, 0x22, 0x33, 0x44});
    put_text(f, 28, "Dump test disc");
    put(f, 88, {1, 0, 1, 2});            // blind, density, cylinders used, total
    put_text(f, 96, "VOLUMELABEL");
    put(f, 107, {0x21, 0x52, 0x65, 0x2B, 2, 0, 0, 0xAA, 0xBB, 1, 0, 0});
    put(f, 119, ramp(13, 0x90));
    uint8_t sum = 0;
    for (size_t i = 0; i < 132; ++i) sum = static_cast<uint8_t>(sum + f[i]);
    f[132] = static_cast<uint8_t>(-sum);
    put_text(f, 133, "hi");
    const size_t d = f.size();
    // 128 bytes: four literals, one 0xF6 from an empty run, 123 repeats.
    put(f, d, {4, 0, 'a', 'b', 'c', 'd', 0, 0, 0x85, 0xFF, 0x3C});

    Expected want(f);
    want.heading("CopyQM disk image")
        .rows(0, 3, "Magic number")
        .rows(3, 2, "BPB sector size = 128")
        .rows(5, 1, "BPB sectors / cluster = 1")
        .rows(6, 2, "BPB reserved sectors = 1")
        .rows(8, 1, "BPB FAT copies = 2")
        .rows(9, 2, "BPB root directory entries = 64")
        .rows(11, 2, "BPB total sectors = 1")
        .rows(13, 1, "BPB media ID = 0xf8")
        .rows(14, 2, "BPB sectors per FAT = 1")
        .rows(16, 2, "BPB sectors per track = 1")
        .rows(18, 2, "BPB heads = 1")
        .rows(20, 4, "BPB hidden sectors = 7")
        .rows(24, 4, "BPB large total sectors")
        .rows(28, 60, "Disk description")
        .rows(88, 1, "Blind copy")
        .rows(89, 1, "Density")
        .rows(90, 1, "Cylinders used")
        .rows(91, 1, "Cylinders total")
        .rows(92, 4, "Data CRC")
        .rows(96, 11, "Label")
        .rows(107, 2, "Time")
        .rows(109, 2, "Date")
        .rows(111, 2, "Comment size")
        .rows(113, 1, "First sector number")
        .rows(114, 2, "Unused?")
        .rows(116, 1, "Interleave")
        .rows(117, 1, "Skew")
        .rows(118, 1, "Drive")
        .rows(119, 13, "Unknown")
        .rows(132, 1, "Header CRC")
        .rows(133, 2, "Comment")
        .rows(d, 2, "Literal run of 4")
        .rows(d + 2, 4, "Literal data")
        .rows(d + 6, 2, "Literal run of 0")
        .rows(d + 8, 2, "Repeated run of 123")
        .rows(d + 10, 1, "Pattern");
    expect_same_dump(dump_of(write("d.cqm", f), "copyqm"), want);
}

// APRIDISK: the signature header, then a creator, a comment, a plain
// sector, a deleted record and a run-length sector with a longer header.
TEST_F(DumpLines, Apridisk)
{
    Bytes f(128, 0);
    put_text(f, 0, "ACT Apricot disk image\x1A\x04");
    auto record = [&](uint32_t type, uint16_t compression, uint16_t header, const Bytes &data,
                      uint8_t head, uint8_t sector, uint16_t cylinder) {
        const size_t at = f.size();
        Bytes h(header, 0);
        vstore_put_le32(type, &h[0]);
        vstore_put_le16(compression, &h[4]);
        vstore_put_le16(header, &h[6]);
        vstore_put_le32(static_cast<uint32_t>(data.size()), &h[8]);
        h[12] = head;
        h[13] = sector;
        vstore_put_le16(cylinder, &h[14]);
        for (size_t i = 16; i < header; ++i) h[i] = static_cast<uint8_t>(0xC0 + i);
        put(f, at, h);
        put(f, at + header, data);
        return at;
    };
    const Bytes creator = {'t', 'e', 's', 't', 0};
    const Bytes comment = {'o', 'n', 'e', '\r', 't', 'w', 'o', 0};
    const size_t a = record(0xE31D0003, 0x9E90, 16, creator, 0, 0, 0);
    const size_t b = record(0xE31D0002, 0x9E90, 16, comment, 0, 0, 0);
    const size_t c = record(0xE31D0001, 0x9E90, 16, ramp(128, 2), 1, 3, 5);
    const size_t d = record(0xE31D0000, 0x9E90, 16, ramp(20, 50), 0, 1, 0);
    const size_t e = record(0xE31D0001, 0x3E5A, 20, {0x80, 0x00, 0x55}, 0, 1, 6);

    Expected want(f);
    want.heading("Apridisk disk image").rows(0, 128, "Magic number");
    auto header_rows = [&](size_t at, const char *type) {
        want.heading("Block")
            .rows(at, 4, std::string("Block type: ") + type)
            .rows(at + 4, 2, "Compression")
            .rows(at + 6, 2, "Header size")
            .rows(at + 8, 4, "Data size")
            .rows(at + 12, 1, "Head")
            .rows(at + 13, 1, "Sector")
            .rows(at + 14, 2, "Cylinder");
    };
    header_rows(a, "Creator");
    want.rows(a + 16, creator.size(), "Uncompressed data");
    header_rows(b, "Comment");
    want.rows(b + 16, comment.size(), "Uncompressed data");
    header_rows(c, "Data");
    want.rows(c + 16, 128, "Uncompressed data");
    header_rows(d, "Deleted");
    want.rows(d + 16, 20, "Deleted data");
    header_rows(e, "Data");
    want.rows(e + 16, 4, "Block data").rows(e + 20, 3, "Compressed data");
    expect_same_dump(dump_of(write("d.dsk", f), "apridisk"), want);
}

// SAP: the header and all 40 tracks of 16 records, one with a wrong CRC.
TEST_F(DumpLines, Sap)
{
    Bytes f = {0x02};   // one side of 40 tracks, FM
    put_text(f, 1, "SYSTEME D'ARCHIVAGE PUKALL S.A.P. (c) Alexandre PUKALL Avril 1998");
    Expected want(f);
    std::vector<size_t> records;
    for (unsigned t = 0; t < 40; ++t)
        for (unsigned i = 0; i < 16; ++i) {
            Bytes plain = ramp(128, static_cast<uint8_t>(t * 16 + i));
            Bytes rec = {1, 0, static_cast<uint8_t>(t), static_cast<uint8_t>(i + 1)};
            Bytes crc_input = rec;
            crc_input.insert(crc_input.end(), plain.begin(), plain.end());
            uint16_t crc = sap_crc16(crc_input.size(), crc_input.data());
            if (t == 3 && i == 7) crc ^= 0x0101;
            for (uint8_t b : plain) rec.push_back(b ^ 0xB3);
            rec.push_back(static_cast<uint8_t>(crc >> 8));
            rec.push_back(static_cast<uint8_t>(crc));
            records.push_back(f.size());
            put(f, f.size(), rec);
        }
    want.heading("SAP disk image").rows(0, 1, "Drive type").rows(1, 65, "Magic number");
    for (unsigned t = 0; t < 40; ++t) {
        want.heading("Track " + std::to_string(t) + " (Cylinder " + std::to_string(t) + " head 0)");
        for (unsigned i = 0; i < 16; ++i) {
            const size_t p = records[t * 16 + i];
            const std::string s = "Sector " + std::to_string(i);
            want.rows(p, 1, s + " size")
                .rows(p + 1, 1, s + " protection")
                .rows(p + 2, 1, s + " cylinder ID")
                .rows(p + 3, 1, s + " sector ID")
                .rows(p + 4, 128, s + " data")
                .rows(p + 132, 2, s + (t == 3 && i == 7 ? " CRC bad" : " CRC"));
        }
    }
    expect_same_dump(dump_of(write("d.sap", f), "sap"), want);
}

// JV3: a full first header block (two used entries, the rest free), every
// entry's data, and an additional header block with one used entry.
TEST_F(DumpLines, Jv3)
{
    constexpr size_t kEntries = 2901, kBlock = 8704;
    Bytes f(kBlock, 0xFF);
    put(f, 0, {0, 1, 0x81, 0, 2, 0x91});   // cylinder 0: sector 1 head 0, sector 2 head 1
    for (size_t i = 2; i < kEntries; ++i) f[3 * i + 2] = 0xFE;   // free, 128 bytes
    for (size_t i = 0; i < kEntries; ++i) put(f, f.size(), ramp(128, static_cast<uint8_t>(i)));
    const size_t second = f.size();
    Bytes block(kBlock, 0xFF);
    put(block, 0, {3, 1, 0x01});           // cylinder 3 sector 1, FM, 128 bytes
    block[kBlock - 1] = 0xAB;
    put(f, second, block);
    put(f, f.size(), ramp(128, 0x33));

    Expected want(f);
    auto entries = [&](size_t base) {
        for (size_t i = 0; i < kEntries; ++i)
            want.rows(base + 3 * i, 1, "Cylinder " + std::to_string(f[base + 3 * i]))
                .rows(base + 3 * i + 1, 1, "Sector " + std::to_string(f[base + 3 * i + 1]))
                .rows(base + 3 * i + 2, 1, "Flags");
    };
    want.heading("JV3 disk image").heading("Header area");
    entries(0);
    want.rows(kBlock - 1, 1, "Read-only flag").heading("Data area");
    for (size_t i = 0; i < kEntries; ++i)
        want.rows(kBlock + 128 * i, 128,
                  "Data for cylinder " + std::to_string(f[3 * i]) + " sector " +
                      std::to_string(f[3 * i + 1]));
    want.heading("Additional header");
    entries(second);
    want.rows(second + kBlock - 1, 1, "Padding")
        .rows(second + kBlock, 128, "Data for cylinder 3 sector 1");
    expect_same_dump(dump_of(write("d.jv3", f), "jv3"), want);
}

// DiskCopy 4.2: a GCR image with tags, and an MFM image in a MacBinary
// wrapper with a resource fork.  Both hold a DOS boot sector that gives a
// geometry of one track of two sectors.
TEST_F(DumpLines, DiskCopy42)
{
    Bytes boot(512, 0);
    put(boot, 0, {0xEB, 0x3C, 0x90});
    put(boot, 11, {0x00, 0x02, 1, 1, 0, 2, 16, 0, 2, 0, 0xF8, 1, 0, 2, 0, 1, 0});
    auto image = [&](uint8_t encoding, uint8_t format, uint32_t data, uint32_t tags) {
        Bytes h(84, 0);
        h[0] = 5;
        put_text(h, 1, "hello");
        tav_put_be32(data, &h[64]);
        tav_put_be32(tags, &h[68]);
        tav_put_be32(0x01020304, &h[72]);
        tav_put_be32(0x05060708, &h[76]);
        put(h, 80, {encoding, format, 0x01, 0x00});
        put(h, 84, boot);
        put(h, 84 + 512, ramp(512, 3));
        if (data > 1024) put(h, 84 + data - 1, {0});
        if (tags) put(h, 84 + data, ramp(tags, 0x80));
        return h;
    };
    auto header_rows = [](Expected &want, size_t base) {
        want.rows(base, 1, "Description length")
            .rows(base + 1, 63, "Description")
            .rows(base + 64, 4, "Data bytes")
            .rows(base + 68, 4, "Tag bytes")
            .rows(base + 72, 4, "Data checksum")
            .rows(base + 76, 4, "Tag checksum")
            .rows(base + 80, 1, "Encoding")
            .rows(base + 81, 1, "Sidedness / GCR type / MFM sector size")
            .rows(base + 82, 2, "Magic number");
    };

    // GCR 400K: 80 tracks in the five speed zones of the drive (12 down
    // to 8 sectors), each sector with its 12 tag bytes after all the data.
    // The boot sector's geometry (two sectors) cannot hold the data and is
    // not taken.
    constexpr uint32_t kGcr400Sectors = 800;
    const Bytes gcr = image(0, 0x00, kGcr400Sectors * 512, kGcr400Sectors * 12);
    Expected want(gcr);
    want.heading("DiskCopy 4.2 disk image");
    header_rows(want, 0);
    const size_t tags_at = 84 + kGcr400Sectors * 512;
    for (uint32_t c = 0, logical = 0; c < 80; ++c) {
        const int n = tav_gcr_mac_sectors(int(c));
        want.heading("Cylinder " + std::to_string(c) + " head 0 (" + std::to_string(n) +
                     " sectors)");
        for (int s = 0; s < n; ++s, ++logical) {
            want.blank()
                .rows(tags_at + logical * 12, 12, "Sector " + std::to_string(s) + " tags")
                .rows(84 + logical * 512, 512, "Sector " + std::to_string(s) + " data");
        }
    }
    expect_same_dump(dump_of(write("gcr.dc42", gcr), "dc42"), want);

    // MFM 720K, 512-byte sectors, wrapped.
    Bytes wrapped(128, 0);
    wrapped[1] = 4;
    put_text(wrapped, 2, "disc");
    put_text(wrapped, 65, "dImgdCpy");
    const Bytes mfm = image(2, 0x02, 1024, 0);
    tav_put_be32(static_cast<uint32_t>(mfm.size()), &wrapped[83]);
    tav_put_be32(10, &wrapped[87]);
    put(wrapped, 128, mfm);
    const size_t fork = 128 + (mfm.size() + 127) / 128 * 128;
    put(wrapped, fork, ramp(10, 0x61));
    Expected want_wrapped(wrapped);
    want_wrapped.heading("DiskCopy 4.2 disk image").rows(0, 128, "MacBinary header");
    header_rows(want_wrapped, 128);
    want_wrapped.heading("Cylinder 0 head 0 (2 sectors)")
        .rows(128 + 84, 512, "Sector 0 data")
        .rows(128 + 84 + 512, 512, "Sector 1 data")
        .blank()
        .rows(fork, 10, "Resource fork");
    expect_same_dump(dump_of(write("mfm.dc42", wrapped), "dc42"), want_wrapped);
}
