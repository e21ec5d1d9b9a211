/* Which file a disc name opens.  Most drivers open the name itself; the
 * real-drive drivers turn a drive name ("A:") into the device that plays
 * the drive, the Gotek drivers take the collection file out of their
 * prefixed names ("gotek:coll.img,3"), and a remote disc is no local file
 * at all.  The converter uses this to refuse reading and writing one file. */
#ifndef TAVRIN_NAMES_DISC_NAMES_H
#define TAVRIN_NAMES_DISC_NAMES_H

#include <string>

namespace tavrin {

/* The path of the file or device that opening name with the driver (an
 * alias; null: detect the driver) opens, or empty when it opens none (a
 * remote disc, a drive that is not there, an unknown driver, a name the
 * driver does not take). */
std::string disc_file_path(const char *name, const char *driver);

}  // namespace tavrin

#endif
