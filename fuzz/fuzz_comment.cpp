// The comment readers of the option routines on arbitrary text: a comment
// file ("-c @file") and standard input ("-c @-", or "-c" as the last word),
// which ends at a line that is a lone dot.
//
// The readers append to one process-wide buffer that is never emptied, so
// each reading runs in a child process of its own, which starts from an
// empty buffer and so can check what it read:
//   - from a file without zero bytes, the comment is the whole file (no
//     comment at all for an empty file);
//   - from standard input, it is a part of the text from its start that
//     stops before a line that is a lone dot, if it stops early.
// A child that fails a check, or dies, makes the parent abort with the
// input.  (Coverage of the readers is not fed back from the children; the
// readers are short loops, which the random texts cover as they are.)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "options.h"
#include "tavrin/tempfile.h"

using namespace tavrin;

namespace {

// Runs check in a child; false when the child did not end with code 0.
template <typename Check>
bool in_child(Check check)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return true;   // no child to be had: nothing was checked
    if (pid == 0) _exit(check() ? 0 : 3);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool is_prefix(const char *text, const std::string &of)
{
    return std::strlen(text) <= of.size() && of.compare(0, std::strlen(text), text) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    if (size > 8192) return 0;
    const std::string content(reinterpret_cast<const char *>(data), size);
    fuzz_common::InputFile input(data, size);
    char *prompts = nullptr;
    if (!input.name() || tav_make_temp("TV", "wb", &prompts, nullptr) != 0) return 0;
    const std::string file = input.name();
    const std::string out = prompts;
    std::free(prompts);

    const bool file_ok = in_child([&] {
        std::string arg = "@" + file;
        char *argv[] = {const_cast<char *>("prog"), const_cast<char *>("-c"), arg.data(), nullptr};
        int argc = 3;
        const char *text = get_comment_option(argc, argv, "-c");
        if (argc != 1 || argv[1] != nullptr) return false;
        if (content.find('\0') != std::string::npos) return true;   // the text stops at a zero byte
        return content.empty() ? text == nullptr : text && content == text;
    });

    const bool stdin_ok = in_child([&] {
        if (!std::freopen(file.c_str(), "r", stdin) || !std::freopen(out.c_str(), "w", stdout))
            return true;   // nothing to read from: not the readers' fault
        char *argv[] = {const_cast<char *>("prog"), const_cast<char *>("-c"),
                        const_cast<char *>(size % 2 ? "@-" : nullptr), nullptr};
        int argc = argv[2] ? 3 : 2;
        const char *text = get_comment_option(argc, argv, "-c");
        if (argc != 1 || argv[1] != nullptr) return false;
        if (!text) return true;
        if (content.find('\0') != std::string::npos) return true;
        if (!is_prefix(text, content)) return false;
        // Stopped early: at the start of a line that is a lone dot.
        const size_t n = std::strlen(text);
        if (n < content.size()) {
            const std::string next = content.substr(n, 2);
            if (next != "." && next != ".\n") return false;
        }
        return true;
    });

    std::remove(out.c_str());
    if (!file_ok || !stdin_ok) {
        std::fprintf(stderr, "comment reader check failed (%s)\n", file_ok ? "stdin" : "file");
        std::abort();
    }
    return 0;
}
