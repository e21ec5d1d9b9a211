// The text-form reader on arbitrary text, and the writer on whatever it
// read.  Nothing may crash, hang or leak; whatever the writer writes must
// read back, and after one trip through text the text no longer changes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../library/store/textform.h"
#include "../library/store/textform_reader.h"
#include "tavrin/store.h"
#include "fuzz_common.h"

using namespace tavrin;

namespace {

// Walks over a larger track extent would only make the run slow.
constexpr uint32_t kMaxTrackPositions = 4096;

struct Store {
    BlockStore *s = nullptr;
    Store() { vstore_create(&s, nullptr, VSTORE_TYPE_DSK2); }
    ~Store()
    {
        if (s) vstore_close(&s);
    }
};

int parse(const void *data, size_t size, BlockStore *store)
{
    FILE *fp = std::tmpfile();
    if (!fp) return TAV_ERR_SYSTEM;
    std::fwrite(data, 1, size, fp);
    std::rewind(fp);
    const char *message = nullptr;
    int err = vornt_parse(fp, store, &message);
    std::fclose(fp);
    return err;
}

int write(BlockStore *store, std::string &out)
{
    FILE *fp = std::tmpfile();
    if (!fp) return TAV_ERR_SYSTEM;
    int err = vornt_write(store, fp);
    std::rewind(fp);
    char buf[4096];
    size_t n;
    out.clear();
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    std::fclose(fp);
    return err;
}

bool small_extent(BlockStore *store)
{
    uint16_t cylinders = 0, heads = 0;
    if (vstore_track_extent(store, &cylinders, &heads)) return false;
    return uint32_t(cylinders) * heads <= kMaxTrackPositions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    Store first;
    if (!first.s) return 0;
    if (parse(data, size, first.s) != 0 || !small_extent(first.s)) return 0;

    std::string text1, text2, text3;
    if (write(first.s, text1) != 0) __builtin_trap();
    Store second, third;
    if (!second.s || !third.s) return 0;
    if (parse(text1.data(), text1.size(), second.s) != 0) __builtin_trap();
    if (write(second.s, text2) != 0) __builtin_trap();
    if (parse(text2.data(), text2.size(), third.s) != 0) __builtin_trap();
    if (write(third.s, text3) != 0) __builtin_trap();
    if (text2 != text3) __builtin_trap();
    return 0;
}
