// The IMD driver on arbitrary file contents.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_common::run(data, size, {"imd"});
}
