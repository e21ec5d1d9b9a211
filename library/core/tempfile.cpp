// Temporary files, the opening of image files for creating, and rewrites
// of existing files.
//
// A temporary file has no name where the system allows it: a block store
// that outgrows the process's memory moves to a file made with O_TMPFILE,
// and a file that other code opens by name is made with O_TMPFILE and reached
// as /proc/self/fd/N.  Where neither works, the file gets a name that tells
// a user what left it, and is removed when it is done with.
//
// A rewrite never replaces anything but a regular file.  The new content
// of a regular file goes to a file in the target's own directory (behind
// any symbolic links), which takes the target's owner, group and mode and
// is renamed over it once complete.  Where that rename would split hard
// links, the owner cannot be given to the new file or the directory takes
// no new file, the complete content is copied over the target instead.
#include "tavrin/tempfile.h"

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

namespace {

constexpr size_t kMaxPath = 4096;
constexpr size_t kStreamBuffer = 1 << 16;
constexpr size_t kCopyChunk = 1 << 16;
constexpr int kMaxSymlinks = 40;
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

// The file a name leads to once every symbolic link on it is followed; a
// link that leads nowhere gives the name it would create.
int follow_links(const std::string &given, std::string *out)
{
    std::string path = given;
    for (int hops = 0; hops < kMaxSymlinks; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *out = path;
            return TAV_ERR_NONE;
        }
        std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return TAV_ERR_SYSTEM;
        if (size_t(n) >= buf.size()) {
            errno = ENAMETOOLONG;
            return TAV_ERR_SYSTEM;
        }
        std::string link(buf.data(), size_t(n));
        std::string next = link[0] == '/' ? link : join(dir_of(path), link);
        // A link of /proc (such as /proc/self/fd/N) leads to its file
        // without its text being a path to it: such a name stands as it is.
        struct stat here, there;
        if (stat(path.c_str(), &here) == 0 &&
            (stat(next.c_str(), &there) != 0 || here.st_dev != there.st_dev ||
             here.st_ino != there.st_ino)) {
            *out = path;
            return TAV_ERR_NONE;
        }
        path = next;
    }
    errno = ELOOP;
    return TAV_ERR_SYSTEM;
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
    return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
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
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) name->swap(pattern);  // cannot fail once the file exists
    return fd;
}

int copy_all(int from, int to, uint64_t *copied)
{
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kCopyChunk]);
    if (!buf) return TAV_ERR_OUT_OF_MEMORY;
    uint64_t off = 0;
    for (;;) {
        ssize_t n = pread(from, buf.get(), kCopyChunk, off_t(off));
        if (n < 0) {
            if (errno == EINTR) continue;
            return TAV_ERR_SYSTEM;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(to, buf.get() + done, size_t(n - done), off_t(off + done));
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

// A file without a name in the temporary directory, for data reached only
// through the descriptor.
int unnamed_in_temp_dir(int *out)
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
        return TAV_ERR_NONE;
    });
}

}  // namespace

// ---- names shown for temporary files ------------------------------------------------

namespace {

// The names handed out for temporary files that stand for other files,
// with the names of those files.  The library runs in one thread.
struct ShownName {
    std::string name;
    std::string shown;
};

std::vector<ShownName> &shown_names()
{
    static std::vector<ShownName> names;
    return names;
}

void show_as(const std::string &name, const std::string &shown)
{
    if (!shown.empty()) shown_names().push_back({name, shown});
}

void forget_shown(const std::string &name)
{
    std::vector<ShownName> &names = shown_names();
    for (auto it = names.begin(); it != names.end(); ++it) {
        if (it->name == name) {
            names.erase(it);
            return;
        }
    }
}

}  // namespace

extern "C" const char *tav_shown_name(const char *name)
{
    if (!name) return name;
    for (const ShownName &n : shown_names())
        if (n.name == name) return n.shown.c_str();
    return name;
}

// ---- temporary files reached by name ---------------------------------------------

struct TavTemp {
    int fd = -1;
    std::string dir;      // where it lives
    std::string name;     // how it can be opened
    std::string hint;     // the image it stands for (as shown, and in a kept name)
    bool named = false;   // name is a directory entry of its own, removed at the end
    bool linkable = false;  // made with O_TMPFILE: can be given a name by linkat
};

namespace {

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

void free_temp(TavTemp *t)
{
    if (!t) return;
    ErrnoKeeper keep;
    forget_shown(t->name);
    if (t->fd >= 0) ::close(t->fd);
    if (t->named) unlink(t->name.c_str());
    delete t;
}

}  // namespace

