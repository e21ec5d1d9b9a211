/* Copies of texts on the heap, as the library keeps its names. */
#ifndef TAVRIN_TEXT_H
#define TAVRIN_TEXT_H

#include "tavrin/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A heap copy of text, which the caller frees with free(), or null when
 * memory runs out or text is null. */
TAV_EXPORT char *tav_strdup(const char *text);

#ifdef __cplusplus
}
#endif

#endif
