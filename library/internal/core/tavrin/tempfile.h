/* Temporary files and creating image files.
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
 * removed.  Rewriting a file whole is in rewrite.h. */
#ifndef TAVRIN_TEMPFILE_H
#define TAVRIN_TEMPFILE_H

#include <stdio.h>

namespace tavrin {

/* A temporary store up to this size is kept in the process's memory; past
 * it, it moves to the temporary directory. */
#define TAV_TEMP_MEMORY_LIMIT (64UL * 1024UL * 1024UL)

/* Creates a new, empty, named temporary file "<dir>/<prefix>XXXXXX" in the
 * temporary directory and opens it with mode ("w+b", "wb", ...).  *name
 * receives a heap copy of the name (free()), *fp the open stream (fp may be
 * null: the file is then closed again).  Returns 0, TAV_ERR_SYSTEM (errno
 * set; a line on standard error names the directories tried),
 * TAV_ERR_BAD_PARAMETER (name too long) or TAV_ERR_OUT_OF_MEMORY. */
int tav_make_temp(const char *prefix, const char *mode, char **name, FILE **fp);

/* A new, empty file without a name in the temporary directory, reached
 * only through *fd (the backing of a temporary store that has outgrown
 * memory).  *where (where may be null) gets a heap copy of the directory
 * (free()).  Returns 0, TAV_ERR_SYSTEM (errno set) or
 * TAV_ERR_OUT_OF_MEMORY. */
int tav_temp_unnamed(int *fd, char **where);
/* After a failure to write a file in the temporary directory dir (errno
 * set): when errno tells of a full file system or quota, a line names dir.
 * Keeps errno. */
void tav_temp_report_dir(const char *dir);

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

/* After a failure to write the file opened by name (errno set): when it is
 * a temporary file of tav_temp_create and errno tells that its file system
 * is full (ENOSPC, EDQUOT), a line on standard error names the temporary
 * directory, "The temporary directory <dir> is full: <reason>.".  Keeps
 * errno; does nothing for any other file or error. */
void tav_temp_report(const char *name);

/* Opening an existing image file as a stream ("rb", "r+b", "r" or "r+").
 * Only a regular file or a device holds a disc: a FIFO or a socket is
 * refused (null, errno ESPIPE) without waiting for a writer or reading from
 * it.  Null with errno when the open fails. */
FILE *tav_open_image(const char *name, const char *mode);
/* A descriptor that is one of the standard streams (0, 1, 2, open on a
 * file because the program started with that stream closed) is moved above
 * them, so that no output meant for the stream reaches an image: gives the
 * new descriptor (close-on-exec), or fd itself when it is above 2 already.
 * -1 stays -1; a failed move closes fd and gives -1 with errno. */
int tav_fd_above_std(int fd);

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

}  // namespace tavrin

#endif
