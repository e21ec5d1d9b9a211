// Stands in for the remote driver until it is built.
#include "../core/placeholder.h"

TAV_PLACEHOLDER_CLASS(remote, nullptr, "remote", "Remote Tavrin instance")
