// Squeeze on arbitrary files: the expander must end cleanly, and whatever
// it expands must squeeze and expand again to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../library/compress/squeeze.h"
#include "tavrin/errors.h"
#include "fuzz_common.h"

namespace {

constexpr size_t kRoundTripLimit = 1 << 20;

// Runs the expander from in into a new memory stream.
int unsqueeze(FILE *in, std::vector<uint8_t> *out)
{
    auto *sq = static_cast<SqInstance *>(std::calloc(1, sizeof(SqInstance)));
    char *buf = nullptr;
    size_t len = 0;
    sq->in = in;
    sq->out = open_memstream(&buf, &len);
    int err = sq->out ? sq_unsqueeze(sq) : TAV_ERR_SYSTEM;
    if (sq->out) std::fclose(sq->out);
    if (buf) out->assign(buf, buf + len);
    std::free(buf);
    std::free(sq->stored_name);
    std::free(sq);
    return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    if (size == 0) return 0;
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!in) return 0;
    std::vector<uint8_t> plain;
    int err = unsqueeze(in, &plain);
    std::fclose(in);
    if (err != TAV_ERR_NONE || plain.size() > kRoundTripLimit) return 0;

    // Squeeze what came out, expand it again.
    auto *sq = static_cast<SqInstance *>(std::calloc(1, sizeof(SqInstance)));
    sq->stored_name = strdup("FUZZ.DSK");
    sq->in = std::tmpfile();
    sq->out = std::tmpfile();
    if (!sq->in || !sq->out) __builtin_trap();
    if (!plain.empty()) std::fwrite(plain.data(), 1, plain.size(), sq->in);
    std::rewind(sq->in);
    if (sq_squeeze(sq) != TAV_ERR_NONE) __builtin_trap();
    std::rewind(sq->out);
    std::vector<uint8_t> again;
    if (unsqueeze(sq->out, &again) != TAV_ERR_NONE || again != plain) __builtin_trap();
    std::fclose(sq->in);
    std::fclose(sq->out);
    std::free(sq->stored_name);
    std::free(sq);
    return 0;
}
