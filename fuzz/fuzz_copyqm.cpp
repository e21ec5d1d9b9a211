// The CopyQM driver on arbitrary file contents: open with and without the
// structure dump, read every sector of every stored track, write the disc
// in the IMD and DSK formats and back in its own, close.  Nothing may
// crash, hang, leak or leave a temporary file.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    return fuzz_common::run_and_write_back(data, size, "copyqm");
}
