/* Decoder of the PKWARE DCL implode format: LZ77 matches in a window of
 * 1024, 2048 or 4096 bytes, fixed Huffman codes for the match lengths and
 * distances and, when the stream asks for it, for the literals.  The
 * decoder works only through the caller's input and output callbacks. */
#ifndef TAVRIN_COMPRESS_IMPLODE_H
#define TAVRIN_COMPRESS_IMPLODE_H

namespace tavrin {

/* Input callback: stores the address of the next input bytes and answers
 * how many there are; 0 is the end of the input. */
typedef unsigned (*ExplodeInFn)(void *context, unsigned char **buf);
/* Output callback: 0 to go on, anything else stops the decoder. */
typedef int (*ExplodeOutFn)(void *context, unsigned char *data, unsigned length);

/* Results of explode. */
#define EXPLODE_OK          0   /* decoded up to the end code, all delivered */
#define EXPLODE_OUT_STOPPED 1   /* the output callback answered non-zero */
#define EXPLODE_IN_ENDED    2   /* the input ended before the end code */
#define EXPLODE_BAD_LITERAL (-1) /* first header byte neither 0 nor 1 */
#define EXPLODE_BAD_DICT    (-2) /* second header byte not 4, 5 or 6 */
#define EXPLODE_BAD_DIST    (-3) /* a match reaches before the first byte */

#define EXPLODE_WINDOW 4096

/* Expands one stream.  When left and in are given and *left is not 0, the
 * decoder starts on those *left bytes at *in before it asks the input
 * callback; on return they hold the input that was not used (*in null when
 * none is left). */
int explode(ExplodeInFn infun, void *inhow, ExplodeOutFn outfun, void *outhow, unsigned *left,
            unsigned char **in);

}  // namespace tavrin

#endif
