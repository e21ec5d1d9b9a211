// Stands in for the int25 driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(int25, nullptr, "int25", "DOS INT 25/26 driver")
