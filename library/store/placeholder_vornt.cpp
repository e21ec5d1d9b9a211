// Stands in for the vornt driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(vornt, &tav_class_vorn, "vornt\0vorntxt", "VORN (text form)")
