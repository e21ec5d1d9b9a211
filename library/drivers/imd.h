/* The IMD image driver: a disc loaded into a temporary block store,
 * written back whole when it was changed. */
#ifndef TAVRIN_DRIVERS_IMD_H
#define TAVRIN_DRIVERS_IMD_H

#include "tavrin/vorn.h"

namespace tavrin {

/* The image name lives in the VORN part (filename); the file itself is open
 * only while it is loaded and while it is written back. */
typedef struct ImdInstance {
    VornInstance vorn;
} ImdInstance;

/* What an IMD file can hold of a disc, as its writer checks it before it
 * writes. */
struct StoreLimits;
const struct StoreLimits *imd_store_limits(void);

}  // namespace tavrin

#endif
