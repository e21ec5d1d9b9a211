// Which file a disc name opens, through the path hooks of the classes whose
// names need not name a file, in the order in which detection offers a name
// to them.
#include "disc_names.h"

#include "tavrin/driver.h"
#include "tavrin/helpers.h"

namespace tavrin {

// A named class opens what its hook gives, or the name itself when it has
// none; detection offers the name to the hooks in registry order, and a
// name that none of them takes is a file's.
std::string disc_file_path(const char *name, const char *driver)
{
    if (!name) return {};
    const DriverClass *cls = nullptr;
    if (driver) {
        int index = driver_find(tav_driver_list, driver);
        if (index < 0) return {};
        cls = tav_driver_list[index];
    }
    for (const DiscPathHook *hook = tav_path_hooks; hook->cls; ++hook) {
        if (cls && hook->cls != cls) continue;
        char *found = nullptr;
        if (hook->path(hook->cls, name, cls == nullptr, &found)) {
            const tavrin::MallocPtr<char> file(found);
            return file ? std::string(file.get()) : std::string();
        }
        if (cls) return {};   // a name of none of its forms opens nothing
    }
    return name;
}

}  // namespace tavrin
