/* What an image format can hold of a disc, checked over a whole block store
 * before a writer touches its file, so that a conversion either keeps every
 * sector or is refused with a message that says what does not fit. */
#ifndef TAVRIN_LIMITS_H
#define TAVRIN_LIMITS_H

#include <stddef.h>
#include <stdint.h>

#include "tavrin/store.h"

namespace tavrin {

/* How a format keeps the sector lengths of a disc. */
enum {
    LIMIT_SIZES_ANY = 0,      /* every sector its own length */
    LIMIT_SIZES_PER_TRACK,    /* one length on each track */
    LIMIT_SIZES_PER_DISC      /* one length for the whole disc */
};

/* How a format keeps the sector IDs of a track. */
enum {
    LIMIT_IDS_ANY = 0,   /* as they are, two sectors of one number included */
    LIMIT_IDS_ORDER,     /* none: only the order of the numbers, each once */
    LIMIT_IDS_NUMBERED,  /* by number: each once, first to first + sectors - 1 */
    LIMIT_IDS_RUN        /* as a run: first, first + 1, ... without a gap */
};

/* Which tracks a format keeps. */
enum {
    LIMIT_TRACKS_ANY = 0,  /* any, each with its own sector count */
    LIMIT_TRACKS_EQUAL,    /* every track that holds sectors has the same count */
    LIMIT_TRACKS_FULL      /* every place of the disc's extent, each with the count */
};

/* first: the disc's lowest sector ID. */
#define LIMIT_FIRST_LOWEST (-1)

typedef struct StoreLimits {
    const char *format;    /* the format's name in messages ("CopyQM") */
    uint16_t cylinders;    /* physical cylinders it holds (0: any) */
    uint16_t heads;        /* physical heads it holds (0: any) */
    uint16_t sectors;      /* sectors a track holds at most (0: any) */
    uint16_t size;         /* the length of every sector (0: any) */
    uint32_t track_bytes;  /* data bytes a track holds at most (0: any) */
    uint8_t sizes;         /* LIMIT_SIZES_... */
    uint8_t ids;           /* LIMIT_IDS_... */
    int16_t first;         /* first sector ID, or LIMIT_FIRST_LOWEST */
    uint8_t surface;       /* 1: the numbers of each side continue those of the sides before */
    uint8_t tracks;        /* LIMIT_TRACKS_... */
    /* The sector count each track of a cylinder must have, or null. */
    uint16_t (*track_sectors)(uint16_t cylinder);
} StoreLimits;

/* Whether the format can hold every sector of the store: 0 when it can;
 * otherwise TAV_ERR_DISC_UNSUITABLE with what does not fit written into why
 * (a clause such as "cylinder 3 head 0 has 10 sectors; a track holds at most
 * 9", without a full stop).  A failure to read the store is returned as it
 * stands. */
int vstore_limits_why(BlockStore *store, const StoreLimits *limits, char *why, size_t size);

/* vstore_limits_why, and when the format cannot hold the disc the refusal
 * "Cannot write <format> file <name>: <why>." on standard error. */
int vstore_check_limits(BlockStore *store, const StoreLimits *limits, const char *name);

/* Prints "Cannot write <format> file <name>: " and the formatted reason,
 * then a full stop and a line end, on standard error; answers
 * TAV_ERR_DISC_UNSUITABLE.  For the checks a writer makes itself. */
int vstore_refuse(const char *format, const char *name, const char *why, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;

}  // namespace tavrin

#endif
