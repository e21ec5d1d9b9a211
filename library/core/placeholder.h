/* A class whose driver is not built: it rejects every disc on open, so
 * detection moves on, and cannot create one. */
#ifndef TAVRIN_CORE_PLACEHOLDER_H
#define TAVRIN_CORE_PLACEHOLDER_H

#include "tavrin/driver.h"

namespace tavrin {
int placeholder_open(DriverInstance *, const char *, DumpFn);
int placeholder_close(DriverInstance *);
}

#define TAV_PLACEHOLDER_CLASS(ident, parent_ptr, names_lit, desc_lit)                        \
    extern "C" const DriverClass tav_class_##ident = {                                       \
        sizeof(DriverInstance), parent_ptr, names_lit "\0", desc_lit, tavrin::placeholder_open,   \
        nullptr, tavrin::placeholder_close, nullptr, nullptr, nullptr, nullptr, nullptr,     \
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,     \
        nullptr, nullptr, nullptr, nullptr};

#endif
