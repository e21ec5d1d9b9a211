/* Comment text conversion between UTF-8 and the code pages that image
 * formats store their comments in.  Internal; not installed. */
#ifndef TAVRIN_CODEPAGE_H
#define TAVRIN_CODEPAGE_H

namespace tavrin {

/* Each returns the number of output bytes with the terminating NUL; out
 * may be null to measure (limit -1 for no limit). */
int tav_cp437_to_utf8(const char *src, char *out, int limit);
int tav_utf8_to_cp437(const char *src, char *out, int limit);
int tav_macroman_to_utf8(const char *src, char *out, int limit);
int tav_utf8_to_macroman(const char *src, char *out, int limit);

}  // namespace tavrin

#endif
