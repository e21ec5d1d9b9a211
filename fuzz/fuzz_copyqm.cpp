// The CopyQM driver on arbitrary file contents: open (with and without the
// structure dump), read every sector, write the disc in other formats, and
// write it back as CopyQM.
#include "imddsk_fuzz.h"

namespace {

void write_back(const char *name)
{
    DriverInstance *disc = nullptr;
    if (tav_open(&disc, name, "copyqm", "none") != TAV_ERR_NONE) return;
    const DriverClass *cls = TAV_SLOT(disc, export_to_store);
    BlockStore *store = nullptr;
    if (cls && cls->export_to_store(disc, &store, nullptr) == TAV_ERR_NONE) {
        char *out_name = nullptr;
        if (tav_make_temp("TV", "wb", &out_name, nullptr) == TAV_ERR_NONE) {
            DriverInstance *out = nullptr;
            if (tav_create(&out, out_name, "copyqm", "none") == TAV_ERR_NONE) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    imddsk_fuzz::run(data, size, {"copyqm"});
    char *name = nullptr;
    FILE *fp = nullptr;
    if (tav_make_temp("TV", "wb", &name, &fp) != TAV_ERR_NONE) return 0;
    std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    write_back(name);
    std::remove(name);
    std::free(name);
    return 0;
}
