// Stands in for the edsk driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(edsk, &tav_class_vorn, "edsk\0cpcemu", "Extended .DSK driver")
