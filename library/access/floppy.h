/* The PC BIOS floppy driver: a real drive, sector by sector, through the
 * diskette services. */
#ifndef TAVRIN_ACCESS_FLOPPY_H
#define TAVRIN_ACCESS_FLOPPY_H

#include "tavrin/driver.h"

namespace tavrin {

typedef struct FloppyInstance {
    DriverInstance head;
    int16_t readonly;  /* writes and formats refused when non-zero */
    int16_t unit;      /* A: is 1; -1 until an open accepts a name */
} FloppyInstance;

/* INT 13h status (AH) to an error code. */
int floppy_bios_error(uint8_t status);

}  // namespace tavrin

#endif
