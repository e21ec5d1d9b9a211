// Arbitrary bytes as a container file: open, dump, walk every track and
// sector, gather each track's data, read the typed blocks, copy the store
// into a temporary one, change it, and rebuild its lists.  Nothing may
// crash, hang, leak or grow the file without bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tavrin/store.h"
#include "tavrin/tempfile.h"
#include "fuzz_common.h"

using namespace tavrin;

namespace {

void no_lines(const char *) {}

// A directory may name one large track block under thousands of keys; the
// walks are linear in what the file describes, and the harness stops them
// after a budget of visits to stay quick.
constexpr long kBudget = 200000;

int count_track(BlockStore *, uint16_t, uint16_t, const TrackHeader *t, void *ctx)
{
    long &n = *static_cast<long *>(ctx);
    n += 1 + t->count;
    return n > kBudget ? 1 : 0;
}

int visit_sector(BlockStore *s, uint16_t, uint16_t, SectorEntry *e, const TrackHeader *, void *ctx)
{
    if (++*static_cast<long *>(ctx) > kBudget) return 1;
    if (e->copies && e->data_offset) {
        uint8_t buf[1024];
        uint16_t len = sizeof buf;
        vstore_get_block(s, e->data_offset, nullptr, buf, &len);
    }
    return 0;
}

int gather_track(BlockStore *s, uint16_t, uint16_t, const TrackHeader *t, void *ctx)
{
    long &n = *static_cast<long *>(ctx);
    n += 1 + t->count;
    if (n > kBudget) return 1;
    void *buf = nullptr;
    uint16_t len = 0;
    if (vstore_load_track_data(s, t, &buf, &len, 0, uint8_t(n % 3 + 1)) == 0) std::free(buf);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    char *name = nullptr;
    FILE *fp = nullptr;
    if (tav_make_temp("VN", "w+b", &name, &fp) != 0) return 0;
    std::fwrite(data, 1, size, fp);
    std::fflush(fp);

    vorn_dump_file(no_lines, fp);
    std::fclose(fp);

    BlockStore *s = nullptr;
    if (vstore_open(&s, name, nullptr, nullptr) == 0) {
        uint16_t c, h;
        vstore_track_extent(s, &c, &h);
        for (uint8_t order = 0; order < 4; ++order) {
            long n = 0;
            vstore_foreach_track(s, count_track, order, &n);
        }
        long n = 0;
        vstore_foreach_sector(s, visit_sector, SIDES_ALT, &n);
        n = 0;
        vstore_foreach_track(s, gather_track, SIDES_OUTBACK, &n);
        StoreStats st;
        vstore_get_stats(s, &st);
        DiscGeometry g;
        vstore_get_geometry(s, &g);
        CpmParams p;
        vstore_get_dpb(s, &p);
        char *text = nullptr;
        if (vstore_get_comment(s, &text) == 0) std::free(text);

        BlockStore *t = nullptr;
        if (vstore_create(&t, nullptr, VSTORE_TYPE_DSK2) == 0) {
            vstore_copy(s, t);
            vstore_close(&t);
        }

        uint32_t off = 0;
        vstore_add_block(s, &off, "FUZZ", "0123456789", 10);
        uint32_t root = 0;
        vstore_get_root(s, &root);
        if (root) vstore_delete_block(s, root);
        vstore_put_comment(s, "fuzz");
        vstore_sync(s);
        vstore_rebuild(s, nullptr);
        vstore_close(&s);
    }
    unlink(name);
    std::free(name);
    return 0;
}
