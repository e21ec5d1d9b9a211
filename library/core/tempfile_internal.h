// What temporary files (tempfile.cpp) share with whole-file rewrites
// (rewrite.cpp): the temporary file reached by name, the names beside an
// image, and the copying and naming of a finished file.
#ifndef TAVRIN_CORE_TEMPFILE_INTERNAL_H
#define TAVRIN_CORE_TEMPFILE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

#include "tavrin/tempfile.h"

namespace tavrin {

struct TavTemp {
    int fd = -1;
    std::string dir;      // where it lives
    std::string name;     // how it can be opened
    std::string hint;     // the image it stands for (in a kept name)
    bool named = false;   // name is a directory entry of its own, removed at the end
    bool linkable = false;  // made with O_TMPFILE: can be given a name by linkat
    bool in_temp_dir = false;  // made in the temporary directory (not beside an image)
};

namespace temp {

// Longest path the temporary files are given.
constexpr size_t kMaxPath = 4096;

std::string join(const std::string &dir, const std::string &name);
std::string dir_of(const std::string &path);
std::string base_of(const std::string &path);
// The start of the name of a file beside path that stands for it:
// "<dir>/<base>.tavrin-".
std::string beside_prefix(const std::string &path);

void close_keeping_errno(int fd);

// Copies the whole of from into to from offset 0 (*copied, may be null,
// gets the length).  TAV_ERR_SYSTEM with errno, or TAV_ERR_OUT_OF_MEMORY.
int copy_all(int from, int to, uint64_t *copied);
// Copies up to count bytes of from at from_offset to to at to_offset (fewer
// where from ends first; *copied, may be null, gets how many).
int copy_range(int from, uint64_t from_offset, int to, uint64_t to_offset, uint64_t count,
               uint64_t *copied);

// Makes a temporary file in dir (see tempfile.cpp); it belongs to t at once.
int temp_in_dir(const std::string &dir, const std::string &named_prefix, bool need_link, TavTemp *t);
// Gives the unnamed file the name path; false with errno.
bool link_as(const TavTemp *t, const std::string &path);
// Gives the temporary file a lasting name "<prefix>XXXXXX" in its own
// directory (its own name, a link, or else a copy); the name then belongs
// to the caller.
int give_name(TavTemp *t, const std::string &prefix, std::string *made);


// After a failure to write a file in the temporary directory dir: when
// errno tells of a full file system or quota, a line names dir.  Keeps
// errno.
void report_full_dir(const std::string &dir);

// Refuses a target that cannot seek, with a line that names it.
int refuse_unseekable(const char *name);
bool is_stream(mode_t mode);

}  // namespace temp

}  // namespace tavrin

#endif
