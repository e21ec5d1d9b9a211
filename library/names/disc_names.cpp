// Which file a disc name opens, following the name forms that the drivers
// accept, in the order in which detection offers a name to them.
#include "disc_names.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include "access/comms.h"
#include "access/services.h"
#include "core/handle_internal.h"
#include "drivers/gotek.h"
#include "tavrin/driver.h"
#include "tavrin/helpers.h"

namespace tavrin {

namespace {

bool is_drive_name(const char *name) { return std::strlen(name) == 2 && name[1] == ':'; }

bool is_remote_name(const char *name)
{
    for (int i = 0; comms_class_list[i]; ++i) {
        size_t len = std::strlen(comms_class_list[i]->name);
        if (std::strncmp(name, comms_class_list[i]->name, len) == 0 && name[len] == ':')
            return true;
    }
    return false;
}

bool exists(const std::string &path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

}  // namespace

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
    const bool any = cls == nullptr;

    if (any || cls == &tav_class_floppy || cls == &tav_class_int25) {
        if (is_drive_name(name)) {
            std::string device = drive_device_path(name[0]);
            // Detection passes a drive that is not there on to the file
            // drivers, which then open the name itself.
            if (!any || exists(device)) return {device};
        } else if (!any) {
            return {};
        }
    }
    if (any || cls == &tav_class_gotek || cls == &tav_class_gotek72) {
        uint32_t offset = 0, size = 0;
        tavrin::MallocPtr<char> file(gotek_collection_slot(name, cls, &offset, &size));
        if (file) return {file.get(), offset, size};
        if (!any) return {};
    }
    if (any || cls == &tav_class_remote) {
        if (is_remote_name(name) || !any) return {};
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
