/* MYZ80 hard-drive images. */
#ifndef TAVRIN_DRIVERS_MYZ80_H
#define TAVRIN_DRIVERS_MYZ80_H

#include "direct.h"

namespace tavrin {

typedef DirectInstance Myz80Instance;

}  // namespace tavrin

#endif
