/* The CPCEMU DSK and Extended DSK drivers: a disc loaded into a temporary
 * block store, written back whole when it was changed. */
#ifndef TAVRIN_DRIVERS_DSK_H
#define TAVRIN_DRIVERS_DSK_H

#include <stdint.h>

#include "tavrin/vorn.h"

namespace tavrin {

/* Both classes; which of the two a disc is, its class says.  The image
 * name lives in the VORN part (filename); the file is open only while it
 * is loaded and while it is written back. */
typedef struct CpcemuInstance {
    VornInstance vorn;
} CpcemuInstance;

}  // namespace tavrin

#endif