extern "C" int tav_temp_create(TavTemp **temp, const char *hint)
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
            show_as(t->name, t->hint);
            *temp = t.release();
            return TAV_ERR_NONE;
        });
    });
}

extern "C" const char *tav_temp_name(const TavTemp *temp) { return temp ? temp->name.c_str() : nullptr; }

extern "C" int tav_temp_fd(const TavTemp *temp) { return temp ? temp->fd : -1; }

extern "C" int tav_temp_keep(TavTemp **temp, char **kept)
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

extern "C" void tav_temp_discard(TavTemp **temp)
{
    if (!temp) return;
    free_temp(*temp);
    *temp = nullptr;
}

// ---- named temporary files ---------------------------------------------------------

extern "C" int tav_make_temp(const char *prefix, const char *mode, char **name, FILE **fp)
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

extern "C" int tav_temp_unnamed(int *fd)
{
    return tavrin::guard([&]() -> int {
        if (!fd) return TAV_ERR_BAD_POINTER;
        *fd = -1;
        return unnamed_in_temp_dir(fd);
    });
}

// ---- creating image files ----------------------------------------------------

namespace {

int refuse_unseekable(const char *name)
{
    tav_message("Cannot write %s: it cannot seek, and this image type must seek while it is "
                "written.\n",
                tav_shown_name(name));
    errno = ESPIPE;
    return TAV_ERR_SYSTEM;
}

bool is_stream(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode); }

}  // namespace

extern "C" int tav_create_open(const char *name, unsigned flags, int *fd, unsigned *what)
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
        int f = ::open(name, O_RDWR | O_CLOEXEC);
        if (f < 0) return TAV_ERR_SYSTEM;
        if ((flags & TAV_CREATE_SEEKS) && lseek(f, 0, SEEK_CUR) < 0) {
            ::close(f);
            return refuse_unseekable(name);
        }
        *fd = f;
        return TAV_ERR_NONE;
    }
    int f = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f >= 0) {
        *what = TAV_CREATED_NEW;
    } else if (errno == EEXIST) {
        // An existing file, or a symbolic link (which may lead nowhere yet).
        f = ::open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (f < 0) return TAV_ERR_SYSTEM;
    *fd = f;
    return TAV_ERR_NONE;
}

extern "C" void tav_create_undo(const char *name, int fd, unsigned what)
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

// ---- rewrites -------------------------------------------------------------------------

struct TavRewrite {
    enum class Mode {
        in_place,  // written straight into the target
        replace,   // a new file renamed over the target
        copy,      // a new file copied over the target at the end
        create,    // a new file that takes the target's name
    };
    Mode mode = Mode::in_place;
    std::string given;   // the name as the caller gave it, for messages
    std::string target;  // the file behind any links
    TavTemp *temp = nullptr;  // the new content (replace, copy, create)
    int place_fd = -1;   // in place: the target; copy: the target, for the copy
    FILE *fp = nullptr;
    std::unique_ptr<char[]> buffer;
    std::string name;    // where other code writes the new content
    mode_t perm = 0;
    bool sync_target = false;  // in place: sync the target at the end
};

