// tavgotek run end to end on Gotek collections the tests build themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gotek_collection.h"
#include "programs_files.h"
#include "run_program.h"
#include "tavrin/tavrin.h"

namespace {

using tavtest::FatLayout;
using tavtest::make_collection;
using tavtest::ProgramResult;
using tavtest::RunOptions;
using tavtest::ScratchDir;

// Builds disc images in memory, joins them into collections, runs tavgotek on the resulting files
// as a separate program and compares its exit code and exact output. fat_disc and cpm_disc make
// single images, which make_collection places in slots of a chosen size. The fixture's write puts
// a file into the scratch directory that tavgotek then uses as its working directory, so a test
// must write before it runs. A listing is cut up by lines_of: index 0 is the collection's name,
// index 1 the header, and the images start at index 2.
constexpr size_t kSector = 512;

// Compared whole with standard error, so spaces and line breaks count. The defaults it names, 0
// and 999, are the range that ImageRange expects as 1000 rows when no option is given.
const std::string kUsage =
    "Syntax: \n      TAVGOTEK { options} dskimage \n\nOptions:\n"
    "  -720        Device uses 720k (SFRM72-TU100K) disc images\n"
    "  -first <n>  First image to list (default is 0)\n"
    "  -last <n>   Last image to list (default is 999)\n"
    "eg: TAVGOTEK /dev/sdh1\n    TAVGOTEK -last 99 imagefile \n";

// Ends in a newline because whole listings are built by joining it with rows; a line from lines_of
// has lost its newline and needs one added before the comparison.
const std::string kHeader = "    No.\tSize\tFilesystem\tOEM ID  \tBoot label\tLabel\n";

// Overwrites bytes in place, with no padding, terminator or bounds check. Shorter text leaves the
// old bytes of the field behind it, and offset plus length must stay inside the disc.
void put_text(std::vector<uint8_t> &disc, size_t offset, const std::string &text)
{
    std::copy(text.begin(), text.end(), disc.begin() + static_cast<std::ptrdiff_t>(offset));
}

// A FAT disc with the given OEM id and boot label, and a root directory
// that is empty apart from a volume-label entry when dir_label is given.
std::vector<uint8_t> fat_disc(const FatLayout &layout, const std::string &oem,
                              const std::string &boot_label, const char *dir_label)
{
    std::vector<uint8_t> disc = tavtest::make_fat_image(layout);
    // In a FAT boot sector the OEM id takes 8 bytes from offset 3 and the label 11 bytes from
    // offset 43. A longer label would run into the filesystem type at offset 54.
    put_text(disc, 3, oem);
    put_text(disc, 43, boot_label);
    // One boot sector and two copies of the FAT come before the root directory: with 9 sectors per
    // FAT it starts at sector 19, byte 9728.
    const size_t root = (1 + 2 * size_t{layout.fat_sectors}) * kSector;
    std::fill_n(disc.begin() + static_cast<std::ptrdiff_t>(root), layout.root_entries * 32, 0);
    if (dir_label) {
        put_text(disc, root, dir_label);
        // The attribute byte follows the 11 name bytes; 0x08 marks the entry as a volume label and
        // not a file.
        disc[root + 11] = 0x08;
    }
    return disc;
}

// A one-sided CP/M disc of 40 tracks of 9 sectors described by the disc
// format record in its first sector; psh gives the sector size.  The
// directory (track 1) holds only a label entry when label_name is given.
// The directory is placed where a Gotek 1440K slot keeps track 1 of side 0.
std::vector<uint8_t> cpm_disc(uint8_t psh, const char *label_name, const char *label_type)
{
    // 40 x 2 x 18 x 512 is 1474560 bytes, the full 1440K, although the CP/M disc uses less. 0xE5
    // marks a free CP/M directory entry, so without a label the directory reads as empty.
    std::vector<uint8_t> disc(40 * 2 * 18 * kSector, 0xE5);
    // Bytes 2, 3 and 4 give tracks, sectors and psh. The sector size is 128 << psh: 1 means 256
    // bytes and a 90K disc, 2 means 512 bytes and 180K.
    const uint8_t spec[10] = {0, 0, 40, 9, psh, 1, 3, 2, 0x2A, 0x52};
    std::copy(spec, spec + sizeof spec, disc.begin());
    if (label_name) {
        // Byte 18432: both sides of cylinder 0 are stepped over at 18 sectors a side, even though
        // the disc described has one side of 9.
        const size_t dir = 2 * 18 * kSector;
        // Without this the bytes of the entry that are not set below would keep the filler 0xE5.
        std::fill_n(disc.begin() + static_cast<std::ptrdiff_t>(dir), 32, 0);
        // 0x20 in the first byte makes this a CP/M 3 directory label; 8 bytes of name and 3 of
        // type follow, so the arguments must be padded to these widths.
        disc[dir] = 0x20;
        put_text(disc, dir + 1, label_name);
        put_text(disc, dir + 9, label_type);
        disc[dir + 12] = 1;
    }
    return disc;
}

// Text behind the last newline is dropped, so a row that lacks its newline shows up as a missing
// line.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

class TavgotekTest : public testing::Test {
protected:
    // HOME and TMP point into scratch directories. Running in dir_ lets tests pass bare file
    // names, which the program repeats in its output, as in "coll.img:".
    ProgramResult tavgotek(const std::vector<std::string> &args)
    {
        RunOptions options;
        options.env = {{"TAVRIN", std::nullopt}, {"HOME", home_.path()}, {"TMP", dir_.path()}};
        options.cwd = dir_.path();
        return tavtest::run_program(tavtest::program_path("tavgotek"), args, options);
    }

