// The information options (--version, --types, --formats), answered alike
// by all four programs, run end to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "programs_files.h"
#include "run_program.h"
#include "tavrin/tavrin.h"
#include "tavrin/version.h"

namespace {

using tavtest::program_path;
using tavtest::run_program;
using tavtest::RunOptions;

// The programs that must answer the information options identically; the tests of shared behaviour
// loop over this list.
const char *const kPrograms[] = {"tavconv", "tavid", "tavlabel", "tavgotek"};

// Builds one listing row. The format pads the name to 10 columns and also cuts it there, so "dsk"
// is followed by seven spaces before " : ". A row that would not fit in the buffer is cut short by
// snprintf.
std::string line(const char *name, const char *desc)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "   %-10.10s : %s\n", name, desc);
    return buf;
}

std::string expected_types()
{
    // The registry's own names and descriptions (its test holds them).
    std::string text = "Disk image types supported:\n\n";
    const char *name = nullptr, *desc = nullptr;
    for (int i = 0;
         tav_type_name(i, &name) == TAV_ERR_NONE && tav_type_desc(i, &desc) == TAV_ERR_NONE; ++i)
        text += line(name, desc);
    return text;
}

std::string expected_builtin_formats()
{
    // Order and trailing spaces count here as well. Descriptions may repeat, as for ibm320 and
    // pcpm320; the names differ. User-defined formats are not part of this text, and the test that
    // needs them appends their rows.
    static const char *const kFormats[][2] = {
        {"pcw180", "PCW / IBM 180k"},
        {"cpcsys", "CPC System"},
        {"cpcdata", "CPC Data"},
        {"pcw720", "PCW / IBM 720k"},
        {"pcw1440", "PcW16 / IBM 1440k "},
        {"ibm160", "IBM 160k (CP/M-86 / DOSPLUS)"},
        {"ibm320", "IBM 320k (CP/M-86 / DOSPLUS)"},
        {"ibm360", "IBM 360k (CP/M-86 / DOSPLUS)"},
        {"ibm720", "IBM 720k (HDXPAND)"},
        {"ibm1200", "IBM 1.2M (HDXPAND)"},
        {"ibm1440", "IBM 1.4M (HDXPAND)"},
        {"acorn160", "Acorn 160k"},
        {"acorn320", "Acorn 320k"},
        {"acorn640", "Acorn 640k"},
        {"acorn800", "Acorn 800k"},
        {"acorn1600", "Acorn 1600k"},
        {"pcw800", "PCW 800k"},
        {"pcw200", "PCW 200k"},
        {"bbc100", "BBC 100k"},
        {"bbc200", "BBC 200k"},
        {"mbee400", "Microbee 400k"},
        {"mgt800", "MGT 800k"},
        {"trdos640", "TR-DOS 640k"},
        {"ampro200", "Ampro 40 track single-sided"},
        {"ampro400d", "Ampro 40 track double-sided"},
        {"ampro400s", "Ampro 80 track single-sided"},
        {"ampro800", "Ampro 80 track double-sided"},
        {"pcw1200", "PcW16 / IBM 1200k "},
        {"mac400", "Macintosh GCR 400k"},
        {"mac800", "Macintosh GCR 800k"},
        {"myz80", "MYZ80 8Mb"},
        {"pcpm320", "IBM 320k (CP/M-86 / DOSPLUS)"},
    };
    std::string text = "Disk formats supported:\n\n";
    for (const auto &format : kFormats) text += line(format[0], format[1]);
    return text;
}

// No configuration file may leak in from the machine running the tests.
RunOptions isolated(const tavtest::ScratchDir &home)
{
    RunOptions options;
    // The programs read tavrinrc from the directory in TAVRIN and .tavrinrc from HOME. Callers
    // pass an empty directory as home, so the listing holds built-in formats only.
    options.env = {{"TAVRIN", std::nullopt}, {"HOME", home.path()}};
    return options;
}

