/* The CFI (Compressed Floppy Image) driver: a disc loaded into a temporary
 * block store, written back whole when it was changed. */
#ifndef TAVRIN_DRIVERS_CFI_H
#define TAVRIN_DRIVERS_CFI_H

#include "tavrin/geometry.h"
#include "tavrin/vorn.h"

namespace tavrin {

/* The image name lives in the VORN part (filename); the file itself is open
 * only while it is loaded and while it is written back. */
typedef struct CfiInstance {
    VornInstance vorn;
    DiscGeometry geometry;   /* worked out from the first track at open */
} CfiInstance;

}  // namespace tavrin

#endif
