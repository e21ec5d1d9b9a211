// Arbitrary bytes opened as a headerless image (raw, logical or one slot of
// a Gotek collection): geometry query, sector reads and an export into a
// block store must answer with error codes, never crash or hang.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tavrin/driver.h"
#include "tavrin/store.h"
#include "tavrin/tempfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 256 * 1024)
        return 0;
    char *name = nullptr;
    FILE *fp = nullptr;
    if (tav_make_temp("TV", "w+b", &name, &fp) != 0)
        return 0;
    fwrite(data + 1, 1, size - 1, fp);
    fclose(fp);

    static const char *const drivers[] = {"raw", "logical", "rawob", "gotek"};
    const char *driver = drivers[data[0] % 4];
    std::string disc = driver == std::string("gotek") ? "gotek:" + std::string(name) + ",0"
                                                      : std::string(name);
    DriverInstance *inst = nullptr;
    if (tav_open(&inst, disc.c_str(), driver, "none") == 0) {
        DiscGeometry g{};
        if (tav_get_geometry(inst, &g) == 0 && g.secsize) {
            uint8_t *buf = static_cast<uint8_t *>(malloc(g.secsize));
            for (uint32_t s = 0; buf && s < 64; ++s)
                if (tav_read_logical_sector(inst, &g, buf, s) != 0)
                    break;
            free(buf);
        }
        const DriverClass *cls = TAV_SLOT(inst, export_to_store);
        BlockStore *store = nullptr;
        if (cls && cls->export_to_store(inst, &store, nullptr) == 0)
            vstore_close(&store);
        tav_close(&inst);
    }
    remove(name);
    free(name);
    return 0;
}