TEST(InfoOptions, EveryProgramAnswersTheListings)
{
    tavtest::ScratchDir home;
    // The pieces are joined at compile time, which requires TAVRIN_VERSION to be a string literal.
    const std::string version = "tavrin version " TAVRIN_VERSION "\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // One or two dashes, any letter case and additional plain arguments must make no difference.
    // When several kinds are asked for, only the first in precedence is printed, whatever their
    // order on the command line: "--types --version" gives the version alone.
    const Case cases[] = {
        {{"--version"}, version},
        {{"-version"}, version},
        {{"-VERSION"}, version},
        {{"x.img", "--Types"}, expected_types()},
        {{"-types"}, expected_types()},
        {{"--formats"}, expected_builtin_formats()},
        {{"-FORMATS", "a", "b"}, expected_builtin_formats()},
        // Several kinds at once: version first, then formats, then types.
        {{"--types", "--version"}, version},
        {{"--types", "--formats"}, expected_builtin_formats()},
    };
    // Four programs and nine cases make 36 runs, so each message names the program and the first
    // argument.
    for (const char *program : kPrograms) {
        for (const Case &c : cases) {
            auto result = run_program(program_path(program), c.args, isolated(home));
            EXPECT_EQ(result.exit_code, 0) << program << " " << c.args[0];
            EXPECT_EQ(result.out, c.out) << program << " " << c.args[0];
            // A listing is a normal result, so nothing may appear on standard error.
            EXPECT_EQ(result.err, "") << program << " " << c.args[0];
        }
    }
}

TEST(InfoOptions, OptionsBehindEndMarkerAreNotListings)
{
    tavtest::ScratchDir home;
    for (const char *program : kPrograms) {
        auto result = run_program(program_path(program), {"--", "--version"}, isolated(home));
        EXPECT_EQ(result.exit_code, 1) << program;
        EXPECT_EQ(result.out.find("tavrin version"), std::string::npos) << program;
    }
}

TEST(InfoOptions, FormatsListUserFormatsAfterTheBuiltInOnes)
{
    tavtest::ScratchDir tavrin_dir, home;
    // The file in the TAVRIN directory has no leading dot, unlike the one in HOME. It also shows
    // that spaces around "=" are accepted, that keys other than the description don't appear in
    // the listing, and that a section whose name starts with "-" is left out.
    tavtest::write_text(tavrin_dir.file("tavrinrc"),
                        "[first]\ndescription=First of TAVRIN\ncylinders=80\n"
                        "[-hidden]\ndescription=never listed\n"
                        "[second]\ndescription = Second of TAVRIN\n");
    tavtest::write_text(home.file(".tavrinrc"), "; a comment\n[homefmt]\ndescription=From HOME\n");

    RunOptions options;
    // Both variables point to scratch directories, so the two files above are the only
    // configuration. Sections are read as first, -hidden, second, homefmt; each goes to the head,
    // and the listing therefore ends with homefmt, second, first.
    options.env = {{"TAVRIN", tavrin_dir.path()}, {"HOME", home.path()}};
    // New sections go to the head of the list: the file read last, and its
    // last section, come first.
    const std::string expected = expected_builtin_formats() + line("homefmt", "From HOME") +
                                 line("second", "Second of TAVRIN") +
                                 line("first", "First of TAVRIN");
    for (const char *program : kPrograms) {
        auto result = run_program(program_path(program), {"--formats"}, options);
        EXPECT_EQ(result.exit_code, 0) << program;
        // Exact equality also proves that the hidden section is absent.
        EXPECT_EQ(result.out, expected) << program;
    }
}

// Without arguments each program treats the call as a mistake: it exits with 1, keeps standard
// output empty and writes its usage to standard error.
TEST(InfoOptions, OtherProgramsShowUsageOtherwise)
{
    tavtest::ScratchDir home;
    const struct {
        const char *program;
        const char *name;
    } cases[] = {{"tavid", "TAVID"}, {"tavlabel", "TAVLABEL"}, {"tavgotek", "TAVGOTEK"},
                 {"tavconv", "TAVCONV"}};
    for (const auto &c : cases) {
        auto result = run_program(program_path(c.program), {}, isolated(home));
        EXPECT_EQ(result.exit_code, 1) << c.program;
        EXPECT_EQ(result.out, "") << c.program;
        // A match at position 0 means that the text begins this way. Only the heading and the
        // upper-case program name are fixed; the rest of the usage text may change freely.
        EXPECT_EQ(result.err.rfind(std::string("Syntax: \n      ") + c.name, 0), 0u)
            << c.program << ": " << result.err;
    }
}

}  // namespace
