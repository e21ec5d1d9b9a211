/*
 * Stateless stubs: open refuses without touching the file, close releases nothing.
 */
#include "placeholder.h"

namespace tavrin {
int placeholder_open(DriverInstance *, const char *, DumpFn) { return TAV_ERR_DISC_REJECTED; }
int placeholder_close(DriverInstance *) { return TAV_ERR_NONE; }
}
