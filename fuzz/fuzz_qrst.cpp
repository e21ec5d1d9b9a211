// The QRST driver, plain and through the QRST version 5 expander, on
// arbitrary file contents: open with and without the structure dump, read
// every sector of every stored track, write the disc back as QRST, close.
// Nothing may crash, hang, leak or leave a temporary file.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    fuzz_common::InputFile input(data, size);
    if (!input.name()) return 0;
    // Without a compression name the version 5 expander gets its turn.
    fuzz_common::for_each_export(input.name(), "qrst", {"none", static_cast<const char *>(nullptr)},
                                 [](DriverInstance *disc, BlockStore *store) {
                                     fuzz_common::read_everything(disc, store);
                                     fuzz_common::import_as(store, "qrst");
                                 });
    return 0;
}
