// Stands in for the dsk driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(dsk, &tav_class_vorn, "dsk", "CPCEMU .DSK driver")
