// The body of the SAP and APRIDISK fuzz targets: the IMD/DSK run, then the
// loaded disc written back in the driver's own format.
#ifndef TAVRIN_FUZZ_SAPAPRI_FUZZ_H
#define TAVRIN_FUZZ_SAPAPRI_FUZZ_H

#include "imddsk_fuzz.h"

namespace sapapri_fuzz {

// Opens the file with the driver, exports it and writes the store into a
// new image of the same driver.
inline void write_own_format(const char *name, const char *driver)
{
    DriverInstance *disc = nullptr;
    if (tav_open(&disc, name, driver, "none") != TAV_ERR_NONE) return;
    const DriverClass *cls = TAV_SLOT(disc, export_to_store);
    BlockStore *store = nullptr;
    if (cls && cls->export_to_store(disc, &store, nullptr) == TAV_ERR_NONE) {
        char *out_name = nullptr;
        if (tav_make_temp("TV", "wb", &out_name, nullptr) == TAV_ERR_NONE) {
            DriverInstance *out = nullptr;
            if (tav_create(&out, out_name, driver, "none") == TAV_ERR_NONE) {
                const DriverClass *imp = TAV_SLOT(out, import_from_store);
                if (imp) imp->import_from_store(out, store, nullptr);
                tav_close(&out);
            }
            std::remove(out_name);
            std::free(out_name);
        }
    }
    if (store) vstore_close(&store);
    tav_close(&disc);
}

inline int run(const uint8_t *data, size_t size, const char *driver)
{
    imddsk_fuzz::run(data, size, {driver});
    char *name = nullptr;
    FILE *fp = nullptr;
    if (tav_make_temp("TV", "wb", &name, &fp) != TAV_ERR_NONE) return 0;
    std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    write_own_format(name, driver);
    std::remove(name);
    std::free(name);
    return 0;
}

}  // namespace sapapri_fuzz

#endif
