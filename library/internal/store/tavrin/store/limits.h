/* What an image format can hold of a disc, checked over a whole block store
 * before a writer touches its file, so that a conversion either keeps every
 * sector or is refused with a message that says what does not fit. */
#ifndef TAVRIN_STORE_LIMITS_H
#define TAVRIN_STORE_LIMITS_H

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
    LIMIT_IDS_RUN,       /* as a run: first, first + 1, ... without a gap */
    LIMIT_IDS_ALL        /* by place: each of first to first + sectors - 1, none missing */
};

/* Which tracks a format keeps. */
enum {
    LIMIT_TRACKS_ANY = 0,  /* any, each with its own sector count */
    LIMIT_TRACKS_EQUAL,    /* every track that holds sectors has the same count */
    LIMIT_TRACKS_FULL      /* every place of the disc's extent, each with the count */
};

/* What a format writes of a sector's ID besides its number (id_fixed):
 * these parts are not its own but follow from the sector's place or data. */
enum {
    LIMIT_ID_CYLINDER = 1,   /* the ID cylinder written is the physical one */
    LIMIT_ID_HEAD = 2,       /* the ID head written is the physical one */
    LIMIT_ID_SIZE = 4        /* the size code written is the data length's */
};

/* The sector statuses a format records (statuses): LIMIT_STATUS_RECORDED
 * and the statuses it can record, or 0 when it records none.  A sector of
 * a status the format cannot record is refused, so a format of 0 takes
 * sectors of good data only. */
enum {
    LIMIT_STATUS_DELETED = 0x01,     /* a deleted-data mark */
    LIMIT_STATUS_CRC = 0x02,         /* a data (CRC) error */
    LIMIT_STATUS_NO_DATA = 0x04,     /* no data, the sector holding none */
    LIMIT_STATUS_NO_DATA_BYTES = 0x08, /* no data, the sector holding data all the same */
    LIMIT_STATUS_NO_MARK = 0x10,     /* a missing ID address mark */
    LIMIT_STATUS_ID_CRC = 0x20,      /* a CRC error in the ID field */
    LIMIT_STATUS_NO_DATA_MARK = 0x40, /* a missing data address mark */
    LIMIT_STATUS_RECORDED = 0x80
};

/* The recording modes a format's tracks keep (modes; no mode bit: any).  A
 * track of no known mode is written as the format writes such tracks.
 * LIMIT_MODE_ONE: the format keeps one mode for the whole disc. */
enum {
    LIMIT_MODE_FM = 1,
    LIMIT_MODE_MFM = 2,
    LIMIT_MODE_GCR = 4,
    LIMIT_MODE_ONE = 0x80
};

/* What a format keeps of a sector's stored block beyond one copy of its
 * data (extras; 0: neither, and a sector with either is refused). */
enum {
    LIMIT_EXTRA_COPIES = 1,    /* the further copies of a weak sector */
    LIMIT_EXTRA_TRAILING = 2   /* the bytes stored behind the data (tags, a CRC) */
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
    uint8_t id_fixed;      /* LIMIT_ID_... bits: what of an ID the format does not keep */
    uint8_t statuses;      /* LIMIT_STATUS_... bits */
    uint8_t modes;         /* LIMIT_MODE_... bits */
    uint8_t extras;        /* LIMIT_EXTRA_... bits */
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
