// The CopyQM driver on arbitrary file contents.
#include "imddsk_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return imddsk_fuzz::run(data, size, {"copyqm"});
}
