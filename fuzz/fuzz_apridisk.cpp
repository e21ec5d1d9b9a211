// The APRIDISK driver on arbitrary file contents: open (with and without the
// structure dump), read every sector, write the disc as IMD, DSK, EDSK and
// APRIDISK again, close.  Nothing may crash, hang or leak.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    return fuzz_common::run_and_write_back(data, size, "apridisk");
}
