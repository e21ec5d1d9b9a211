// Fuzzes the configuration-file reader: any text must parse without a
// fault, and every format it yields must read back to the same geometry
// from the settings that tav_write_format_cfg writes for it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../library/core/config_internal.h"
#include "tavrin/errors.h"
#include "tavrin/geometry.h"
#include "fuzz_common.h"

namespace {

bool same(const DiscGeometry &a, const DiscGeometry &b)
{
    return a.sidedness == b.sidedness && a.cylinders == b.cylinders && a.heads == b.heads &&
           a.sectors == b.sectors && a.secbase == b.secbase && a.secsize == b.secsize &&
           a.datarate == b.datarate && a.rwgap == b.rwgap && a.fmtgap == b.fmtgap &&
           a.recmode == b.recmode && a.nomulti == b.nomulti && a.noskip == b.noskip;
}

int read_text(const void *data, size_t size)
{
    if (size == 0) return 0;
    std::FILE *fp = fmemopen(const_cast<void *>(data), size, "r");
    if (!fp) return 0;
    int rc = tavrin::cfg_read_file(fp);
    std::fclose(fp);
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    // No configuration files of the machine take part.
    setenv("TAVRIN", "/nonexistent", 1);
    setenv("HOME", "/nonexistent", 1);
    tavrin::cfg_reset();
    cfg_load();

    read_text(data, size);
    std::vector<DiscGeometry> parsed;
    for (const FormatEntry *e = tavrin::cfg_user_formats(); e; e = e->next)
        parsed.push_back(e->geometry);

    std::string text;
    for (size_t i = parsed.size(); i-- > 0;) {
        char *buf = nullptr;
        size_t len = 0;
        std::FILE *out = open_memstream(&buf, &len);
        if (!out) abort();
        tav_write_format_cfg(out, &parsed[i], nullptr);
        std::fclose(out);
        text += "[x]\n" + std::string(buf, len);
        std::free(buf);
    }
    tavrin::cfg_reset();
    read_text(text.data(), text.size());
    size_t i = 0;
    for (const FormatEntry *e = tavrin::cfg_user_formats(); e; e = e->next, ++i)
        if (i >= parsed.size() || !same(e->geometry, parsed[i])) abort();
    if (i != parsed.size()) abort();
    tavrin::cfg_reset();
    return 0;
}
