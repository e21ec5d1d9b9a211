// Opening image files: never on a standard stream's descriptor, never a
// FIFO or a socket.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrin/helpers.h"
#include "tavrin/tempfile.h"

namespace tavrin {

int tav_fd_above_std(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    tavrin::ErrnoKeeper keep;
    ::close(fd);
    return moved;
}

namespace {

bool holds_no_disc(mode_t mode)
{
    return S_ISFIFO(mode) || S_ISSOCK(mode);
}

}  // namespace

FILE *tav_open_image(const char *name, const char *mode)
{
    if (!name || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    // Looked at before the open: opening a FIFO for reading waits for a
    // writer.  Devices open as they always do.
    struct stat st;
    if (stat(name, &st) == 0 && holds_no_disc(st.st_mode)) {
        errno = ESPIPE;
        return nullptr;
    }
    const bool update = std::strchr(mode, '+') != nullptr;
    int fd = ::open(name, (update ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (fstat(fd, &st) != 0) {
        tavrin::ErrnoKeeper keep;
        ::close(fd);
        return nullptr;
    }
    if (holds_no_disc(st.st_mode)) {  // put there since the look above
        ::close(fd);
        errno = ESPIPE;
        return nullptr;
    }
    fd = tav_fd_above_std(fd);
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, mode);
    if (!fp) {
        tavrin::ErrnoKeeper keep;
        ::close(fd);
    }
    return fp;
}

}  // namespace tavrin
