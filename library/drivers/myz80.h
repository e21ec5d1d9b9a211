/* MYZ80 hard-drive images. */
#ifndef TAVRIN_DRIVERS_MYZ80_H
#define TAVRIN_DRIVERS_MYZ80_H

#include "direct.h"

typedef DirectInstance Myz80Instance;

#endif
