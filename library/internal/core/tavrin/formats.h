/* The table of the named formats and the configuration files that add
 * user formats to it.  Internal; not installed. */
#ifndef TAVRIN_FORMATS_H
#define TAVRIN_FORMATS_H

#include <stdio.h>

#include "tavrin/geometry.h"

namespace tavrin {

typedef struct FormatEntry {
    const char *name;
    DiscGeometry geometry;
    const char *desc;
    struct FormatEntry *next;   /* the next user format; null in the built-in table */
} FormatEntry;

#define TAV_BUILTIN_FORMATS 32
extern const FormatEntry tav_format_table[TAV_BUILTIN_FORMATS];

int cfg_load(void);
int tav_write_format_cfg(FILE *stream, const DiscGeometry *g, const char *desc);

}  // namespace tavrin

#endif
