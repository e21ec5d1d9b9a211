// The VORN text form: the writer (the driver's class is tav_class_vornt).
#ifndef TAVRIN_STORE_TEXTFORM_H
#define TAVRIN_STORE_TEXTFORM_H

#include <cstdio>

#include "tavrin/vorn.h"

namespace tavrin {

// Writes the whole text form of a disc-image store to fp; 0 or an error
// code.  The reader reads it back into the same blocks.
int vornt_write(BlockStore *store, FILE *fp);

}  // namespace tavrin

#endif
