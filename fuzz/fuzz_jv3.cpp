// The JV3 driver on arbitrary file contents: open with and without the
// structure dump, read every sector of every stored track, write the disc
// in the IMD and DSK formats and back in its own, close.  Nothing may
// crash, hang, leak or leave a temporary file.
//
// A JV3 file starts with an 8704-byte table, far longer than the inputs a
// fuzzer begins with, so half the inputs describe a file instead: after an
// odd first byte, a count k, then k table entries of three bytes, then the
// data.  The rest of the table is free entries and the disc is writable.
#include <cstring>
#include <vector>

#include "fuzz_common.h"

namespace {

constexpr size_t kTable = 8704;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    if (size < 2 || !(data[0] & 1)) return fuzz_common::run_and_write_back(data, size, "jv3");

    size_t entries = data[1] * size_t{3};
    if (entries > size - 2) entries = (size - 2) / 3 * 3;
    std::vector<uint8_t> file(kTable, 0xFF);
    std::memcpy(file.data(), data + 2, entries);
    file.insert(file.end(), data + 2 + entries, data + size);
    return fuzz_common::run_and_write_back(file.data(), file.size(), "jv3");
}
