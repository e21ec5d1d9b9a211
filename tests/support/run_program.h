// Runs a built program in a child process and collects its exit code,
// standard output and standard error, for the end-to-end tests.
#ifndef TAVRIN_TESTS_RUN_PROGRAM_H
#define TAVRIN_TESTS_RUN_PROGRAM_H

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "terminal.h"

namespace tavtest {

struct ProgramResult {
    int exit_code = -1;   // -1: did not exit normally
    std::string out;
    std::string err;
};

struct RunOptions {
    // Variables to set (a value) or remove (no value) in the child.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::string> input;   // standard input text; /dev/null otherwise
    std::string cwd;                    // empty: the test's own
    std::string capture_dir = "/tmp";   // where the output is collected
    // The stream that is a terminal (a pseudo-terminal, whose text becomes
    // out or err); the others are files.
    enum class Terminal { none, out, err } terminal = Terminal::none;
    // The size every file the program writes may reach, with SIGXFSZ
    // ignored so that a write past it fails (EFBIG); none: no limit.
    std::optional<rlim_t> file_size_limit;
    // With a limit: the program starts with SIGXFSZ at its default action
    // (a write past the limit kills a program that does not ignore it).
    bool file_size_signal_default = false;
};

// The options of a run in `cwd` that sees nothing of the user's own set-up:
// no TAVRIN, HOME and TMP the test's own, no other temporary directory.
inline RunOptions own_environment(const std::string &home, const std::string &tmp,
                                  const std::string &cwd)
{
    RunOptions options;
    options.env = {{"TAVRIN", std::nullopt}, {"HOME", home}, {"TMP", tmp},
                   {"TEMP", std::nullopt}, {"TMPDIR", std::nullopt}};
    options.cwd = cwd;
    return options;
}

inline std::string program_path(const char *name)
{
    return std::string(TAV_BIN_DIR) + "/" + name;
}

// The names of those programs that are not built, each after a blank.
inline std::string missing_programs(std::initializer_list<const char *> names)
{
    std::string missing;
    for (const char *name : names)
        if (access(program_path(name).c_str(), X_OK) != 0) missing += std::string(" ") + name;
    return missing;
}

inline std::string slurp_file(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs program with args (argument 0 is added); output is captured through
// temporary files, so a chatty child can never block on a full pipe.
inline ProgramResult run_program(const std::string &program, const std::vector<std::string> &args,
                                 const RunOptions &options = {})
{
    ProgramResult result;
    std::string out_pattern = options.capture_dir + "/tavtest-outXXXXXX";
    std::string err_pattern = options.capture_dir + "/tavtest-errXXXXXX";
    std::string in_pattern = options.capture_dir + "/tavtest-inXXXXXX";
    char *out_name = out_pattern.data();
    char *err_name = err_pattern.data();
    char *in_name = in_pattern.data();
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    int in_fd = -1;
    if (options.input) {
        in_fd = mkstemp(in_name);
        if (in_fd >= 0) {
            const std::string &text = *options.input;
            if (write(in_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                perror("write");
            lseek(in_fd, 0, SEEK_SET);
        }
    } else {
        in_fd = open("/dev/null", O_RDONLY);
    }
    if (out_fd < 0 || err_fd < 0 || in_fd < 0) return result;
    std::unique_ptr<PseudoTerminal> terminal;
    if (options.terminal != RunOptions::Terminal::none) {
        terminal = std::make_unique<PseudoTerminal>();
        if (!terminal->ok()) return result;
    }

    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (terminal)
            dup2(terminal->slave(), options.terminal == RunOptions::Terminal::out ? 1 : 2);
        for (const auto &[name, value] : options.env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.file_size_limit) {
            // An ignored signal stays ignored in the program.
            std::signal(SIGXFSZ, options.file_size_signal_default ? SIG_DFL : SIG_IGN);
            struct rlimit limit;
            if (getrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
            limit.rlim_cur = *options.file_size_limit;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    std::string shown;
    if (terminal) shown = terminal->read_all();   // until the program is gone
    int status = 0;
    if (pid > 0) {
        pid_t done;
        do {
            done = waitpid(pid, &status, 0);
        } while (done < 0 && errno == EINTR);
        if (done == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    }
    close(out_fd);
    close(err_fd);
    close(in_fd);
    result.out = slurp_file(out_name);
    result.err = slurp_file(err_name);
    if (options.terminal == RunOptions::Terminal::out) result.out = shown;
    if (options.terminal == RunOptions::Terminal::err) result.err = shown;
    unlink(out_name);
    unlink(err_name);
    if (options.input) unlink(in_name);
    return result;
}

}  // namespace tavtest

// Skips the test (a GoogleTest one), saying what is missing, where the
// expression naming what is missing is not empty.
#define TAVTEST_SKIP_WHERE_MISSING(said, missing)                   \
    do {                                                            \
        const std::string missing_ = (missing);                     \
        if (!missing_.empty()) GTEST_SKIP() << said << missing_;    \
    } while (0)

// Skips the test where one of the named programs is not built.
#define TAVTEST_REQUIRE_PROGRAMS(...) \
    TAVTEST_SKIP_WHERE_MISSING("not built:", ::tavtest::missing_programs({__VA_ARGS__}))

#endif
