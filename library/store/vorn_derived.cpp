// Open, create and close of the drivers that derive from the VORN driver.
//
// Such a driver loads its whole image into a temporary block store when it
// opens it; the VORN driver's slots then serve every disc operation from the
// store.  At close a changed, writable disc is written back whole through a
// rewrite: a regular file is replaced only once its new content is complete,
// so a failure leaves the original as it was; a device or FIFO is written in
// place.  The driver supplies only its format (VornFormat): signature check,
// loader, empty image, representability check and writer.
#include "tavrin/vorn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <unistd.h>

#include "tavrin/boundary.h"
#include "tavrin/helpers.h"
#include "tavrin/rewrite.h"
#include "tavrin/tempfile.h"

namespace tavrin {

namespace {

using tavrin::FilePtr;

constexpr size_t kStreamBuffer = 1 << 16;

VornInstance *as_derived(DriverInstance *self, const VornFormat *fmt)
{
    if (!self || !fmt || !fmt->cls || self->cls != fmt->cls) return nullptr;
    return reinterpret_cast<VornInstance *>(self);
}

void forget_track(VornInstance *vi)
{
    std::free(vi->cached);
    vi->cached = nullptr;
    vi->cached_cylinder = -1;
    vi->cached_head = -1;
}

// Frees everything the instance holds; the temporary store is deleted.
// Keeps errno, so a system error being reported stays the one reported.
int release(VornInstance *vi)
{
    tavrin::ErrnoKeeper keep;
    forget_track(vi);
    std::free(vi->filename);
    vi->filename = nullptr;
    std::free(vi->path);
    vi->path = nullptr;
    int err = vi->store ? vstore_close(&vi->store) : TAV_ERR_NONE;
    vi->store = nullptr;
    return err;
}

// Makes the instance's temporary store and the copies of the image's name:
// the one it is opened by, and the one messages show (a staged output or
// an expanded compressed image shows as the user's file).
int start_store(VornInstance *vi, const char *filename)
{
    vi->path = tav_strdup(filename);
    vi->filename = tav_strdup(tav_disc_name(&vi->head));
    if (!vi->path || !vi->filename) return TAV_ERR_OUT_OF_MEMORY;
    int err = vstore_create(&vi->store, nullptr, VSTORE_TYPE_DSK2);
    if (err) vi->store = nullptr;
    return err;
}

}  // namespace

int vorn_derived_open(DriverInstance *self, const VornFormat *fmt, const char *filename,
                                 DumpFn dump)
{
    VornInstance *vi = as_derived(self, fmt);
    if (!vi || !filename || !fmt->load) return TAV_ERR_BAD_POINTER;
    vi->read_only = 0;
    vi->id_counter = 0;
    vi->created = 0;
    forget_track(vi);

    const bool text = fmt->flags & VORN_FORMAT_TEXT;
    // The image is read in 64 KB pieces (the stream's own buffer is 4 KB);
    // the buffer is made first, so that it outlives the stream.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kStreamBuffer]);
    FilePtr fp(tav_open_image(filename, text ? "r+" : "r+b"));
    if (!fp) {
        vi->read_only = 1;
        fp.reset(tav_open_image(filename, text ? "r" : "rb"));
        if (!fp) return TAV_ERR_DISC_REJECTED;
    }
    if (fmt->detect) {
        int err = tavrin::guard([&] { return fmt->detect(fp.get()); });
        if (err) return err;
        if (std::fseek(fp.get(), 0, SEEK_SET) != 0) return TAV_ERR_SYSTEM;
    }
    // Only an image of this format gets the large buffer: format detection
    // tries one driver after another on the same file.  (The C library
    // takes a new buffer after a seek, before the next read.)
    if (buffer) std::setvbuf(fp.get(), buffer.get(), _IOFBF, kStreamBuffer);

    int err = start_store(vi, filename);
    if (err) {
        release(vi);
        return err;
    }
    {
        tavrin::ReportScope progress(fmt->load_message);
        // The format's own code runs guarded, so that a failure of any kind
        // takes the clean-up below.
        err = tavrin::guard([&] { return fmt->load(vi, fp.get(), dump); });
    }
    if (err) {
        release(vi);
        return err;
    }
    fp.reset();
    err = vorn_post_load(self);
    if (err) {
        release(vi);
        return err;
    }
    forget_track(vi);
    self->dirty = 0;
    return TAV_ERR_NONE;
}

int vorn_derived_create(DriverInstance *self, const VornFormat *fmt,
                                   const char *filename)
{
    VornInstance *vi = as_derived(self, fmt);
    if (!vi || !filename) return TAV_ERR_BAD_POINTER;
    vi->read_only = 0;
    vi->id_counter = 0;
    vi->created = VORN_CREATED_FRESH;
    forget_track(vi);

    int fd = -1;
    unsigned what = 0;
    const bool seeks = fmt->flags & VORN_FORMAT_SEEKS;
    int err = tav_create_open(filename, seeks ? TAV_CREATE_SEEKS : 0, &fd, &what);
    if (err) return err;
    // A device or FIFO gets no empty image: the whole image goes to it once,
    // at close, and only when there is one to write.
    if (!(what & TAV_CREATED_SPECIAL) && fmt->write_empty) {
        int dup_fd = tav_fd_above_std(dup(fd));
        const char *mode = (fmt->flags & VORN_FORMAT_TEXT) ? "w+" : "w+b";
        FILE *fp = dup_fd < 0 ? nullptr : fdopen(dup_fd, mode);
        if (!fp) {
            err = TAV_ERR_SYSTEM;
            if (dup_fd >= 0) close(dup_fd);
        } else {
            err = tavrin::guard([&] { return fmt->write_empty(vi, fp); });
            if (!err && std::ferror(fp)) err = TAV_ERR_SYSTEM;
            if (std::fclose(fp) != 0 && !err) err = TAV_ERR_SYSTEM;
        }
    }
    if (!err) err = start_store(vi, filename);
    if (!err) err = vorn_post_load(self);
    if (err) {
        release(vi);
        tav_create_undo(filename, fd, what);   // only a file this create made goes
        return err;
    }
    if (fd >= 0) close(fd);
    self->dirty = 0;
    return TAV_ERR_NONE;
}

int vorn_derived_close(DriverInstance *self, const VornFormat *fmt)
{
    VornInstance *vi = as_derived(self, fmt);
    if (!vi) return TAV_ERR_BAD_POINTER;
    if (!vi->store) return release(vi);

    int err = vorn_sync(self);
    if (err) {
        release(vi);
        return err;
    }
    // An unchanged disc is not written back; a created device or FIFO that
    // was never written to is left as it was.
    if (!self->dirty) return release(vi);
    if (vi->read_only) {
        release(vi);
        return TAV_ERR_READ_ONLY;
    }
    if (!fmt->save) {
        release(vi);
        return TAV_ERR_NOT_SUPPORTED;
    }
    // Refuse a disc the format cannot hold before the image is touched.
    if (fmt->check) {
        err = tavrin::guard([&] { return fmt->check(vi); });
        if (err) {
            release(vi);
            return err;
        }
    }

    unsigned flags = (fmt->flags & VORN_FORMAT_SEEKS) ? TAV_REWRITE_SEEKS : 0;
    if (vi->created & VORN_CREATED_FRESH) flags |= TAV_REWRITE_FRESH;
    TavRewrite *rw = nullptr;
    const char *mode = (fmt->flags & VORN_FORMAT_TEXT) ? "w" : "wb";
    err = tav_rewrite_begin(&rw, vi->path, mode, flags);
    if (err) {
        release(vi);
        return err;
    }
    FILE *out = tav_rewrite_stream(rw);
    {
        tavrin::ReportScope progress(fmt->save_message);
        err = tavrin::guard([&] { return fmt->save(vi, out); });
        if (!err && std::ferror(out)) err = TAV_ERR_SYSTEM;
        if (err == TAV_ERR_SYSTEM) tav_temp_report(tav_rewrite_name(rw));
        if (err)
            tav_rewrite_abort(&rw);
        else
            err = tav_rewrite_commit(&rw);
    }
    int closed = release(vi);
    return err ? err : closed;
}

}  // namespace tavrin
