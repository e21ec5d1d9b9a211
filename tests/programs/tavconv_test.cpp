// tavconv run end to end on images the tests build themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "programs_files.h"
#include "run_program.h"
#include "tavrin/tavrin.h"

namespace {

using tavtest::ProgramResult;
using tavtest::program_path;
using tavtest::read_file;
using tavtest::RunOptions;
using tavtest::ScratchDir;
using tavtest::sectors_of;
using tavtest::write_file;

// UsageForTooFewNamesOrHelp compares this text with the whole of standard error, so spacing and
// blank lines count: a change to the program's help text needs the same change here.
const std::string kUsage =
    "Syntax: \n      TAVCONV {options} in-image out-image\n"
    "\nOptions are:\n-itype <type>   type of input disc image\n"
    "-otype <type>   type of output disc image\n"
    "                'TAVCONV -types' lists valid types.\n"
    "-format         Force a specified format name\n"
    "                'TAVCONV -formats' lists valid formats.\n"
    "\nDefault in-image type is autodetect.\nDefault out-image type is VORN.\n\n"
    "eg: TAVCONV diag800b._01 diag800b.vorn\n"
    "    TAVCONV -otype raw diag800b._01 diag800b.ufi\n";

// A return, 37 blanks and a return: this wipes the first 37 columns and leaves the cursor at the
// left edge.
const std::string kLineClear = "\r" + std::string(37, ' ') + "\r";

// Builds the exact bytes expected for one redrawn progress line. The width pads a short message to
// 79 columns and the precision cuts a long one there, so each line covers the one before it.
// "Checking geometry" is 17 characters, so 62 blanks follow it before the return. With the return
// and the terminator that makes 81 bytes, which fit the buffer.
std::string progress(const char *message)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "%-79.79s\r", message);
    return buf;
}

// Each test gets a fresh fixture object, and so its own scratch folders and input image. Commands
// name files relative to dir_, where the program runs, while the checks reach the same files
// through path(). The image kept in memory is what converted sectors are compared with.
class TavconvTest : public testing::Test {
protected:
    void SetUp() override
    {
        image_ = tavtest::make_fat_image(tavtest::kFat720);
        input_ = dir_.file("in.img");
        write_file(input_, image_);
    }

    // The terminal setting defaults to none, so a test sees piped output unless it asks for a
    // terminal.
    ProgramResult tavconv(const std::vector<std::string> &args,
                          RunOptions::Terminal terminal = RunOptions::Terminal::none)
    {
        tavtest::RunOptions options =
            tavtest::own_environment(home_.path(), tmp_.path(), dir_.path());
        options.terminal = terminal;
        return tavtest::run_program(program_path("tavconv"), args, options);
    }

    // Nothing temporary may be left: neither in TMP nor beside the output.
    void expect_clean(const std::vector<std::string> &expected_files)
    {
        EXPECT_TRUE(tmp_.entries().empty());
        // Both lists are sorted, so neither the folder's listing order nor the caller's order
        // matters. The comparison is exact: a stray file fails it just as a missing one does.
        std::vector<std::string> files = dir_.entries();
        std::sort(files.begin(), files.end());
        std::vector<std::string> expected = expected_files;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);
    }

    std::string path(const std::string &name) const { return dir_.file(name); }

    ScratchDir dir_, tmp_, home_;
    // The bytes written to in.img. Tests compare against this copy, so it also shows whether the
    // input file itself was altered.
    std::vector<uint8_t> image_;
    std::string input_;
};

TEST_F(TavconvTest, DefaultOutputIsVornWithEverySectorIntact)
{
    for (const char *otype : {"", "auto", "AUTO"}) {
        std::vector<std::string> args;
        // An entry with no characters adds no option, so the run then has just the two names and
        // relies on the default type.
        if (*otype) args = {"-otype", otype};
        args.insert(args.end(), {"in.img", "out.vorn"});
        ProgramResult r = tavconv(args);
        ASSERT_EQ(r.exit_code, 0) << otype << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "Input driver: Raw file driver (alternate sides) \n"
                         "Output driver:Tavrin block store\n");
        // The output file holds more than sector data, so its sectors are read back and compared,
        // not the file's own bytes.
        EXPECT_EQ(sectors_of(path("out.vorn"), "vorn"), image_) << otype;
        expect_clean({"in.img", "out.vorn"});
        // The next pass must create the file itself; a leftover would let a run that wrote nothing
        // pass the sector check.
        std::filesystem::remove(path("out.vorn"));
    }
}

