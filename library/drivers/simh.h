/* SIMH disc images (records of 137 bytes around 128-byte CP/M sectors). */
#ifndef TAVRIN_DRIVERS_SIMH_H
#define TAVRIN_DRIVERS_SIMH_H

#include "direct.h"

namespace tavrin {

typedef DirectInstance SimhInstance;

}  // namespace tavrin

#endif
