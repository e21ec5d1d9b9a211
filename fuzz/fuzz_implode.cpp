// The implode decoder on arbitrary streams: the result and the output must
// not depend on how the input is cut into pieces, and the output stays
// within what the input can code.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../library/compress/implode.h"
#include "fuzz_common.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size, pos, piece;
    std::vector<uint8_t> chunk;
};

unsigned feed(void *context, unsigned char **buf)
{
    auto *in = static_cast<Input *>(context);
    size_t n = in->size - in->pos;
    if (n > in->piece) n = in->piece;
    in->chunk.assign(in->data + in->pos, in->data + in->pos + n);
    in->pos += n;
    *buf = in->chunk.data();
    return static_cast<unsigned>(n);
}

// Output past this stops the decoder (the same way in both runs), so that
// a long input cannot take all memory.
constexpr size_t kMaxOutput = 1 << 20;

int take(void *context, unsigned char *data, unsigned length)
{
    if (length == 0 || length > EXPLODE_WINDOW) __builtin_trap();
    auto *out = static_cast<std::vector<uint8_t> *>(context);
    out->insert(out->end(), data, data + length);
    return out->size() >= kMaxOutput ? 1 : 0;
}

int expand(const uint8_t *data, size_t size, size_t piece, std::vector<uint8_t> &out)
{
    Input in{data, size, 0, piece, {}};
    return explode(feed, &in, take, &out, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 61;
    std::vector<uint8_t> whole, pieces;
    const int r1 = expand(data + 1, size - 1, 1 << 20, whole);
    const int r2 = expand(data + 1, size - 1, piece, pieces);
    if (r1 != r2 || whole != pieces) __builtin_trap();
    if (r1 < -3 || r1 > 2) __builtin_trap();
    // No bit of input yields more than one longest match.
    if (whole.size() > (size - 1) * 8 * 518) __builtin_trap();
    return 0;
}
