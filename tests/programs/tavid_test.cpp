// tavid run end to end, and the console callbacks it hands to the library.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "gotek_collection.h"
#include "lzhuf_encoder.h"
#include "programs_files.h"
#include "progress.h"
#include "run_program.h"
#include "tele_builder.h"
#include "terminal.h"
#include "tavrin/compress.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

namespace {

using tavtest::ProgramResult;
using tavtest::RunOptions;
using tavtest::ScratchDir;
using tavtest::shown_on_terminal;
using tavtest::written_to_file;

// Checks tavid in two ways: as a separate program run on files in a scratch directory, and through
// its console callbacks, called directly in the test process. The expected text is rebuilt by
// helpers: raw_dump gives the standard output for short.img, compression_checks the progress shown
// on a terminal, and messages_of strips progress so that the remaining messages can be compared.
// The callbacks share a counter of diagnostic lines, which must be reset before a new count.
const std::string kUsage =
    "Syntax: \n      TAVID { options} dskimage \n\nOptions:\n"
    "  -type <type>       Type of disk image file to read.\n"
    "                     'TAVID -types' lists valid types.\n"
    "\nDefault type is autodetect.\n\n"
    "eg: TAVID myfile.DSK\n    TAVID -type jv3 data.jv3\n";

// Goes to standard error as a warning: the exit code stays 0. The blank before the bracket belongs
// to the expected text.
const std::string kNoParse =
    "Driver [Gotek 1440k disc image collection ] does not support diagnostic parsing.\n";

// The result is 80 characters whatever the input: a long line is cut to 79, a short or empty one
// is filled with blanks, and the newline comes last.
std::string padded(const std::string &line)
{
    std::string text = line.substr(0, 79);
    text.resize(79, ' ');
    return text + "\n";
}

// The lines tavid prints for a short file that the raw driver accepts.
std::string raw_dump(const char *heading)
{
    // Tied to the 11 bytes that SetUp writes to short.img: a row of 8 and a row of 3. 0x00 and
    // 0x7F show as dots, 0x20 as itself, and the unused places as blanks. The heading is filled up
    // with dashes, not blanks.
    std::string head = std::string("--------  ") + heading + " ";
    head.resize(79, '-');
    return padded("") + padded(head) +
           padded("00000000: 41 42 43 44 45 46 47 48 |ABCDEFGH| Raw data") +
           padded("00000008: 00 7f 20                |..      |");
}

// What the progress callbacks show while a file is offered to each
// compression method in turn: a message held on one line, then blanked.
std::string compression_checks()
{
    std::string text;
    // The list ends with a null pointer. Walking the library's own list keeps the expected text in
    // step with its methods and their order.
    for (const CompressClass *const *cls = comp_class_list; *cls; ++cls) {
        std::string message = std::string("Checking compression: ") + (*cls)->desc + "...";
        message.resize(79, ' ');
        // The first return ends the message and the second begins the blanking, so two stand side
        // by side.
        text += message + "\r\r" + std::string(79, ' ') + "\r";
    }
    return text;
}

// Standard error without the progress lines.
std::string messages_of(const std::string &err)
{
    // The first pattern matches the blanking, the second a 79-wide message held by a return.
    // Neither can take in a newline, so error messages that end in one are kept.
    static const std::regex progress("\r {79}\r|[^\r\n]{79}\r");
    return std::regex_replace(err, progress, "");
}

// Text behind the last newline makes this false. Empty text passes, so callers must check
// separately that something was printed.
bool every_line_is_79_wide(const std::string &text)
{
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        if (end - start != 79) return false;
    return start == text.size();
}

class TavidTest : public testing::Test {
protected:
    void SetUp() override
    {
        tavtest::write_file(dir_.file("short.img"),
                            {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0x00, 0x7F, 0x20});
        tavtest::write_file(dir_.file("coll.img"), tavtest::make_fat_image(tavtest::kFat1440));
    }

