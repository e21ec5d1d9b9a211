// Staging of the converter's output.  The output disc is created in a
// temporary file that the library's rewrite provides (it has no name where
// the system allows it, so a killed conversion leaves nothing behind) and
// is put in place of the output once the conversion and both closes have
// succeeded.  Anything else drops it.
#include "output_staging.h"

#include <cerrno>
#include <new>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "names/disc_names.h"
#include "tavrin/driver.h"
#include "tavrin/errors.h"
#include "tavrin/rewrite.h"
#include "tavrin/tempfile.h"

using namespace tavrin;

int OutputStaging::begin(const char *output, const char *type)
{
    abort();
    output_ = output;
    // A name that the driver turns into something else (a drive, a Gotek
    // slot, a remote disc) or opens nothing by is the driver's own business;
    // a file that its create makes goes again when the conversion fails.
    const std::string path = tavrin::disc_file_path(output, type);
    if (path != output) {
        struct stat st;
        if (!path.empty() && lstat(path.c_str(), &st) != 0 && errno == ENOENT) absent_ = path;
        return TAV_ERR_NONE;
    }
    return tav_rewrite_begin(&rewrite_, output, nullptr, 0);
}

void OutputStaging::created()
{
    struct stat st;
    if (!absent_.empty() && stat(absent_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        made_ = true;
        made_dev_ = st.st_dev;
        made_ino_ = st.st_ino;
    }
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
    made_ = false;
    absent_.clear();
    return rewrite_ ? tav_rewrite_commit(&rewrite_) : TAV_ERR_NONE;
}

void OutputStaging::report_failure() const
{
    if (rewrite_) tav_temp_report(tav_rewrite_name(rewrite_));
}

void OutputStaging::abort()
{
    tav_rewrite_abort(&rewrite_);
    struct stat st;
    if (made_ && lstat(absent_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == made_dev_ && st.st_ino == made_ino_)
        unlink(absent_.c_str());
    made_ = false;
    absent_.clear();
}

bool same_file(const char *input, const char *input_type, const char *output,
               const char *output_type)
{
    return tavrin::output_overlaps_input(input, input_type, output, output_type);
}
