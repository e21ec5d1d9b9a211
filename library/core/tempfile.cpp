// Temporary files, created exclusively, and rewrites through a temporary
// file renamed over the target once it is complete.
#include "tavrin/tempfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrin/errors.h"

namespace {

constexpr size_t kMaxPath = 4096;

const char *temp_dir()
{
    for (const char *var : {"TMP", "TEMP", "TMPDIR"}) {
        const char *v = std::getenv(var);
        if (v && *v) return v;
    }
    return ".";
}

// Creates "<pattern>" (ending in XXXXXX) exclusively and opens it with mode.
int create_exclusive(std::string pattern, const char *mode, char **name, FILE **fp)
{
    if (pattern.size() >= kMaxPath) return TAV_ERR_BAD_PARAMETER;
    int fd = mkstemp(pattern.data());
    if (fd < 0) return TAV_ERR_SYSTEM;
    FILE *f = nullptr;
    if (fp) {
        f = fdopen(fd, mode);
        if (!f) {
            int saved = errno;
            close(fd);
            unlink(pattern.c_str());
            errno = saved;
            return TAV_ERR_SYSTEM;
        }
    } else {
        close(fd);
    }
    char *copy = strdup(pattern.c_str());
    if (!copy) {
        if (f) fclose(f);
        unlink(pattern.c_str());
        return TAV_ERR_OUT_OF_MEMORY;
    }
    *name = copy;
    if (fp) *fp = f;
    return TAV_ERR_NONE;
}

}  // namespace

extern "C" int tav_make_temp(const char *prefix, const char *mode, char **name, FILE **fp)
{
    if (!prefix || !mode || !name) return TAV_ERR_BAD_POINTER;
    *name = nullptr;
    if (fp) *fp = nullptr;
    std::string pattern = temp_dir();
    if (pattern.back() != '/') pattern += '/';
    pattern += prefix;
    pattern += "XXXXXX";
    return create_exclusive(std::move(pattern), mode, name, fp);
}

extern "C" int tav_rewrite_begin(TavRewrite *rw, const char *target, const char *mode)
{
    if (!rw || !target || !mode) return TAV_ERR_BAD_POINTER;
    rw->fp = nullptr;
    rw->tmpname = nullptr;
    rw->target = strdup(target);
    if (!rw->target) return TAV_ERR_OUT_OF_MEMORY;
    std::string dir = target;
    size_t slash = dir.rfind('/');
    dir = (slash == std::string::npos) ? std::string("./") : dir.substr(0, slash + 1);
    int err = create_exclusive(dir + "VNXXXXXX", mode, &rw->tmpname, &rw->fp);
    if (!err) setvbuf(rw->fp, nullptr, _IOFBF, 1 << 16);  // whole images: write in large pieces
    if (err) {
        int saved = errno;
        std::free(rw->target);
        rw->target = nullptr;
        errno = saved;
    }
    return err;
}

extern "C" int tav_rewrite_commit(TavRewrite *rw)
{
    if (!rw || !rw->fp || !rw->tmpname || !rw->target) return TAV_ERR_BAD_POINTER;
    int err = TAV_ERR_NONE;
    int saved = 0;
    if (fflush(rw->fp) != 0 || fsync(fileno(rw->fp)) != 0) {
        err = TAV_ERR_SYSTEM;
        saved = errno;
    }
    if (!err) {
        struct stat st;
        mode_t perm;
        if (stat(rw->target, &st) == 0) {
            perm = st.st_mode & 07777;
        } else {
            mode_t mask = umask(0);
            umask(mask);
            perm = 0666 & ~mask;
        }
        fchmod(fileno(rw->fp), perm);
    }
    if (fclose(rw->fp) != 0 && !err) {
        err = TAV_ERR_SYSTEM;
        saved = errno;
    }
    rw->fp = nullptr;
    if (!err && rename(rw->tmpname, rw->target) != 0) {
        err = TAV_ERR_SYSTEM;
        saved = errno;
    }
    if (err) unlink(rw->tmpname);
    std::free(rw->tmpname);
    std::free(rw->target);
    rw->tmpname = rw->target = nullptr;
    if (err) errno = saved;
    return err;
}

extern "C" void tav_rewrite_abort(TavRewrite *rw)
{
    if (!rw) return;
    int saved = errno;
    if (rw->fp) fclose(rw->fp);
    if (rw->tmpname) unlink(rw->tmpname);
    std::free(rw->tmpname);
    std::free(rw->target);
    rw->fp = nullptr;
    rw->tmpname = rw->target = nullptr;
    errno = saved;
}
