// Stands in for the floppy driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(floppy, nullptr, "floppy", "PC BIOS floppy driver")
