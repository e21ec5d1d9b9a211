// Arbitrary boot and directory sectors opened as a raw image: reading the
// labels, setting some and reading them again must answer with results or
// error codes, never crash, hang or touch memory outside its buffers.
// The first byte chooses which labels are set; the rest is the image.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "labels.h"
#include "tavrin/driver.h"
#include "tavrin/tempfile.h"
#include "fuzz_common.h"

using namespace tavrin;

namespace {

constexpr size_t kMinImage = 4 * 512;   // boot, catalogue and directory block
constexpr size_t kMaxImage = 128 * 1024;

void read_all(DriverInstance *inst, const DiscGeometry *g)
{
    char oemid[LABEL_OEMID_SIZE], fsname[LABEL_FSNAME_SIZE];
    char boot[LABEL_BOOT_SIZE], dir[LABEL_DIR_SIZE];
    int rc = get_disc_labels(inst, g, oemid, fsname, boot, dir);
    if (rc >= 0 && (strlen(oemid) >= sizeof oemid || strlen(fsname) >= sizeof fsname ||
                    strlen(boot) >= sizeof boot || strlen(dir) >= sizeof dir))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    if (size < 1 || size > kMaxImage) return 0;
    const uint8_t flags = data[0];
    std::vector<uint8_t> image(data + 1, data + size);
    if (image.size() < kMinImage) image.resize(kMinImage, 0);

    char *name = nullptr;
    FILE *fp = nullptr;
    if (tav_make_temp("TV", "w+b", &name, &fp) != 0) return 0;
    fwrite(image.data(), 1, image.size(), fp);
    fclose(fp);

    DriverInstance *inst = nullptr;
    if (tav_open(&inst, name, "raw", "none") == 0) {
        DiscGeometry g{};
        if (tav_get_geometry(inst, &g) == 0) {
            read_all(inst, &g);
            if (flags & 0x0F) {
                const char *text = (flags & 0x10) ? "A.LONGER.LABEL.THAN.ANY.FIELD" : "FUZZ.LBL";
                set_disc_labels(inst, &g, (flags & 1) ? "OEM" : nullptr,
                                (flags & 2) ? "FS" : nullptr, (flags & 4) ? text : nullptr,
                                (flags & 8) ? text : nullptr);
                read_all(inst, &g);
            }
        }
        tav_close(&inst);
    }
    remove(name);
    free(name);
    return 0;
}
