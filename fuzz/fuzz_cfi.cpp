// The CFI driver on arbitrary file contents: open (with and without the
// structure dump), read every sector of every stored track, write the disc
// back as CFI and read that again, close.  Nothing may crash, hang, leak or
// leave a temporary file behind.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    fuzz_common::InputFile input(data, size);
    if (!input.name()) return 0;
    fuzz_common::for_each_export(input.name(), "cfi", {"none"}, [](DriverInstance *disc, BlockStore *store) {
        fuzz_common::read_everything(disc, store);
        fuzz_common::import_as(store, "cfi", true);
    });
    return 0;
}
