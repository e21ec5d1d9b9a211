// Named integer options of a disc: the driver answers first, the generic
// options hung on the instance serve the names it does not know.
#include <cstdlib>
#include <cstring>

#include "handle_internal.h"
#include "tavrin/boundary.h"
#include "tavrin/driver.h"

namespace tavrin {

namespace {

constexpr const char *kHeadOption = "HEAD";

// Names must match exactly, letter case included, unlike driver aliases.
OptionEntry *find_option(const DriverInstance *inst, const char *name)
{
    for (OptionEntry *e = inst->options; e; e = e->next)
        if (std::strcmp(e->name, name) == 0) return e;
    return nullptr;
}

// A new entry with its name stored in the same allocation.
OptionEntry *new_option(const char *name, int16_t value)
{
    size_t len = std::strlen(name) + 1;
    auto *e = static_cast<OptionEntry *>(std::malloc(sizeof(OptionEntry) + len));
    if (!e) return nullptr;
    e->next = nullptr;
    e->value = value;
    // The name sits directly behind the entry in the same block. One free releases both, and the
    // name must not be freed or replaced on its own.
    e->name = reinterpret_cast<char *>(e + 1);
    std::memcpy(e->name, name, len);
    return e;
}

}  // namespace

// Reads next before freeing the entry that holds it. The cleared head makes a second call find an
// empty list. Names handed out by tav_option_enum die here.
void tav_options_free(DriverInstance *inst)
{
    OptionEntry *e = inst->options;
    while (e) {
        OptionEntry *next = e->next;
        std::free(e);
        e = next;
    }
    inst->options = nullptr;
}

extern "C" TAV_EXPORT int tav_option_set(DriverInstance *inst, const char *name, int16_t value)
{
    return tavrin::guard([&]() -> int {
        if (!inst || !name || !inst->cls) return TAV_ERR_BAD_POINTER;
        if (auto fn = TAV_SLOT_FN(inst, option_set)) {
            int err = fn(inst, name, value);
            if (err != TAV_ERR_FEATURE_NOT_AVAILABLE) return err;
        }
        return tav_option_store(inst, name, value, 0);
    });
}

extern "C" TAV_EXPORT int tav_option_get(DriverInstance *inst, const char *name, int16_t *value)
{
    return tavrin::guard([&]() -> int {
        if (!inst || !name || !value || !inst->cls) return TAV_ERR_BAD_POINTER;
        if (auto fn = TAV_SLOT_FN(inst, option_get)) {
            int16_t v = 0;
            if (fn(inst, name, &v) == TAV_ERR_NONE) {
                *value = v;
                return TAV_ERR_NONE;
            }
        }
        const OptionEntry *e = find_option(inst, name);
        if (!e) return TAV_ERR_FEATURE_NOT_AVAILABLE;
        *value = e->value;
        return TAV_ERR_NONE;
    });
}

extern "C" TAV_EXPORT int tav_option_enum(DriverInstance *inst, int index, const char **name)
{
    return tavrin::guard([&]() -> int {
        if (!inst || !name || !inst->cls) return TAV_ERR_BAD_POINTER;
        *name = nullptr;
        if (index < 0) return TAV_ERR_BAD_PARAMETER;
        int generic = 0;
        for (const OptionEntry *e = inst->options; e; e = e->next, ++generic)
            if (generic == index) {
                *name = e->name;
                return TAV_ERR_NONE;
            }
        auto fn = TAV_SLOT_FN(inst, option_enum);
        if (!fn) return TAV_ERR_NONE;
        return fn(inst, index - generic, name);
    });
}

int tav_option_store(DriverInstance *inst, const char *name, int16_t value, int create)
{
    return tavrin::guard([&]() -> int {
        if (!inst || !name) return TAV_ERR_BAD_POINTER;
        if (OptionEntry *e = find_option(inst, name)) {
            e->value = value;
            return TAV_ERR_NONE;
        }
        if (!create) return TAV_ERR_FEATURE_NOT_AVAILABLE;

        // A name the driver answers itself is never shadowed by a generic one.
        int16_t current;
        if (tav_option_get(inst, name, &current) != TAV_ERR_FEATURE_NOT_AVAILABLE)
            return TAV_ERR_READ_ONLY;

        OptionEntry *e = new_option(name, value);
        if (!e) return TAV_ERR_OUT_OF_MEMORY;
        OptionEntry **tail = &inst->options;
        while (*tail) tail = &(*tail)->next;
        *tail = e;
        return TAV_ERR_NONE;
    });
}

extern "C" TAV_EXPORT int tav_set_forced_head(DriverInstance *inst, int16_t head)
{
    if (!inst) return TAV_ERR_BAD_POINTER;
    return tav_option_set(inst, kHeadOption, head);
}

extern "C" TAV_EXPORT int tav_get_forced_head(DriverInstance *inst, int16_t *head)
{
    if (!inst) return TAV_ERR_BAD_POINTER;
    return tav_option_get(inst, kHeadOption, head);
}

}  // namespace tavrin
