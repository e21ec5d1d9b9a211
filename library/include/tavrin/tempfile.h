/* Temporary files and safe rewrites, shared by the block store, the
 * compression layer, the derived drivers' write-back and the programs.
 *
 * Temporary files are created exclusively (never a check-then-create race).
 * A rewrite of an existing file goes to a new temporary file in the same
 * directory, which replaces the original by rename only once it is complete. */
#ifndef TAVRIN_TEMPFILE_H
#define TAVRIN_TEMPFILE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a new, empty temporary file "<dir>/<prefix>XXXXXX" in the
 * directory named by TMP, else TEMP, else TMPDIR, else ".", and opens it with
 * mode ("w+b", "wb", ...).  *name receives a heap copy of the name (free()),
 * *fp the open stream (fp may be null: the file is then closed again).
 * Returns 0 or TAV_ERR_SYSTEM (errno set) / TAV_ERR_BAD_PARAMETER (name too
 * long) / TAV_ERR_OUT_OF_MEMORY. */
int tav_make_temp(const char *prefix, const char *mode, char **name, FILE **fp);

/* Safe rewrite of an existing (or new) file.  begin creates the temporary
 * file beside target and opens it with mode; commit closes it, makes it
 * take the target's permissions where it can and renames it over the
 * target; abort closes and removes it.  All three keep errno of the first
 * failure. */
typedef struct TavRewrite {
    FILE *fp;
    char *tmpname;
    char *target;
} TavRewrite;

int tav_rewrite_begin(TavRewrite *rw, const char *target, const char *mode);
int tav_rewrite_commit(TavRewrite *rw);
void tav_rewrite_abort(TavRewrite *rw);

#ifdef __cplusplus
}
#endif

#endif
