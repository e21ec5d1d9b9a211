// The shared option routines, run in the test process.  Routines that end
// the process on a syntax error are run as death tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"
#include "programs_files.h"

namespace {

using testing::ExitedWithCode;

// An argument vector that the routines can change in place.
class Args {
public:
    // The words are copied into strings of the object's own, so a routine may change the
    // characters even though callers pass literals.
    Args(std::initializer_list<const char *> words) : words_(words.begin(), words.end())
    {
        // The pointers are taken only once words_ has its final size. Adding a string later could
        // move the others and leave ptrs_ pointing at freed or moved text.
        for (std::string &w : words_) ptrs_.push_back(w.data());
        // The closing null mirrors the argv of main and is not counted in argc.
        ptrs_.push_back(nullptr);
        argc = static_cast<int>(words_.size());
    }
    char **argv() { return ptrs_.data(); }
    // What a routine left behind: the first argc pointers, read as strings. Slots past argc are
    // not looked at, since they may hold stale pointers or the closing null, which cannot be made
    // into a string.
    std::vector<std::string> left() const
    {
        return std::vector<std::string>(ptrs_.begin(), ptrs_.begin() + argc);
    }

    // Public because the routines take it by reference and lower it as they remove words; left()
    // depends on that new value.
    int argc;

private:
    // Owns the text behind ptrs_. A copied Args would still point into the strings of its source,
    // so pass this class by reference.
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

using Words = std::vector<std::string>;

TEST(OptionSearch, FindsFirstMatchWithoutCaseAndOnlyBeforeEndMarker)
{
    struct Case {
        // The list only refers to an array of words. That array lives as long as cases because
        // cases is initialised directly from braces; a Case copied out of it would not keep the
        // words alive.
        std::initializer_list<const char *> args;
        const char *name;
        int index;
    };
    const Case cases[] = {
        {{"p", "-type", "x"}, "-type", 1},
        {{"p", "a", "-TYPE", "x"}, "-type", 2},
        {{"p", "-type", "x", "-type", "y"}, "-type", 1},
        {{"p", "a", "--", "-type", "x"}, "-type", -1},
        {{"p", "a", "-- ", "-type"}, "-type", 3},  // only "--" itself ends the options
        {{"p", "-type"}, "-itype", -1},
        {{"-type"}, "-type", -1},  // argument 0 is never an option
    };
    for (const Case &c : cases) {
        Args a(c.args);
        EXPECT_EQ(find_option(a.argc, a.argv(), c.name), c.index) << c.name;
    }
}

TEST(OptionSearch, RemoveArgShiftsTheRestDown)
{
    Args a({"p", "a", "b", "c"});
    remove_arg(a.argc, a.argv(), 1);
    EXPECT_EQ(a.left(), (Words{"p", "b", "c"}));
    // The index counts in the already shortened vector: p, b, c is left after the first call, so 2
    // now means "c".
    remove_arg(a.argc, a.argv(), 2);
    EXPECT_EQ(a.left(), (Words{"p", "b"}));
}

TEST(TypedOptions, TakeOptionAndValueOutOfTheVector)
{
    // Sixteen words, of which thirteen must go: six options with a value and one flag. Option
    // names match in any case, and a number stops at its first non-digit, so "12abc" gives 12 and
    // "1x" gives side 1.
    Args a({"p", "in", "-First", "12abc", "-side", "1x", "-otype", "AUTO", "-itype", "imd",
            "-n", "-5", "-label", "My disc", "-flag", "out"});
    // 99 is a value that the vector does not contain, which tells a variable that was written from
    // one that was left alone.
    uint16_t first = 99, last = 99;
    get_number_option(a.argc, a.argv(), "-first", &first);
    get_number_option(a.argc, a.argv(), "-last", &last);
    EXPECT_EQ(first, 12);
    EXPECT_EQ(last, 99);  // absent: left alone
    EXPECT_EQ(get_side_option(a.argc, a.argv(), "-side"), 1);
    // The first call removed "-side" and its value, so the same question now gets the answer for
    // an absent option, -1. The repeated calls below check the same for the others: 1 for a number
    // that must be nonzero, null for a name, 0 for a flag.
    EXPECT_EQ(get_side_option(a.argc, a.argv(), "-side"), -1);
    EXPECT_EQ(get_type_option(a.argc, a.argv(), "-otype"), nullptr);  // "auto" in any case
    EXPECT_STREQ(get_type_option(a.argc, a.argv(), "-itype"), "imd");
    EXPECT_EQ(get_nonzero_option(a.argc, a.argv(), "-n"), -5);
    EXPECT_EQ(get_nonzero_option(a.argc, a.argv(), "-n"), 1);
    char *label = get_name_option(a.argc, a.argv(), "-label");
    ASSERT_NE(label, nullptr);
    EXPECT_STREQ(label, "My disc");
    // The name is allocated for the caller, who releases it with free.
    std::free(label);
    EXPECT_EQ(get_name_option(a.argc, a.argv(), "-label"), nullptr);
    EXPECT_EQ(get_flag_option(a.argc, a.argv(), "-flag"), 1);
    EXPECT_EQ(get_flag_option(a.argc, a.argv(), "-flag"), 0);
    EXPECT_EQ(a.left(), (Words{"p", "in", "out"}));
}

TEST(TypedOptions, NumberKeepsSixteenBitsOfLongDigitStrings)
{
    Args a({"p", "-n", "70000", "-m", "99999999999999999999"});
    uint16_t n = 0, m = 0;
    get_number_option(a.argc, a.argv(), "-n", &n);
    get_number_option(a.argc, a.argv(), "-m", &m);
    // 70000 - 65536 = 4464 is what remains in sixteen bits. For -m, whose digits exceed even 64
    // bits, no value is compared; the count below only shows that both pairs were consumed.
    EXPECT_EQ(n, 70000 % 65536);
    EXPECT_EQ(a.argc, 1);
}

TEST(TypedOptionsDeathTest, BadOrMissingValuesEndTheProcess)
{
    struct Case {
        std::initializer_list<const char *> args;
        int routine;  // 0 number, 1 side, 2 type, 3 nonzero, 4 name
        const char *message;
    };
    const Case cases[] = {
        {{"p", "-first", "abc"}, 0, "Syntax error: -first must be followed by a number\n"},
        {{"p", "-first"}, 0, "Syntax error: -first must be followed by a number\n"},
        {{"p", "-side", "2"}, 1, "Syntax error: use '-side 0' or '-side 1'\n"},
        {{"p", "x", "-side"}, 1, "Syntax error: use '-side 0' or '-side 1'\n"},
        {{"p", "-itype"}, 2, "Syntax error: use '-itype <type>'\n"},
        {{"p", "-n", "0"}, 3, "Syntax error: use '-n nnn' where nnn is nonzero\n"},
        {{"p", "-n", "x"}, 3, "Syntax error: use '-n nnn' where nnn is nonzero\n"},
        {{"p", "-label"}, 4, "Syntax error: '-label' must be followed by a name.\n"},
    };
    // Indexed by Case::routine, so the order must match the numbering there and the switch below.
    const char *names[] = {"-first", "-side", "-itype", "-n", "-label"};
    for (const Case &c : cases) {
        Args a(c.args);
        const char *name = names[c.routine];
        // Runs in the child of the death test, so what it does to the vector is not seen by the
        // parent.
        auto run = [&] {
            uint16_t value = 0;
            switch (c.routine) {
            case 0: get_number_option(a.argc, a.argv(), name, &value); break;
            case 1: get_side_option(a.argc, a.argv(), name); break;
            case 2: get_type_option(a.argc, a.argv(), name); break;
            case 3: get_nonzero_option(a.argc, a.argv(), name); break;
            case 4: get_name_option(a.argc, a.argv(), name); break;
            }
            // Reached only when the routine returns instead of ending the process. Status 0 then
            // fails the test, which wants 1.
            std::exit(0);
        };
        // The whole message, taken literally.
        std::string pattern;
        for (const char *p = c.message; *p; ++p) {
            // Characters special to a regular expression get a backslash, so the final "name."
            // becomes "name\." and matches nothing but a dot.
            if (std::strchr("\\^$.|?*+()[]{}", *p)) pattern += '\\';
            pattern += *p;
        }
        // Anchored at both ends, so any further output on standard error fails the case as well.
        EXPECT_EXIT(run(), ExitedWithCode(1), "^" + pattern + "$") << c.message;
    }
}

TEST(IgnoredOptions, WarnAndTakeTheWordsOut)
{
    Args a({"p", "in", "-ITYPE", "dsk", "out"});
    testing::internal::CaptureStderr();
    // The last argument is how many words to take, here the option and its value.
    EXPECT_EQ(ignore_option(a.argc, a.argv(), "-itype", 2), 1);
    // The warning quotes the words as typed, not the name searched for. Each word is followed by a
    // space, and the backspace puts the closing quote over the last one.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: option '-ITYPE dsk \b' ignored.\n");
    EXPECT_EQ(a.left(), (Words{"p", "in", "out"}));

    // At the end of the vector only the option itself goes.
    Args b({"p", "in", "-comp"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(ignore_option(b.argc, b.argv(), "-comp", 2), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: option '-comp \b' ignored.\n");
    EXPECT_EQ(b.left(), (Words{"p", "in"}));

    Args c({"p", "in"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(ignore_option(c.argc, c.argv(), "-comp", 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(UnknownOptions, EndMarkerIsRemovedAndProtectsTheNamesBehindIt)
{
    // Only the first "--" is the marker. The second stands behind it and stays as an ordinary
    // name.
    Args a({"p", "in", "--", "-odd-name", "--"});
    reject_unknown_options(a.argc, a.argv());
    EXPECT_EQ(a.left(), (Words{"p", "in", "-odd-name", "--"}));
}

TEST(UnknownOptionsDeathTest, LeftOverOptionEndsTheProcess)
{
    // A lone dash counts as an unknown option, and "--types" is not taken for the end marker
    // although it starts like one.
    for (const char *word : {"-x", "-", "--types"}) {
        Args a({"p", "in", word, "out"});
        EXPECT_EXIT(reject_unknown_options(a.argc, a.argv()), ExitedWithCode(1),
                    std::string("^Unknown option: ") + word + "\n$");
    }
    // An option given twice: the second one is left over.
    Args b({"p", "-type", "a", "-type", "b", "in"});
    EXPECT_EXIT(
        {
            get_type_option(b.argc, b.argv(), "-type");
            reject_unknown_options(b.argc, b.argv());
        },
        ExitedWithCode(1), "^Unknown option: -type\n$");
}

TEST(GuessDriverType, PrefixesThenExtension)
{
    struct Case {
        const char *name;
        const char *type;
    };
    // A known prefix wins over the extension: "gotek720:x.imd" is gotek720, not imd. Prefixes are
    // case sensitive, so "GOTEK:x,1" falls back to dsk, while extensions are not. A drive is a
    // single letter and a colon, which "ab:" is not. Only the last extension counts, and a dot in
    // a directory name is none.
    const Case cases[] = {
        {"gotek:coll.img,3", "gotek1440"}, {"gotek144:x", "gotek1440"},
        {"gotek1440:x", "gotek1440"},      {"gotek72:x", "gotek720"},
        {"gotek720:x.imd", "gotek720"},    {"GOTEK:x,1", "dsk"},
        {"a:", "floppy"},                  {"ab:", "dsk"},
        {"fork:x", "remote"},              {"serial:com1", "remote"},
        {"image", "dsk"},                  {"disc.TD0", "tele"},
        {"disc.cqm", "copyqm"},            {"x.vorn", "vorn"},
        {"x.CFI", "cfi"},                  {"x.ufi", "rawalt"},
        {"x.floppyimage", "rawalt"},       {"x.vfd", "rawalt"},
        {"x.ssd", "rawalt"},               {"x.dsd", "rawalt"},
        {"x.tar.imd", "imd"},              {"x.img", "dsk"},
        {"dir.old/image", "dsk"},          {"x.", "dsk"},
    };
    for (const Case &c : cases) EXPECT_STREQ(guess_driver_type(c.name), c.type) << c.name;
}

TEST(FailureExitCode, CountsAndCapsAt255)
{
    EXPECT_EQ(failure_exit_code(0), 0);
    EXPECT_EQ(failure_exit_code(3), 3);
    EXPECT_EQ(failure_exit_code(255), 255);
    EXPECT_EQ(failure_exit_code(256), 255);  // would wrap to 0 as an exit status
    EXPECT_EQ(failure_exit_code(100000), 255);
}

// The comment buffer lives for the whole process, so each case runs in a
// child of its own and reports through its exit code.
TEST(CommentDeathTest, TextFromTheArgumentAFileOrStandardInput)
{
    // Made in the parent and shared by the children below. They leave through std::exit, which
    // does not destroy local objects, so no child runs the destructor of dir.
    tavtest::ScratchDir dir;
    const std::string file = dir.file("comment.txt");
    std::string long_line(100, 'x');
    tavtest::write_text(file, "first line\n" + long_line + "\n");

    // Status 2 stands for a wrong result. The count of 2 means that "-c" and its text are gone and
    // "in" is still there.
    EXPECT_EXIT(
        {
            Args a({"p", "-c", "Hello", "in"});
            const char *text = get_comment_option(a.argc, a.argv(), "-c");
            std::exit(text && std::strcmp(text, "Hello") == 0 && a.argc == 2 ? 0 : 2);
        },
        ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            std::string arg = "@" + file;
            Args a({"p", "-c", arg.c_str()});
            const char *text = get_comment_option(a.argc, a.argv(), "-c");
            std::exit(text && text == "first line\n" + long_line + "\n" ? 0 : 2);
        },
        ExitedWithCode(0), "");
    // The pattern has no anchor at its start because the message has the path of the scratch
    // directory before the file name.
    EXPECT_EXIT(
        {
            std::string arg = "@" + dir.file("missing.txt");
            Args a({"p", "-c", arg.c_str()});
            get_comment_option(a.argc, a.argv(), "-c");
            std::exit(0);
        },
        ExitedWithCode(1), "missing.txt: No such file or directory\n$");
}

TEST(CommentDeathTest, StandardInputEndsAtALoneDot)
{
    tavtest::ScratchDir dir;
    const std::string input = dir.file("stdin.txt");
    std::string long_line(100, 'y');
    tavtest::write_text(input, "one\n" + long_line + "\n.\nnot read\n");
    const std::string empty = dir.file("empty.txt");
    tavtest::write_text(empty, "");

    // The cast gives the list one element type; a bare nullptr would not deduce together with the
    // strings. Null stands for "-c" as the last word, with no value, which reads standard input
    // too.
    for (const char *option_value : {"@-", "@-ignored", static_cast<const char *>(nullptr)}) {
        // The streams are reopened in the child, so those of the test process stay as they are.
        // Status 3 means that the setup failed, 2 that the text was wrong.
        EXPECT_EXIT(
            {
                if (!std::freopen(input.c_str(), "r", stdin)) std::exit(3);
                if (!std::freopen("/dev/null", "w", stdout)) std::exit(3);
                Args a = option_value ? Args({"p", "-c", option_value}) : Args({"p", "-c"});
                const char *text = get_comment_option(a.argc, a.argv(), "-c");
                std::exit(text && text == "one\n" + long_line + "\n" && a.argc == 1 ? 0 : 2);
            },
            ExitedWithCode(0), "");
    }
    // Input that ends at once gives null rather than an empty comment.
    EXPECT_EXIT(
        {
            if (!std::freopen(empty.c_str(), "r", stdin)) std::exit(3);
            if (!std::freopen("/dev/null", "w", stdout)) std::exit(3);
            std::exit(read_comment_stdin() == nullptr ? 0 : 2);
        },
        ExitedWithCode(0), "");
}

TEST(CommentDeathTest, PromptsOnStandardOutput)
{
    tavtest::ScratchDir dir;
    const std::string input = dir.file("stdin.txt");
    const std::string output = dir.file("stdout.txt");
    tavtest::write_text(input, "a\n.\n");
    EXPECT_EXIT(
        {
            if (!std::freopen(input.c_str(), "r", stdin)) std::exit(3);
            if (!std::freopen(output.c_str(), "w", stdout)) std::exit(3);
            read_comment_stdin();
            std::fflush(stdout);
            std::exit(0);
        },
        ExitedWithCode(0), "");
    std::vector<uint8_t> bytes = tavtest::read_file(output);
    // One colon is printed for each line asked for: the first for "a", the second for the dot that
    // ends the input.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "Enter the comment. Use a dot on a line by itself to mark the end.\n::");
}

TEST(CommentDeathTest, BufferGrowsPastSixteenBits)
{
    // Seventy pieces of 1000 make 70000 characters, more than the 65535 that sixteen bits can
    // count. The option then adds to this text instead of replacing it, so "!" lands at index
    // 70000 and the length is 70001.
    EXPECT_EXIT(
        {
            std::string piece(1000, 'z');
            for (int i = 0; i < 70; ++i) append_comment(piece.c_str());
            Args a({"p", "-c", "!"});
            const char *text = get_comment_option(a.argc, a.argv(), "-c");
            std::exit(text && std::strlen(text) == 70001 && text[69999] == 'z' &&
                              text[70000] == '!'
                          ? 0
                          : 2);
        },
        ExitedWithCode(0), "");
}

}  // namespace
