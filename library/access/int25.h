/* The DOS absolute-disk driver: a drive through INT 25h/26h, with the
 * drive's geometry from DOS's device parameters. */
#ifndef TAVRIN_ACCESS_INT25_H
#define TAVRIN_ACCESS_INT25_H

#include "tavrin/driver.h"

namespace tavrin {

typedef struct Int25Instance {
    DriverInstance head;
    DiscGeometry geometry;  /* from the device parameters, at open */
    int16_t drive;          /* A: is 0; -1 until an open accepts a name */
    uint16_t dos_version;   /* major << 8 | minor */
    uint8_t dos_oem;
    uint8_t locked;         /* 1 while the logical-volume lock is held */
} Int25Instance;

/* Error word of a transfer to an error code. */
int int25_dos_error(uint16_t word);
/* One absolute-sector transfer of the 10-byte packet's sector; answers 0
 * or the failing call's AX. */
uint16_t int25_abs_disk_io(int drive, int write, uint8_t *packet, void *buffer);

}  // namespace tavrin

#endif
