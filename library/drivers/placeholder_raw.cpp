// Stands in for the raw driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(raw, nullptr, "raw\0rawalt", "Raw file driver (alternate sides) ")
