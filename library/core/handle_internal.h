// Internal hooks of the disc handle: the steps of open, create and close,
// the detecting loop over a class list (so that tests can run it over
// classes of their own), and the generic option list.
#ifndef TAVRIN_CORE_HANDLE_INTERNAL_H
#define TAVRIN_CORE_HANDLE_INTERNAL_H

#include "tavrin/compress.h"
#include "tavrin/driver.h"

namespace tavrin {

// Whether name equals one of the class's aliases, letter case ignored.
int driver_has_name(const char *name, const DriverClass *cls);

// Clears the instance's inst_size bytes and sets up its head.
void driver_init_instance(DriverInstance *inst, const DriverClass *cls);

// One open or create attempt with list[index].  With a compression
// instance the driver works on its temporary file.  On failure *inst is
// null and everything the driver hung on the instance (options, comment)
// is freed; the compression instance stays the caller's.  A create names
// the disc shown in messages (the open: name).
int driver_open_in(const DriverClass *const *list, DriverInstance **inst, const char *name,
                   int index, CompressInstance *ci, DumpFn dump, OpenAttemptFn after);
int driver_create_in(const DriverClass *const *list, DriverInstance **inst, const char *name,
                     const char *shown, int index, CompressInstance *ci);

// Detection: tries every class of list in order; a class that answers
// TAV_ERR_DISC_REJECTED passes the disc on, any other answer ends the search.
int driver_detect(const DriverClass *const *list, DriverInstance **inst, const char *name,
                  CompressInstance *ci, DumpFn dump, OpenAttemptFn after);

// tav_open_ex, tav_create and tav_create_as over a given class list.
int tav_open_list(const DriverClass *const *list, DriverInstance **inst, const char *name,
                  const char *driver, const char *compression, DumpFn dump, OpenAttemptFn after);
int tav_create_list(const DriverClass *const *list, DriverInstance **inst, const char *name,
                    const char *driver, const char *compression);
int tav_create_list_as(const DriverClass *const *list, DriverInstance **inst, const char *name,
                       const char *shown, const char *driver, const char *compression);

// Frees the instance's generic option list.
void tav_options_free(DriverInstance *inst);

// The slot function found by the chain walk, or null.
#define TAV_SLOT_FN(inst, slot)                                                    \
    ([](const DriverInstance *i) {                                                 \
        const DriverClass *c = tav_find_slot_class(i, offsetof(DriverClass, slot)); \
        return c ? c->slot : nullptr;                                              \
    }(inst))

}  // namespace tavrin

#endif
