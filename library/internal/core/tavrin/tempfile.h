/* Temporary files, creating image files and rewriting existing ones.
 *
 * Temporary files go to the first of TMP, TEMP, TMPDIR and /tmp that can
 * take one, and to the current directory only when none of them can.  They
 * have no name where the system allows it (a file made with O_TMPFILE),
 * so that a killed process leaves nothing behind; a file
 * that must have a name is called "tavrin-XXXXXX" (in the temporary
 * directory) or "<image>.tavrin-XXXXXX" (beside an image), so that a user
 * can tell what left it.
 *
 * Writing never destroys what it does not own: only a regular file is ever
 * replaced or removed.  A device or FIFO is written in place.  A rewrite
 * follows symbolic links, keeps the owner, group and mode, and keeps hard
 * links together. */
#ifndef TAVRIN_TEMPFILE_H
#define TAVRIN_TEMPFILE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A temporary store up to this size is kept in the process's memory; past
 * it, it moves to the temporary directory. */
#define TAV_TEMP_MEMORY_LIMIT (64UL * 1024UL * 1024UL)

/* A new, empty file without a name in the temporary directory, reached
 * only through *fd (the backing of a temporary store that has outgrown
 * memory).  Returns 0 or TAV_ERR_SYSTEM (errno set). */
int tav_temp_unnamed(int *fd);

/* A temporary file that other code opens by name (the compression layer's
 * expanded image, a staged output).  It has no directory entry where the
 * system allows it: its name is then /proc/self/fd/N, valid while it is
 * open. */
typedef struct TavTemp TavTemp;

/* Makes an empty one in the temporary directory.  hint (may be null) is
 * the image it stands for, used in the name it gets when it is kept. */
int tav_temp_create(TavTemp **temp, const char *hint);
const char *tav_temp_name(const TavTemp *temp);
int tav_temp_fd(const TavTemp *temp);
/* Gives the file a lasting name in its directory and hands it over: *kept
 * receives the name (free()), the object is freed.  On failure the file is
 * gone as with tav_temp_discard. */
int tav_temp_keep(TavTemp **temp, char **kept);
/* Closes the file and removes it; keeps errno.  Null does nothing. */
void tav_temp_discard(TavTemp **temp);

/* The name that messages show for a file opened by name: for a temporary
 * file that stands for another file (a staged output, an expanded
 * compressed image) the name of that file, else name itself. */
const char *tav_shown_name(const char *name);

/* Opening a file to create an image in it.  An existing regular file is
 * truncated, a missing one is created; a device or FIFO is not truncated
 * (a FIFO is not even opened: it is written when the image is complete).
 * With TAV_CREATE_SEEKS a target that cannot seek is refused before
 * anything is written (TAV_ERR_SYSTEM with ESPIPE, and a line on standard
 * error that names the file). */
#define TAV_CREATE_SEEKS 1u
/* What the open found (the bits of *what). */
#define TAV_CREATED_NEW 1u     /* this call made the file */
#define TAV_CREATED_SPECIAL 2u /* the target is no regular file */

/* Opens name for creating (read and write); *fd is -1 for a FIFO. */
int tav_create_open(const char *name, unsigned flags, int *fd, unsigned *what);
/* After a failed create: removes the file, but only when this create made
 * it and it is still the regular file fd has open.  Closes fd (-1: none).
 * Keeps errno. */
void tav_create_undo(const char *name, int fd, unsigned what);

/* Rewriting a file whole.  The new content goes to a temporary file that
 * replaces the target only once it is complete (commit).  The target is
 * the file behind any symbolic links; its owner, group and mode are kept.
 * Where a rename would split hard links, the owner cannot be kept or the
 * directory cannot take a new file, the finished content is copied over
 * the target in place instead; should that copy fail, the temporary file
 * is kept and a line on standard error says where.  A device or FIFO is
 * written in place. */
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
