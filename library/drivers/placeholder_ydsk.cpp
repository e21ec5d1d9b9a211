// Stands in for the ydsk driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(ydsk, nullptr, "ydsk\0YDSK", "YAZE YDSK driver")
