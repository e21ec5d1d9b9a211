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

/* The numbers of the built-in formats, named after their rows of
 * tav_format_table (which checks that each row has its number). */
enum TavBuiltinFormat {
    FMT_PCW180 = 0,
    FMT_CPCSYS = 1,
    FMT_CPCDATA = 2,
    FMT_PCW720 = 3,
    FMT_PCW1440 = 4,
    FMT_IBM160 = 5,
    FMT_IBM320 = 6,
    FMT_IBM360 = 7,
    FMT_IBM720 = 8,
    FMT_IBM1200 = 9,
    FMT_IBM1440 = 10,
    FMT_ACORN160 = 11,
    FMT_ACORN320 = 12,
    FMT_ACORN640 = 13,
    FMT_ACORN800 = 14,
    FMT_ACORN1600 = 15,
    FMT_PCW800 = 16,
    FMT_PCW200 = 17,
    FMT_BBC100 = 18,
    FMT_BBC200 = 19,
    FMT_MBEE400 = 20,
    FMT_MGT800 = 21,
    FMT_TRDOS640 = 22,
    FMT_AMPRO200 = 23,
    FMT_AMPRO400D = 24,
    FMT_AMPRO400S = 25,
    FMT_AMPRO800 = 26,
    FMT_PCW1200 = 27,
    FMT_MAC400 = 28,
    FMT_MAC800 = 29,
    FMT_MYZ80 = 30,
    FMT_PCPM320 = 31
};
#define TAV_BUILTIN_FORMATS 32
extern const FormatEntry tav_format_table[TAV_BUILTIN_FORMATS];

int cfg_load(void);
int tav_write_format_cfg(FILE *stream, const DiscGeometry *g, const char *desc);

}  // namespace tavrin

#endif