    // Takes the program's name because one test also needs tavconv to make its input.
    ProgramResult run(const std::string &program, const std::vector<std::string> &args)
    {
        RunOptions options;
        options.env = {{"TAVRIN", std::nullopt}, {"HOME", home_.path()}, {"TMP", tmp_.path()}};
        options.cwd = dir_.path();
        return tavtest::run_program(tavtest::program_path(program.c_str()), args, options);
    }
    ProgramResult tavid(const std::vector<std::string> &args) { return run("tavid", args); }

    ScratchDir dir_, tmp_, home_;
};

TEST_F(TavidTest, PrintsWhatTheAcceptingDriverParses)
{
    ProgramResult r = tavid({"short.img"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, raw_dump("Raw / POSIX disk image"));
    // Progress is for a terminal: piped, standard error holds nothing.
    EXPECT_EQ(r.err, "");
    // On a terminal it shows each step on one line and leaves nothing
    // behind; standard output is the same.
    RunOptions on_terminal;
    // run has no way to choose a terminal, so its settings are repeated here and must be kept the
    // same.
    on_terminal.env = {{"TAVRIN", std::nullopt}, {"HOME", home_.path()}, {"TMP", tmp_.path()}};
    on_terminal.cwd = dir_.path();
    // Standard error alone is put on the terminal; the dump on standard output must not change
    // with it.
    on_terminal.terminal = RunOptions::Terminal::err;
    r = tavtest::run_program(tavtest::program_path("tavid"), {"short.img"}, on_terminal);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, raw_dump("Raw / POSIX disk image"));
    EXPECT_EQ(r.err, compression_checks());
    // Also proves the filter: on real progress output messages_of leaves nothing behind.
    EXPECT_EQ(messages_of(r.err), "");

    // A named type decides the driver; "auto" in any case detects.
    r = tavid({"-type", "logical", "short.img"});
    // The same bytes under another heading show that the named driver was used.
    EXPECT_EQ(r.out, raw_dump("Raw / logically ordered disk image"));
    r = tavid({"-TYPE", "AUTO", "-comp", "auto", "short.img"});
    EXPECT_EQ(r.out, raw_dump("Raw / POSIX disk image"));

    // A VORN file: its own structure, every line cut or padded to 79.
    tavtest::write_file(dir_.file("disc.img"), tavtest::make_fat_image(tavtest::kFat360));
    // The copy is the input of the next run, so a failed conversion stops the test here.
    ASSERT_EQ(run("tavconv", {"disc.img", "disc.vorn"}).exit_code, 0);
    r = tavid({"disc.vorn"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(messages_of(r.err), "");
    // Just the heading and the line width are checked, not the rest of the structure.
    EXPECT_NE(r.out.find("--------  VORN disk image "), std::string::npos);
    EXPECT_TRUE(every_line_is_79_wide(r.out));
}

TEST_F(TavidTest, WarnsForADriverThatParsesNothing)
{
    // The prefix names the driver and the number after the comma picks the image in the
    // collection.
    ProgramResult r = tavid({"short.img", "gotek:coll.img,0"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, raw_dump("Raw / POSIX disk image"));
    EXPECT_EQ(messages_of(r.err), kNoParse);

    // The count starts again for each name.
    r = tavid({"gotek:coll.img,0", "short.img", "gotek:coll.img,1"});
    EXPECT_EQ(r.exit_code, 0);
    // short.img prints lines between the two collections. A count carried over from it would
    // suppress the second warning. coll.img holds a single image, yet asking for image 1 warns in
    // the same way and is no failure.
    EXPECT_EQ(messages_of(r.err), kNoParse + kNoParse);
}

TEST_F(TavidTest, FailuresAreNamedAndCounted)
{
    // A directory exists but cannot be read as a file, which gives a different system error from a
    // missing name.
    std::filesystem::create_directory(dir_.file("folder"));
    ProgramResult r = tavid({"missing.img", "short.img", "folder"});
    // Two of three names fail, and short.img between them is still parsed.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, raw_dump("Raw / POSIX disk image"));
    // The system's own reason, not a text of whatever ran after the failure.
    EXPECT_EQ(messages_of(r.err),
              "missing.img: No such file or directory\nfolder: Is a directory\n");

    // Files that exist are refused by the named driver, while the missing one still gets the
    // system's reason.
    r = tavid({"-type", "vorn", "short.img", "missing.img", "coll.img"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    const std::string rejected = tav_strerror(TAV_ERR_DISC_REJECTED);
    EXPECT_EQ(messages_of(r.err), "short.img: " + rejected +
                                      "\nmissing.img: No such file or directory\n" +
                                      "coll.img: " + rejected + "\n");

    r = tavid({"-type", "nosuchtype", "short.img"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(messages_of(r.err),
              std::string("short.img: ") + tav_strerror(TAV_ERR_DRIVER_NOT_FOUND) + "\n");

    // The count saturates instead of wrapping to success.
    std::vector<std::string> many(256, "missing.img");
    // 256 failures would leave 0 in an 8-bit exit status.
    EXPECT_EQ(tavid(many).exit_code, 255);
}

// A compressed image is dumped as it is once expanded; a line naming the
// method comes first and says so (the file itself holds other bytes at
// those offsets).  A plain image has no such line.
TEST_F(TavidTest, CompressedImageSaysItsOffsetsAreExpanded)
{
    tavtest::write_file(dir_.file("disc.img"), tavtest::make_fat_image(tavtest::kFat360));
    ASSERT_EQ(run("tavconv", {"-otype", "imd", "-ocomp", "sq", "disc.img", "disc.imd.sq"})
                  .exit_code,
              0);
    comptest::TeleBuilder td;
    td.track(1, 0, 0).sector(0, 0, 1, 2, 0, comptest::TeleBuilder::enc_raw(
                                                 std::vector<uint8_t>(512, 0x5A)));
    td.end();
    const std::vector<uint8_t> plain = td.bytes();
    tavtest::write_file(dir_.file("disc.td0"),
                        comptest::LzhufEncoder::teledisk_file(
                            std::vector<uint8_t>(plain.begin() + 12, plain.end()), &plain[2]));

    const struct Case {
        const char *name, *method, *driver_heading;
    } cases[] = {
        {"disc.imd.sq", "sq", "--------  IMD disk image "},
        {"disc.td0", "tdlzh", "--------  Teledisk file header "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramResult r = tavid({c.name});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(messages_of(r.err), "");
        const std::string first = padded(std::string("Compressed with ") + c.method +
                                         ": offsets are in the expanded image");
        // Then the driver's dump, which begins with a blank line.
        const std::string then = padded("") + c.driver_heading;
        EXPECT_EQ(r.out.substr(0, first.size() + then.size()), first + then);
        EXPECT_EQ(r.out.find("Compressed with", first.size()), std::string::npos);
        EXPECT_TRUE(every_line_is_79_wide(r.out));
    }
    ProgramResult plain_run = tavid({"disc.img"});
    EXPECT_EQ(plain_run.out.find("Compressed with"), std::string::npos);

    // That line is not the driver's: one that prints nothing is still named.
    ASSERT_EQ(run("tavconv", {"-otype", "vornt", "-ocomp", "sq", "disc.img", "disc.txt.sq"})
                  .exit_code,
              0);
    ProgramResult text = tavid({"disc.txt.sq"});
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_EQ(text.out, padded("Compressed with sq: offsets are in the expanded image"));
    EXPECT_EQ(messages_of(text.err),
              "Driver [VORN (text form)] does not support diagnostic parsing.\n");
}

TEST_F(TavidTest, OptionsAndUsage)
{
    // Usage and syntax errors exit with 1 and print nothing on standard output. A second -type is
    // reported as unknown, and --help is found in capitals and after a name too. The backspace in
    // the warnings is part of the text and must stay in the comparison.
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out, err;
    } cases[] = {
        {{}, 1, "", kUsage},
        {{"--help", "short.img"}, 1, "", kUsage},
        {{"short.img", "--HELP"}, 1, "", kUsage},
        {{"-type"}, 1, "", "Syntax error: use '-type <type>'\n"},
        {{"short.img", "-comp"}, 1, "", "Syntax error: use '-comp <type>'\n"},
        {{"-x", "short.img"}, 1, "", "Unknown option: -x\n"},
        {{"-type", "raw", "-type", "raw", "short.img"}, 1, "", "Unknown option: -type\n"},
        // Options and no names: nothing to parse.
        {{"-type", "raw"}, 0, "", ""},
        // The other programs' options are taken with their value and ignored.
        {{"-itype", "dsk", "-OSIDE", "1", "short.img"},
         0,
         raw_dump("Raw / POSIX disk image"),
         "Warning: option '-itype dsk \b' ignored.\nWarning: option '-OSIDE 1 \b' ignored.\n"},
        // Behind "--" a name may begin with '-'.
        {{"--", "-short.img"}, 0, raw_dump("Raw / POSIX disk image"), ""},
    };
    // The last case needs this file, so the copy must be made before the loop.
    std::filesystem::copy_file(dir_.file("short.img"), dir_.file("-short.img"));
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ProgramResult r = tavid(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(messages_of(r.err), c.err);
    }
}

// Every sample image, in whatever format, opens and prints its structure.
TEST_F(TavidTest, ParsesEverySample)
{
    const std::filesystem::path samples = TAV_SAMPLES_DIR;
    // A missing samples directory skips the test instead of failing it.
    if (!std::filesystem::is_directory(samples)) GTEST_SKIP() << "no samples in " << samples;
    unsigned parsed = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(samples)) {
        // Files directly in the top directory are passed over; samples are expected in folders
        // below it.
        if (!entry.is_regular_file() || entry.path().parent_path() == samples) continue;
        SCOPED_TRACE(entry.path().string());
        ProgramResult r = tavid({entry.path().string()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_FALSE(r.out.empty());
        EXPECT_TRUE(every_line_is_79_wide(r.out));
        // The exit code alone would not show a driver that prints no structure, since that is a
        // mere warning.
        EXPECT_EQ(r.err.find("does not support diagnostic parsing"), std::string::npos);
        ++parsed;
    }
    // With no samples found the loop checks nothing, and the test would pass without this.
    EXPECT_GT(parsed, 0u);
}

TEST(ConsoleCallbacks, ProgressHoldsOneLineOfStandardErrorOnATerminal)
{
    // The message has 28 characters, and 28 + 51 is 79. The return without a newline lets the next
    // message overwrite it.
    EXPECT_EQ(shown_on_terminal(stderr, [] { report_progress("Loading IMD file into memory"); }),
              "Loading IMD file into memory" + std::string(51, ' ') + "\r");
    EXPECT_EQ(shown_on_terminal(stderr, [] { report_progress(std::string(100, 'x').c_str()); }),
              std::string(79, 'x') + "\r");
    EXPECT_EQ(shown_on_terminal(stderr, [] { report_progress_end(); }),
              "\r" + std::string(79, ' ') + "\r");
    // A file shows nothing of it.
    EXPECT_EQ(written_to_file(stderr, [] {
                  // Called here with standard error going to a file, both callbacks must write
                  // nothing at all, not even the returns.
                  report_progress("Loading IMD file into memory");
                  report_progress_end();
              }),
              "");
}

TEST(ConsoleCallbacks, DiagnosticLinesAreCutOrPaddedAndCounted)
{
    // The count outlives a call and is shared by the whole process, so the test starts from a
    // known 0.
    reset_diag_lines();
    const std::string long_line(120, 'y');
    EXPECT_EQ(written_to_file(stdout, [&] {
                  print_diag_line("");
                  print_diag_line("00000000: 41");
                  print_diag_line(long_line.c_str());
              }),
              padded("") + padded("00000000: 41") + std::string(79, 'y') + "\n");
    // The empty line counts like the others, and the cut one counts once.
    EXPECT_EQ(diag_lines_printed(), 3u);
    reset_diag_lines();
    EXPECT_EQ(diag_lines_printed(), 0u);
}

}  // namespace
