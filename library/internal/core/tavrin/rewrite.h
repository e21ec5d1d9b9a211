/* Rewriting a file whole.  The new content goes to a temporary file that
 * replaces the target only once it is complete (commit).  The target is
 * the file behind any symbolic links; its owner, group and mode are kept.
 * Where a rename would split hard links, the owner cannot be kept or the
 * directory cannot take a new file, the finished content is copied over
 * the target in place instead; should that copy fail, the temporary file
 * is kept and a line on standard error says where.  A device or FIFO is
 * written in place. */
#ifndef TAVRIN_REWRITE_H
#define TAVRIN_REWRITE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavRewrite TavRewrite;

/* The writer seeks in its output: a target that cannot seek is refused. */
#define TAV_REWRITE_SEEKS 1u
/* The target holds nothing worth keeping (it was just created for this
 * content, or is a temporary file): it is written in place. */
#define TAV_REWRITE_FRESH 2u

/* Begins a rewrite of target.  With a mode ("wb", "w", ...) the new content
 * is written to tav_rewrite_stream; without one (null) other code writes it
 * under tav_rewrite_name.  Returns 0 or an error code (errno set). */
int tav_rewrite_begin(TavRewrite **rw, const char *target, const char *mode, unsigned flags);
FILE *tav_rewrite_stream(const TavRewrite *rw);
const char *tav_rewrite_name(const TavRewrite *rw);
/* Puts the new content in place and ends the rewrite (*rw becomes null).
 * Returns 0 or an error code with errno of the first failure. */
int tav_rewrite_commit(TavRewrite **rw);
/* Ends the rewrite without touching the target; keeps errno. */
void tav_rewrite_abort(TavRewrite **rw);

#ifdef __cplusplus
}
#endif

#endif
