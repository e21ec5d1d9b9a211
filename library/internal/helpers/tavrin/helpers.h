// Small pieces of C++ that every layer of the library uses: owners for what
// the C allocator and stdio hand out, whole-buffer file transfers with one
// error convention, a progress message that ends however a step ends, and
// the errno keeper.  Internal: not part of the installed interface.
#ifndef TAVRIN_HELPERS_H
#define TAVRIN_HELPERS_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tavrin/errors.h"
#include "tavrin/report.h"

namespace tavrin {

// Keeps errno across the clean-up that follows a failure, so that the
// system error being reported stays the one that caused it.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
    int saved_;
};

// The first failure of a run of steps that all go ahead (closing every
// stream, the clean-up after a conversion), with the errno that came with
// it: result() gives that failure back with errno as it was then, whatever
// the later steps did to it.
class FirstFailure {
public:
    void note(int err)
    {
        if (err != TAV_ERR_NONE && err_ == TAV_ERR_NONE) {
            err_ = err;
            errno_ = errno;
        }
    }
    bool failed() const { return err_ != TAV_ERR_NONE; }
    int code() const { return err_; }
    int result() const
    {
        if (failed()) errno = errno_;
        return err_;
    }

private:
    int err_ = TAV_ERR_NONE;
    int errno_ = 0;
};

// Owners of what malloc, calloc, realloc and strdup give (track headers,
// gathered data, texts) and of open streams.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

struct FileCloser {
    void operator()(std::FILE *fp) const { std::fclose(fp); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The answer for a read that came up short: TAV_ERR_SYSTEM (errno set)
// when the stream failed, else ended (TAV_ERR_IMAGE_CORRUPT unless the
// caller names another code) because the file ended first.
inline int short_read(std::FILE *fp, int ended = TAV_ERR_IMAGE_CORRUPT)
{
    return std::ferror(fp) ? TAV_ERR_SYSTEM : ended;
}

// Reads exactly n bytes: TAV_ERR_NONE, else as short_read.
inline int read_exact(std::FILE *fp, void *buf, size_t n, int ended = TAV_ERR_IMAGE_CORRUPT)
{
    if (n == 0 || std::fread(buf, 1, n, fp) == n) return TAV_ERR_NONE;
    return short_read(fp, ended);
}

// Writes exactly n bytes: TAV_ERR_NONE, else TAV_ERR_SYSTEM (errno set).
inline int write_exact(std::FILE *fp, const void *buf, size_t n)
{
    return n == 0 || std::fwrite(buf, 1, n, fp) == n ? TAV_ERR_NONE : TAV_ERR_SYSTEM;
}

// Shows a progress message for the life of a step and ends it however the
// step ends.  A null message shows nothing.  Ending the message keeps errno:
// the program's callback may touch it, and the step's failure is reported
// after it.
class ReportScope {
public:
    explicit ReportScope(const char *message) : shown_(message != nullptr)
    {
        if (shown_) tav_report(message);
    }
    ~ReportScope()
    {
        if (!shown_) return;
        ErrnoKeeper keep;
        tav_report_end();
    }
    ReportScope(const ReportScope &) = delete;
    ReportScope &operator=(const ReportScope &) = delete;

private:
    bool shown_;
};

}  // namespace tavrin

#endif