// Progress lines are redrawn in place: only a terminal shows them.  Piped
// into a log, standard output holds the driver lines and nothing else.
TEST_F(TavconvTest, ProgressIsShownOnATerminalOnly)
{
    const std::string drivers =
        "Input driver: Raw file driver (alternate sides) \nOutput driver:IMD file driver\n";
    ProgramResult r = tavconv({"-otype", "imd", "in.img", "out.imd"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, drivers);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.err, "");

    std::filesystem::remove(path("out.imd"));
    r = tavconv({"-otype", "imd", "in.img", "out.imd"}, RunOptions::Terminal::out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // On a terminal the driver lines are mixed with progress text, so this looks for them within
    // the output instead of comparing all of it.
    EXPECT_NE(r.out.find(drivers), std::string::npos) << r.out;
    for (const char *stage : {"Checking compression: Squeeze (Huffman coding)...",
                              "Reading source file...", "Checking geometry",
                              "Writing destination...", "Writing IMD file"})
        EXPECT_NE(r.out.find(progress(stage)), std::string::npos) << stage;
    // This is the full-width wipe of 79 blanks. It cannot satisfy the kLineClear check that
    // follows, because there the second return must come after exactly 37 blanks.
    EXPECT_NE(r.out.find("\r" + std::string(79, ' ') + "\r"), std::string::npos);
    EXPECT_NE(r.out.find(kLineClear), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sectors_of(path("out.imd"), "imd"), image_);

    // A failure: the error goes to standard error as before, piped or not,
    // and the log still holds no carriage return.
    write_file(path("noise.img"), std::vector<uint8_t>(1000, 0x5A));
    for (auto terminal : {RunOptions::Terminal::none, RunOptions::Terminal::out}) {
        r = tavconv({"-format", "pcw720", "noise.img", "out.vorn"}, terminal);
        EXPECT_EQ(r.exit_code, 1);
        // rfind with position 0 can match only at the start of the string, so this is a "starts
        // with" test. The text after the stage name is left open.
        EXPECT_EQ(r.err.rfind("\nConverting: ", 0), 0u) << r.err;
        if (terminal == RunOptions::Terminal::none)
            EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
        else
            EXPECT_NE(r.out.find(kLineClear), std::string::npos) << r.out;
    }
}

TEST_F(TavconvTest, RoundTripThroughEachWritableFormat)
{
    // Each layout is paired with a named format of the same geometry, which the logical type needs
    // in order to be written at all.
    const struct {
        const char *name;
        tavtest::FatLayout layout;
        const char *format;  // the matching named format
    } discs[] = {{"360K", tavtest::kFat360, "ibm360"},
                 {"720K", tavtest::kFat720, "pcw720"},
                 {"1440K", tavtest::kFat1440, "pcw1440"}};
    for (const auto &disc : discs) {
        const std::vector<uint8_t> image = tavtest::make_fat_image(disc.layout);
        // Replaces the 720K image that SetUp wrote, so in.img matches the disc of this pass.
        write_file(input_, image);
        for (const char *type : {"vorn", "imd", "dsk", "edsk", "logical", "rawoo", "rawob"}) {
            SCOPED_TRACE(std::string(disc.name) + " " + type);
            ProgramResult there = tavconv({"-otype", type, "in.img", "mid"});
            // For this type the first run is expected to fail. The second run's result replaces it
            // in the same variable, so the success check below serves every type.
            if (std::string(type) == "logical") {
                // A logical image records no geometry, so its import needs one.
                EXPECT_EQ(there.exit_code, 1);
                EXPECT_NE(there.err.find("-format option"), std::string::npos) << there.err;
                there = tavconv({"-otype", type, "-format", disc.format, "in.img", "mid"});
            }
            ASSERT_EQ(there.exit_code, 0) << there.err;
            ProgramResult back = tavconv({"-itype", type, "-otype", "raw", "mid", "back.img"});
            ASSERT_EQ(back.exit_code, 0) << back.err;
            // A raw file can be compared byte for byte with the image, so this one check covers
            // both the way out and the way back.
            EXPECT_EQ(read_file(path("back.img")), image);
            expect_clean({"in.img", "mid", "back.img"});
            // Both files go before the next type, so that each pass starts with in.img alone and
            // expect_clean sees only files made by that pass.
            std::filesystem::remove(path("mid"));
            std::filesystem::remove(path("back.img"));
        }
    }
}

TEST_F(TavconvTest, UsageForTooFewNamesOrHelp)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"in.img"},
        {"--help", "in.img", "out.vorn"},
        {"in.img", "out.vorn", "--HELP"},
        {"-otype", "imd", "in.img"},  // one name once the options are out
        {"-format", "pcw720", "in.img"},
    };
    // Asking for help also ends with exit code 1 and writes to standard error, the same as a
    // missing name. The option is recognised in either case and on either side of the names.
    for (const auto &args : cases) {
        ProgramResult r = tavconv(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, kUsage);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(read_file(input_), image_);
    expect_clean({"in.img"});
}

