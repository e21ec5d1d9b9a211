// Staging of the converter's output.  The output disc is created in a
// temporary file that the library's rewrite provides (it has no name where
// the system allows it, so a killed conversion leaves nothing behind) and
// is put in place of the output once the conversion and both closes have
// succeeded.  Anything else drops it.
#include "output_staging.h"

#include <string>

#include <sys/stat.h>

#include "names/disc_names.h"
#include "tavrin/driver.h"
#include "tavrin/errors.h"
#include "tavrin/tempfile.h"

int OutputStaging::begin(const char *output, const char *type)
{
    abort();
    output_ = output;
    // A name that the driver turns into something else (a drive, a Gotek
    // slot, a remote disc) or opens nothing by is the driver's own business.
    if (tavrin::disc_file_path(output, type) != output) return TAV_ERR_NONE;
    return tav_rewrite_begin(&rewrite_, output, nullptr, 0);
}

const char *OutputStaging::name() const
{
    return rewrite_ ? tav_rewrite_name(rewrite_) : output_.c_str();
}

int OutputStaging::create(DriverInstance **disc, const char *type, const char *compression) const
{
    return tav_create_as(disc, name(), output_.c_str(), type, compression);
}

int OutputStaging::commit()
{
    return rewrite_ ? tav_rewrite_commit(&rewrite_) : TAV_ERR_NONE;
}

void OutputStaging::abort() { tav_rewrite_abort(&rewrite_); }

bool same_file(const char *input, const char *input_type, const char *output,
               const char *output_type)
{
    const std::string a = tavrin::disc_file_path(input, input_type);
    const std::string b = tavrin::disc_file_path(output, output_type);
    struct stat sa, sb;
    if (a.empty() || b.empty() || stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
