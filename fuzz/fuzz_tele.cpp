// The Teledisk driver on arbitrary file contents: open with the structure
// dump; whatever loads must write back (the whole writer runs) and load
// again with the same tracks and sectors.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tavrin/td_crc.h"
#include "tavrin/bytes.h"
#include "tavrin/store.h"
#include "tavrin/tavrin.h"
#include "tavrin/tempfile.h"
#include "fuzz_common.h"
#include "../tests/support/compress_disc.h"

namespace {

void ignore_line(const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    // Most inputs get a valid header, so that the records behind it are
    // what the fuzzer explores.
    std::vector<uint8_t> file(data, data + size);
    if (file.size() >= 12 && (file[0] & 1)) {
        file[0] = 'T';
        file[1] = 'D';
        vstore_put_le16(td_crc16(file.data(), 10), &file[10]);
    }
    char *name = nullptr;
    FILE *fp = nullptr;
    if (tav_make_temp("TV", "wb", &name, &fp) != TAV_ERR_NONE) return 0;
    if (!file.empty()) std::fwrite(file.data(), 1, file.size(), fp);
    std::fclose(fp);

    DriverInstance *disc = nullptr;
    if (tav_open_ex(&disc, name, "tele", "none", ignore_line, nullptr) == TAV_ERR_NONE) {
        comptest::DiscImage first, second;
        bool loaded = comptest::disc_image(disc, &first) == TAV_ERR_NONE;
        const char *comment = nullptr;
        tav_get_comment(disc, &comment);
        char *copy = comment ? strdup(comment) : nullptr;
        tav_set_comment(disc, copy);  // marks the disc changed
        std::free(copy);
        int closed = tav_close(&disc);
        if (loaded && closed == TAV_ERR_NONE) {
            if (tav_open(&disc, name, "tele", "none") != TAV_ERR_NONE) __builtin_trap();
            if (comptest::disc_image(disc, &second) != TAV_ERR_NONE || second != first)
                __builtin_trap();
            tav_close(&disc);
        }
    }
    std::remove(name);
    std::free(name);
    return 0;
}
