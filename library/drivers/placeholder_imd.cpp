// Stands in for the imd driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(imd, &tav_class_vorn, "imd\0IMD", "IMD file driver")
