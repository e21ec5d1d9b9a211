// Stands in for the vorn driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(vorn, nullptr, "vorn\0VORN", "Tavrin block store")
