// Arbitrary bytes opened as a headerless image: raw in each of its three
// track orders, logical, or one image of a Gotek collection of either slot
// size, under any of the collection prefixes and in any of its first slots.
// Geometry query, sector reads and an export into a block store must answer
// with error codes, never crash or hang.
//
// The first byte chooses: bits 0-2 the driver, bits 3-5 the Gotek prefix,
// bits 6-7 the Gotek image number.  The rest is the image; a Gotek image
// other than 0 is placed in its own slot, the slots before it left as a hole.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fuzz_common.h"
#include "tavrin/driver.h"
#include "tavrin/store.h"
#include "tavrin/tempfile.h"

using namespace tavrin;

namespace {

struct Choice {
    const char *driver;
    bool gotek;
};
constexpr Choice kDrivers[] = {{"raw", false},   {"rawoo", false}, {"rawob", false},
                               {"logical", false}, {"gotek", true},  {"gotek72", true}};

constexpr const char *kGotekPrefixes[] = {"gotek:", "gotek144:", "gotek1440:"};
constexpr const char *kGotek72Prefixes[] = {"gotek72:", "gotek720:"};
constexpr long kSlot = 0x180000, kSlot72 = 0x100000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    if (size < 1 || size > 256 * 1024)
        return 0;
    const Choice &choice = kDrivers[(data[0] & 7) % 6];
    const bool is72 = choice.driver == std::string("gotek72");
    const unsigned prefix = (data[0] >> 3) & 7;
    const unsigned image = choice.gotek ? data[0] >> 6 : 0;

    char *name = nullptr;
    FILE *fp = nullptr;
    if (tav_make_temp("TV", "w+b", &name, &fp) != 0)
        return 0;
    if (image == 0 || fseek(fp, (long)image * (is72 ? kSlot72 : kSlot), SEEK_SET) == 0)
        fwrite(data + 1, 1, size - 1, fp);
    fclose(fp);

    std::string disc = name;
    if (choice.gotek) {
        const char *p = is72 ? kGotek72Prefixes[prefix % 2] : kGotekPrefixes[prefix % 3];
        disc = std::string(p) + name + "," + std::to_string(image);
    }
    DriverInstance *inst = nullptr;
    if (tav_open(&inst, disc.c_str(), choice.driver, "none") == 0) {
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