namespace {

bool dir_refuses_files(int e) { return e == EACCES || e == EPERM; }

int begin_special(TavRewrite *rw, const struct stat &st, const char *mode, unsigned flags)
{
    if ((flags & TAV_REWRITE_SEEKS) && is_stream(st.st_mode))
        return refuse_unseekable(rw->given.c_str());
    rw->mode = TavRewrite::Mode::in_place;
    rw->name = rw->target;
    rw->sync_target = S_ISBLK(st.st_mode);
    if (!mode) {
        if ((flags & TAV_REWRITE_SEEKS) && !is_stream(st.st_mode)) {
            int f = ::open(rw->target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (f < 0) return TAV_ERR_SYSTEM;
            bool seeks = lseek(f, 0, SEEK_CUR) >= 0;
            ::close(f);
            if (!seeks) return refuse_unseekable(rw->given.c_str());
        }
        return TAV_ERR_NONE;
    }
    int access = std::strchr(mode, '+') ? O_RDWR : O_WRONLY;
    rw->place_fd = ::open(rw->target.c_str(), access | O_CLOEXEC);
    if (rw->place_fd < 0) return TAV_ERR_SYSTEM;
    if ((flags & TAV_REWRITE_SEEKS) && lseek(rw->place_fd, 0, SEEK_CUR) < 0)
        return refuse_unseekable(rw->given.c_str());
    return TAV_ERR_NONE;
}

int begin_in_place(TavRewrite *rw, const char *mode)
{
    rw->mode = TavRewrite::Mode::in_place;
    rw->name = rw->target;
    if (!mode) return TAV_ERR_NONE;
    int access = std::strchr(mode, '+') ? O_RDWR : O_WRONLY;
    rw->place_fd = ::open(rw->target.c_str(), access | O_TRUNC | O_CLOEXEC);
    return rw->place_fd < 0 ? TAV_ERR_SYSTEM : TAV_ERR_NONE;
}

int begin_regular(TavRewrite *rw, const struct stat &st)
{
    bool copy = st.st_nlink > 1;  // a rename would split the links
    rw->temp = new (std::nothrow) TavTemp;
    if (!rw->temp) return TAV_ERR_OUT_OF_MEMORY;
    rw->temp->hint = rw->given;
    int err = temp_in_dir(dir_of(rw->target), beside_prefix(rw->target), true, rw->temp);
    if (err) {
        if (!dir_refuses_files(errno)) return err;
        // The directory takes no new file: stage it in the temporary
        // directory and copy it over the target at the end.
        tav_temp_discard(&rw->temp);
        if ((err = tav_temp_create(&rw->temp, rw->given.c_str()))) return err;
        copy = true;
    }
    if (!copy) {
        struct stat mine;
        if (fstat(rw->temp->fd, &mine) != 0) return TAV_ERR_SYSTEM;
        if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
            fchown(rw->temp->fd, st.st_uid, st.st_gid) != 0)
            copy = true;  // not ours to give away: keep the file itself
    }
    rw->perm = st.st_mode & 07777;
    if (copy) {
        rw->mode = TavRewrite::Mode::copy;
        rw->place_fd = ::open(rw->target.c_str(), O_WRONLY | O_CLOEXEC);
        if (rw->place_fd < 0) return TAV_ERR_SYSTEM;
    } else {
        rw->mode = TavRewrite::Mode::replace;
    }
    rw->name = rw->temp->name;
    return TAV_ERR_NONE;
}

int begin_new(TavRewrite *rw)
{
    rw->mode = TavRewrite::Mode::create;
    rw->temp = new (std::nothrow) TavTemp;
    if (!rw->temp) return TAV_ERR_OUT_OF_MEMORY;
    rw->temp->hint = rw->given;
    int err = temp_in_dir(dir_of(rw->target), beside_prefix(rw->target), true, rw->temp);
    if (err) return err;
    mode_t mask = umask(0);
    umask(mask);
    rw->perm = 0666 & ~mask;
    rw->name = rw->temp->name;
    return TAV_ERR_NONE;
}

void free_rewrite(TavRewrite *rw)
{
    ErrnoKeeper keep;
    if (rw->fp) std::fclose(rw->fp);
    rw->fp = nullptr;
    if (rw->place_fd >= 0) ::close(rw->place_fd);
    tav_temp_discard(&rw->temp);
    delete rw;
}

// Puts a finished new file in place of the target by rename.
int put_in_place(TavRewrite *rw)
{
    TavTemp *t = rw->temp;
    if (fsync(t->fd) != 0 || fchmod(t->fd, rw->perm) != 0) return TAV_ERR_SYSTEM;
    if (rw->mode == TavRewrite::Mode::create && t->linkable && link_as(t, rw->target))
        return TAV_ERR_NONE;
    std::string made;
    int err = give_name(t, beside_prefix(rw->target), &made);
    if (err) return err;
    if (rename(made.c_str(), rw->target.c_str()) != 0) {
        ErrnoKeeper keep;
        unlink(made.c_str());
        return TAV_ERR_SYSTEM;
    }
    return TAV_ERR_NONE;
}

// Copies the finished new file over the target, which keeps its identity.
int copy_over(TavRewrite *rw)
{
    uint64_t size = 0;
    int err = copy_all(rw->temp->fd, rw->place_fd, &size);
    if (!err && ftruncate(rw->place_fd, off_t(size)) != 0) err = TAV_ERR_SYSTEM;
    if (!err && fsync(rw->place_fd) != 0) err = TAV_ERR_SYSTEM;
    if (!err) return TAV_ERR_NONE;

    // The target may now be damaged: the new image must survive.
    ErrnoKeeper keep;
    char *kept = nullptr;
    if (tav_temp_keep(&rw->temp, &kept) == TAV_ERR_NONE) {
        tav_message("%s was not written completely; the new image is kept in %s\n",
                     tav_shown_name(rw->given.c_str()), kept);
        std::free(kept);
    } else {
        tav_message("%s was not written completely, and the new image could not be kept\n",
                     tav_shown_name(rw->given.c_str()));
    }
    return err;
}

bool ignorable_sync_failure(int e) { return e == EINVAL || e == EROFS || e == ENOTSUP; }

}  // namespace

