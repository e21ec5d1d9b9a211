// The VORN text form: driver slots and the writer.
#ifndef TAVRIN_STORE_TEXTFORM_H
#define TAVRIN_STORE_TEXTFORM_H

#include <cstdio>

#include "tavrin/vorn.h"

extern "C" {
int vornt_open(DriverInstance *self, const char *filename, DumpFn dump);
int vornt_create(DriverInstance *self, const char *filename);
int vornt_close(DriverInstance *self);
}

// Writes the whole text form of a disc-image store to fp; 0 or an error
// code.  The reader reads it back into the same blocks.
int vornt_write(BlockStore *store, FILE *fp);

#endif
