/* Configuration-file internals shared by the format lookup, the fuzz target
 * and the tests. */
#ifndef TAVRIN_CORE_CONFIG_INTERNAL_H
#define TAVRIN_CORE_CONFIG_INTERNAL_H

#include <cstdio>

#include "tavrin/formats.h"

namespace tavrin {

/* Head of the user formats (format 32 first), or null. */
const FormatEntry *cfg_user_formats();

/* Reads one configuration file's sections from an open text stream and puts
 * each at the head of the user formats.  0 or TAV_ERR_OUT_OF_MEMORY (the
 * sections read before the failure stay). */
int cfg_read_file(std::FILE *stream);

/* Forgets the user formats and the files already read, so that the next
 * cfg_load reads both files again.  For tests and fuzzing only: names and
 * descriptions handed out before become invalid. */
void cfg_reset();

} // namespace tavrin

#endif
