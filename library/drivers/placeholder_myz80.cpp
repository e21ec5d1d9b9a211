// Stands in for the myz80 driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(myz80, nullptr, "myz80\0MYZ80", "MYZ80 hard drive driver")
