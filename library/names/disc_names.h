/* Which file a disc name opens.  Most drivers open the name itself; the
 * real-drive drivers turn a drive name ("A:") into the device that plays
 * the drive, the Gotek drivers take the collection file out of their
 * prefixed names ("gotek:coll.img,3"), and a remote disc is no local file
 * at all.  The converter uses this to refuse reading and writing one file. */
#ifndef TAVRIN_NAMES_DISC_NAMES_H
#define TAVRIN_NAMES_DISC_NAMES_H

#include <cstdint>
#include <string>

namespace tavrin {

/* The path of the file or device that opening name with the driver (an
 * alias; null: detect the driver) opens, or empty when it opens none (a
 * remote disc, a drive that is not there, an unknown driver, a name the
 * driver does not take). */
std::string disc_file_path(const char *name, const char *driver);

/* The part of that file a disc of the name occupies: a Gotek slot is a
 * range of its collection file; every other disc is its whole file. */
struct DiscFileRegion {
    std::string path;     /* as disc_file_path */
    uint64_t offset = 0;
    uint64_t length = 0;  /* 0: the whole file */
};
DiscFileRegion disc_file_region(const char *name, const char *driver);

/* Whether two paths open one file: the same file, or device nodes of the
 * same device. */
bool same_file(const std::string &a, const std::string &b);

/* Whether writing the output disc (name and driver alias, null for
 * detection) would change what the input disc reads or replace the file
 * it lives in: one file on both sides, and the output either the whole of
 * it or a slot that overlaps the input's. */
bool output_overlaps_input(const char *input, const char *input_type, const char *output,
                           const char *output_type);

}  // namespace tavrin

#endif
