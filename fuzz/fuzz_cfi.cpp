// The CFI driver on arbitrary file contents: open (with and without the
// structure dump), read every sector of every stored track, write the disc
// back as CFI and read that again, close.  Nothing may crash, hang, leak or
// leave a temporary file behind.
#include "imddsk_fuzz.h"

namespace {

// Writes the store as a CFI file and opens that again.
void write_and_reread(BlockStore *store)
{
    char *name = nullptr;
    if (tav_make_temp("TV", "wb", &name, nullptr) != TAV_ERR_NONE) return;
    DriverInstance *out = nullptr;
    if (tav_create(&out, name, "cfi", "none") == TAV_ERR_NONE) {
        const DriverClass *cls = TAV_SLOT(out, import_from_store);
        if (cls) cls->import_from_store(out, store, nullptr);
        tav_close(&out);
    }
    DriverInstance *again = nullptr;
    if (tav_open(&again, name, "cfi", "none") == TAV_ERR_NONE) tav_close(&again);
    std::remove(name);
    std::free(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *name = nullptr;
    FILE *fp = nullptr;
    if (tav_make_temp("TV", "wb", &name, &fp) != TAV_ERR_NONE) return 0;
    std::fwrite(data, 1, size, fp);
    std::fclose(fp);

    for (DumpFn dump : {static_cast<DumpFn>(imddsk_fuzz::ignore_line), static_cast<DumpFn>(nullptr)}) {
        DriverInstance *disc = nullptr;
        if (tav_open_ex(&disc, name, "cfi", "none", dump, nullptr) != TAV_ERR_NONE) continue;
        if (!dump) {
            const DriverClass *cls = TAV_SLOT(disc, export_to_store);
            BlockStore *store = nullptr;
            if (cls && cls->export_to_store(disc, &store, nullptr) == TAV_ERR_NONE) {
                imddsk_fuzz::read_everything(disc, store);
                write_and_reread(store);
            }
            if (store) vstore_close(&store);
        }
        tav_close(&disc);
    }
    std::remove(name);
    std::free(name);
    return 0;
}
