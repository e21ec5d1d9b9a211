// Opening image files: never on a standard stream's descriptor, never a
// FIFO or a socket.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrin/helpers.h"
#include "tavrin/tempfile.h"

extern "C" int tav_fd_above_std(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    tavrin::ErrnoKeeper keep;
    ::close(fd);
    return moved;
}

extern "C" FILE *tav_open_image(const char *name, const char *mode)
{
    if (!name || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    const bool update = std::strchr(mode, '+') != nullptr;
    // Without O_NONBLOCK a FIFO opened for reading waits for a writer.
    int fd = ::open(name, (update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        tavrin::ErrnoKeeper keep;
        ::close(fd);
        return nullptr;
    }
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        ::close(fd);
        errno = ESPIPE;
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        tavrin::ErrnoKeeper keep;
        ::close(fd);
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
