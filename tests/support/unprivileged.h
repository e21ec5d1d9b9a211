// Running part of a test without root's privileges, so that file
// permissions bind even when the tests run as the superuser (as they do on
// the build machines). The part runs in a forked child; when the test runs
// as root the child first gives up root for an unprivileged user and group.
// A plain user's child simply runs the part as that user.
#ifndef TAVRIN_TESTS_UNPRIVILEGED_H
#define TAVRIN_TESTS_UNPRIVILEGED_H

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

// The leak checker of the sanitizer build, when it is linked in: a child
// ends with _exit, which skips the checker's own run at exit.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace tavtest {

// The user and group the child runs as when the test runs as root.
inline constexpr uid_t kUnprivilegedUser = 65534;
inline constexpr gid_t kUnprivilegedGroup = 65534;

// Exit codes of a child that could not do its part.
inline constexpr int kChildCannotDropRoot = 250;
inline constexpr int kChildSkipped = 251;

// Runs fn in a child process without root's privileges and gives its
// result (0..249 for the caller to interpret), or -1 when the child failed.
inline int run_unprivileged(const std::function<int()> &fn)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedGroup) != 0 ||
             setuid(kUnprivilegedUser) != 0))
            _exit(kChildCannotDropRoot);
        int result = fn();
        std::fflush(nullptr);
        _exit(result);
    }
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Makes the unprivileged user the owner of dir and of everything below it,
// keeping every mode, so that the child stands to the scratch files as
// their owner would: reading what is readable, refused what is read-only.
// Does nothing unless the test runs as root. A shared directory (sticky,
// like /tmp) is never handed over.
inline bool hand_over(const std::string &dir)
{
    if (geteuid() != 0)
        return true;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX))
        return false;
    if (lchown(dir.c_str(), kUnprivilegedUser, kUnprivilegedGroup) != 0)
        return false;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (lchown(it->path().c_str(), kUnprivilegedUser, kUnprivilegedGroup) != 0)
            return false;
    }
    return !ec;
}

// The directory that holds a scratch file, to hand over.
inline std::string directory_of(const std::string &file)
{
    return std::filesystem::path(file).parent_path().string();
}

// The outcome of checks run in an unprivileged child.
enum class ChildChecks { passed, failed, skipped, broken };

// Runs the checks of body (ordinary test assertions, which the child's
// test framework prints as they fail) in an unprivileged child and tells
// how they went. Use: hand over the scratch directories, then
//     const ChildChecks r = check_unprivileged([&] { ... });
//     if (r == ChildChecks::skipped) GTEST_SKIP() << "...";
//     EXPECT_EQ(r, ChildChecks::passed);
inline ChildChecks check_unprivileged(const std::function<void()> &body)
{
    const int status = run_unprivileged([&]() {
        body();
        if (__lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0)
            return 1;
        if (::testing::Test::HasFailure())
            return 1;
        if (::testing::Test::IsSkipped())
            return kChildSkipped;
        return 0;
    });
    switch (status) {
    case 0:
        return ChildChecks::passed;
    case 1:
        return ChildChecks::failed;
    case kChildSkipped:
        return ChildChecks::skipped;
    default:
        return ChildChecks::broken;
    }
}

inline std::ostream &operator<<(std::ostream &out, ChildChecks r)
{
    switch (r) {
    case ChildChecks::passed:
        return out << "passed";
    case ChildChecks::failed:
        return out << "failed (see the child's messages above)";
    case ChildChecks::skipped:
        return out << "skipped";
    case ChildChecks::broken:
        break;
    }
    return out << "broken (the child could not give up root or did not finish)";
}

}  // namespace tavtest

#endif
