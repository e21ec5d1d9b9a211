// Stands in for the cfi driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(cfi, &tav_class_vorn, "cfi\0CFI", "CFI file driver")
