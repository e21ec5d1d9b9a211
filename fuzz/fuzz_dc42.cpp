// The DiskCopy 4.2 driver on arbitrary file contents: open with and without the
// structure dump, read every sector of every stored track, write the disc
// in the IMD and DSK formats and back in its own, close.  Nothing may
// crash, hang, leak or leave a temporary file.
#include "imddsk_fuzz.h"

namespace {

// The disc as this driver writes it: create, import, close.
void write_own(const uint8_t *data, size_t size)
{
    char *name = nullptr;
    FILE *fp = nullptr;
    if (tav_make_temp("TV", "wb", &name, &fp) != TAV_ERR_NONE) return;
    std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    DriverInstance *disc = nullptr;
    if (tav_open(&disc, name, "dc42", "none") == TAV_ERR_NONE) {
        const DriverClass *cls = TAV_SLOT(disc, export_to_store);
        BlockStore *store = nullptr;
        if (cls && cls->export_to_store(disc, &store, nullptr) == TAV_ERR_NONE) {
            char *out_name = nullptr;
            if (tav_make_temp("TV", "wb", &out_name, nullptr) == TAV_ERR_NONE) {
                DriverInstance *out = nullptr;
                if (tav_create(&out, out_name, "dc42", "none") == TAV_ERR_NONE) {
                    const DriverClass *imp = TAV_SLOT(out, import_from_store);
                    if (imp) imp->import_from_store(out, store, nullptr);
                    tav_close(&out);
                }
                std::remove(out_name);
                std::free(out_name);
            }
        }
        if (store) vstore_close(&store);
    }
    tav_close(&disc);
    std::remove(name);
    std::free(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    imddsk_fuzz::run(data, size, {"dc42"});
    write_own(data, size);
    return 0;
}
