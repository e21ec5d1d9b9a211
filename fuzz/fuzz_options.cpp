// The programs' command-line parsing on arbitrary argument vectors: each
// program's sequence of option routines (tavconv, tavid, tavlabel,
// tavgotek), then the driver type guessed from every name that is left.
// The routines work on the vector in place and must stay inside it; after
// them the vector is still ended by a null entry, and once the unknown-
// option check has passed no option is left before the names.
//
// A syntax error ends a program with exit code 1.  This target is linked
// with exit wrapped (see CMakeLists.txt): an exit during a parse comes back
// here as the end of that input, which is a result like any other.  The
// routines hold no objects with destructors at the points where they exit,
// so nothing is skipped by the jump.
//
// Input: words separated by newlines; the first byte chooses the program.
// A word that starts with a byte below 0x20 stands for one of the options
// the programs know (by that byte), so that the fuzzer finds them at once.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "labels.h"
#include "options.h"
#include "tavconv.h"

namespace {

jmp_buf g_exit_jump;
bool g_parsing = false;

constexpr const char *kOptions[] = {
    "-itype", "-otype", "-icomp", "-ocomp", "-format", "-type",  "-comp",     "-side",
    "-iside", "-oside", "-oemid", "-fsid",  "-label",  "-bootlabel", "-dirlabel", "-first",
    "-last",  "-720",   "--720",  "--help", "--",     "auto",   "AUTO",      "-",
};

void tavconv(int &argc, char **argv)
{
    ignore_option(argc, argv, "-type", 2);
    ignore_option(argc, argv, "-comp", 2);
    get_type_option(argc, argv, "-itype");
    get_type_option(argc, argv, "-otype");
    get_type_option(argc, argv, "-icomp");
    get_type_option(argc, argv, "-ocomp");
    get_format_option("-format", argc, argv);
    reject_unknown_options(argc, argv);
}

void tavid(int &argc, char **argv)
{
    for (const char *option : {"-itype", "-iside", "-icomp", "-otype", "-oside", "-ocomp"})
        ignore_option(argc, argv, option, 2);
    get_type_option(argc, argv, "-type");
    get_type_option(argc, argv, "-comp");
    find_option(argc, argv, "--help");
    reject_unknown_options(argc, argv);
}

void tavlabel(int &argc, char **argv, LabelTexts &labels)
{
    for (const char *option : {"-itype", "-iside", "-icomp", "-otype", "-oside", "-ocomp"})
        ignore_option(argc, argv, option, 2);
    get_type_option(argc, argv, "-type");
    get_type_option(argc, argv, "-comp");
    get_side_option(argc, argv, "-side");
    get_label_options(argc, argv, labels);
}

void tavgotek(int &argc, char **argv)
{
    uint16_t first = 0, last = 999;
    get_number_option(argc, argv, "-first", &first);
    get_number_option(argc, argv, "-last", &last);
    int at = find_option(argc, argv, "-720");
    if (at < 0) at = find_option(argc, argv, "--720");
    if (at >= 0) remove_arg(argc, argv, at);
    get_nonzero_option(argc, argv, "-side");
    get_flag_option(argc, argv, "--help");
    reject_unknown_options(argc, argv);
}

// Runs one program's parse; false when it ended in a syntax error.
bool parse(unsigned program, int &argc, char **argv, LabelTexts &labels)
{
    if (setjmp(g_exit_jump) != 0) return false;
    g_parsing = true;
    switch (program) {
    case 0: tavconv(argc, argv); break;
    case 1: tavid(argc, argv); break;
    case 2: tavlabel(argc, argv, labels); break;
    default: tavgotek(argc, argv); break;
    }
    g_parsing = false;
    return true;
}

}  // namespace

extern "C" [[noreturn]] void __real_exit(int code);

// Every call of exit in this program comes here (the linker's --wrap).
extern "C" [[noreturn]] void __wrap_exit(int code)
{
    if (g_parsing) {
        g_parsing = false;
        longjmp(g_exit_jump, 1);
    }
    __real_exit(code);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    if (size < 1 || size > 4096) return 0;
    const unsigned program = data[0] % 4;
    std::vector<std::string> words{"prog"};
    std::string word;
    for (size_t i = 1; i <= size; ++i) {
        if (i == size || data[i] == '\n') {
            if (!word.empty() && static_cast<unsigned char>(word[0]) < 0x20)
                word = kOptions[static_cast<unsigned char>(word[0]) %
                                (sizeof kOptions / sizeof kOptions[0])];
            words.push_back(word);
            word.clear();
        } else if (data[i] != 0) {
            word += static_cast<char>(data[i]);
        }
    }
    // The vector holds exactly the words and the null entry after them, so
    // that a routine writing past it is caught.
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());

    LabelTexts labels;
    const bool parsed = parse(program, argc, argv.data(), labels);
    if (argc < 0 || argc > static_cast<int>(words.size()) || argv[argc] != nullptr) std::abort();
    bool end_marker = false;
    for (const std::string &w : words) end_marker |= w == "--";
    if (parsed && program != 2 && !end_marker) {
        // The unknown-option check passed: no option is left (behind a
        // "--" a name may begin with '-').
        for (int i = 1; i < argc; ++i)
            if (argv[i][0] == '-') std::abort();
    }
    for (int i = 1; i < argc; ++i) (void)guess_driver_type(argv[i]);
    return 0;
}
