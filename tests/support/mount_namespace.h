// Running part of a test in a mount namespace of its own, where file
// systems can be mounted (a small tmpfs, a file bound over another, a
// read-only view) without touching the system's.
#ifndef TAVRIN_TESTS_MOUNT_NAMESPACE_H
#define TAVRIN_TESTS_MOUNT_NAMESPACE_H

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "unprivileged.h"

namespace tavtest {

// Runs fn in a child in a mount namespace of its own and gives the child's
// result, kChildSkipped when no such namespace can be had.
inline int in_own_mount_namespace(const std::function<int()> &fn)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(kChildSkipped);
        const int result = fn();
        std::fflush(nullptr);
        _exit(result);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tavtest

#endif
