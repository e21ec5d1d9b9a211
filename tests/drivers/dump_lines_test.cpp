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

#include "compress/td_crc.h"
#include "file_bytes.h"
#include "scratch_dir.h"
#include "tavrin/bytes.h"
#include "tavrin/tavrin.h"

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

class DumpLines : public ::testing::Test {
protected:
    scratch::ScratchDir dir{"tavdump"};

    std::string write(const std::string &name, const Bytes &file)
    {
        const std::string path = dir.path(name);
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
    want.heading("CPCEMU-format disk image")
        .rows(0, 34, "Magic number")
        .rows(34, 14, "Creator")
        .rows(48, 1, "Cylinders")
        .rows(49, 1, "Heads")
        .rows(50, 2, "Track length")
        .rows(52, 204, "Unused")
        .heading("Track 0")
        .rows(256, 11, "Magic number")
        .rows(268, 2, "Unused")
        .rows(270, 2, "Unused")
        .rows(272, 1, "Track number")
        .rows(273, 1, "Head number")
        .rows(274, 1, "Data rate")
        .rows(275, 1, "Recording mode")
        .rows(276, 1, "Sector size")
        .rows(277, 1, "Sector count")
        .rows(278, 1, "GAP#3 length")
        .rows(279, 1, "Filler byte");
    const char *const entry[] = {"Cylinder", "Head", "Sector number", "Sector length",
                                 "status 1", "status 2"};
    for (int s = 0; s < 2; ++s) {
        for (int r = 0; r < 6; ++r)
            want.rows(280 + 8 * s + r, 1, "Sector " + std::to_string(s) + " ID: " + entry[r]);
        want.rows(280 + 8 * s + 6, 2, "Sector " + std::to_string(s) + " ID: data length");
    }
    want.rows(296, 256 - 40, "Unused")
        .blank()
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
    want.heading("CPCEMU-format disk image")
        .rows(0, 34, "Magic number")
        .rows(34, 14, "Creator")
        .rows(48, 1, "Cylinders")
        .rows(49, 1, "Heads")
        .rows(50, 2, "Unused")
        .rows(52, 204, "Track lengths")
        .heading("Track 0")
        .rows(256, 11, "Magic number")
        .rows(268, 2, "Unused")
        .rows(270, 2, "Unused")
        .rows(272, 1, "Track number")
        .rows(273, 1, "Head number")
        .rows(274, 1, "Data rate")
        .rows(275, 1, "Recording mode")
        .rows(276, 1, "Sector size")
        .rows(277, 1, "Sector count")
        .rows(278, 1, "GAP#3 length")
        .rows(279, 1, "Filler byte")
        .rows(280, 1, "Sector 0 ID: Cylinder")
        .rows(281, 1, "Sector 0 ID: Head")
        .rows(282, 1, "Sector 0 ID: Sector number")
        .rows(283, 1, "Sector 0 ID: Sector length")
        .rows(284, 1, "Sector 0 ID: status 1")
        .rows(285, 1, "Sector 0 ID: status 2")
        .rows(286, 2, "Sector 0 ID: data length")
        .rows(288, 256 - 32, "Unused")
        .blank()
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
