// Stands in for the rawob driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(rawob, nullptr, "rawob", "Raw file driver (out and back) ")
