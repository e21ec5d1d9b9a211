// Staging of the converter's output.  The output disc is created inside a
// directory made with mkdtemp next to the output, under the output's own
// base name (drivers and compression methods that record the file name see
// the real one), and renamed over the output once the conversion, both
// closes and a sync have succeeded.  Anything else removes the directory.
#include "output_staging.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "options.h"
#include "tavrin/errors.h"

namespace {

constexpr char kStagingTemplate[] = "TVXXXXXX";

// Disc names that a driver interprets itself rather than as a file name.
bool names_device(const char *name)
{
    const char *type = guess_driver_type(name);
    for (const char *device : {"floppy", "gotek1440", "gotek720", "remote"})
        if (std::strcmp(type, device) == 0) return true;
    return false;
}

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

// The file a name refers to once symbolic links are followed, so that a
// staged output replaces the linked file and not the link.
std::string resolved(const char *name)
{
    std::unique_ptr<char, FreeDeleter> real(realpath(name, nullptr));
    return real ? std::string(real.get()) : std::string(name);
}

int sync_file(const std::string &name)
{
    int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0) return TAV_ERR_SYSTEM;
    int err = fsync(fd) == 0 ? TAV_ERR_NONE : TAV_ERR_SYSTEM;
    int saved = errno;
    close(fd);
    errno = saved;
    return err;
}

}  // namespace

int OutputStaging::begin(const char *output)
{
    abort();
    output_ = output;
    struct stat st;
    if (stat(output, &st) == 0) {
        if (!S_ISREG(st.st_mode)) return TAV_ERR_NONE;  // a device: written in place
        target_ = resolved(output);
        keep_mode_ = true;
        mode_ = st.st_mode & 07777;
    } else {
        if (errno != ENOENT || names_device(output)) return TAV_ERR_NONE;
        target_ = output;
        keep_mode_ = false;
    }

    size_t slash = target_.rfind('/');
    std::string parent = slash == std::string::npos ? std::string(".")
                                                    : target_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string pattern = parent;
    if (pattern.back() != '/') pattern += '/';
    pattern += kStagingTemplate;
    if (!mkdtemp(pattern.data())) return TAV_ERR_SYSTEM;
    dir_ = pattern;
    file_ = dir_ + "/" + base;
    staged_ = true;
    return TAV_ERR_NONE;
}

int OutputStaging::commit()
{
    if (!staged_) return TAV_ERR_NONE;
    int err = sync_file(file_);
    if (err == TAV_ERR_NONE && keep_mode_ && chmod(file_.c_str(), mode_) != 0)
        err = TAV_ERR_SYSTEM;
    if (err == TAV_ERR_NONE && std::rename(file_.c_str(), target_.c_str()) != 0)
        err = TAV_ERR_SYSTEM;
    int saved = errno;
    abort();
    errno = saved;
    return err;
}

void OutputStaging::abort()
{
    if (!staged_) return;
    int saved = errno;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    staged_ = false;
    dir_.clear();
    file_.clear();
    errno = saved;
}

bool same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
