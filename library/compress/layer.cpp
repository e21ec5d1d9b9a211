// The compression layer.
//
// An open offers the named file to each method in the order of
// comp_class_list; the method that recognises its wrapping expands the file
// into a temporary file, which the driver then opens instead.  The
// temporary file has no name in the file system where the system allows it
// (the driver reaches it as /proc/self/fd/N), so that a killed process
// leaves nothing behind.  A close either compresses the temporary file back
// (commit, after a change) or discards it (abort).  A commit that fails
// keeps the temporary file, the only copy of the changed disc, under a name
// in the temporary directory, and says where it is.
#include "layer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "tavrin/boundary.h"
#include "tavrin/errors.h"
#include "tavrin/helpers.h"
#include "tavrin/report.h"
#include "tavrin/rewrite.h"
#include "tavrin/tempfile.h"
#include "tavrin/text.h"

namespace tavrin {

const CompressClass *const comp_class_list[] = {
    &comp_class_sq,
    &comp_class_tdlzh,
    &comp_class_qrst5,
    nullptr,
};

namespace {

using tavrin::ErrnoKeeper;
using tavrin::ReportScope;

int class_count()
{
    int n = 0;
    while (comp_class_list[n]) ++n;
    return n;
}

int find_class(const char *method)
{
    for (int i = 0; comp_class_list[i]; ++i)
        if (std::strcmp(comp_class_list[i]->name, method) == 0) return i;
    return -1;
}

// Names that are no plain file (remote and Gotek disc names, directories,
// drive names such as "A:") are never offered to a method.
bool examinable_file(const char *file)
{
    struct stat st;
    if (stat(file, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return false;
    if (std::strlen(file) == 2 && file[1] == ':') return false;
    return true;
}

// Removes the instance's temporary file, keeping errno.
void remove_temp(CompressInstance *inst)
{
    tav_temp_discard(&inst->temp);
    std::free(inst->tmpname);
    inst->tmpname = nullptr;
}

CompressInstance *new_instance(const CompressClass *cls)
{
    if (cls->inst_size < sizeof(CompressInstance)) return nullptr;
    return static_cast<CompressInstance *>(std::calloc(1, cls->inst_size));
}

// The first steps of an open or create by class index: the checks, a new
// instance of the class (*inst, null when none could be made) and its file.
int begin_instance(CompressInstance **out, const char *file, int index, CompressInstance **inst)
{
    *inst = nullptr;
    if (!out || !file) return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    if (index < 0 || index >= class_count()) return TAV_ERR_BAD_POINTER;
    const CompressClass *cls = comp_class_list[index];
    CompressInstance *made = new_instance(cls);
    if (!made) return TAV_ERR_OUT_OF_MEMORY;
    made->cls = cls;
    *inst = made;
    return comp_init_instance(made, file);
}

// Hands the instance out, or frees it after a failure (errno kept).
int finish_instance(CompressInstance **out, CompressInstance *inst, int err)
{
    if (err != TAV_ERR_NONE) {
        ErrnoKeeper keep;
        comp_free_instance(inst);
        return err;
    }
    *out = inst;
    return TAV_ERR_NONE;
}

// "Checking compression: " and the method's description (a heap text), or
// null when there is no room for it.
char *checking_message(const CompressClass *cls)
{
    static const char kPrefix[] = "Checking compression: ";
    const char *desc = cls->desc ? cls->desc : "(null)";
    size_t size = sizeof kPrefix + std::strlen(desc) + 3;
    char *message = static_cast<char *>(std::malloc(size));
    if (message) std::snprintf(message, size, "%s%s...", kPrefix, desc);
    return message;
}

}  // namespace

int comp_init_instance(CompressInstance *inst, const char *file)
{
    if (!inst || !file) return TAV_ERR_BAD_POINTER;
    inst->tmpname = nullptr;
    inst->temp = nullptr;
    inst->read_only = 0;
    inst->name = tav_strdup(file);
    return inst->name ? TAV_ERR_NONE : TAV_ERR_OUT_OF_MEMORY;
}

void comp_free_instance(CompressInstance *inst)
{
    if (!inst) return;
    tav_temp_discard(&inst->temp);
    std::free(inst->name);
    std::free(inst->tmpname);
    std::free(inst);
}

int comp_open_source(CompressInstance *inst, FILE **fp)
{
    if (!inst || !fp || !inst->name) return TAV_ERR_BAD_POINTER;
    *fp = tav_open_image(inst->name, "r+b");
    if (*fp) return TAV_ERR_NONE;
    inst->read_only = 1;
    *fp = tav_open_image(inst->name, "rb");
    return *fp ? TAV_ERR_NONE : TAV_ERR_SYSTEM;
}

int comp_make_temp(CompressInstance *inst, FILE **fp)
{
    if (!inst || !fp) return TAV_ERR_BAD_POINTER;
    *fp = nullptr;
    remove_temp(inst);
    int err = tav_temp_create(&inst->temp, inst->name);
    if (err) return err;
    inst->tmpname = tav_strdup(tav_temp_name(inst->temp));
    if (!inst->tmpname) {
        remove_temp(inst);
        return TAV_ERR_OUT_OF_MEMORY;
    }
    // The stream has a descriptor of its own: closing it keeps the file.
    int fd = tav_fd_above_std(dup(tav_temp_fd(inst->temp)));
    if (fd >= 0 && (*fp = fdopen(fd, "wb"))) return TAV_ERR_NONE;
    if (fd >= 0) close(fd);
    remove_temp(inst);
    return TAV_ERR_SYSTEM;
}

int comp_short_read(FILE *fp)
{
    return fp ? tavrin::short_read(fp, TAV_ERR_COMPRESSED_CORRUPT) : TAV_ERR_COMPRESSED_CORRUPT;
}

int comp_read_exact(FILE *fp, void *buf, size_t n)
{
    return tavrin::read_exact(fp, buf, n, TAV_ERR_COMPRESSED_CORRUPT);
}

int comp_close_files(FILE **in, FILE **out, int err)
{
    tavrin::FirstFailure first;
    first.note(err);
    if (*in) std::fclose(*in);
    *in = nullptr;
    if (*out && std::fclose(*out) != 0) first.note(TAV_ERR_SYSTEM);
    *out = nullptr;
    return first.result();
}

int comp_try_open(CompressInstance **out, const char *file, int index)
{
    CompressInstance *inst = nullptr;
    int err = begin_instance(out, file, index, &inst);
    if (!inst) return err;
    const CompressClass *cls = inst->cls;
    if (err == TAV_ERR_NONE) {
        tavrin::MallocPtr<char> message(checking_message(cls));
        ReportScope progress(message ? message.get() : "Checking compression...");
        err = tavrin::guard([&] { return cls->open(inst); });
    }
    if (err == TAV_ERR_SYSTEM) tav_temp_report(inst->tmpname);  // the expanded image did not fit
    if (err != TAV_ERR_NONE) remove_temp(inst);
    return finish_instance(out, inst, err);
}

int comp_try_create(CompressInstance **out, const char *file, int index)
{
    CompressInstance *inst = nullptr;
    int err = begin_instance(out, file, index, &inst);
    if (!inst) return err;
    const CompressClass *cls = inst->cls;
    inst->created = 1;
    // The compressed file is written at close: one that could not be
    // replaced then is refused now, before anything is made.
    if (err == TAV_ERR_NONE) err = tav_rewrite_check(file);
    if (err == TAV_ERR_NONE) err = tavrin::guard([&] { return cls->create(inst); });
    if (err == TAV_ERR_NONE) {
        FILE *fp = nullptr;
        err = comp_make_temp(inst, &fp);
        if (err == TAV_ERR_NONE && std::fclose(fp) != 0) {
            err = TAV_ERR_SYSTEM;
            ErrnoKeeper keep;
            remove_temp(inst);
        }
        if (err != TAV_ERR_NONE) {
            // The method is ready to write: let it release what it holds.
            ErrnoKeeper keep;
            tavrin::guard([&] { return cls->abort(inst); });
        }
    }
    return finish_instance(out, inst, err);
}

int comp_open(CompressInstance **out, const char *file, const char *method)
{
    if (!out || !file) return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    if (!examinable_file(file)) return TAV_ERR_DISC_REJECTED;

    if (method) {
        int index = find_class(method);
        if (index < 0) return TAV_ERR_DRIVER_NOT_FOUND;
        return comp_try_open(out, file, index);
    }
    for (int i = 0; comp_class_list[i]; ++i) {
        int err = comp_try_open(out, file, i);
        if (err != TAV_ERR_DISC_REJECTED) return err;
    }
    return TAV_ERR_DISC_REJECTED;
}

int comp_create(CompressInstance **out, const char *file, const char *method)
{
    if (!method) {
        if (out) *out = nullptr;
        return TAV_ERR_NONE;
    }
    if (!out || !file) return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    int index = find_class(method);
    if (index < 0) return TAV_ERR_DRIVER_NOT_FOUND;
    return comp_try_create(out, file, index);
}

int comp_commit(CompressInstance **holder)
{
    if (!holder || !*holder || !(*holder)->cls) return TAV_ERR_BAD_POINTER;
    CompressInstance *inst = *holder;

    int err;
    {
        ReportScope progress("Compressing...");
        err = tavrin::guard([&] { return inst->cls->commit(inst); });
    }

    ErrnoKeeper keep;
    if (err != TAV_ERR_NONE && inst->temp && !inst->created) {
        // The compressed file was left as it was; the changed disc survives
        // only in the temporary file, so that one stays, under a name.  A
        // new disc was made from another, which is still there: a refused
        // one leaves nothing.
        const char *name = inst->name ? inst->name : "(null)";
        char *kept = nullptr;
        if (tav_temp_keep(&inst->temp, &kept) == TAV_ERR_NONE)
            tav_message("%s was not written; the changed image is kept in %s\n", name,
                        kept);
        else
            tav_message("%s was not written, and the changed image could not be kept\n",
                        name);
        std::free(kept);
    }
    remove_temp(inst);
    comp_free_instance(inst);
    *holder = nullptr;
    return err;
}

int comp_abort(CompressInstance **holder)
{
    if (!holder || !*holder || !(*holder)->cls) return TAV_ERR_BAD_POINTER;
    CompressInstance *inst = *holder;
    int err = tavrin::guard([&] { return inst->cls->abort(inst); });
    ErrnoKeeper keep;
    remove_temp(inst);
    comp_free_instance(inst);
    *holder = nullptr;
    return err;
}

int comp_type_enum(int index, const char **name)
{
    if (!name) return TAV_ERR_BAD_POINTER;
    if (index < 0 || index >= class_count()) {
        *name = nullptr;
        return TAV_ERR_DRIVER_NOT_FOUND;
    }
    *name = comp_class_list[index]->name;
    return TAV_ERR_NONE;
}

const char *comp_get_name(const CompressInstance *inst)
{
    if (!inst || !inst->cls || !inst->cls->name) return "(null)";
    return inst->cls->name;
}

const char *comp_get_desc(const CompressInstance *inst)
{
    if (!inst || !inst->cls || !inst->cls->desc) return "(null)";
    return inst->cls->desc;
}

}  // namespace tavrin
