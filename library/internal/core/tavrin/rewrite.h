/* Rewriting a file whole.  The new content goes to a temporary file that
 * replaces the target only once it is complete (commit).  The target is
 * the file behind any symbolic links; its owner, group and mode are kept.
 * A file that the caller could not open for writing is not replaced.  The
 * new file also takes the target's extended attributes (its ACL among
 * them) and inode flags.  Where a rename would split hard links, the owner
 * or an attribute cannot be kept, the directory cannot take a new file or
 * the target's name is a mount point, the finished content is copied over
 * the target in place instead: the room for it is reserved first (no room:
 * the target is left as it was), and the new content has a name of its
 * own, "<image>.tavrin-XXXXXX" beside the image or in the temporary
 * directory, until the copy is complete and synced.  A failure or a kill
 * during the copy thus leaves the new image under that name, which a line
 * on standard error tells after a failure.  A device or FIFO is written in
 * place. */
#ifndef TAVRIN_REWRITE_H
#define TAVRIN_REWRITE_H

#include <stdint.h>
#include <stdio.h>

namespace tavrin {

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
/* Whether a rewrite of target could begin as far as the target goes: an
 * existing regular file must be one the caller could open for writing.
 * Returns 0, or TAV_ERR_SYSTEM with errno (EACCES: "Permission denied").
 * For code that writes the target later and must refuse before it makes
 * anything. */
int tav_rewrite_check(const char *target);
FILE *tav_rewrite_stream(const TavRewrite *rw);
const char *tav_rewrite_name(const TavRewrite *rw);
/* Puts the new content in place and ends the rewrite (*rw becomes null).
 * Returns 0 or an error code with errno of the first failure. */
int tav_rewrite_commit(TavRewrite **rw);
/* Ends the rewrite without touching the target; keeps errno. */
void tav_rewrite_abort(TavRewrite **rw);

/* Changing part of a file where it stands, with a way back: before count
 * bytes of file (open as fd, for reading and writing) from offset are
 * overwritten, their old content is kept in a new file
 * "<file>.tavrin-XXXXXX" beside it (in the temporary directory when its
 * directory takes no new file), which is complete and synced before it
 * gets that name; the file's length is kept too.  A kill while the change
 * is made thus leaves the old bytes in the file or under that name.  Bytes
 * past the file's end keep nothing but the length. */
typedef struct TavPatch TavPatch;

/* Keeps the old bytes.  fd is read and written with pread and pwrite only
 * (a stream on it must be flushed first).  Returns 0 or an error code
 * (errno set; nothing is left, and a line on standard error says why). */
int tav_patch_begin(TavPatch **patch, const char *file, int fd, uint64_t offset,
                    uint64_t count);
/* Ends the change (*patch becomes null).  With result 0 the file is synced
 * and the kept bytes go.  With a failure (or a failed sync) the old bytes
 * and length are put back and the kept bytes go; when that too fails,
 * they stay and a line on standard error names them.  Returns result, or
 * the failed sync's error; errno is that of the first failure. */
int tav_patch_end(TavPatch **patch, int result);

}  // namespace tavrin

#endif
