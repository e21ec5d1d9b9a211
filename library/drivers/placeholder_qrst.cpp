// Stands in for the qrst driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(qrst, &tav_class_vorn, "qrst\0QRST", "Quick Release Sector Transfer")
