// Stands in for the jv3 driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(jv3, &tav_class_vorn, "jv3\0JV3", "JV3 file driver")
