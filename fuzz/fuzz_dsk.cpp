// The CPCEMU DSK and Extended DSK drivers on arbitrary file contents.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    return fuzz_common::run(data, size, {"dsk", "edsk"});
}
