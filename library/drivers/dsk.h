/* The CPCEMU DSK and Extended DSK drivers: a disc loaded into a temporary
 * block store, written back whole when it was changed. */
#ifndef TAVRIN_DRIVERS_DSK_H
#define TAVRIN_DRIVERS_DSK_H

#include <stdint.h>

#include "tavrin/vorn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Both classes.  The image name lives in the VORN part (filename); the file
 * is open only while it is loaded and while it is written back. */
typedef struct CpcemuInstance {
    VornInstance vorn;
    uint16_t extended;   /* 0 plain DSK, 1 Extended DSK */
} CpcemuInstance;

int cpcemu_open(DriverInstance *self, const char *filename, DumpFn dump);
int edsk_open(DriverInstance *self, const char *filename, DumpFn dump);
int cpcemu_create(DriverInstance *self, const char *filename);
int edsk_create(DriverInstance *self, const char *filename);
int cpcemu_close(DriverInstance *self);

#ifdef __cplusplus
}
#endif

#endif
