// Stands in for the logical driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(logical, nullptr, "logical", "Raw file logical sector order")
