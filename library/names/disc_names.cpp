// Which file a disc name opens, through the path hooks of the classes whose
// names need not name a file, in the order in which detection offers a name
// to them.
#include "disc_names.h"

#include <sys/stat.h>

#include "tavrin/driver.h"
#include "tavrin/helpers.h"

namespace tavrin {

// A named class opens what its hook gives, or the name itself when it has
// none; detection offers the name to the hooks in registry order, and a
// name that none of them takes is a file's.
std::string disc_file_path(const char *name, const char *driver)
{
    return disc_file_region(name, driver).path;
}

DiscFileRegion disc_file_region(const char *name, const char *driver)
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
        uint64_t offset = 0, length = 0;
        if (hook->path(hook->cls, name, cls == nullptr, &found, &offset, &length)) {
            const tavrin::MallocPtr<char> file(found);
            if (!file) return {};
            return {std::string(file.get()), offset, length};
        }
        if (cls) return {};   // a name of none of its forms opens nothing
    }
    return {name};
}

bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    if (a.empty() || b.empty() || stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
        return false;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    // Two nodes of one device (a node of one's own beside the system's)
    // reach the same bytes.
    const mode_t kind = sa.st_mode & S_IFMT;
    return (kind == S_IFCHR || kind == S_IFBLK) && kind == (sb.st_mode & S_IFMT) &&
           sa.st_rdev == sb.st_rdev;
}

bool output_overlaps_input(const char *input, const char *input_type, const char *output,
                           const char *output_type)
{
    const DiscFileRegion in = disc_file_region(input, input_type);
    const DiscFileRegion out = disc_file_region(output, output_type);
    if (!same_file(in.path, out.path)) return false;
    // The output replaces or truncates the whole file, or the input reads
    // the whole of it.
    if (in.length == 0 || out.length == 0) return true;
    return in.offset < out.offset + out.length && out.offset < in.offset + in.length;
}

}  // namespace tavrin
