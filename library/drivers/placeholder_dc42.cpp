// Stands in for the dc42 driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(dc42, &tav_class_vorn, "dc42\0DC42", "Disk Copy 4.2")
