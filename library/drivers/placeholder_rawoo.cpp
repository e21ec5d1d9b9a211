// Stands in for the rawoo driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(rawoo, nullptr, "rawoo", "Raw file driver (out and out) ")
