// Stands in for the copyqm driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(copyqm, &tav_class_vorn, "copyqm\0qm", "CopyQM file driver")
