// Stands in for the gotek72 driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(gotek72, nullptr, "gotek72\0gotek720", "Gotek 720k disc image collection ")
