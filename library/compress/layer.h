/* The compression layer's services to its methods: instance set-up and
 * release, opening the compressed file, making the temporary file, the
 * bound on an expansion and the class records of the methods. */
#ifndef TAVRIN_COMPRESS_LAYER_H
#define TAVRIN_COMPRESS_LAYER_H

#include <stdint.h>
#include <stdio.h>

#include "tavrin/compress.h"
#include "tavrin/errors.h"

namespace tavrin {

/* The methods, in detection order (comp_class_list holds them). */
extern const CompressClass comp_class_sq;
extern const CompressClass comp_class_tdlzh;
extern const CompressClass comp_class_qrst5;

/* Stores a heap copy of the file name; clears the temporary name and the
 * read-only flag.  TAV_ERR_OUT_OF_MEMORY when the copy cannot be made. */
int comp_init_instance(CompressInstance *inst, const char *file);
/* Frees the names and the instance; touches no file.  Null does nothing. */
void comp_free_instance(CompressInstance *inst);
/* Opens the compressed file "r+b", else "rb" with the read-only flag set. */
int comp_open_source(CompressInstance *inst, FILE **fp);
/* Makes a new temporary file, keeps it and its name in the instance and
 * opens it for writing (a stream of its own, which the caller closes). */
int comp_make_temp(CompressInstance *inst, FILE **fp);
/* One open or create attempt with the class at that index of the list. */
int comp_try_open(CompressInstance **out, const char *file, int index);
int comp_try_create(CompressInstance **out, const char *file, int index);

/* No method expands a file to more than this (far above any floppy image);
 * past it the data is taken as corrupt. */
#define COMP_MAX_EXPANDED (64UL * 1024UL * 1024UL)

/* The answer for a read that came up short: TAV_ERR_SYSTEM when the stream
 * reports an error (errno tells which), else TAV_ERR_COMPRESSED_CORRUPT
 * (the compressed data ends early). */
int comp_short_read(FILE *fp);

/* Reads exactly n bytes of compressed data: TAV_ERR_NONE, TAV_ERR_SYSTEM
 * (errno set) when the stream failed, TAV_ERR_COMPRESSED_CORRUPT when the
 * data ends first. */
int comp_read_exact(FILE *fp, void *buf, size_t n);

/* Closes a method's input and output streams (either may be null; both are
 * null afterwards) and passes err on.  A failed close of the output (its
 * last data not written) turns a success into TAV_ERR_SYSTEM.  errno is
 * that of the first failure. */
int comp_close_files(FILE **in, FILE **out, int err);

/* The create, commit and abort of a method that only expands (the class
 * record of the method is the argument): a compressed file of its kind is
 * never written, so create and commit (both comp_expand_only_write) answer
 * TAV_ERR_READ_ONLY and abort has nothing to undo.  An instance of another
 * class is refused. */
template <const CompressClass *Class>
int comp_expand_only_write(CompressInstance *self)
{
    return self && self->cls == Class ? TAV_ERR_READ_ONLY : TAV_ERR_BAD_POINTER;
}
template <const CompressClass *Class>
int comp_expand_only_abort(CompressInstance *self)
{
    return self && self->cls == Class ? TAV_ERR_NONE : TAV_ERR_BAD_POINTER;
}

}  // namespace tavrin

#endif
