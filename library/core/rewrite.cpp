// Rewriting a file whole.
//
// A rewrite never replaces anything but a regular file.  The new content
// of a regular file goes to a file in the target's own directory (behind
// any symbolic links), which takes the target's owner, group and mode and
// is renamed over it once complete.  Where that rename would split hard
// links, the owner cannot be given to the new file or the directory takes
// no new file, the complete content is copied over the target instead.
#include "tavrin/rewrite.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrin/boundary.h"
#include "tavrin/errors.h"
#include "tavrin/helpers.h"
#include "tempfile_internal.h"

using namespace tavrin::temp;
using tavrin::ErrnoKeeper;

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
