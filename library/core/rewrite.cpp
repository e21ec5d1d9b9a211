// Rewriting a file whole.
//
// A rewrite never replaces anything but a regular file.  The new content
// of a regular file goes to a file in the target's own directory (behind
// any symbolic links), which takes the target's owner, group and mode and
// is renamed over it once complete.  Where that rename would split hard
// links, the owner cannot be given to the new file or the directory takes
// no new file, the complete content is copied over the target instead.
#include "tavrin/rewrite.h"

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
#include <pthread.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tavrin/boundary.h"
#include "tavrin/errors.h"
#include "tavrin/helpers.h"
#include "tempfile_internal.h"

namespace tavrin {

using namespace temp;

namespace {

// While a file is overwritten in place, the signals that end a program at
// a user's request (Ctrl-C, a hang-up, kill's default) wait until the file
// is whole again: as the old file, or as the new one.  A signal that came
// meanwhile is taken when the hold ends.
class SignalHold {
public:
    SignalHold()
    {
        sigset_t stop;
        sigemptyset(&stop);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stop, sig);
        held_ = pthread_sigmask(SIG_BLOCK, &stop, &old_) == 0;
    }
    ~SignalHold()
    {
        if (held_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SignalHold(const SignalHold &) = delete;
    SignalHold &operator=(const SignalHold &) = delete;

private:
    sigset_t old_;
    bool held_ = false;
};

}  // namespace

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

constexpr size_t kStreamBuffer = 1 << 16;
constexpr int kMaxSymlinks = 40;

// The text of a symbolic link.  The size that lstat gives is no bound: a
// link of /proc gives 64 whatever the length of its text.
int read_link(const std::string &path, std::string *text)
{
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return TAV_ERR_SYSTEM;
        if (size_t(n) < buf.size()) {
            text->assign(buf.data(), size_t(n));
            return TAV_ERR_NONE;
        }
        if (buf.size() > kMaxPath) {
            errno = ENAMETOOLONG;
            return TAV_ERR_SYSTEM;
        }
        buf.resize(buf.size() * 2);
    }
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
        std::string link;
        int err = read_link(path, &link);
        if (err) return err;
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


// Opens a regular file for writing without changing it; -1 with errno
// (EACCES for a file the caller may not write).
int open_to_replace(const std::string &path)
{
    return tav_fd_above_std(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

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
    rw->place_fd = tav_fd_above_std(::open(rw->target.c_str(), access | O_CLOEXEC));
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
    rw->place_fd = tav_fd_above_std(::open(rw->target.c_str(), access | O_TRUNC | O_CLOEXEC));
    return rw->place_fd < 0 ? TAV_ERR_SYSTEM : TAV_ERR_NONE;
}

// A new file beside target (behind any links), or in the temporary
// directory when target's directory takes no new file (*elsewhere).  *out
// belongs to the caller also on failure.
int temp_beside(const std::string &target, const std::string &hint, TavTemp **out,
                bool *elsewhere)
{
    *elsewhere = false;
    *out = new (std::nothrow) TavTemp;
    if (!*out) return TAV_ERR_OUT_OF_MEMORY;
    (*out)->hint = hint;
    int err = temp_in_dir(dir_of(target), beside_prefix(target), true, *out);
    if (!err || !dir_refuses_files(errno)) return err;
    tav_temp_discard(out);
    *elsewhere = true;
    return tav_temp_create(out, hint.c_str());
}

int begin_regular(TavRewrite *rw, const struct stat &st)
{
    // Only a file that the caller could write is replaced: the target is
    // opened for writing first, and stays open for a copy over it.
    rw->place_fd = open_to_replace(rw->target);
    if (rw->place_fd < 0) return TAV_ERR_SYSTEM;
    bool copy = st.st_nlink > 1;  // a rename would split the links
    // Where the directory takes no new file, the new one is staged in the
    // temporary directory and copied over the target at the end.
    bool elsewhere = false;
    int err = temp_beside(rw->target, rw->given, &rw->temp, &elsewhere);
    if (err) return err;
    copy = copy || elsewhere;
    if (!copy) {
        struct stat mine;
        if (fstat(rw->temp->fd, &mine) != 0) return TAV_ERR_SYSTEM;
        if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
            fchown(rw->temp->fd, st.st_uid, st.st_gid) != 0)
            copy = true;  // not ours to give away: keep the file itself
    }
    rw->perm = st.st_mode & 07777;
    rw->mode = copy ? TavRewrite::Mode::copy : TavRewrite::Mode::replace;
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

// What keep_attributes answers when the new file cannot be given what the
// target has: the content is then copied over the target instead.
constexpr int kCannotKeep = 1;

// The names of the extended attributes of fd (each ends with a zero byte).
bool attribute_names(int fd, std::vector<char> *names)
{
    for (;;) {
        ssize_t n = flistxattr(fd, nullptr, 0);
        if (n < 0) {
            names->clear();
            return errno == ENOTSUP;  // a file system without attributes has none
        }
        names->resize(size_t(n));
        if (n == 0) return true;
        n = flistxattr(fd, names->data(), names->size());
        if (n >= 0) {
            names->resize(size_t(n));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

// The value of one attribute of fd; false with errno.
bool attribute_value(int fd, const char *name, std::vector<char> *value)
{
    for (;;) {
        ssize_t n = fgetxattr(fd, name, nullptr, 0);
        if (n < 0) return false;
        value->resize(size_t(n));
        if (n == 0) return true;
        n = fgetxattr(fd, name, value->data(), value->size());
        if (n >= 0) {
            value->resize(size_t(n));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

bool has_name(const std::vector<char> &names, const char *name)
{
    for (size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1)
        if (std::strcmp(&names[at], name) == 0) return true;
    return false;
}

// Gives the new file the mode, the extended attributes (an access ACL
// among them) and the inode flags of the target.  The mode comes first:
// setting an ACL then gives the group bits back their meaning as its mask.
// kCannotKeep when any of them cannot be given.
int keep_attributes(TavRewrite *rw)
{
    const int from = rw->place_fd, to = rw->temp->fd;
    std::vector<char> theirs, mine, value, current;
    if (!attribute_names(from, &theirs) || !attribute_names(to, &mine)) return kCannotKeep;
    // What the new file took from its directory (a default ACL) goes.
    for (size_t at = 0; at < mine.size(); at += std::strlen(&mine[at]) + 1)
        if (!has_name(theirs, &mine[at]) && fremovexattr(to, &mine[at]) != 0) return kCannotKeep;
    if (fchmod(to, rw->perm) != 0) return TAV_ERR_SYSTEM;
    for (size_t at = 0; at < theirs.size(); at += std::strlen(&theirs[at]) + 1) {
        const char *name = &theirs[at];
        if (!attribute_value(from, name, &value)) return kCannotKeep;
        if (attribute_value(to, name, &current) && current == value) continue;
        if (fsetxattr(to, name, value.data(), value.size(), 0) != 0) return kCannotKeep;
    }
    int flags = 0, own = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &flags) != 0) {
        // A file system without inode flags gives the target none to keep.
        return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL ? TAV_ERR_NONE : kCannotKeep;
    }
    if (ioctl(to, FS_IOC_GETFLAGS, &own) != 0) return kCannotKeep;
    if (own != flags && (ioctl(to, FS_IOC_SETFLAGS, &flags) != 0 ||
                         ioctl(to, FS_IOC_GETFLAGS, &own) != 0 || own != flags))
        return kCannotKeep;
    return TAV_ERR_NONE;
}

// Writes zeros wherever fd has no blocks of its own below size: into its
// holes (which read as zeros already) and past its end (old_size).  What
// the file holds below old_size stays as it was.
int fill_room(int fd, uint64_t old_size, uint64_t size)
{
    static const char zeros[1 << 16] = {};
    uint64_t at = 0;
    while (at < size) {
        uint64_t hole = at;
        if (at < old_size) {
            off_t h = lseek(fd, off_t(at), SEEK_HOLE);
            // A file system that tells no holes has none below the end.
            if (h < 0 && errno != EINVAL) return TAV_ERR_SYSTEM;
            hole = h < 0 ? old_size : uint64_t(h);
        }
        if (hole >= size) break;
        uint64_t end = size;
        if (hole < old_size) {
            off_t d = lseek(fd, off_t(hole), SEEK_DATA);
            if (d < 0 && errno != ENXIO) return TAV_ERR_SYSTEM;
            if (d >= 0) end = std::min(size, uint64_t(d));
        }
        for (uint64_t off = hole; off < end;) {
            size_t piece = size_t(std::min<uint64_t>(sizeof zeros, end - off));
            ssize_t w = pwrite(fd, zeros, piece, off_t(off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = ENOSPC;
                return TAV_ERR_SYSTEM;
            }
            off += uint64_t(w);
        }
        at = end;
    }
    return fsync(fd) == 0 ? TAV_ERR_NONE : TAV_ERR_SYSTEM;
}

// Reserves the room for size bytes of the target without changing what it
// holds, so that a copy over it cannot run out of space part way.
int reserve(int fd, uint64_t size)
{
    if (size == 0) return TAV_ERR_NONE;
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size)) == 0) return TAV_ERR_NONE;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return TAV_ERR_SYSTEM;
    // Without a way to reserve room (ext2, ext3), every block the copy
    // needs is written now, and the file's old length comes back should
    // that fail.
    struct stat st;
    if (fstat(fd, &st) != 0) return TAV_ERR_SYSTEM;
    const uint64_t old_size = uint64_t(st.st_size);
    if (fill_room(fd, old_size, size) == TAV_ERR_NONE) return TAV_ERR_NONE;
    ErrnoKeeper keep;
    if (old_size < size && ftruncate(fd, off_t(old_size)) != 0) {
        // Nothing more to be done: the reservation's failure is reported.
    }
    return TAV_ERR_SYSTEM;
}

// Makes a new name in dir last (best effort: a directory that cannot be
// synced still has the name).
void sync_dir(const std::string &dir)
{
    ErrnoKeeper keep;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    ::close(fd);
}

// Gives the complete file t, which stands for target, a lasting name
// "<target>.tavrin-XXXXXX" in its own directory, beside target or in the
// temporary directory, and makes the name last.
int name_for(TavTemp *t, const std::string &target, std::string *kept)
{
    const std::string prefix = t->dir == dir_of(target) ? beside_prefix(target)
                                                        : beside_prefix(join(t->dir, base_of(target)));
    int err = give_name(t, prefix, kept);
    if (!err) sync_dir(t->dir);
    return err;
}

// Copies the finished new file over the target, which keeps its identity.
// The new image has a name of its own from before the first byte of the
// target changes until the copy is complete and synced, so that a failure
// or a kill at any point leaves the target as it was or the new image
// under that name.  kept: the name it already has, else empty.
int copy_over(TavRewrite *rw, std::string kept)
{
    TavTemp *t = rw->temp;
    const char *shown = rw->given.c_str();
    struct stat st;
    if (fsync(t->fd) != 0 || fstat(t->fd, &st) != 0) return TAV_ERR_SYSTEM;
    const uint64_t size = uint64_t(st.st_size);
    if (kept.empty()) {
        int err = name_for(t, rw->target, &kept);
        if (err) {
            ErrnoKeeper keep;
            tav_message("%s was not written: its new image could not be given a name (%s)\n",
                        shown, std::strerror(errno));
            return err;
        }
    }
    SignalHold hold;
    if (reserve(rw->place_fd, size) != TAV_ERR_NONE) {
        ErrnoKeeper keep;
        unlink(kept.c_str());
        tav_message("%s was not written: there is no room for its new image of %llu bytes (%s)\n",
                    shown, static_cast<unsigned long long>(size), std::strerror(errno));
        return TAV_ERR_SYSTEM;
    }
    int err = copy_all(t->fd, rw->place_fd, nullptr);
    if (!err && ftruncate(rw->place_fd, off_t(size)) != 0) err = TAV_ERR_SYSTEM;
    if (!err && fsync(rw->place_fd) != 0) err = TAV_ERR_SYSTEM;
    if (err) {
        // The target may now be damaged: the new image stays.
        ErrnoKeeper keep;
        tav_message("%s was not written completely; the new image is kept in %s\n", shown,
                    kept.c_str());
        return err;
    }
    unlink(kept.c_str());
    return TAV_ERR_NONE;
}

// Puts a finished new file in place of the target by rename, or by a copy
// over it where the rename cannot keep what the target is: its attributes,
// or a mount on its name.
int put_in_place(TavRewrite *rw)
{
    TavTemp *t = rw->temp;
    if (rw->mode == TavRewrite::Mode::create) {
        if (fsync(t->fd) != 0 || fchmod(t->fd, rw->perm) != 0) return TAV_ERR_SYSTEM;
        if (t->linkable && link_as(t, rw->target)) return TAV_ERR_NONE;
    } else {
        int err = keep_attributes(rw);
        if (err == kCannotKeep) return copy_over(rw, std::string());
        if (err) return err;
        if (fsync(t->fd) != 0) return TAV_ERR_SYSTEM;
    }
    std::string made;
    int err = give_name(t, beside_prefix(rw->target), &made);
    if (err) return err;
    if (rename(made.c_str(), rw->target.c_str()) != 0) {
        // A target that is a mount point (a file bound over its name) takes
        // no rename, but can be written in place.
        if (errno == EBUSY && rw->mode == TavRewrite::Mode::replace) return copy_over(rw, made);
        ErrnoKeeper keep;
        unlink(made.c_str());
        return TAV_ERR_SYSTEM;
    }
    return TAV_ERR_NONE;
}

bool ignorable_sync_failure(int e) { return e == EINVAL || e == EROFS || e == ENOTSUP; }

}  // namespace

struct TavPatch {
    std::string given;         // the file as the caller named it, for messages
    int fd = -1;               // the file being changed (the caller's)
    uint64_t offset = 0;       // where the kept bytes came from
    uint64_t count = 0;        // how many there are
    uint64_t length = 0;       // the file's length before (a regular file's)
    bool regular = false;
    TavTemp *saved = nullptr;  // the kept bytes
    std::string kept;          // their name
    std::unique_ptr<SignalHold> hold;  // from the first change of the file to its end
};

namespace {

void free_patch(TavPatch *p)
{
    ErrnoKeeper keep;
    tav_temp_discard(&p->saved);
    delete p;
}

// The length of a regular file or a block device; false for what has none.
bool length_of(int fd, const struct stat &st, uint64_t *length)
{
    if (S_ISREG(st.st_mode)) {
        *length = uint64_t(st.st_size);
        return true;
    }
    return S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, length) == 0;
}

// Reads up to n bytes at offset (fewer only where the file ends); -1 with
// errno.
ssize_t read_at(int fd, uint8_t *buf, size_t n, uint64_t offset)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got, off_t(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

// Writes the kept bytes back where the file no longer holds them (a part
// that a failed write never reached is left alone), gives the file its old
// length and syncs it.
int put_back(TavPatch *p)
{
    constexpr size_t kChunk = 1 << 16;
    std::unique_ptr<uint8_t[]> old(new (std::nothrow) uint8_t[kChunk]);
    std::unique_ptr<uint8_t[]> now(new (std::nothrow) uint8_t[kChunk]);
    if (!old || !now) return TAV_ERR_OUT_OF_MEMORY;
    for (uint64_t at = 0; at < p->count;) {
        const size_t want = size_t(std::min<uint64_t>(kChunk, p->count - at));
        const ssize_t got = read_at(p->saved->fd, old.get(), want, at);
        if (got != ssize_t(want)) {
            if (got >= 0) errno = EIO;
            return TAV_ERR_SYSTEM;
        }
        const ssize_t n = read_at(p->fd, now.get(), want, p->offset + at);
        if (n != ssize_t(want) || std::memcmp(old.get(), now.get(), want) != 0) {
            uint64_t copied = 0;
            int err = copy_range(p->saved->fd, at, p->fd, p->offset + at, want, &copied);
            if (err) return err;
        }
        at += want;
    }
    struct stat st;
    if (p->regular && (fstat(p->fd, &st) != 0 ||
                       (uint64_t(st.st_size) != p->length && ftruncate(p->fd, off_t(p->length)) != 0)))
        return TAV_ERR_SYSTEM;
    if (fsync(p->fd) != 0 && !ignorable_sync_failure(errno)) return TAV_ERR_SYSTEM;
    return TAV_ERR_NONE;
}

}  // namespace

int tav_patch_begin(TavPatch **out, const char *file, int fd, uint64_t offset, uint64_t count)
{
    return tavrin::guard([&]() -> int {
        if (!out || !file || fd < 0) return TAV_ERR_BAD_POINTER;
        *out = nullptr;
        std::unique_ptr<TavPatch, void (*)(TavPatch *)> p(new (std::nothrow) TavPatch, free_patch);
        if (!p) return TAV_ERR_OUT_OF_MEMORY;
        p->given = file;
        p->fd = fd;
        p->offset = offset;
        struct stat st;
        if (fstat(fd, &st) != 0) return TAV_ERR_SYSTEM;
        p->regular = S_ISREG(st.st_mode);
        uint64_t length = UINT64_MAX;
        if (length_of(fd, st, &length)) p->length = length;
        p->count = offset >= length ? 0 : std::min(count, length - offset);
        if (!p->count) return *out = p.release(), TAV_ERR_NONE;

        std::string target;
        if (follow_links(p->given, &target) != TAV_ERR_NONE) target = p->given;
        bool elsewhere = false;
        int err = temp_beside(target, p->given, &p->saved, &elsewhere);
        uint64_t copied = 0;
        if (!err) err = copy_range(fd, offset, p->saved->fd, 0, p->count, &copied);
        p->count = copied;
        if (!err && fsync(p->saved->fd) != 0) err = TAV_ERR_SYSTEM;
        if (!err) err = name_for(p->saved, target, &p->kept);
        if (err) {
            ErrnoKeeper keep;
            // Kept in the temporary directory, which has filled: say which.
            if (elsewhere && p->saved && err == TAV_ERR_SYSTEM) report_full_dir(p->saved->dir);
            tav_message("%s was not written: the bytes it would overwrite could not be kept (%s)\n",
                        file, std::strerror(errno));
            return err;
        }
        p->hold.reset(new (std::nothrow) SignalHold);
        *out = p.release();
        return TAV_ERR_NONE;
    });
}

int tav_patch_end(TavPatch **holder, int result)
{
    if (!holder || !*holder) return result ? result : TAV_ERR_BAD_POINTER;
    std::unique_ptr<TavPatch, void (*)(TavPatch *)> owned(*holder, free_patch);
    *holder = nullptr;
    TavPatch *p = owned.get();
    return tavrin::guard([&]() -> int {
        if (result == TAV_ERR_NONE) {
            if (fsync(p->fd) == 0 || ignorable_sync_failure(errno)) {
                if (!p->kept.empty()) unlink(p->kept.c_str());
                return TAV_ERR_NONE;
            }
            result = TAV_ERR_SYSTEM;
        }
        ErrnoKeeper keep;
        if (put_back(p) == TAV_ERR_NONE) {
            if (!p->kept.empty()) unlink(p->kept.c_str());
        } else if (!p->kept.empty()) {
            tav_message("%s could not be put back as it was (%s): its old %llu bytes from offset "
                        "%llu are kept in %s\n",
                        p->given.c_str(), std::strerror(errno),
                        static_cast<unsigned long long>(p->count),
                        static_cast<unsigned long long>(p->offset), p->kept.c_str());
        } else {
            tav_message("%s could not be given back its length of %llu bytes (%s)\n",
                        p->given.c_str(), static_cast<unsigned long long>(p->length),
                        std::strerror(errno));
        }
        return result;
    });
}

int tav_rewrite_begin(TavRewrite **out, const char *target, const char *mode,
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
            int fd = rw->mode == TavRewrite::Mode::in_place ? rw->place_fd : tav_fd_above_std(dup(rw->temp->fd));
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
        *out = rw.release();
        return TAV_ERR_NONE;
    });
}

int tav_rewrite_check(const char *target)
{
    return tavrin::guard([&]() -> int {
        if (!target) return TAV_ERR_BAD_POINTER;
        std::string behind;
        int err = follow_links(target, &behind);
        if (err) return err;
        struct stat st;
        if (stat(behind.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0)
            return TAV_ERR_NONE;
        int fd = open_to_replace(behind);
        if (fd < 0) return TAV_ERR_SYSTEM;
        ::close(fd);
        return TAV_ERR_NONE;
    });
}

FILE *tav_rewrite_stream(const TavRewrite *rw) { return rw ? rw->fp : nullptr; }

const char *tav_rewrite_name(const TavRewrite *rw)
{
    return rw ? rw->name.c_str() : nullptr;
}

int tav_rewrite_commit(TavRewrite **holder)
{
    return tavrin::guard([&]() -> int {
        if (!holder || !*holder) return TAV_ERR_BAD_POINTER;
        std::unique_ptr<TavRewrite, void (*)(TavRewrite *)> owned(*holder, free_rewrite);
        TavRewrite *rw = owned.get();
        *holder = nullptr;
        tavrin::FirstFailure first;
        if (rw->fp) {
            if (std::fflush(rw->fp) != 0 || std::ferror(rw->fp)) {
                first.note(TAV_ERR_SYSTEM);
                tav_temp_report(rw->name.c_str());
            }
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
                first.note(copy_over(rw, std::string()));
                break;
            }
        }
        owned.reset();
        return first.result();
    });
}

void tav_rewrite_abort(TavRewrite **holder)
{
    if (!holder || !*holder) return;
    free_rewrite(*holder);
    *holder = nullptr;
}

}  // namespace tavrin
