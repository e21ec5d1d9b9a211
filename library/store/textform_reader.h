// Reader of the text form of a disc-image block store.
#ifndef TAVRIN_STORE_TEXTFORM_READER_H
#define TAVRIN_STORE_TEXTFORM_READER_H

#include <cstdio>

#include "tavrin/store.h"

namespace tavrin {

// Reads the whole text from the current position of fp into store, which
// must be a disc-image store.  Returns 0 or an error code.  On a syntax
// error *message is set to a text that describes it (valid until the next
// parse), otherwise to null.  Whatever was stored before a failure stays in
// the store; the caller discards it.
int vornt_parse(FILE *fp, BlockStore *store, const char **message);

}  // namespace tavrin

#endif
