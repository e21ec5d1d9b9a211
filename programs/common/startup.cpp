#include "startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "names/disc_names.h"

namespace {

bool output_reported = false;

// Says once, on standard error, that standard output failed; a reader that
// went away (a closed pipe) needs no message.
void report_output_failure(int err)
{
    if (output_reported) return;
    output_reported = true;
    if (err == EPIPE) return;
    std::fprintf(stderr, "Cannot write to standard output: %s\n",
                 std::strerror(err ? err : EIO));
}

}  // namespace

void program_startup()
{
    // A stream the program was started without would be taken by the first
    // file it opens, and what is printed for that stream would land in the
    // file: each closed one is given the null device instead.  They are
    // opened in order, so each open takes the lowest free descriptor.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file-size limit then fails (EFBIG) and is reported
    // like any other failed write, instead of killing the program.
    std::signal(SIGXFSZ, SIG_IGN);
}

bool disc_is_standard_stream(const char *name, const char *type)
{
    // The file the name opens with that type (a Gotek slot's collection, a
    // drive's device), else the name itself.
    std::string path;
    try {
        if (name) path = tavrin::disc_file_path(name, type);
    } catch (const std::bad_alloc &) {
        path.clear();
    }
    const char *file = !path.empty() ? path.c_str() : name;
    struct stat disc;
    if (!file || stat(file, &disc) != 0 || !S_ISREG(disc.st_mode)) return false;
    const struct {
        int fd;
        const char *stream;
    } streams[] = {{STDOUT_FILENO, "standard output"}, {STDERR_FILENO, "standard error"}};
    bool refused = false;
    bool error_is_disc = false;
    const char *which = nullptr;
    for (const auto &s : streams) {
        struct stat st;
        if (fstat(s.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != disc.st_dev ||
            st.st_ino != disc.st_ino)
            continue;
        if (!refused) which = s.stream;
        refused = true;
        if (s.fd == STDERR_FILENO) error_is_disc = true;
    }
    // The message would grow the disc when standard error is its file.
    if (refused && !error_is_disc)
        std::fprintf(stderr, "%s is the file that %s goes to: it is neither read nor written.\n",
                     name, which);
    return refused;
}

bool output_failed()
{
    if (!std::ferror(stdout)) return false;
    // Writing out what is still buffered gives the system's reason afresh.
    const int saved = errno;
    const int err = std::fflush(stdout) != 0 ? errno : saved;
    report_output_failure(err);
    return true;
}

int program_finish(int code)
{
    if (output_failed() || std::fflush(stdout) != 0) {
        report_output_failure(errno);
        return code ? code : 1;
    }
    if (std::fclose(stdout) != 0) {
        report_output_failure(errno);
        return code ? code : 1;
    }
    return code;
}
