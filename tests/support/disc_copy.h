// Copies the whole content of one open disc into another, the way the
// converter does: export to a store, import from it.
#ifndef TAVRIN_TESTS_DISC_COPY_H
#define TAVRIN_TESTS_DISC_COPY_H

#include "tavrin/driver.h"
#include "tavrin/store.h"

using namespace tavrin;

namespace tavtest {

inline int copy_disc(DriverInstance *from, DriverInstance *to)
{
    const DriverClass *ex = TAV_SLOT(from, export_to_store);
    const DriverClass *im = TAV_SLOT(to, import_from_store);
    if (!ex || !im) return TAV_ERR_NOT_SUPPORTED;
    BlockStore *store = nullptr;
    int err = ex->export_to_store(from, &store, nullptr);
    if (!err) err = im->import_from_store(to, store, nullptr);
    if (store) vstore_close(&store);
    return err;
}

}  // namespace tavtest

#endif
