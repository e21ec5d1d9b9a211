// Arbitrary bytes opened as a ydsk image, with and without the structure
// dump: geometry query, every sector read, option walk, an export into a
// block store and its import into a fresh image must answer with error
// codes, never crash, hang, leak or leave a temporary file behind.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "tavrin/driver.h"
#include "tavrin/store.h"
#include "tavrin/tempfile.h"

namespace {

constexpr const char *DRIVER = "ydsk";
// A disc larger than this is only queried, not copied, to keep each run short.
constexpr uint64_t COPY_LIMIT = 2u << 20;
constexpr uint32_t READ_LIMIT = 8192;

void ignore_line(const char *) {}

void exercise(DriverInstance *disc)
{
    DiscGeometry g{};
    if (tav_get_geometry(disc, &g) != TAV_ERR_NONE || !g.secsize)
        return;
    std::vector<uint8_t> buf(g.secsize);
    uint32_t reads = 0;
    for (uint32_t c = 0; c < g.cylinders && reads < READ_LIMIT; ++c)
        for (uint32_t h = 0; h < g.heads && reads < READ_LIMIT; ++h)
            for (uint32_t s = 0; s < g.sectors && reads < READ_LIMIT; ++s, ++reads)
                tav_read_sector(disc, &g, buf.data(), (uint16_t)c, (uint16_t)h,
                                (uint16_t)(g.secbase + s));
    // Writes land in the temporary copy of the input.
    tav_write_sector(disc, &g, buf.data(), 0, 0, g.secbase);
    const DriverClass *fmt = TAV_SLOT(disc, format_track);
    if (fmt && (uint32_t)g.sectors * g.secsize <= 0x10000)
        fmt->format_track(disc, &g, 1, 0, nullptr, 0xF6);

    const char *name = nullptr;
    int16_t value = 0;
    for (int i = 0; i < 32 && tav_option_enum(disc, i, &name) == TAV_ERR_NONE && name; ++i)
        if (tav_option_get(disc, name, &value) == TAV_ERR_NONE)
            tav_option_set(disc, name, value);

    if ((uint64_t)g.cylinders * g.heads * g.sectors * g.secsize > COPY_LIMIT)
        return;
    const DriverClass *cls = TAV_SLOT(disc, export_to_store);
    BlockStore *store = nullptr;
    if (cls && cls->export_to_store(disc, &store, nullptr) == TAV_ERR_NONE) {
        char *copy = nullptr;
        if (tav_make_temp("TV", "wb", &copy, nullptr) == TAV_ERR_NONE) {
            DriverInstance *out = nullptr;
            if (tav_create(&out, copy, DRIVER, "none") == TAV_ERR_NONE) {
                const DriverClass *in = TAV_SLOT(out, import_from_store);
                if (in)
                    in->import_from_store(out, store, nullptr);
                tav_close(&out);
            }
            remove(copy);
            free(copy);
        }
    }
    if (store)
        vstore_close(&store);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024 * 1024)
        return 0;
    char *name = nullptr;
    FILE *fp = nullptr;
    if (tav_make_temp("TV", "w+b", &name, &fp) != TAV_ERR_NONE)
        return 0;
    fwrite(data, 1, size, fp);
    fclose(fp);
    for (DumpFn dump : {static_cast<DumpFn>(ignore_line), static_cast<DumpFn>(nullptr)}) {
        DriverInstance *disc = nullptr;
        if (tav_open_ex(&disc, name, DRIVER, "none", dump, nullptr) != TAV_ERR_NONE)
            continue;
        if (!dump)
            exercise(disc);
        tav_close(&disc);
    }
    remove(name);
    free(name);
    return 0;
}
