// Stands in for the tele driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(tele, &tav_class_vorn, "tele\0teledisk\0TD0\0td0", "TeleDisk file driver")
