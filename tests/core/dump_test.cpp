#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tavrin/dump.h"
#include "tavrin/report.h"

using namespace tavrin;

namespace {

// Lives at namespace scope because the printer is given nothing but the line and so has no other
// way to reach a test's data.
std::vector<std::string> lines;
void capture(const char *line) { lines.push_back(line); }

class Dump : public ::testing::Test {
protected:
    void SetUp() override { lines.clear(); }
};

TEST_F(Dump, HeadingIsPaddedTo79Columns)
{
    tav_dump_heading(capture, "Header");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "");
    // Eight dashes, two spaces, "Header" and one space make 17 columns, so 62 more dashes complete
    // the 79.
    EXPECT_EQ(lines[1], "--------  Header " + std::string(79 - 17, '-'));

    lines.clear();
    tav_dump_heading(capture, "Track %d side %d", 12, 1);
    EXPECT_EQ(lines[1].substr(0, 27), "--------  Track 12 side 1 -");
    EXPECT_EQ(lines[1].size(), 79u);

    lines.clear();
    std::string longtext(100, 'x');
    tav_dump_heading(capture, "%s", longtext.c_str());
    // The text already brings the line to 111 columns, so it is printed whole with no dashes after
    // it.
    EXPECT_EQ(lines[1], "--------  " + longtext + " ");

    lines.clear();
    std::string huge(1000, 'y');
    tav_dump_heading(capture, "%s", huge.c_str());
    EXPECT_EQ(lines[1].size(), 280u);

    lines.clear();
    tav_dump_heading(capture, nullptr);
    // A null format counts as empty text: 8 dashes, two spaces and the space after the text make
    // 11 columns.
    EXPECT_EQ(lines[1], "--------   " + std::string(79 - 11, '-'));
}

TEST_F(Dump, HexRowsStartUnaligned)
{
    const uint8_t data[10] = {'A', 0x7F, ' ', 0x00, 'z', 0xFF, 0x10, '~', '0', '1'};
    // Rows break at multiples of 8, so address 0x13 leaves three blank cells before its five bytes
    // and the second row starts at 0x18. Bytes such as 0x7F and 0xFF show as dots.
    tav_dump_hex(capture, 0x13, data, 10, "ID");
    ASSERT_EQ(lines.size(), 2u);
    //                  0         1         2         3         4
    //                  0123456789012345678901234567890123456789012345
    EXPECT_EQ(lines[0], "00000013:          41 7f 20 00 7a |   A. .z| ID");
    EXPECT_EQ(lines[1], "00000018: ff 10 7e 30 31          |..~01   |");
}

TEST_F(Dump, HexRowsAlignedWithFormattedLabel)
{
    uint8_t data[17];
    for (int i = 0; i < 17; ++i) data[i] = static_cast<uint8_t>(0x40 + i);
    tav_dump_hex(capture, 0x100, data, 17, "Sector %d of %s", 3, "track");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "00000100: 40 41 42 43 44 45 46 47 |@ABCDEFG| Sector 3 of track");
    EXPECT_EQ(lines[1], "00000108: 48 49 4a 4b 4c 4d 4e 4f |HIJKLMNO|");
    EXPECT_EQ(lines[2], "00000110: 50                      |P       |");

    lines.clear();
    tav_dump_hex(capture, 0, data, 0, "nothing");
    tav_dump_hex(nullptr, 0, data, 8, "nothing");
    EXPECT_TRUE(lines.empty());

    std::string huge(500, 'L');
    tav_dump_hex(capture, 0, data, 1, "%s", huge.c_str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 280u);
}

struct TempFile {
    std::FILE *fp = std::tmpfile();
    // Also runs when a failed ASSERT leaves the test early.
    ~TempFile() { if (fp) std::fclose(fp); }
};

TEST_F(Dump, FileRegionAlignedAndPositionKept)
{
    TempFile f;
    ASSERT_NE(f.fp, nullptr);
    for (int i = 0; i < 30; ++i) std::fputc('a' + (i % 26), f.fp);
    std::fseek(f.fp, 7, SEEK_SET);

    // Length -1 means up to the end of the file: offsets 5 to 29 give rows of 3, 8, 8 and 6 bytes.
    // The label must come out literally and not be used as a format.
    tav_dump_file(capture, f.fp, 5, -1, "%s%n label");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "00000005:                66 67 68 |     fgh| %s%n label");
    EXPECT_EQ(lines[1], "00000008: 69 6a 6b 6c 6d 6e 6f 70 |ijklmnop|");
    EXPECT_EQ(lines[3], "00000018: 79 7a 61 62 63 64       |yzabcd  |");
    EXPECT_EQ(std::ftell(f.fp), 7);

    lines.clear();
    tav_dump_file(capture, f.fp, 8, 3, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "00000008: 69 6a 6b                |ijk     |");

    /* A length past the end stops at the end of the file. */
    lines.clear();
    tav_dump_file(capture, f.fp, 24, 100, "tail");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "00000018: 79 7a 61 62 63 64       |yzabcd  | tail");

    lines.clear();
    tav_dump_file(capture, f.fp, 30, -1, "x");
    tav_dump_file(capture, f.fp, 40, -1, "x");
    tav_dump_file(capture, f.fp, -4, 8, "x");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(std::ftell(f.fp), 7);
}

TEST_F(Dump, LargeFileRowsAreContinuous)
{
    TempFile f;
    ASSERT_NE(f.fp, nullptr);
    for (int i = 0; i < 10000; ++i) std::fputc(i & 0xFF, f.fp);
    tav_dump_file(capture, f.fp, 3, -1, "all");
    // The first row holds offsets 3 to 7; the other 9992 bytes fill 1249 rows, which makes 1250,
    // and row i starts at i * 8.
    ASSERT_EQ(lines.size(), 1 + (10000 - 8) / 8);
    for (size_t i = 1; i < lines.size(); ++i) {
        char expect[16];
        std::snprintf(expect, sizeof expect, "%08zx:", i * 8);
        ASSERT_EQ(lines[i].substr(0, 9), expect) << i;
    }
}

TEST_F(Dump, BlankLineAndNullPrinter)
{
    tav_dump_blank(capture);
    tav_dump_blank(nullptr);
    tav_dump_heading(nullptr, "x");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "");
}

std::vector<std::string> reports;
int ends = 0;
void on_report(const char *m) { reports.push_back(m); }
void on_end() { ++ends; }

TEST(Report, CallbacksRegisteredAndCleared)
{
    tav_set_report_funcs(nullptr, nullptr);
    tav_report("unseen");
    tav_report_end();

    tav_set_report_funcs(on_report, on_end);
    ReportFn r = nullptr;
    ReportEndFn e = nullptr;
    tav_get_report_funcs(&r, &e);
    EXPECT_EQ(r, on_report);
    EXPECT_EQ(e, on_end);
    tav_get_report_funcs(nullptr, nullptr);
    tav_report("Writing IMD file");
    tav_report_end();
    // With no end callback set, the next tav_report_end must do nothing, so ends stays at 1.
    tav_set_report_funcs(on_report, nullptr);
    tav_report_end();
    tav_set_report_funcs(nullptr, nullptr);

    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "Writing IMD file");
    EXPECT_EQ(ends, 1);
}

} // namespace
