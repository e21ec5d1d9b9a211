// Teledisk advanced compression's expander on arbitrary streams: it must
// end at the end of the input, and the pieces it is asked for must not
// change what it produces.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../library/compress/tdlzh.h"
#include "fuzz_common.h"

namespace {

std::vector<uint8_t> expand(const uint8_t *data, size_t size, uint16_t piece)
{
    std::vector<uint8_t> out;
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!in) return out;
    auto *t = static_cast<TdlzhInstance *>(std::calloc(1, sizeof(TdlzhInstance)));
    t->in = in;
    tdlzh_init(t);
    std::vector<uint8_t> buf(piece);
    for (;;) {
        uint16_t got = tdlzh_decode(t, piece, buf.data());
        if (got > piece) __builtin_trap();
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        if (got < piece) break;
    }
    std::fclose(in);
    std::free(t);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    if (size == 0) return 0;
    uint16_t piece = static_cast<uint16_t>(1 + data[0] % 97);
    std::vector<uint8_t> whole = expand(data + 1, size - 1, TDLZH_BLOCK);
    // Every code is at least one bit, a match at most 60 bytes.
    if (whole.size() > (size - 1) * 8 * TDLZH_MAX_MATCH) __builtin_trap();
    if (expand(data + 1, size - 1, piece) != whole) __builtin_trap();
    return 0;
}