extern "C" int tav_rewrite_begin(TavRewrite **out, const char *target, const char *mode,
                                 unsigned flags)
{
    return tavrin::guard([&]() -> int {
        if (!out || !target) return TAV_ERR_BAD_POINTER;
        *out = nullptr;
        std::unique_ptr<TavRewrite, void (*)(TavRewrite *)> rw(new (std::nothrow) TavRewrite,
                                                                free_rewrite);
        if (!rw) return TAV_ERR_OUT_OF_MEMORY;
        rw->given = target;
        int err = follow_links(rw->given, &rw->target);
        if (err) return err;

        struct stat st;
        if (stat(rw->target.c_str(), &st) != 0) {
            if (errno != ENOENT) return TAV_ERR_SYSTEM;
            err = begin_new(rw.get());
        } else if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return TAV_ERR_SYSTEM;
        } else if (!S_ISREG(st.st_mode)) {
            err = begin_special(rw.get(), st, mode, flags);
        } else if (st.st_nlink == 0 || (flags & TAV_REWRITE_FRESH)) {
            // A temporary file reached through /proc, or a file just created
            // for this content: nothing in it needs to survive a failure.
            err = begin_in_place(rw.get(), mode);
        } else {
            err = begin_regular(rw.get(), st);
        }
        if (err) return err;

        if (mode) {
            int fd = rw->mode == TavRewrite::Mode::in_place ? rw->place_fd : dup(rw->temp->fd);
            if (fd < 0) return TAV_ERR_SYSTEM;
            rw->fp = fdopen(fd, mode);
            if (!rw->fp) {
                if (fd != rw->place_fd) close_keeping_errno(fd);
                return TAV_ERR_SYSTEM;
            }
            if (rw->mode == TavRewrite::Mode::in_place) rw->place_fd = -1;  // the stream has it
            // Whole images are written: in pieces of 64 KiB, from a buffer that
            // lives as long as the stream.
            rw->buffer.reset(new (std::nothrow) char[kStreamBuffer]);
            if (rw->buffer) setvbuf(rw->fp, rw->buffer.get(), _IOFBF, kStreamBuffer);
        }
        // What is written under the staged name shows as the target.
        if (rw->temp && rw->temp->name != rw->given) {
            forget_shown(rw->temp->name);
            show_as(rw->temp->name, tav_shown_name(rw->given.c_str()));
        }
        *out = rw.release();
        return TAV_ERR_NONE;
    });
}

extern "C" FILE *tav_rewrite_stream(const TavRewrite *rw) { return rw ? rw->fp : nullptr; }

extern "C" const char *tav_rewrite_name(const TavRewrite *rw)
{
    return rw ? rw->name.c_str() : nullptr;
}

extern "C" int tav_rewrite_commit(TavRewrite **holder)
{
    return tavrin::guard([&]() -> int {
        if (!holder || !*holder) return TAV_ERR_BAD_POINTER;
        std::unique_ptr<TavRewrite, void (*)(TavRewrite *)> owned(*holder, free_rewrite);
        TavRewrite *rw = owned.get();
        *holder = nullptr;
        tavrin::FirstFailure first;
        if (rw->fp) {
            if (std::fflush(rw->fp) != 0 || std::ferror(rw->fp)) first.note(TAV_ERR_SYSTEM);
            if (!first.failed() && rw->mode == TavRewrite::Mode::in_place && rw->sync_target &&
                fsync(fileno(rw->fp)) != 0 && !ignorable_sync_failure(errno))
                first.note(TAV_ERR_SYSTEM);
            if (std::fclose(rw->fp) != 0) first.note(TAV_ERR_SYSTEM);
            rw->fp = nullptr;
        }
        if (!first.failed()) {
            switch (rw->mode) {
            case TavRewrite::Mode::in_place:
                break;
            case TavRewrite::Mode::replace:
            case TavRewrite::Mode::create:
                first.note(put_in_place(rw));
                break;
            case TavRewrite::Mode::copy:
                first.note(copy_over(rw));
                break;
            }
        }
        owned.reset();
        return first.result();
    });
}

extern "C" void tav_rewrite_abort(TavRewrite **holder)
{
    if (!holder || !*holder) return;
    free_rewrite(*holder);
    *holder = nullptr;
}
