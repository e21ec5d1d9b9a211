// Stands in for the simh driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(simh, nullptr, "simh\0SIMH", "SIMH disc image driver")
