// Stands in for the gotek driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(gotek, nullptr, "gotek\0gotek144\0gotek1440", "Gotek 1440k disc image collection ")
