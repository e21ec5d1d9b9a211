// Stand-in for the compression layer until its methods are built: no file
// is taken as compressed, and only uncompressed discs can be created.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "tavrin/compress.h"
#include "tavrin/errors.h"

namespace {

// Every open or create ends in a fixed result, and the method table only decides which error a
// name gets. Both leave the caller's pointer null on success as well as on failure, so no instance
// is allocated here. Commit and abort share one routine that runs the class's hook and then frees
// the instance passed in.
constexpr const char *kMethodNames[] = {"sq", "tdlzh", "qrst5"};
constexpr int kMethodCount = sizeof kMethodNames / sizeof kMethodNames[0];

// The match is exact and case-sensitive: "sq" is found, "SQ" is not.
bool known_method(const char *method)
{
    for (const char *m : kMethodNames)
        if (std::strcmp(m, method) == 0) return true;
    return false;
}

// Names that are no plain file (remote and Gotek disc names, directories,
// drive names such as "A:") are never offered to a method.
bool examinable_file(const char *file)
{
    struct stat st;
    if (stat(file, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return false;
    return !(std::strlen(file) == 2 && file[1] == ':');
}

// op selects the class hook to run. Clearing the holder makes a second call answer
// TAV_ERR_BAD_POINTER instead of freeing twice.
int finish(CompressInstance **holder, int (*CompressClass::*op)(CompressInstance *))
{
    if (!holder || !*holder || !(*holder)->cls) return TAV_ERR_BAD_POINTER;
    CompressInstance *ci = *holder;
    int (*fn)(CompressInstance *) = ci->cls->*op;
    // A class without this hook counts as success.
    int err = fn ? fn(ci) : TAV_ERR_NONE;
    // Runs after the hook, which may still need the temporary file, and whatever the hook
    // answered.
    if (ci->tmpname) std::remove(ci->tmpname);
    std::free(ci->name);
    std::free(ci->tmpname);
    std::free(ci);
    *holder = nullptr;
    return err;
}

}  // namespace

extern "C" int comp_open(CompressInstance **out, const char *file, const char *method)
{
    if (!out || !file) return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    // Tested before the method, so an unknown method on a missing file gives
    // TAV_ERR_DISC_REJECTED.
    if (!examinable_file(file)) return TAV_ERR_DISC_REJECTED;
    if (method && !known_method(method)) return TAV_ERR_DRIVER_NOT_FOUND;
    return TAV_ERR_DISC_REJECTED;
}

extern "C" int comp_create(CompressInstance **out, const char *file, const char *method)
{
    // No method means no compression: success with a null instance, and file is not looked at.
    if (!method) {
        if (out) *out = nullptr;
        return TAV_ERR_NONE;
    }
    if (!out || !file) return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    return known_method(method) ? TAV_ERR_NOT_SUPPORTED : TAV_ERR_DRIVER_NOT_FOUND;
}

extern "C" int comp_commit(CompressInstance **inst)
{
    return finish(inst, &CompressClass::commit);
}

extern "C" int comp_abort(CompressInstance **inst)
{
    return finish(inst, &CompressClass::abort);
}

extern "C" int comp_type_enum(int index, const char **name)
{
    if (!name) return TAV_ERR_BAD_POINTER;
    // Indexes 0 to 2 are valid; 3 ends an enumeration with a null name.
    if (index < 0 || index >= kMethodCount) {
        *name = nullptr;
        return TAV_ERR_DRIVER_NOT_FOUND;
    }
    *name = kMethodNames[index];
    return TAV_ERR_NONE;
}

extern "C" const char *comp_get_name(const CompressInstance *inst)
{
    if (!inst || !inst->cls || !inst->cls->name) return "(null)";
    return inst->cls->name;
}

extern "C" const char *comp_get_desc(const CompressInstance *inst)
{
    if (!inst || !inst->cls || !inst->cls->desc) return "(null)";
    return inst->cls->desc;
}
