// Temporary files and the opening of image files for creating.
//
// A temporary file has no name where the system allows it: a block store
// that outgrows the process's memory moves to a file made with O_TMPFILE,
// and a file that other code opens by name is made with O_TMPFILE and reached
// as /proc/self/fd/N.  Where neither works, the file gets a name that tells
// a user what left it, and is removed when it is done with.
#include "tavrin/tempfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "tavrin/boundary.h"
#include "tavrin/errors.h"
#include "tavrin/helpers.h"
#include "tempfile_internal.h"

namespace tavrin {

namespace temp {

constexpr size_t kCopyChunk = 1 << 16;
constexpr int kNameTries = 100;
constexpr const char kTempPrefix[] = "tavrin-";
constexpr const char kBesideSuffix[] = ".tavrin-";

using tavrin::ErrnoKeeper;

void close_keeping_errno(int fd)
{
    if (fd < 0) return;
    ErrnoKeeper keep;
    ::close(fd);
}

// ---- names and directories -------------------------------------------------

struct TempDir {
    std::string path;
    const char *variable;  // the variable that named it, or null
};

// The places a temporary file may go, in order.
std::vector<TempDir> temp_dirs()
{
    std::vector<TempDir> dirs;
    for (const char *var : {"TMP", "TEMP", "TMPDIR"}) {
        const char *v = std::getenv(var);
        if (v && *v) dirs.push_back({v, var});
    }
    dirs.push_back({"/tmp", nullptr});
    dirs.push_back({".", nullptr});
    return dirs;
}

// Tells the user where no temporary file could be made, and why.
void report_no_temp(const std::vector<TempDir> &dirs, const std::vector<int> &errors)
{
    std::string text = "Cannot make a temporary file in ";
    for (size_t i = 0; i < dirs.size() && i < errors.size(); ++i) {
        if (i) text += i + 1 == dirs.size() ? " or " : ", ";
        if (dirs[i].variable)
            text += std::string(dirs[i].variable) + "=" + dirs[i].path;
        else if (dirs[i].path == ".")
            text += "the current directory";
        else
            text += dirs[i].path;
        text += std::string(" (") + std::strerror(errors[i]) + ")";
    }
    tav_message("%s.\n", text.c_str());
}

// What a step tried in one temporary directory answers when that directory
// takes no file (errno set): the next one is tried.  Error codes are
// negative.
constexpr int kNextDir = 1;

// Tries each temporary directory in turn with make(path), which answers
// TAV_ERR_NONE once its file is made there, kNextDir, or another code that
// ends the search.  When no directory takes the file, the user is told
// why, and errno is the last directory's.
template <typename Make>
int in_a_temp_dir(Make make)
{
    std::vector<TempDir> dirs = temp_dirs();
    std::vector<int> errors;
    for (const TempDir &d : dirs) {
        int err = make(d.path);
        if (err != kNextDir) return err;
        errors.push_back(errno);
    }
    report_no_temp(dirs, errors);
    errno = errors.empty() ? EIO : errors.back();
    return TAV_ERR_SYSTEM;
}

std::string join(const std::string &dir, const std::string &name)
{
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Six characters that make a new name unlikely to exist.
std::string random_suffix()
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        unsigned long v = static_cast<unsigned long>(ts.tv_nsec) ^ (unsigned long)getpid() << 16;
        for (unsigned char &b : bytes) b = static_cast<unsigned char>(v >>= 5);
    }
    std::string s;
    for (unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
    return s;
}

// The name of a file beside path that stands for it: "<base>.tavrin-".
std::string beside_prefix(const std::string &path)
{
    std::string base = base_of(path);
    constexpr size_t kRoom = 255 - (sizeof kBesideSuffix - 1) - 6;
    if (base.size() > kRoom) base.resize(kRoom);
    return join(dir_of(path), base + kBesideSuffix);
}

// ---- files without a name ----------------------------------------------------

// The name under which other code can open fd, when the system has one.
bool proc_name(int fd, std::string *name)
{
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    struct stat a, b;
    if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return false;
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
    *name = path;
    return true;
}

bool tmpfile_unsupported(int e) { return e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == ENOSYS; }

// A file without a name in dir (O_TMPFILE), or -1 with errno.
int open_unnamed(const std::string &dir)
{
#ifdef O_TMPFILE
    return tav_fd_above_std(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
#else
    (void)dir;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// A new file "<prefix>XXXXXX", created exclusively; -1 with errno.
int open_named(const std::string &prefix, std::string *name)
{
    std::string pattern = prefix + "XXXXXX";
    if (pattern.size() >= kMaxPath) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = tav_fd_above_std(mkostemp(pattern.data(), O_CLOEXEC));
    if (fd >= 0) name->swap(pattern);  // cannot fail once the file exists
    return fd;
}

int copy_range(int from, uint64_t from_offset, int to, uint64_t to_offset, uint64_t count,
               uint64_t *copied)
{
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kCopyChunk]);
    if (!buf) return TAV_ERR_OUT_OF_MEMORY;
    uint64_t off = 0;
    while (off < count) {
        const size_t want = size_t(std::min<uint64_t>(kCopyChunk, count - off));
        ssize_t n = pread(from, buf.get(), want, off_t(from_offset + off));
        if (n < 0) {
            if (errno == EINTR) continue;
            return TAV_ERR_SYSTEM;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(to, buf.get() + done, size_t(n - done), off_t(to_offset + off + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = EIO;
                return TAV_ERR_SYSTEM;
            }
            done += w;
        }
        off += uint64_t(n);
    }
    if (copied) *copied = off;
    return TAV_ERR_NONE;
}

int copy_all(int from, int to, uint64_t *copied)
{
    return copy_range(from, 0, to, 0, UINT64_MAX, copied);
}

// A file without a name in the temporary directory, for data reached only
// through the descriptor.
int unnamed_in_temp_dir(int *out, std::string *where = nullptr)
{
    return in_a_temp_dir([&](const std::string &dir) {
        int fd = open_unnamed(dir);
        if (fd < 0 && tmpfile_unsupported(errno)) {
            std::string name;
            fd = open_named(join(dir, kTempPrefix), &name);
            if (fd >= 0) unlink(name.c_str());
        }
        if (fd < 0) return kNextDir;
        *out = fd;
        if (where) *where = dir;
        return TAV_ERR_NONE;
    });
}

}  // namespace temp

using namespace tavrin::temp;

// ---- temporary files reached by name ---------------------------------------------

namespace temp {

// Makes a temporary file in dir.  need_link: it must be able to get a name
// in dir later (by linkat, or by having one from the start).
// Whatever is made belongs to t at once, so that free_temp removes it also
// when a later step fails or throws.
int temp_in_dir(const std::string &dir, const std::string &named_prefix, bool need_link, TavTemp *t)
{
    t->dir = dir;
    t->fd = open_unnamed(dir);
    if (t->fd >= 0) {
        if (proc_name(t->fd, &t->name)) {
            t->linkable = true;
            return TAV_ERR_NONE;
        }
        ::close(t->fd);  // no way to reach it by name: a named file instead
        t->fd = -1;
    } else if (!tmpfile_unsupported(errno)) {
        return TAV_ERR_SYSTEM;
    }
    std::string name;
    int fd = open_named(named_prefix, &name);
    if (fd < 0) return TAV_ERR_SYSTEM;
    t->fd = fd;
    t->name.swap(name);
    t->named = true;
    std::string reach;
    if (!need_link && proc_name(fd, &reach)) {
        unlink(t->name.c_str());
        t->name.swap(reach);
        t->named = false;
    }
    return TAV_ERR_NONE;
}

// Gives the unnamed file the name path; false with errno.  Linking the
// descriptor itself takes a privilege that its /proc name does not.
bool link_as(const TavTemp *t, const std::string &path)
{
    return linkat(t->fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 ||
           (errno != EEXIST &&
            linkat(AT_FDCWD, t->name.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0);
}

// Links the unnamed file to a new name "<prefix>XXXXXX"; false with errno.
bool link_unnamed(const TavTemp *t, const std::string &prefix, std::string *made)
{
    if (!t->linkable) {
        errno = EXDEV;
        return false;
    }
    for (int i = 0; i < kNameTries; ++i) {
        std::string name = prefix + random_suffix();
        if (link_as(t, name)) {
            made->swap(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Gives the temporary file a lasting name "<prefix>XXXXXX" in its own
// directory: its own name, a link, or else a copy.
int give_name(TavTemp *t, const std::string &prefix, std::string *made)
{
    if (t->named) {
        *made = t->name;   // (before the name changes hands: this may throw)
        t->named = false;  // the name now belongs to whoever asked for it
        return TAV_ERR_NONE;
    }
    if (link_unnamed(t, prefix, made)) return TAV_ERR_NONE;
    std::string name;
    int fd = open_named(prefix, &name);
    if (fd < 0) return TAV_ERR_SYSTEM;
    int err = copy_all(t->fd, fd, nullptr);
    if (!err && fsync(fd) != 0) err = TAV_ERR_SYSTEM;
    if (::close(fd) != 0 && !err) err = TAV_ERR_SYSTEM;
    if (err) {
        ErrnoKeeper keep;
        unlink(name.c_str());
        return err;
    }
    made->swap(name);
    return TAV_ERR_NONE;
}

// The temporary files in the temporary directory that are open, so that
// a failure to write one of them can name the directory.
std::vector<const TavTemp *> &live_temps()
{
    static std::vector<const TavTemp *> temps;
    return temps;
}

void forget_live(const TavTemp *t)
{
    std::vector<const TavTemp *> &temps = live_temps();
    for (auto it = temps.begin(); it != temps.end(); ++it) {
        if (*it == t) {
            temps.erase(it);
            return;
        }
    }
}

void free_temp(TavTemp *t)
{
    if (!t) return;
    ErrnoKeeper keep;
    forget_live(t);
    if (t->fd >= 0) ::close(t->fd);
    if (t->named) unlink(t->name.c_str());
    delete t;
}

}  // namespace temp

int tav_temp_create(TavTemp **temp, const char *hint)
{
    return tavrin::guard([&]() -> int {
        if (!temp) return TAV_ERR_BAD_POINTER;
        *temp = nullptr;
        std::unique_ptr<TavTemp, void (*)(TavTemp *)> t(new (std::nothrow) TavTemp, free_temp);
        if (!t) return TAV_ERR_OUT_OF_MEMORY;
        if (hint) t->hint = hint;
        return in_a_temp_dir([&](const std::string &dir) {
            if (temp_in_dir(dir, join(dir, kTempPrefix), false, t.get()) != TAV_ERR_NONE)
                return kNextDir;
            t->in_temp_dir = true;
            live_temps().push_back(t.get());
            *temp = t.release();
            return TAV_ERR_NONE;
        });
    });
}

const char *tav_temp_name(const TavTemp *temp) { return temp ? temp->name.c_str() : nullptr; }

int tav_temp_fd(const TavTemp *temp) { return temp ? temp->fd : -1; }

namespace temp {

void report_full_dir(const std::string &dir)
{
    if (errno != ENOSPC && errno != EDQUOT) return;
    ErrnoKeeper keep;
    tav_message("The temporary directory %s is full: %s.\n", dir.c_str(), std::strerror(errno));
}

}  // namespace temp

void tav_temp_report(const char *name)
{
    if (!name) return;
    for (const TavTemp *t : live_temps()) {
        if (t->name == name) {
            report_full_dir(t->dir);
            return;
        }
    }
}

int tav_temp_keep(TavTemp **temp, char **kept)
{
    return tavrin::guard([&]() -> int {
        if (!temp || !*temp || !kept) return TAV_ERR_BAD_POINTER;
        std::unique_ptr<TavTemp, void (*)(TavTemp *)> t(*temp, free_temp);
        *temp = nullptr;
        *kept = nullptr;
        std::string base = t->hint.empty() ? std::string("tavrin") : base_of(t->hint);
        std::string prefix = join(t->dir, base).append(kBesideSuffix);
        // The room for the name comes first: once the file has a name,
        // nothing may fail, or the caller could not tell where it is.
        tavrin::MallocPtr<char> room(static_cast<char *>(std::malloc(kMaxPath + 1)));
        if (!room) return TAV_ERR_OUT_OF_MEMORY;
        std::string made;
        int err = give_name(t.get(), prefix, &made);
        if (err) return err;
        std::snprintf(room.get(), kMaxPath + 1, "%s", made.c_str());  // a path is shorter
        *kept = room.release();
        return TAV_ERR_NONE;
    });
}

void tav_temp_discard(TavTemp **temp)
{
    if (!temp) return;
    free_temp(*temp);
    *temp = nullptr;
}

// ---- named temporary files ---------------------------------------------------------

int tav_make_temp(const char *prefix, const char *mode, char **name, FILE **fp)
{
    return tavrin::guard([&]() -> int {
        if (!prefix || !mode || !name) return TAV_ERR_BAD_POINTER;
        *name = nullptr;
        if (fp) *fp = nullptr;
        return in_a_temp_dir([&](const std::string &dir) {
            std::string made;
            int fd = open_named(join(dir, prefix), &made);
            if (fd < 0) return errno == ENAMETOOLONG ? TAV_ERR_BAD_PARAMETER : kNextDir;
            FILE *f = nullptr;
            if (fp && !(f = fdopen(fd, mode))) {
                ErrnoKeeper keep;
                ::close(fd);
                unlink(made.c_str());
                return TAV_ERR_SYSTEM;
            }
            if (!fp) ::close(fd);
            if (!(*name = strdup(made.c_str()))) {
                if (f) std::fclose(f);
                unlink(made.c_str());
                return TAV_ERR_OUT_OF_MEMORY;
            }
            if (fp) *fp = f;
            return TAV_ERR_NONE;
        });
    });
}

// ---- temporary stores --------------------------------------------------------------

int tav_temp_unnamed(int *fd, char **where)
{
    return tavrin::guard([&]() -> int {
        if (!fd) return TAV_ERR_BAD_POINTER;
        *fd = -1;
        if (where) *where = nullptr;
        std::string dir;
        int err = unnamed_in_temp_dir(fd, &dir);
        if (!err && where && !(*where = strdup(dir.c_str()))) {
            ::close(*fd);
            *fd = -1;
            return TAV_ERR_OUT_OF_MEMORY;
        }
        return err;
    });
}

void tav_temp_report_dir(const char *dir)
{
    if (dir) report_full_dir(dir);
}

// ---- creating image files ----------------------------------------------------

namespace temp {

int refuse_unseekable(const char *name)
{
    tav_message("Cannot write %s: it cannot seek, and this image type must seek while it is "
                "written.\n",
                name);
    errno = ESPIPE;
    return TAV_ERR_SYSTEM;
}

bool is_stream(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode); }

}  // namespace temp

int tav_create_open(const char *name, unsigned flags, int *fd, unsigned *what)
{
    if (!name || !fd || !what) return TAV_ERR_BAD_POINTER;
    *fd = -1;
    *what = 0;
    struct stat st;
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return TAV_ERR_SYSTEM;
        }
        *what = TAV_CREATED_SPECIAL;
        if (is_stream(st.st_mode)) return (flags & TAV_CREATE_SEEKS) ? refuse_unseekable(name) : 0;
        int f = tav_fd_above_std(::open(name, O_RDWR | O_CLOEXEC));
        if (f < 0) return TAV_ERR_SYSTEM;
        if ((flags & TAV_CREATE_SEEKS) && lseek(f, 0, SEEK_CUR) < 0) {
            ::close(f);
            return refuse_unseekable(name);
        }
        *fd = f;
        return TAV_ERR_NONE;
    }
    int f = tav_fd_above_std(::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (f >= 0) {
        *what = TAV_CREATED_NEW;
    } else if (errno == EEXIST) {
        // An existing file, or a symbolic link (which may lead nowhere yet).
        f = tav_fd_above_std(::open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    }
    if (f < 0) return TAV_ERR_SYSTEM;
    *fd = f;
    return TAV_ERR_NONE;
}

void tav_create_undo(const char *name, int fd, unsigned what)
{
    ErrnoKeeper keep;
    if (fd >= 0 && name && (what & TAV_CREATED_NEW)) {
        struct stat a, b;
        if (fstat(fd, &a) == 0 && lstat(name, &b) == 0 && S_ISREG(b.st_mode) &&
            a.st_dev == b.st_dev && a.st_ino == b.st_ino)
            unlink(name);
    }
    if (fd >= 0) ::close(fd);
}

}  // namespace tavrin
