/* The CP/M disc parameter block, as the library carries it between a disc's
 * own record of it (a YDSK header, the block store's record, a format that
 * fixes one), the text form and the generic options FS:CP/M:BSH, BLM, EXM,
 * DSM, DRM, AL0, AL1, CKS and OFF.  Internal to the library and its own
 * programs and tests; not installed. */
#ifndef TAVRIN_CPM_H
#define TAVRIN_CPM_H

#include <stdint.h>

#include "tavrin/disc.h"

namespace tavrin {

/* Every field holds its value as a 16-bit number.  BSH, BLM, EXM, AL0, AL1,
 * PSH and PHM are bytes wherever a disc records them; a value worked out
 * from a disc's format record may still exceed one (an extent mask of -1
 * for blocks too small to have extents), and the options pass it on as it
 * is.  pad is unused; it keeps the order of the fields that positional
 * initialisers follow. */
typedef struct CpmParams {
    uint16_t spt;   /* 128-byte records per track */
    uint16_t bsh;   /* block shift */
    uint16_t blm;   /* block mask */
    uint16_t exm;   /* extent mask */
    uint16_t pad;
    uint16_t dsm;   /* block count - 1 */
    uint16_t drm;   /* directory entries - 1 */
    uint16_t al0;   /* directory allocation bitmap */
    uint16_t al1;
    uint16_t cks;   /* checksum vector size */
    uint16_t off;   /* reserved tracks */
    uint16_t psh;   /* physical sector shift */
    uint16_t phm;   /* physical sector mask */
} CpmParams;

/* The options' names in the order they are enumerated (index 0 to 8), or
 * null past the last. */
const char *tav_cpm_option_name(int index);

/* One option of p by name: get gives the field's value (value may be null,
 * to ask only whether the name is one of the nine); set takes a byte
 * field from the value's low byte (it reads back as 0 to 255) and a word
 * field from all 16 bits.  TAV_ERR_FEATURE_NOT_AVAILABLE for a name that is
 * none of the nine. */
int tav_cpm_option_get(const CpmParams *p, const char *name, int16_t *value);
int tav_cpm_option_set(CpmParams *p, const char *name, int16_t value);

/* Publishes p as the nine options of the disc (generic options, added where
 * missing; every field as its 16-bit value).  Every option is stored even
 * after a failure; the first failure is returned. */
int tav_cpm_to_options(DriverInstance *inst, const CpmParams *p);

/* Fills p from the nine options of the disc, each as tav_cpm_option_set
 * takes it; an option the disc does not give leaves its field as it is.
 * Only a lack of memory fails (TAV_ERR_OUT_OF_MEMORY). */
int tav_cpm_from_options(DriverInstance *inst, CpmParams *p);

}  // namespace tavrin

#endif
