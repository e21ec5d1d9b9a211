// Sector and sector-ID operations: the chain walk to the class that serves
// a slot, retries of recoverable medium errors, complemented recording and
// the read-only rule of compressed discs.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "handle_internal.h"
#include "tavrin/boundary.h"
#include "tavrin/compress.h"
#include "tavrin/driver.h"
#include "tavrin/helpers.h"

namespace tavrin {

namespace {

using SlotFn = void (*)(void);

// tav_find_slot_class accepts offsets between these two, both included, in steps of one function
// pointer, so the members from open to import_from_store must be function pointers with nothing
// else among them.
constexpr size_t kFirstSlot = offsetof(DriverClass, open);
constexpr size_t kLastSlot = offsetof(DriverClass, import_from_store);

bool slot_filled(const DriverClass *cls, size_t offset)
{
    // The slots have different function types, so the bytes are copied into one generic pointer
    // type. The result is only compared with null, never called.
    SlotFn fn;
    std::memcpy(&fn, reinterpret_cast<const unsigned char *>(cls) + offset, sizeof fn);
    return fn != nullptr;
}

// Results of a sector transfer that another try may cure.
bool retryable(int err)
{
    // The test is on the numeric range, both ends included: renumbering the errors can change
    // which failures get another try.
    return err >= TAV_ERR_CONTROLLER_FAILED && err <= TAV_ERR_NOT_READY;
}

bool complemented(const DiscGeometry *g)
{
    return (g->recmode & RECMODE_COMPLEMENT) != 0;
}

void invert(void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    for (size_t i = 0; i < len; ++i) p[i] = static_cast<unsigned char>(~p[i]);
}

bool compression_read_only(const DriverInstance *inst)
{
    return inst->compression && inst->compression->read_only;
}

// Tries a read up to the instance's retry count, inverting the data of a
// complemented disc after every call.
template <typename Call>
int read_with_retries(DriverInstance *inst, const DiscGeometry *g, void *buf, size_t len,
                      Call call)
{
    // Stands as the result when the retry count is 0, since the loop then makes no call at all.
    int err = TAV_ERR_UNKNOWN_CONTROLLER_ERROR;
    for (unsigned tries = 0; tries < inst->retries; ++tries) {
        err = call();
        // Comes before the test that ends the loop, so data delivered along with an error is
        // inverted too, on the last try as well as on earlier ones.
        if (complemented(g)) invert(buf, len);
        if (!retryable(err)) break;
    }
    return err;
}

// Tries a write up to the instance's retry count; the driver is given an
// inverted copy of the data on a complemented disc, so the caller's buffer
// is never changed.  Every successful call marks the disc changed.
template <typename Call>
int write_with_retries(DriverInstance *inst, const DiscGeometry *g, const void *buf, size_t len,
                       Call call)
{
    tavrin::MallocPtr<void> copy;
    const void *data = buf;
    if (complemented(g)) {
        // malloc(0) may return null, which would look like a lack of memory, so an empty sector
        // still asks for one byte. The copy is made once, before the loop, and serves every try.
        copy.reset(std::malloc(len ? len : 1));
        if (!copy) return TAV_ERR_OUT_OF_MEMORY;
        std::memcpy(copy.get(), buf, len);
        invert(copy.get(), len);
        data = copy.get();
    }
    int err = TAV_ERR_UNKNOWN_CONTROLLER_ERROR;
    for (unsigned tries = 0; tries < inst->retries; ++tries) {
        err = call(data);
        if (err == TAV_ERR_NONE) inst->dirty = 1;
        if (!retryable(err)) break;
    }
    return err;
}

}  // namespace

const DriverClass *tav_find_slot_class(const DriverInstance *inst, size_t slot_offset)
{
    if (!inst || slot_offset < kFirstSlot || slot_offset > kLastSlot ||
        (slot_offset - kFirstSlot) % sizeof(SlotFn) != 0)
        return nullptr;
    const DriverClass *cls = inst->cls;
    while (cls && !slot_filled(cls, slot_offset)) cls = cls->parent;
    return cls;
}

extern "C" TAV_EXPORT int tav_read_sector(DriverInstance *inst, const DiscGeometry *g, void *buf,
                               uint16_t cylinder, uint16_t head, uint16_t sector)
{
    return tavrin::guard([&]() -> int {
        if (!inst || !g || !buf || !inst->cls) return TAV_ERR_BAD_POINTER;
        auto fn = TAV_SLOT_FN(inst, read_sector);
        if (!fn) return TAV_ERR_NOT_SUPPORTED;
        return read_with_retries(inst, g, buf, g->secsize,
                                 [&] { return fn(inst, g, buf, cylinder, head, sector); });
    });
}

extern "C" TAV_EXPORT int tav_read_sector_ext(DriverInstance *inst, const DiscGeometry *g, void *buf,
                                   uint16_t cylinder, uint16_t head, uint16_t id_cylinder,
                                   uint16_t id_head, uint16_t id_sector, uint16_t length,
                                   int *deleted)
{
    return tavrin::guard([&]() -> int {
        if (!inst || !g || !buf || !inst->cls) return TAV_ERR_BAD_POINTER;
        auto fn = TAV_SLOT_FN(inst, read_sector_ext);
        if (!fn) return TAV_ERR_NOT_SUPPORTED;
        return read_with_retries(inst, g, buf, length, [&] {
            return fn(inst, g, buf, cylinder, head, id_cylinder, id_head, id_sector, length, deleted);
        });
    });
}

extern "C" TAV_EXPORT int tav_write_sector(DriverInstance *inst, const DiscGeometry *g, const void *buf,
                                uint16_t cylinder, uint16_t head, uint16_t sector)
{
    return tavrin::guard([&]() -> int {
        if (!inst || !g || !buf || !inst->cls) return TAV_ERR_BAD_POINTER;
        if (compression_read_only(inst)) return TAV_ERR_READ_ONLY;
        auto fn = TAV_SLOT_FN(inst, write_sector);
        if (!fn) return TAV_ERR_NOT_SUPPORTED;
        return write_with_retries(inst, g, buf, g->secsize, [&](const void *data) {
            return fn(inst, g, data, cylinder, head, sector);
        });
    });
}

extern "C" TAV_EXPORT int tav_write_sector_ext(DriverInstance *inst, const DiscGeometry *g, const void *buf,
                                    uint16_t cylinder, uint16_t head, uint16_t id_cylinder,
                                    uint16_t id_head, uint16_t id_sector, uint16_t length,
                                    int deleted)
{
    return tavrin::guard([&]() -> int {
        if (!inst || !g || !buf || !inst->cls) return TAV_ERR_BAD_POINTER;
        if (compression_read_only(inst)) return TAV_ERR_READ_ONLY;
        auto fn = TAV_SLOT_FN(inst, write_sector_ext);
        if (!fn) return TAV_ERR_NOT_SUPPORTED;
        return write_with_retries(inst, g, buf, length, [&](const void *data) {
            return fn(inst, g, data, cylinder, head, id_cylinder, id_head, id_sector, length, deleted);
        });
    });
}

extern "C" TAV_EXPORT int tav_read_logical_sector(DriverInstance *inst, const DiscGeometry *g, void *buf,
                                       uint32_t logical)
{
    uint16_t cylinder, head, sector;
    int err = tav_logical_to_sector(g, logical, &cylinder, &head, &sector);
    if (err != TAV_ERR_NONE) return err;
    return tav_read_sector(inst, g, buf, cylinder, head, sector);
}

extern "C" TAV_EXPORT int tav_write_logical_sector(DriverInstance *inst, const DiscGeometry *g,
                                        const void *buf, uint32_t logical)
{
    if (inst && compression_read_only(inst)) return TAV_ERR_READ_ONLY;
    uint16_t cylinder, head, sector;
    int err = tav_logical_to_sector(g, logical, &cylinder, &head, &sector);
    if (err != TAV_ERR_NONE) return err;
    err = tav_write_sector(inst, g, buf, cylinder, head, sector);
    if (err == TAV_ERR_NONE) inst->dirty = 1;
    return err;
}

extern "C" TAV_EXPORT int tav_read_sector_id(DriverInstance *inst, const DiscGeometry *g, uint16_t cylinder,
                                  uint16_t head, SectorId *id)
{
    return tavrin::guard([&]() -> int {
        if (!inst || !g || !id || !inst->cls) return TAV_ERR_BAD_POINTER;
        auto fn = TAV_SLOT_FN(inst, read_sector_id);
        if (!fn) return TAV_ERR_NOT_SUPPORTED;
        return fn(inst, g, cylinder, head, id);
    });
}

extern "C" TAV_EXPORT int tav_read_logical_sector_id(DriverInstance *inst, const DiscGeometry *g,
                                          uint16_t track, SectorId *id)
{
    uint16_t cylinder, head;
    int err = tav_logical_to_track(g, track, &cylinder, &head);
    if (err != TAV_ERR_NONE) return err;
    return tav_read_sector_id(inst, g, cylinder, head, id);
}

}  // namespace tavrin
