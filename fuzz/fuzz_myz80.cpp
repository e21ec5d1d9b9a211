// Arbitrary bytes opened as a myz80 image, with and without the structure
// dump: geometry query, every sector read, option walk, an export into a
// block store and its import into a fresh image must answer with error
// codes, never crash, hang, leak or leave a temporary file behind.
#include "fuzz_common.h"

// A disc larger than this is only queried, not copied, to keep each run short.
constexpr uint64_t COPY_LIMIT = 16u << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    return fuzz_common::run_direct(data, size, "myz80", COPY_LIMIT);
}
