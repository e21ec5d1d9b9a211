// The number of descriptors the test process holds open.  A temporary file
// that is unlinked as soon as it is made shows nowhere in a directory, so a
// clean-up path that forgets it is seen here: as one descriptor too many.
#ifndef TAVRIN_TESTS_OPEN_DESCRIPTORS_H
#define TAVRIN_TESTS_OPEN_DESCRIPTORS_H

#include <dirent.h>

namespace tavtest {

inline int open_descriptors()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace tavtest

#endif
