// Stands in for the apridisk driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(apridisk, &tav_class_vorn, "apridisk", "APRIDISK file driver")
