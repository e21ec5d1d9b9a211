// The structure dump of a container file.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <string>
#include <vector>

#include "store_testutil.h"
#include "tavrin/store.h"

using namespace tavrin;

using namespace storetest;

namespace {

// Builds small container files byte by byte, runs vorn_dump_file over them and compares the
// printed lines with hand-made lists. dump_of writes the bytes to a scratch file and passes
// collect as the callback; collect has no context argument, so it finds its destination through
// g_lines, which dump_of must set before each dump. The expected lists start with kHeaderLines and
// go on block by block with offsets worked out by hand, so changing the size of one block in a
// test moves the offsets of those after it.
std::vector<std::string> *g_lines;
void collect(const char *line) { g_lines->push_back(line); }

// The dump of a file's bytes.  Hex rows are reduced to "offset label" (the
// row layout itself belongs to the dump-line routines); headings and blank
// lines stay whole.
std::vector<std::string> dump_of(const Bytes &file, bool reduce = true)
{
    std::vector<std::string> lines;
    // The pointer leads to this call's local vector and is stale once dump_of returns, so collect
    // may run only while vorn_dump_file is working here.
    g_lines = &lines;
    ScratchDir dir;
    std::string name = dir.file("d.vnf");
    write_file(name, file);
    FILE *f = std::fopen(name.c_str(), "rb");
    if (!f) return lines;
    vorn_dump_file(collect, f);
    std::fclose(f);
    if (!reduce) return lines;
    std::vector<std::string> out;
    for (const std::string &l : lines) {
        // A hex row has eight offset digits and then a colon at index 8. A heading has a blank
        // there and a blank line is too short, so both go to the other branch and stay whole.
        if (l.size() > 8 && l[8] == ':') {
            // The label starts at column 45: nine characters of offset and colon, the hex columns,
            // then the text column between bars at 34 and 43, and a blank. A row of 45 characters
            // or fewer carries no label.
            if (l.size() > 45) out.push_back(l.substr(0, 8) + " " + l.substr(45));
            // a row without a label continues the one before
        } else {
            out.push_back(l);
        }
    }
    return out;
}

std::string heading(const std::string &text)
{
    std::string h = "--------  " + text + " ";
    // Fills the line with dashes to 79 columns: "Data block" makes 21 characters with its lead-in,
    // so 58 dashes follow.
    h.resize(79, '-');
    return h;
}

const std::vector<std::string> kHeaderLines(const char *version)
{
    // The five fields of four bytes end at 0x13, so the first block in these files starts at 0x14.
    return {"",
            heading("VORN disk image"),
            "00000000 Magic number",
            std::string("00000004 File type: version ") + version,
            "00000008 First used block",
            "0000000c First free block",
            "00000010 Track directory"};
}

TEST(StoreDump, HeaderOnlyFileExactLines)
{
    std::vector<std::string> lines = dump_of(make_file_header(VSTORE_TYPE_DSK2, 0, 0, 0), false);
    // The row layout itself is checked here, without reduction. Bytes stand in the column of their
    // offset modulo 8, so the field at 4 is printed in the right half of the hex and text columns.
    std::vector<std::string> want = {
        "",
        heading("VORN disk image"),
        "00000000: 56 4e 46 01             |VNF.    | Magic number",
        "00000004:             44 53 4b 02 |    DSK.| File type: version 2",
        "00000008: 00 00 00 00             |....    | First used block",
        "0000000c:             00 00 00 00 |    ....| First free block",
        "00000010: 00 00 00 00             |....    | Track directory",
    };
    EXPECT_EQ(want, lines);
    // One byte less than the 20-byte file header gives no lines at all, not even the heading.
    EXPECT_TRUE(dump_of(Bytes(19, 'V')).empty());
}

TEST(StoreDump, BlocksInFileOrder)
{
    Bytes f = make_file_header(VSTORE_TYPE_DSK2, 20, 0, 20);
    // 0x14: directory with one track entry and 4 spare bytes.
    Bytes dir = make_block(VSTORE_TYPE_DIR, 14, 10, 0, 0);
    // Byte 20 is the first after the block header: the entry count takes two bytes, so entry 0
    // starts at 22 with its four-byte key. In that key 02 00 is cylinder 2, low byte first, and
    // 0xff is shown as head -1.
    dir[20] = 1;
    std::memcpy(&dir[22], "T\x02\x00\xff", 4);
    append(f, dir);
    // 0x36: track block, one 18-byte entry, 2 unused bytes.
    Bytes trk = make_block("T\x02\x00\xff", 32, 30, 0, 0);
    // The long layout gives the start of the entries (12), the length of one entry (18) and the
    // count (1), each in two bytes. 12 + 18 makes the 30 bytes used, so the last 2 of the block's
    // 32 appear as "Unused" at 0x68.
    trk[20] = 12, trk[22] = 18, trk[24] = 1;
    append(f, trk);
    // 0x6a: damaged header, passed over in steps of 20 bytes.
    append(f, Bytes(20, 0x55));
    // 0x7e: free block; 0x92: sector block.
    append(f, make_block(VSTORE_TYPE_FREE, 0, 0, 0));
    // The cylinder of a sector key is a single signed byte: 0xc1 is 193 - 256 = -63.
    append(f, make_block("S\xc1\x01\x02", 2, 2, 0));
    // 0xa8: a block running past the end of the file is not shown.
    append(f, make_block("XXXX", 100, 1, 0));
    // Cuts the last block from 120 bytes to 70: its header is still whole, but 50 of the 100 data
    // bytes it announces are gone.
    f.resize(f.size() - 50);

    std::vector<std::string> want = kHeaderLines("2");
    std::vector<std::string> more = {
        "",
        heading("Data block"),
        "00000014 Block signature",
        "00000018 Block type: Track directory",
        "0000001c Block length",
        "00000020 Block length used",
        "00000024 Next block offset",
        "00000028 Track directory: 1 entries",
        "0000002a Entry 0 type: Track C2 H-1",
        "0000002e Entry 0 offset",
        "00000032 Unused",
        "",
        heading("Data block"),
        "00000036 Block signature",
        "0000003a Block type: Track C2 H-1",
        "0000003e Block length",
        "00000042 Block length used",
        "00000046 Next block offset",
        "0000004a Track header: Sectors at +12",
        "0000004c Length of sector entries",
        "0000004e 1 sectors",
        "00000050 Data rate",
        "00000051 Recording mode",
        "00000052 Format GAP3",
        "00000053 Filler byte",
        "00000054 Total length",
        "00000056 Sector 0 ID: Cylinder",
        "00000057 Sector 0 ID: Head",
        "00000058 Sector 0 ID: Sector number",
        "00000059 Sector 0 ID: Sector size",
        "0000005a Sector 0: ST1",
        "0000005b Sector 0: ST2",
        "0000005c Sector 0: Copies",
        "0000005d Sector 0: Filler byte",
        "0000005e Sector 0: Data offset",
        "00000062 Sector 0: Trailing bytes",
        "00000064 Sector 0: Offset",
        "00000066 Sector 0: Data length",
        "00000068 Unused",
        "",
        heading("Free block"),
        "0000007e Block signature",
        "00000082 Block type: Free block",
        "00000086 Block length",
        "0000008a Block length used",
        "0000008e Next block offset",
        "",
        heading("Data block"),
        "00000092 Block signature",
        "00000096 Block type: Sector C-63 H1 S2",
        "0000009a Block length",
        "0000009e Block length used",
        "000000a2 Next block offset",
        "000000a6 Data: Sector C-63 H1 S2",
    };
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(want, dump_of(f));
}

TEST(StoreDump, ShortTrackLayoutAndEntriesPastTheArea)
{
    Bytes f = make_file_header(VSTORE_TYPE_DSK1, 0, 0, 0);
    // Two entries announced, room for one and a half.
    Bytes trk = make_block("T\x00\x00\x00", 24, 24, 0, 0);
    // In the short layout the count comes first. With four more one-byte fields the header takes 6
    // bytes, which leaves 18 of the 24 for entries of 12. Entry 1 would start at 0x3a and run past
    // the block's end at 0x40, so none of its fields are listed.
    trk[20] = 2;
    append(f, trk);
    append(f, make_block("ABCD", 3, 3, 0));

    std::vector<std::string> want = kHeaderLines("1");
    std::vector<std::string> more = {
        "",
        heading("Data block"),
        "00000014 Block signature",
        "00000018 Block type: Track C0 H0",
        "0000001c Block length",
        "00000020 Block length used",
        "00000024 Next block offset",
        "00000028 Track header (2 sectors)",
        "0000002a Data rate",
        "0000002b Recording mode",
        "0000002c Format GAP3",
        "0000002d Filler byte",
        "0000002e Sector 0 ID: Cylinder",
        "0000002f Sector 0 ID: Head",
        "00000030 Sector 0 ID: Sector number",
        "00000031 Sector 0 ID: Sector size",
        "00000032 Sector 0: ST1",
        "00000033 Sector 0: ST2",
        "00000034 Sector 0: Copies",
        "00000035 Sector 0: Filler byte",
        "00000036 Sector 0: Data offset",
        "",
        heading("Data block"),
        "00000040 Block signature",
        "00000044 Block type",
        "00000048 Block length",
        "0000004c Block length used",
        "00000050 Next block offset",
        "00000054 Data",
    };
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(want, dump_of(f));
}

// The lines of a track block of the long layout, up to its entries: the
// block header at off, the track header after it.
std::vector<std::string> long_track_lines(uint32_t off, const char *name, unsigned count)
{
    std::vector<std::string> lines = {"", heading("Data block")};
    const char *labels[] = {"Block signature", "", "Block length", "Block length used",
                            "Next block offset"};
    char line[80];
    for (uint32_t k = 0; k < 5; ++k) {
        // The type line carries the block's name, so labels[1] is an empty place holder that is
        // never printed.
        if (k == 1) std::snprintf(line, sizeof line, "%08x Block type: %s", off + 4, name);
        else std::snprintf(line, sizeof line, "%08x %s", off + 4 * k, labels[k]);
        lines.push_back(line);
    }
    // The track header fills d to d + 11, so the entries of the block start at d + 12.
    uint32_t d = off + 20;
    const char *fields[] = {"Data rate", "Recording mode", "Format GAP3", "Filler byte"};
    std::snprintf(line, sizeof line, "%08x Track header: Sectors at +12", d);
    lines.push_back(line);
    std::snprintf(line, sizeof line, "%08x Length of sector entries", d + 2);
    lines.push_back(line);
    std::snprintf(line, sizeof line, "%08x %u sectors", d + 4, count);
    lines.push_back(line);
    for (uint32_t k = 0; k < 4; ++k) {
        std::snprintf(line, sizeof line, "%08x %s", d + 6 + k, fields[k]);
        lines.push_back(line);
    }
    std::snprintf(line, sizeof line, "%08x Total length", d + 10);
    lines.push_back(line);
    return lines;
}

// A track header of 14 bytes carries the rate in kbit/s after the total
// length; the entries follow it.
TEST(StoreDump, RateInKbitPerSecondIsShown)
{
    Bytes f = make_file_header(VSTORE_TYPE_DSK2, 0, 0, 0);
    Bytes trk = make_block("T\x00\x00\x00", 14 + 18, 14 + 18, 0, 0);
    trk[20] = 14, trk[22] = 18, trk[24] = 1;
    append(f, trk);
    const std::vector<std::string> lines = dump_of(f);
    std::vector<std::string> want = long_track_lines(0x14, "Track C0 H0", 1);
    want[7] = "00000028 Track header: Sectors at +14";
    want.push_back("00000034 Data rate in kbit/s");
    want.push_back("00000036 Sector 0 ID: Cylinder");
    auto at = std::search(lines.begin(), lines.end(), want.begin(), want.end());
    EXPECT_NE(at, lines.end()) << testing::PrintToString(lines);
}

TEST(StoreDump, ShortEntriesShowOnlyWhatTheyHold)
{
    Bytes f = make_file_header(VSTORE_TYPE_DSK2, 0, 0, 0);
    // 0x14: 11-byte entries, the ID bytes and no whole data offset.
    Bytes trk = make_block("T\x00\x00\x00", 12 + 2 * 11, 12 + 2 * 11, 0, 0);
    // Eight one-byte fields leave 3 of the 11 bytes, too few for the four-byte data offset, so
    // each entry ends after its filler line.
    trk[20] = 12, trk[22] = 11, trk[24] = 2;
    append(f, trk);
    // 0x4a: empty entries, as many as the count holds: nothing to show.
    trk = make_block("T\x01\x00\x00", 12, 12, 0, 0);
    // The entry length at byte 22 is left at zero, so even 65535 entries take no room. The dump
    // must show the count and then stop, without running through empty entries.
    trk[20] = 12, trk[24] = 0xFF, trk[25] = 0xFF;
    append(f, trk);

    std::vector<std::string> want = kHeaderLines("2");
    std::vector<std::string> more = long_track_lines(0x14, "Track C0 H0", 2);
    const char *labels[] = {" ID: Cylinder", " ID: Head", " ID: Sector number", " ID: Sector size",
                            ": ST1", ": ST2", ": Copies", ": Filler byte"};
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 8; ++k) {
            char line[64];
            // Entries follow each other at 11 bytes: the sector number of entry 1 is at 0x34 + 11
            // + 2 = 0x41.
            std::snprintf(line, sizeof line, "%08x Sector %d%s", 0x34 + 11 * i + k, i, labels[k]);
            more.push_back(line);
        }
    std::vector<std::string> second = long_track_lines(0x4a, "Track C1 H0", 65535);
    more.insert(more.end(), second.begin(), second.end());
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(want, dump_of(f));
}

}  // namespace