TEST_F(TavconvTest, SyntaxErrorsEndBeforeAnyFileIsTouched)
{
    // The messages are compared whole. The two rows that end in an option leave it without its
    // value. In the last row the first -otype is accepted and the second is reported as unknown,
    // so an option counts once.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-format", "nosuch", "in.img", "out"}, "Format name nosuch not recognised.\n"},
        {{"in.img", "out", "-format"}, "Syntax error: use '-format <format>'\n"},
        {{"in.img", "out", "-otype"}, "Syntax error: use '-otype <type>'\n"},
        {{"-bogus", "in.img", "out"}, "Unknown option: -bogus\n"},
        {{"-otype", "imd", "-otype", "dsk", "in.img", "out"}, "Unknown option: -otype\n"},
    };
    for (const auto &c : cases) {
        ProgramResult r = tavconv(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // No row may have created "out", even where the names were valid.
    expect_clean({"in.img"});
}

TEST_F(TavconvTest, IgnoredOptionsWarnAndTheConversionGoesOn)
{
    // Each ignored option takes its value with it; otherwise "imd" and "sq" would be counted as
    // image names. Options may also stand between the two names.
    ProgramResult r = tavconv({"-type", "imd", "in.img", "-COMP", "sq", "out.vorn"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The warning holds a blank and then a backspace, so on a terminal the closing quote is drawn
    // over the blank. The option is shown in the case it was typed.
    EXPECT_EQ(r.err, "Warning: option '-type imd \b' ignored.\n"
                     "Warning: option '-COMP sq \b' ignored.\n");
    EXPECT_EQ(sectors_of(path("out.vorn")), image_);
}

TEST_F(TavconvTest, NamesAfterEndMarkerAreImages)
{
    // The names now begin with a dash like options do, so real options have to stand before the
    // "--" marker.
    std::filesystem::rename(input_, path("-in.img"));
    ProgramResult r = tavconv({"-otype", "imd", "--", "-in.img", "-out.imd"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(sectors_of(path("-out.imd")), image_);
}

TEST_F(TavconvTest, FormatOptionMatchesWithoutCase)
{
    // The image's own geometry record wins, so the sectors are unchanged.
    ProgramResult r = tavconv({"-format", "PCW720", "-otype", "imd", "in.img", "out.imd"});
    // An unrecognised format name ends the run with exit code 1, so success here shows that the
    // upper-case name was matched.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(sectors_of(path("out.imd")), image_);
}

TEST_F(TavconvTest, CompressionOptions)
{
    ProgramResult none = tavconv({"-icomp", "none", "-ocomp", "none", "in.img", "a.vorn"});
    ASSERT_EQ(none.exit_code, 0) << none.err;
    EXPECT_EQ(sectors_of(path("a.vorn")), image_);
    ProgramResult detect = tavconv({"-icomp", "auto", "-ocomp", "AUTO", "in.img", "b.vorn"});
    ASSERT_EQ(detect.exit_code, 0) << detect.err;
    EXPECT_EQ(sectors_of(path("b.vorn")), image_);

    // Unlike an unknown format name, an unknown compression name is not a syntax error: it is
    // reported by the opening stage, and c.vorn must not appear.
    ProgramResult unknown = tavconv({"-ocomp", "nosuch", "in.img", "c.vorn"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.err.rfind("\nOpening: ", 0), 0u) << unknown.err;
    expect_clean({"in.img", "a.vorn", "b.vorn"});
}

TEST_F(TavconvTest, SqueezedOutputReadsBackAndRecordsItsOwnName)
{
    ProgramResult r = tavconv({"-otype", "imd", "-ocomp", "sq", "in.img", "disc.imd.SQ"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<uint8_t> squeezed = read_file(path("disc.imd.SQ"));
    // Guards the reads below: the name starts at offset 4, and "disc.imd" takes 8 bytes plus a
    // terminator, so at least 13 bytes are needed.
    ASSERT_GT(squeezed.size(), 12u);
    EXPECT_EQ(squeezed[0], 0x76);
    EXPECT_EQ(squeezed[1], 0xFF);
    // The recorded name is the output's own with the .SQ ending dropped, not the name of some
    // temporary file used while writing.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(squeezed.data()) + 4), "disc.imd");

    // Read back with the compression and the driver detected.
    r = tavconv({"-otype", "raw", "disc.imd.SQ", "back.img"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(path("back.img")), image_);

    // A failed conversion leaves the squeezed file as it was.
    write_file(path("noise.img"), std::vector<uint8_t>(1000, 0x5A));
    r = tavconv({"-otype", "imd", "-ocomp", "sq", "noise.img", "disc.imd.SQ"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(path("disc.imd.SQ")), squeezed);
    expect_clean({"in.img", "noise.img", "disc.imd.SQ", "back.img"});
}

TEST_F(TavconvTest, OpenFailuresReportTheOpeningStage)
{
    ProgramResult missing = tavconv({"nosuch.img", "out.vorn"});
    EXPECT_EQ(missing.exit_code, 1);
    // The driver lines are printed even when opening fails, with "(null)" for a side that was not
    // opened.
    EXPECT_NE(missing.out.find("Input driver: (null)\nOutput driver:(null)\n"), std::string::npos)
        << missing.out;
    EXPECT_EQ(missing.err.rfind("\nOpening: ", 0), 0u) << missing.err;

    ProgramResult bad_type = tavconv({"-itype", "nosuch", "in.img", "out.vorn"});
    EXPECT_EQ(bad_type.exit_code, 1);
    // The reason is taken from the library, so this check follows its wording, while the stage
    // name in front is fixed here.
    EXPECT_EQ(bad_type.err, std::string("\nOpening: ") + tav_strerror(TAV_ERR_DRIVER_NOT_FOUND) +
                                "\n");

    ProgramResult bad_otype = tavconv({"-otype", "nosuch", "in.img", "out.vorn"});
    EXPECT_EQ(bad_otype.exit_code, 1);
    // The input driver is named and the output is not, which shows that the input was opened
    // before the output type was looked up.
    EXPECT_NE(bad_otype.out.find("Input driver: Raw file driver (alternate sides) \n"
                                 "Output driver:(null)\n"),
              std::string::npos);
    EXPECT_EQ(bad_otype.err, std::string("\nOpening: ") +
                                 tav_strerror(TAV_ERR_DRIVER_NOT_FOUND) + "\n");
    expect_clean({"in.img"});
}

TEST_F(TavconvTest, RefusesToConvertAFileOntoItself)
{
    ASSERT_EQ(link(input_.c_str(), path("hard.img").c_str()), 0);
    ASSERT_EQ(symlink("in.img", path("soft.img").c_str()), 0);
    for (const char *output : {"in.img", "./in.img", "hard.img", "soft.img"}) {
        ProgramResult r = tavconv({"-otype", "raw", "in.img", output});
        EXPECT_EQ(r.exit_code, 1) << output;
        EXPECT_EQ(r.err, "\nOpening: Input and output are the same file.\n") << output;
        // The driver lines come first, as with every other outcome; the
        // output was never created.
        EXPECT_EQ(r.out, "Input driver: Raw file driver (alternate sides) \nOutput driver:(null)\n");
        EXPECT_EQ(read_file(input_), image_) << output;
    }
    expect_clean({"in.img", "hard.img", "soft.img"});
}

TEST_F(TavconvTest, FailedConversionLeavesAnExistingOutputUntouched)
{
    const std::vector<uint8_t> precious = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};
    write_file(path("out.imd"), precious);

    // A failure when the output is created.
    ProgramResult r = tavconv({"-otype", "floppy", "in.img", "out.imd"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(path("out.imd")), precious);

    // A failure while converting: an input whose geometry cannot be found.
    write_file(path("noise.img"), std::vector<uint8_t>(1000, 0x5A));
    for (const char *type : {"vorn", "imd", "raw"}) {
        // The output name stays the same for every type, so each run has the same existing file to
        // lose.
        r = tavconv({"-otype", type, "noise.img", "out.imd"});
        EXPECT_EQ(r.exit_code, 1) << type;
        EXPECT_EQ(read_file(path("out.imd")), precious) << type;
    }
    expect_clean({"in.img", "noise.img", "out.imd"});
}

TEST_F(TavconvTest, ConversionFailuresReportTheirStage)
{
    write_file(path("noise.img"), std::vector<uint8_t>(1000, 0x5A));

    // No geometry can be found and none was given.
    ProgramResult r = tavconv({"noise.img", "out.vorn"});
    EXPECT_EQ(r.exit_code, 1);
    // This message is compared whole: it stands without the "Converting:" stage name that other
    // failures in the conversion carry.
    EXPECT_EQ(r.err, "This conversion requires the format to be specified manually with the\n"
                     "-format option.\n");
    EXPECT_EQ(r.out.find('\r'), std::string::npos);

    // With a format the image is far too short for it.
    r = tavconv({"-format", "pcw720", "noise.img", "out.vorn"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("\nConverting: ", 0), 0u) << r.err;
    expect_clean({"in.img", "noise.img"});

    // A device that takes no data (a node of our own, never one of the
    // system's): written in place, and the system's own text for the
    // failure survives the clean-up.
    if (geteuid() == 0) {
        ASSERT_EQ(mknod(path("full").c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
        r = tavconv({"-otype", "raw", "in.img", "full"});
        EXPECT_EQ(r.exit_code, 1);
        // Either stage is accepted, since buffered data may not reach the device until the output
        // is closed.
        EXPECT_TRUE(r.err == "\nConverting: No space left on device\n" ||
                    r.err == "\nFinalizing: No space left on device\n")
            << r.err;
        struct stat st;
        ASSERT_EQ(lstat(path("full").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));   // still the node, never removed
    }
}

TEST_F(TavconvTest, ReplacedOutputKeepsItsPermissionsAndLinks)
{
    write_file(path("target.imd"), {1, 2, 3});
    ASSERT_EQ(chmod(path("target.imd").c_str(), 0640), 0);
    ASSERT_EQ(symlink("target.imd", path("link.imd").c_str()), 0);

    ProgramResult r = tavconv({"-otype", "imd", "in.img", "link.imd"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct stat st;
    // lstat looks at the link itself, to show it was not replaced by a plain file. The stat call
    // below follows it to the target, whose mode and sectors are then checked.
    ASSERT_EQ(lstat(path("link.imd").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(path("target.imd").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(sectors_of(path("target.imd")), image_);

    // A new output gets the usual permissions for a new file.
    r = tavconv({"-otype", "imd", "in.img", "new.imd"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The umask can be read only by setting it, so it is set to 0 and put back at once; no file
    // should be created between the two calls. With a mask of 022 the expected mode is 0666 & ~022
    // = 0644.
    mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat(path("new.imd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    expect_clean({"in.img", "target.imd", "link.imd", "new.imd"});
}

TEST_F(TavconvTest, OutputInAnotherDirectory)
{
    ScratchDir other;
    ProgramResult r = tavconv({"-otype", "edsk", "in.img", other.file("out.dsk")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The output must be the sole entry, so nothing temporary may stay beside it in this folder
    // either.
    EXPECT_EQ(other.entries(), std::vector<std::string>{"out.dsk"});
    EXPECT_EQ(sectors_of(other.file("out.dsk")), image_);

    // The folder "nodir" does not exist, so the output cannot be created, and the failure belongs
    // to the opening stage.
    ProgramResult missing_dir = tavconv({"in.img", other.file("nodir/out.vorn")});
    EXPECT_EQ(missing_dir.exit_code, 1);
    EXPECT_EQ(missing_dir.err.rfind("\nOpening: ", 0), 0u);
}

}  // namespace