    void write(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        tavtest::write_file(dir_.file(name), bytes);
    }

    // The row tavgotek prints for an image that is alone in its collection.
    std::string row_alone(const std::vector<uint8_t> &image)
    {
        // An image written bare serves as a collection of one, as slot 0 starts at the beginning
        // of the file.
        write("alone.img", image);
        ProgramResult r = tavgotek({"-last", "0", "alone.img"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> lines = lines_of(r.out);
        // Another count than name, header and one row returns an empty string, which fails the
        // caller's comparison instead of indexing past the end.
        return lines.size() == 3 ? lines[2] : "";
    }

    ScratchDir dir_, home_;
};

TEST_F(TavgotekTest, ListsEachImageWithSizeAndLabels)
{
    // The texts fill their 8 or 11 bytes exactly. A hex escape swallows the hex digits that follow
    // it, so the character after each escape must not be one.
    write("coll.img",
          make_collection({fat_disc(tavtest::kFat1440, "TAVTEST ", "BOOT ONE   ", "DIR ONE    "),
                           // Label bytes outside 0x20 to 0x7E are shown as '.'.
                           fat_disc(tavtest::kFat720, "\x80OEM\x1fXY ", "CTRL\x01\x7f\xe9 X  ",
                                    "LOW\x7f\x05      "),
                           // 256-byte sectors: a size but no label columns.
                           cpm_disc(1, "IGNORED ", "LBL")},
                          tavtest::kGotekSlot1440));
    // Asks for five images of a collection of three, so the listing has 2 + 5 lines.
    ProgramResult r = tavgotek({"-last", "4", "coll.img"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0], "coll.img:");
    EXPECT_EQ(lines[1] + "\n", kHeader);
    EXPECT_EQ(lines[2], "    000\t1440K\tFAT12   \tTAVTEST \tBOOT ONE   \tDIR ONE    ");
    EXPECT_EQ(lines[3], "    001\t 720K\tFAT12   \t.OEM.XY \tCTRL... X  \tLOW..      ");
    // 40 x 9 sectors of 256 bytes.
    EXPECT_EQ(lines[4], "    002\t  90K\t");
    // Past the end of the file: no size.
    EXPECT_EQ(lines[5].rfind("    003\t\t", 0), 0u) << lines[5];
    // rfind at position 0 tests for a prefix. The two tabs in a row show the empty size column;
    // what follows them is left open.
    EXPECT_EQ(lines[6].rfind("    004\t\t", 0), 0u) << lines[6];
}

// The filesystem one image's probe found must not decide how the next one
// is read: a CP/M image after a FAT image shows its own label.
TEST_F(TavgotekTest, EachImageIsListedOnItsOwn)
{
    const std::vector<uint8_t> fat = fat_disc(tavtest::kFat1440, "TAVTEST ", "FIRST      ",
                                              "FIRST      ");
    const std::vector<uint8_t> cpm = cpm_disc(2, "DISC    ", "LBL");
    // 40 x 9 x 512 bytes is 180K. The OEM and boot label columns are blank at full width, and the
    // 12 characters of name, dot and type are cut to 11.
    const std::string cpm_row = "    000\t 180K\tCP/M    \t        \t           \tDISC    .LB";
    ASSERT_EQ(row_alone(cpm), cpm_row);

    // FAT images stand on both sides of the CP/M one, so state carried over in either direction
    // would change a row.
    write("coll.img", make_collection({fat, cpm, fat}, tavtest::kGotekSlot1440));
    ProgramResult r = tavgotek({"-last", "2", "coll.img"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[2], "    000\t1440K\tFAT12   \tTAVTEST \tFIRST      \tFIRST      ");
    // Indent and number take 7 characters; the rest must equal the row of the image on its own.
    EXPECT_EQ(lines[3], "    001" + cpm_row.substr(7));
    EXPECT_EQ(lines[4], "    002" + lines[2].substr(7));
}

// The row count is last - first + 1 with last held to 999: 998 to the default end gives 2, and 2
// to 65535 gives 998. A refused number ends the run with one message, after the rows before it
// were printed. A range that ends before it starts is no error and prints just the name and
// header.
TEST_F(TavgotekTest, ImageRange)
{
    write("coll.img", make_collection({fat_disc(tavtest::kFat1440, "TAVTEST ", "ONE        ",
                                                nullptr),
                                       fat_disc(tavtest::kFat1440, "TAVTEST ", "TWO        ",
                                                nullptr)},
                                      tavtest::kGotekSlot1440));
    const std::string bad_value =
        std::string("coll.img: ") + tav_strerror(TAV_ERR_BAD_FEATURE_VALUE) + "\n";
    struct Case {
        std::vector<std::string> args;
        unsigned first_row, rows;
        int exit_code;
        std::string err;
    } cases[] = {
        {{}, 0, 1000, 0, ""},
        {{"-first", "1", "-last", "1"}, 1, 1, 0, ""},
        {{"-FIRST", "998"}, 998, 2, 0, ""},
        {{"-first", "5", "-last", "3"}, 0, 0, 0, ""},
        // The driver takes image numbers up to 999 only.
        {{"-first", "997", "-last", "1000"}, 997, 3, 1, bad_value},
        {{"-first", "1000", "-last", "1000"}, 0, 0, 1, bad_value},
        {{"-first", "2", "-last", "65535"}, 2, 998, 1, bad_value},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("coll.img");
        SCOPED_TRACE(testing::PrintToString(args));
        ProgramResult r = tavgotek(args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.err, c.err);
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 2 + c.rows);
        for (unsigned i = 0; i < c.rows; ++i) {
            char number[16];
            std::snprintf(number, sizeof number, "    %03u\t", c.first_row + i);
            EXPECT_EQ(lines[2 + i].rfind(number, 0), 0u) << lines[2 + i];
        }
    }
    // The loop compares row numbers alone; this run checks a whole row and that number 1 reads the
    // second image. The missing directory label shows as eleven blanks.
    ProgramResult r = tavgotek({"-first", "1", "-last", "1", "coll.img"});
    EXPECT_EQ(r.out, "coll.img:\n" + kHeader +
                         "    001\t1440K\tFAT12   \tTAVTEST \tTWO        \t           \n");
}

// A slot that is blank (formatted, or never written) has a layout only by
// the fallback guess, and so no size; a CP/M disc that says what it is has.
TEST_F(TavgotekTest, BlankSlotsHaveNoSize)
{
    const std::vector<uint8_t> zeros(tavtest::kGotekSlot1440, 0x00);
    const std::vector<uint8_t> formatted(tavtest::kGotekSlot1440, 0xE5);
    write("coll.img", make_collection({zeros, formatted, cpm_disc(2, nullptr, nullptr)},
                                      tavtest::kGotekSlot1440));
    ProgramResult r = tavgotek({"-last", "2", "coll.img"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "    000\t\t");
    EXPECT_EQ(lines[3], "    001\t\t");
    EXPECT_EQ(lines[4].rfind("    002\t 180K\t", 0), 0u) << lines[4];
}

TEST_F(TavgotekTest, SlotsOf720KImages)
{
    write("coll72.img", make_collection({fat_disc(tavtest::kFat720, "TAVTEST ", "SEVEN ONE  ",
                                                  "SEVEN ONE  "),
                                         fat_disc(tavtest::kFat720, "TAVTEST ", "SEVEN TWO  ",
                                                  "SEVEN TWO  ")},
                                        tavtest::kGotekSlot720));
    const std::string listing =
        "coll72.img:\n" + kHeader +
        "    000\t 720K\tFAT12   \tTAVTEST \tSEVEN ONE  \tSEVEN ONE  \n"
        "    001\t 720K\tFAT12   \tTAVTEST \tSEVEN TWO  \tSEVEN TWO  \n";
    for (const char *option : {"-720", "--720"}) {
        ProgramResult r = tavgotek({option, "-last", "1", "coll72.img"});
        EXPECT_EQ(r.exit_code, 0) << option;
        EXPECT_EQ(r.out, listing) << option;
    }
    // Read as 1536K slots, image 1 starts inside the second 720K image.
    ProgramResult r = tavgotek({"-first", "1", "-last", "1", "coll72.img"});
    EXPECT_EQ(r.out.find("SEVEN TWO"), std::string::npos) << r.out;
}

TEST_F(TavgotekTest, SeveralCollectionsAndFailureCount)
{
    write("a.img", fat_disc(tavtest::kFat1440, "TAVTEST ", "AAA        ", "AAA        "));
    // A name that begins with a dash can be given after "--" without being taken for an option.
    write("-b.img", fat_disc(tavtest::kFat1440, "TAVTEST ", "BBB        ", "BBB        "));
    const std::string rejected = tav_strerror(TAV_ERR_DISC_REJECTED);

    // Two of the four names fail, which gives exit code 2. The names after a failure are still
    // listed, and a failed one keeps its name and header but has no row.
    ProgramResult r = tavgotek({"-last", "0", "a.img", "missing.img", "--", "-b.img", "gone"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "a.img:\n" + kHeader +
                         "    000\t1440K\tFAT12   \tTAVTEST \tAAA        \tAAA        \n"
                         "missing.img:\n" + kHeader +
                         "-b.img:\n" + kHeader +
                         "    000\t1440K\tFAT12   \tTAVTEST \tBBB        \tBBB        \n"
                         "gone:\n" + kHeader);
    EXPECT_EQ(r.err, "missing.img: " + rejected + "\ngone: " + rejected + "\n");

    // The count of failures saturates instead of wrapping to success.
    std::vector<std::string> many = {"-last", "0"};
    // An exit status holds 8 bits, so 256 failures returned as they are would read as 0.
    many.insert(many.end(), 256, "missing.img");
    EXPECT_EQ(tavgotek(many).exit_code, 255);
}

TEST_F(TavgotekTest, UsageAndSyntaxErrors)
{
    // The image exists and is valid, so the errors below come from the command line and not from
    // opening the file.
    write("coll.img", fat_disc(tavtest::kFat1440, "TAVTEST ", "X          ", nullptr));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, kUsage},
        {{"-first", "3"}, kUsage},
        {{"-720"}, kUsage},
        {{"--help", "coll.img"}, kUsage},
        {{"coll.img", "--HELP"}, kUsage},
        {{"-first", "abc", "coll.img"}, "Syntax error: -first must be followed by a number\n"},
        {{"coll.img", "-last"}, "Syntax error: -last must be followed by a number\n"},
        {{"-x", "coll.img"}, "Unknown option: -x\n"},
        {{"-first", "1", "-first", "2", "coll.img"}, "Unknown option: -first\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ProgramResult r = tavgotek(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
