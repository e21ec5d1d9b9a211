/* Teledisk advanced compression: the 12-byte file header stays plain (with
 * the signature "td"), every byte after it is coded with LZSS over a
 * 4096-byte window and adaptive Huffman coding of the literals and match
 * lengths.  The method "tdlzh" expands such a file into a plain ("TD")
 * Teledisk file; it cannot write one. */
#ifndef TAVRIN_TDLZH_H
#define TAVRIN_TDLZH_H

#include <stdint.h>
#include <stdio.h>

#include "tavrin/compress.h"

namespace tavrin {

#define TDLZH_RING_SIZE   4096                                /* window */
#define TDLZH_MAX_MATCH   60                                  /* longest match */
#define TDLZH_THRESHOLD   2                                   /* shorter are literals */
#define TDLZH_SYMBOLS     (256 - TDLZH_THRESHOLD + TDLZH_MAX_MATCH) /* 314 */
#define TDLZH_NODES       (TDLZH_SYMBOLS * 2 - 1)             /* 627 */
#define TDLZH_ROOT        (TDLZH_NODES - 1)                   /* 626 */
#define TDLZH_MAX_FREQ    0x8000                              /* rebuild the tree here */
#define TDLZH_BLOCK       512                                 /* input and output pieces */

typedef struct TdlzhInstance {
    CompressInstance head;
    FILE *in;                 /* the compressed file, open only while expanding */
    FILE *out;                /* the temporary file, open only while expanding */
    uint16_t ring_pos;
    uint16_t copy_len;        /* pending match; 0 when none */
    uint16_t copy_index;
    uint16_t copy_start;
    uint16_t block_count;
    uint16_t block_pos;
    uint8_t in_block[TDLZH_BLOCK];
    uint8_t out_piece[TDLZH_BLOCK];
    uint8_t ring[TDLZH_RING_SIZE];
    uint16_t freq[TDLZH_NODES + 1];            /* the last one is a sentinel */
    uint16_t parent[TDLZH_NODES + TDLZH_SYMBOLS]; /* nodes, then leaves (627 + symbol) */
    uint16_t child[TDLZH_NODES];               /* first child, or 627 + symbol for a leaf */
    uint16_t bit_buf;         /* unused bits, most significant first */
    uint8_t bit_count;
    uint8_t input_done;       /* the input has no more bytes */
    uint8_t read_error;       /* a read of the input failed (errno tells why) */
} TdlzhInstance;

/* Starts the decoder; inst->in must be set. */
void tdlzh_init(TdlzhInstance *inst);
/* Produces up to n expanded bytes into buf; fewer only at the end of the
 * input (or after a read error, which inst->read_error records). */
uint16_t tdlzh_decode(TdlzhInstance *inst, uint16_t n, uint8_t *buf);

/* The adaptive Huffman tree: its starting state, and the count of one more
 * occurrence of a symbol (0 to 313) that follows every coded symbol. */
void tdlzh_start_huff(TdlzhInstance *inst);
void tdlzh_update(TdlzhInstance *inst, int symbol);

}  // namespace tavrin

#endif
