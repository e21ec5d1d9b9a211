/* Squeeze ("sq"): run-length coding with the marker 0x90, then Huffman
 * coding with a tree stored in the file.  The one method that can write. */
#ifndef TAVRIN_SQUEEZE_H
#define TAVRIN_SQUEEZE_H

#include <stdint.h>
#include <stdio.h>

#include "tavrin/compress.h"

namespace tavrin {

#define SQ_SIGNATURE   0xFF76   /* the bytes 76 FF */
#define SQ_RUN_MARK    0x90
#define SQ_END_SYMBOL  256
#define SQ_SYMBOLS     257
#define SQ_MAX_NODES   514      /* also "no parent" */
#define SQ_WEIGHTS     (SQ_MAX_NODES + SQ_SYMBOLS)
#define SQ_MAX_CODE    520      /* bits kept for one code */

typedef struct SqNode {
    int16_t parent;   /* SQ_MAX_NODES when none */
    int16_t left;     /* a node number, or the complement of a symbol */
    int16_t right;
} SqNode;

typedef struct SqInstance {
    CompressInstance head;
    char *stored_name;                 /* the name a commit stores, or null */
    int16_t run_symbol;                /* -1: none */
    uint16_t run_count;                /* decoding: 1 after a run mark */
    SqNode nodes[SQ_MAX_NODES];
    uint32_t weights[SQ_WEIGHTS];      /* nodes, then 514 + symbol */
    uint16_t next_node;
    uint16_t live_weights;
    uint16_t leaf_parent[SQ_SYMBOLS];
    uint8_t code_bits[(SQ_MAX_CODE + 7) / 8];
    uint16_t code_length;
    uint8_t bit_byte;
    uint16_t bit_pos;
    uint16_t checksum;
    uint32_t expanded;                 /* bytes written by the expansion */
    FILE *in;
    FILE *out;
} SqInstance;

/* The name stored in a file squeezed from (or for) the given name: cut at
 * ".SQ", ".DQK" becoming ".DSK" and ".dqk" ".dsk".  Heap text, or null. */
char *sq_stored_name_for(const char *file);

/* The expander and the squeezer on open streams (inst->in to inst->out);
 * the instance needs no compressed file name. */
int sq_unsqueeze(SqInstance *inst);
int sq_squeeze(SqInstance *inst);

/* The run-length coder: reads the whole of inst->in (adding each byte to
 * the checksum) and hands every symbol, the end symbol last, to fn; the
 * first failure of fn ends the scan.  The input is rewound afterwards. */
typedef int (*SqSymbolFn)(SqInstance *inst, int symbol);
int sq_rle_scan(SqInstance *inst, SqSymbolFn fn);

}  // namespace tavrin

#endif
