// The image types the library creates, taken from its registry, so that a
// table of per-type cases can check that it leaves none out.
#ifndef TAVRIN_TESTS_IMAGE_TYPES_H
#define TAVRIN_TESTS_IMAGE_TYPES_H

#include <algorithm>
#include <string>
#include <vector>

#include "tavrin/driver.h"

using namespace tavrin;

namespace tavtest {

// Every class of the registry that creates an image file under the name it
// is given and takes a whole disc into it (an import slot of its own or of
// a parent), by its first name.  A class with a path hook names its discs
// in forms of its own (the Gotek classes write one slot of a collection);
// its own tests cover it.
inline bool has_path_hook(const DriverClass *cls)
{
    for (const DiscPathHook *hook = tav_path_hooks; hook->cls; ++hook)
        if (hook->cls == cls) return true;
    return false;
}

inline std::vector<std::string> created_image_types()
{
    std::vector<std::string> types;
    for (int i = 0; tav_driver_list[i]; ++i) {
        const DriverClass *cls = tav_driver_list[i];
        if (!cls->create || has_path_hook(cls)) continue;
        const DriverClass *c = cls;
        while (c && !c->import_from_store) c = c->parent;
        if (c) types.push_back(cls->names);
    }
    return types;
}

// What a table of per-type cases (its types, in any order) lacks or holds
// beyond the created image types; empty when it holds each exactly once.
inline std::string table_mismatch(std::vector<std::string> table)
{
    std::vector<std::string> want = created_image_types();
    std::sort(table.begin(), table.end());
    std::sort(want.begin(), want.end());
    std::string text;
    std::vector<std::string> missing, extra;
    std::set_difference(want.begin(), want.end(), table.begin(), table.end(),
                        std::back_inserter(missing));
    std::set_difference(table.begin(), table.end(), want.begin(), want.end(),
                        std::back_inserter(extra));
    for (const std::string &t : missing) text += "no row for " + t + "\n";
    for (const std::string &t : extra) text += "a row for " + t + ", which is no created type\n";
    if (std::adjacent_find(table.begin(), table.end()) != table.end()) text += "a type twice\n";
    return text;
}

}  // namespace tavtest

#endif
