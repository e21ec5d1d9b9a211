// The disc handle: open (with format detection and the compression layer),
// create and close, the name queries and the disc's comment.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "handle_internal.h"
#include "tavrin/boundary.h"
#include "tavrin/compress.h"
#include "tavrin/driver.h"
#include "tavrin/formats.h"
#include "tavrin/helpers.h"
#include "tavrin/tempfile.h"

namespace tavrin {

namespace {

using tavrin::ErrnoKeeper;

// Both the calloc in driver_attempt and the memset in driver_init_instance take their length from
// here, so the two agree. A class whose inst_size is smaller than the common head still gets room
// for the whole head.
size_t instance_size(const DriverClass *cls)
{
    return std::max(cls->inst_size, sizeof(DriverInstance));
}

// Frees the instance with everything the core owns in it: the option
// list and the comment.  The compression instance is not touched.
void free_instance(DriverInstance *inst)
{
    if (!inst) return;
    tav_options_free(inst);
    std::free(inst->comment);
    inst->comment = nullptr;
    std::free(inst->name);
    inst->name = nullptr;
    std::free(inst);
}

// Counts the classes before the null end mark, by walking the list on each call. The valid indices
// are 0 to the result minus 1.
int list_size(const DriverClass *const *list)
{
    int n = 0;
    while (list[n]) ++n;
    return n;
}

// Only the exact lower-case word "none" counts. A null pointer is not "none": tav_open_list then
// still calls comp_open, while tav_create_list tests for null itself.
bool is_none(const char *compression)
{
    return compression && std::strcmp(compression, "none") == 0;
}

}  // namespace

extern "C" TAV_EXPORT char *tav_strdup(const char *text)
{
    if (!text) return nullptr;
    size_t len = std::strlen(text) + 1;
    char *copy = static_cast<char *>(std::malloc(len));
    if (copy) std::memcpy(copy, text, len);
    return copy;
}

int driver_has_name(const char *name, const DriverClass *cls)
{
    if (!name || !cls || !cls->names) return 0;
    // The aliases lie one after another, each ended by a zero byte, with an empty one closing the
    // list. With "raw", "img" and the empty end, the steps are 4 bytes, 4 bytes, stop. A names
    // string without that extra zero would send the walk past its end.
    for (const char *alias = cls->names; *alias; alias += std::strlen(alias) + 1) {
        const char *a = alias, *b = name;
        // The casts keep bytes above 0x7F from reaching tolower as negative values, for which its
        // behaviour is undefined.
        while (*a && *b &&
               std::tolower(static_cast<unsigned char>(*a)) ==
                   std::tolower(static_cast<unsigned char>(*b))) {
            ++a;
            ++b;
        }
        // Both strings must end together: "ra" stops against "raw" with the w left over and does
        // not match. An empty name therefore matches no alias.
        if (!*a && !*b) return 1;
    }
    return 0;
}

void driver_init_instance(DriverInstance *inst, const DriverClass *cls)
{
    // Clears the driver's own fields behind the head too. Null options, comment and name are what
    // let free_instance run on an instance at any later stage.
    std::memset(inst, 0, instance_size(cls));
    inst->cls = cls;
    inst->compression = nullptr;
    inst->dirty = 0;
    inst->retries = 1;
}

int driver_find(const DriverClass *const *list, const char *name)
{
    for (int i = 0; list[i]; ++i)
        if (driver_has_name(name, list[i])) return i;
    return -1;
}

namespace {

// The line that comes first in the dump of a compressed image.
constexpr char kExpandedLine[] = "Compressed with %s: offsets are in the expanded image";

// Prints that line for the method that expanded the image.
void dump_expanded_line(DumpFn dump, const CompressInstance *ci)
{
    if (!dump) return;
    char line[128];
    std::snprintf(line, sizeof line, kExpandedLine, comp_get_name(ci));
    dump(line);
}

// One attempt with one class: open (create false) or create.  shown is
// the name messages give the disc.
int driver_attempt(const DriverClass *cls, DriverInstance **inst, const char *name,
                   const char *shown, CompressInstance *ci, bool create, DumpFn dump,
                   OpenAttemptFn after)
{
    *inst = nullptr;
    auto *di = static_cast<DriverInstance *>(std::calloc(1, instance_size(cls)));
    if (!di) return TAV_ERR_OUT_OF_MEMORY;
    driver_init_instance(di, cls);
    // Messages name the disc as the user does, also when the driver works
    // on the compression layer's temporary file or on a staged output.
    di->name = tav_strdup(shown);
    if (!di->name) {
        free_instance(di);
        return TAV_ERR_OUT_OF_MEMORY;
    }
    if (ci && ci->tmpname) name = ci->tmpname;

    int err;
    if (create)
        err = cls->create ? tavrin::guard([&] { return cls->create(di, name); })
                          : TAV_ERR_NOT_SUPPORTED;
    else
        err = cls->open ? tavrin::guard([&] { return cls->open(di, name, dump); })
                        : TAV_ERR_DISC_REJECTED;
    if (!create && after) after();

    if (err != TAV_ERR_NONE) {
        ErrnoKeeper keep;
        free_instance(di);
        return err;
    }
    di->compression = ci;
    *inst = di;
    return TAV_ERR_NONE;
}

}  // namespace

int driver_open_in(const DriverClass *const *list, DriverInstance **inst, const char *name,
                   int index, CompressInstance *ci, DumpFn dump, OpenAttemptFn after)
{
    if (!list || !inst || index < 0 || index >= list_size(list)) return TAV_ERR_BAD_POINTER;
    return driver_attempt(list[index], inst, name, name, ci, false, dump, after);
}

int driver_create_in(const DriverClass *const *list, DriverInstance **inst, const char *name,
                     const char *shown, int index, CompressInstance *ci)
{
    if (!list || !inst || index < 0 || index >= list_size(list)) return TAV_ERR_BAD_POINTER;
    return driver_attempt(list[index], inst, name, shown, ci, true, nullptr, nullptr);
}

// Each attempt gets a fresh instance, so options stored by a class that then rejects the disc do
// not reach the next one. A class without an open function counts as rejecting. The order of the
// list decides between classes that would both accept a disc.
int driver_detect(const DriverClass *const *list, DriverInstance **inst, const char *name,
                  CompressInstance *ci, DumpFn dump, OpenAttemptFn after)
{
    for (int i = 0; list[i]; ++i) {
        int err = driver_open_in(list, inst, name, i, ci, dump, after);
        if (err != TAV_ERR_DISC_REJECTED) return err;
    }
    return TAV_ERR_DISC_REJECTED;
}

int tav_open_list(const DriverClass *const *list, DriverInstance **inst, const char *name,
                  const char *driver, const char *compression, DumpFn dump, OpenAttemptFn after)
{
    if (!inst) return TAV_ERR_BAD_POINTER;
    *inst = nullptr;
    if (!name || !list) return TAV_ERR_BAD_POINTER;

    cfg_load();  // the named formats; a broken file must not stop an open

    // A FIFO or a socket holds no disc: each detector would read part of
    // the stream, or wait for ever for data that never comes.
    struct stat st;
    if (stat(name, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        tav_message("%s is a %s, not a file or a device: it holds no disc image.\n",
                    name, S_ISFIFO(st.st_mode) ? "FIFO" : "socket");
        return TAV_ERR_DISC_UNSUITABLE;
    }

    CompressInstance *ci = nullptr;
    if (!is_none(compression)) {
        int err = comp_open(&ci, name, compression);
        if (err == TAV_ERR_DISC_REJECTED)
            ci = nullptr;  // not compressed: the driver opens the file itself
        else if (err != TAV_ERR_NONE)
            return err;
    }
    // What the driver dumps is the expanded image, not the named file.
    if (ci) dump_expanded_line(dump, ci);

    int err;
    if (driver) {
        int index = driver_find(list, driver);
        err = index < 0 ? TAV_ERR_DRIVER_NOT_FOUND
                        : driver_open_in(list, inst, name, index, ci, dump, after);
    } else {
        err = driver_detect(list, inst, name, ci, dump, after);
    }
    if (err != TAV_ERR_NONE && ci) {
        ErrnoKeeper keep;
        comp_abort(&ci);
    }
    return err;
}

int tav_create_list(const DriverClass *const *list, DriverInstance **inst, const char *name,
                    const char *driver, const char *compression)
{
    return tav_create_list_as(list, inst, name, name, driver, compression);
}

int tav_create_list_as(const DriverClass *const *list, DriverInstance **inst, const char *name,
                       const char *shown, const char *driver, const char *compression)
{
    if (!inst) return TAV_ERR_BAD_POINTER;
    *inst = nullptr;
    if (!name || !shown || !driver || !list) return TAV_ERR_BAD_POINTER;

    cfg_load();

    CompressInstance *ci = nullptr;
    if (compression && !is_none(compression)) {
        int err = comp_create(&ci, name, compression);
        if (err != TAV_ERR_NONE) return err;
    }

    int index = driver_find(list, driver);
    int err = index < 0 ? TAV_ERR_DRIVER_NOT_FOUND
                        : driver_create_in(list, inst, name, shown, index, ci);
    if (err != TAV_ERR_NONE && ci) {
        ErrnoKeeper keep;
        comp_abort(&ci);
    }
    return err;
}

extern "C" TAV_EXPORT int tav_open_ex(DriverInstance **inst, const char *name, const char *driver,
                           const char *compression, DumpFn dump, OpenAttemptFn after)
{
    return tavrin::guard([&]() -> int {
        return tav_open_list(tav_driver_list, inst, name, driver, compression, dump, after);
    });
}

extern "C" TAV_EXPORT int tav_open(DriverInstance **inst, const char *name, const char *driver,
                        const char *compression)
{
    return tav_open_ex(inst, name, driver, compression, nullptr, nullptr);
}

extern "C" TAV_EXPORT int tav_create(DriverInstance **inst, const char *name, const char *driver,
                          const char *compression)
{
    return tavrin::guard([&]() -> int {
        return tav_create_list(tav_driver_list, inst, name, driver, compression);
    });
}

int tav_create_as(DriverInstance **inst, const char *name, const char *shown,
                  const char *driver, const char *compression)
{
    return tavrin::guard([&]() -> int {
        return tav_create_list_as(tav_driver_list, inst, name, shown, driver, compression);
    });
}

extern "C" TAV_EXPORT int tav_close(DriverInstance **inst)
{
    if (!inst || !*inst || !(*inst)->cls) return TAV_ERR_BAD_POINTER;
    DriverInstance *di = *inst;

    int err = di->cls->close ? tavrin::guard([&] { return di->cls->close(di); }) : TAV_ERR_NONE;
    // Compress back only a changed disc whose driver wrote its temporary
    // file completely.
    if (di->compression && err == TAV_ERR_NONE)
        err = di->dirty ? comp_commit(&di->compression) : comp_abort(&di->compression);
    ErrnoKeeper keep;  // the message of a failure stays true after clean-up
    // The close failed: the compressed file is left as it was.
    if (di->compression) comp_abort(&di->compression);
    free_instance(di);
    *inst = nullptr;
    return err;
}

extern "C" TAV_EXPORT int tav_type_name(int index, const char **name)
{
    if (!name) return TAV_ERR_BAD_POINTER;
    *name = nullptr;
    if (index < 0 || index >= list_size(tav_driver_list)) return TAV_ERR_DRIVER_NOT_FOUND;
    *name = tav_driver_list[index]->names;
    return TAV_ERR_NONE;
}

extern "C" TAV_EXPORT int tav_type_desc(int index, const char **desc)
{
    if (!desc) return TAV_ERR_BAD_POINTER;
    *desc = nullptr;
    if (index < 0 || index >= list_size(tav_driver_list)) return TAV_ERR_DRIVER_NOT_FOUND;
    *desc = tav_driver_list[index]->desc;
    return TAV_ERR_NONE;
}

extern "C" TAV_EXPORT int tav_comp_type_name(int index, const char **name)
{
    return comp_type_enum(index, name);
}

extern "C" TAV_EXPORT const char *tav_driver_name(const DriverInstance *inst)
{
    if (!inst || !inst->cls || !inst->cls->names) return "(null)";
    return inst->cls->names;
}

extern "C" TAV_EXPORT const char *tav_driver_desc(const DriverInstance *inst)
{
    if (!inst || !inst->cls || !inst->cls->desc) return "(null)";
    return inst->cls->desc;
}

extern "C" TAV_EXPORT const char *tav_comp_name(const DriverInstance *inst)
{
    if (!inst) return "(null)";
    if (!inst->compression) return nullptr;
    return comp_get_name(inst->compression);
}

extern "C" TAV_EXPORT const char *tav_comp_desc(const DriverInstance *inst)
{
    if (!inst) return "(null)";
    if (!inst->compression) return "Not compressed";
    return comp_get_desc(inst->compression);
}

int tav_is_class(const DriverInstance *inst, const DriverClass *cls)
{
    if (!inst) return 0;
    for (const DriverClass *c = inst->cls; c; c = c->parent)
        if (c == cls) return 1;
    return 0;
}

const char *tav_disc_name(const DriverInstance *inst)
{
    return inst && inst->name ? inst->name : "(unnamed disc)";
}


extern "C" TAV_EXPORT int tav_set_comment(DriverInstance *inst, const char *text)
{
    if (!inst) return TAV_ERR_BAD_POINTER;
    // Copy before freeing: text may be the comment itself.
    char *copy = nullptr;
    if (text) {
        copy = tav_strdup(text);
        if (!copy) {
            std::free(inst->comment);
            inst->comment = nullptr;
            return TAV_ERR_OUT_OF_MEMORY;
        }
    }
    std::free(inst->comment);
    inst->comment = copy;
    inst->dirty = 1;
    return TAV_ERR_NONE;
}

extern "C" TAV_EXPORT int tav_get_comment(DriverInstance *inst, const char **text)
{
    if (!inst || !text) return TAV_ERR_BAD_POINTER;
    *text = inst->comment;
    return TAV_ERR_NONE;
}

}  // namespace tavrin
