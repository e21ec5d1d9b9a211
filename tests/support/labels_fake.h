// A disc held in memory behind a test-only driver class, for the label
// tests: like a raw image file it has no sector IDs and keeps its sectors
// in logical order, so the geometry probe works out its layout (and
// publishes the filesystem options) from the boot sector.  Reads of one
// chosen sector and every write can be made to fail.
#ifndef TAVRIN_TESTS_LABELS_FAKE_H
#define TAVRIN_TESTS_LABELS_FAKE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/handle_internal.h"
#include "tavrin/driver.h"

using namespace tavrin;

namespace labels_fake {

struct Disc {
    std::vector<uint8_t> image;
    long fail_read = -1;                  // logical sector whose reads fail
    int read_error = TAV_ERR_DATA_ERROR;
    int write_error = TAV_ERR_NONE;       // answer of every write when set
    int writes = 0;                       // writes that reached the image
};

struct Instance {
    DriverInstance head;
    Disc *disc;
};

inline Disc *&next_disc()
{
    static Disc *disc = nullptr;
    return disc;
}

inline Disc &disc_of(DriverInstance *self)
{
    return *reinterpret_cast<Instance *>(self)->disc;
}

// The byte offset of a sector as the caller's geometry lays the disc out,
// or -1 when the geometry cannot place it.
inline long offset_of(const DiscGeometry *g, uint16_t c, uint16_t h, uint16_t s, long *logical)
{
    uint32_t index;
    if (tav_sector_to_logical(g, c, h, s, &index) != TAV_ERR_NONE) return -1;
    *logical = static_cast<long>(index);
    return static_cast<long>(index) * g->secsize;
}

inline int open(DriverInstance *self, const char *, DumpFn)
{
    reinterpret_cast<Instance *>(self)->disc = next_disc();
    return TAV_ERR_NONE;
}

inline int close(DriverInstance *) { return TAV_ERR_NONE; }

inline int read_sector(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t c,
                       uint16_t h, uint16_t s)
{
    Disc &d = disc_of(self);
    long logical = -1;
    long at = offset_of(g, c, h, s, &logical);
    if (logical == d.fail_read) return d.read_error;
    if (at < 0 || static_cast<size_t>(at) + g->secsize > d.image.size()) return TAV_ERR_NO_DATA;
    std::memcpy(buf, d.image.data() + at, g->secsize);
    return TAV_ERR_NONE;
}

inline int write_sector(DriverInstance *self, const DiscGeometry *g, const void *buf, uint16_t c,
                        uint16_t h, uint16_t s)
{
    Disc &d = disc_of(self);
    if (d.write_error) return d.write_error;
    long logical = -1;
    long at = offset_of(g, c, h, s, &logical);
    if (at < 0 || static_cast<size_t>(at) + g->secsize > d.image.size()) return TAV_ERR_NO_DATA;
    std::memcpy(d.image.data() + at, buf, g->secsize);
    ++d.writes;
    return TAV_ERR_NONE;
}

inline const DriverClass disc_class = [] {
    DriverClass c{};
    c.inst_size = sizeof(Instance);
    c.names = "labeldisc\0";
    c.desc = "Label test disc in memory";
    c.open = open;
    c.close = close;
    c.read_sector = read_sector;
    c.write_sector = write_sector;
    return c;
}();

inline const DriverClass *const classes[] = {&disc_class, nullptr};

// The disc opened, with its geometry asked for as the label callers do.
class Open {
public:
    explicit Open(Disc &disc)
    {
        next_disc() = &disc;
        open_rc_ = tav_open_list(classes, &inst_, "memory", "labeldisc", "none", nullptr, nullptr);
        if (open_rc_ == TAV_ERR_NONE) geometry_rc_ = tav_get_geometry(inst_, &geometry_);
    }
    ~Open()
    {
        if (inst_) tav_close(&inst_);
    }
    Open(const Open &) = delete;
    Open &operator=(const Open &) = delete;

    bool ok() const { return open_rc_ == TAV_ERR_NONE && geometry_rc_ == TAV_ERR_NONE; }
    DriverInstance *get() const { return inst_; }
    const DiscGeometry *geometry() const { return &geometry_; }

private:
    DriverInstance *inst_ = nullptr;
    DiscGeometry geometry_{};
    int open_rc_ = TAV_ERR_NONE;
    int geometry_rc_ = TAV_ERR_NONE;
};

}  // namespace labels_fake

#endif
