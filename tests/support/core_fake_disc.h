// A test-only driver class serving a disc held in memory, with counters
// and scripted results, for tests of the core's dispatch.  Not thread-safe:
// the state of the disc being opened is a process-wide object.
#ifndef TAVRIN_TESTS_CORE_FAKE_DISC_H
#define TAVRIN_TESTS_CORE_FAKE_DISC_H

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "geometry_builder.h"
#include "tavrin/driver.h"

using namespace tavrin;

namespace fake {

// A driver whose discs live in memory, so that a test can steer and watch the core's dispatch. The
// test resets the disc from current(), queues results in its script and opens it through one of
// the classes in disc_list; open ties the instance to that disc, and the other slots reach it
// through of(). A sector or ID call counts itself first, then takes a scripted result, and does
// its real work only if that result is TAV_ERR_NONE.
struct Disc {
    DiscGeometry layout{};          // how the image is laid out (logical order)
    std::vector<uint8_t> image;
    std::deque<int> script;         // results to give before the real work
    int open_result = TAV_ERR_NONE;
    int close_result = TAV_ERR_NONE;
    // Calls that fail count too; read_calls and write_calls each cover both the plain and the ext
    // slot.
    int read_calls = 0, write_calls = 0, id_calls = 0, close_calls = 0;
    // What the latest write was given, kept even when that write failed and left the image alone.
    std::vector<uint8_t> last_written;
    // Set by read_sector and write_sector alone; the ext calls leave it as it was.
    uint16_t last_sector = 0;

    // Clears counters, script and results along with the image. g must not refer to this disc's
    // own layout, which is blanked before g is read.
    void reset(const DiscGeometry &g)
    {
        *this = Disc{};
        layout = g;
        // Widening the first factor makes the whole product size_t: 80 * 2 * 18 * 512 gives
        // 1474560 zero bytes.
        image.assign(size_t{g.cylinders} * g.heads * g.sectors * g.secsize, 0);
    }
    // Offset of a sector in the image, through the library's own conversion.
    long offset(const DiscGeometry *g, uint16_t c, uint16_t h, uint16_t s) const
    {
        uint32_t logical;
        if (tav_sector_to_logical(g, c, h, s, &logical) != TAV_ERR_NONE) return -1;
        size_t off = size_t{logical} * layout.secsize;
        // The sector must fit whole: in a 737280-byte image of 512-byte sectors, logical 1439
        // starts at 736768 and just fits, while 1440 gives -1.
        return off + layout.secsize <= image.size() ? static_cast<long>(off) : -1;
    }
    // A queued TAV_ERR_NONE uses up a turn but lets the call proceed, so a script of
    // {TAV_ERR_NONE, TAV_ERR_NO_DATA} makes the second call fail.
    int next_scripted()
    {
        if (script.empty()) return TAV_ERR_NONE;
        int r = script.front();
        script.pop_front();
        return r;
    }
};

// Instances opened at the same time share this one disc, counters included.
inline Disc &current()
{
    static Disc disc;
    return disc;
}

struct Instance {
    DriverInstance head;
    // Follows head, which must stay first because the slots cast DriverInstance * to Instance *.
    Disc *disc;
};

// Valid only once open or create has set the pointer.
inline Disc &of(DriverInstance *self)
{
    return *reinterpret_cast<Instance *>(self)->disc;
}

inline int open(DriverInstance *self, const char *, DumpFn)
{
    // Set before the result is returned, so even a failing open leaves the instance tied to the
    // disc.
    reinterpret_cast<Instance *>(self)->disc = &current();
    return current().open_result;
}

inline int create(DriverInstance *self, const char *name)
{
    // Shares open_result with open and does not clear the image.
    return open(self, name, nullptr);
}

inline int close(DriverInstance *self)
{
    // The disc outlives the instance, so a test can still check its counters after closing.
    ++of(self).close_calls;
    return of(self).close_result;
}

inline int read_sector(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t c,
                       uint16_t h, uint16_t s)
{
    Disc &d = of(self);
    ++d.read_calls;
    d.last_sector = s;
    if (int r = d.next_scripted()) return r;
    long off = d.offset(g, c, h, s);
    if (off < 0) return TAV_ERR_NO_DATA;
    std::memcpy(buf, d.image.data() + off, g->secsize);
    return TAV_ERR_NONE;
}

inline int write_sector(DriverInstance *self, const DiscGeometry *g, const void *buf, uint16_t c,
                        uint16_t h, uint16_t s)
{
    Disc &d = of(self);
    ++d.write_calls;
    d.last_sector = s;
    const auto *p = static_cast<const uint8_t *>(buf);
    // Recorded ahead of the script so that a refused write can be inspected.
    d.last_written.assign(p, p + g->secsize);
    if (int r = d.next_scripted()) return r;
    long off = d.offset(g, c, h, s);
    if (off < 0) return TAV_ERR_NO_DATA;
    std::memcpy(d.image.data() + off, buf, g->secsize);
    return TAV_ERR_NONE;
}

inline int read_sector_ext(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t c,
                           uint16_t h, uint16_t, uint16_t, uint16_t s, uint16_t length, int *)
{
    Disc &d = of(self);
    ++d.read_calls;
    if (int r = d.next_scripted()) return r;
    long off = d.offset(g, c, h, s);
    // A shorter length is allowed and copies just the start of the sector, for example 128 of 512
    // bytes.
    if (off < 0 || length > g->secsize) return TAV_ERR_NO_DATA;
    std::memcpy(buf, d.image.data() + off, length);
    return TAV_ERR_NONE;
}

inline int write_sector_ext(DriverInstance *self, const DiscGeometry *g, const void *buf,
                            uint16_t c, uint16_t h, uint16_t, uint16_t, uint16_t s,
                            uint16_t length, int)
{
    Disc &d = of(self);
    ++d.write_calls;
    const auto *p = static_cast<const uint8_t *>(buf);
    // Reads length bytes from buf before length is checked, so buf must hold them even for a call
    // that is refused.
    d.last_written.assign(p, p + length);
    if (int r = d.next_scripted()) return r;
    long off = d.offset(g, c, h, s);
    if (off < 0 || length > g->secsize) return TAV_ERR_NO_DATA;
    std::memcpy(d.image.data() + off, buf, length);
    return TAV_ERR_NONE;
}

inline int read_sector_id(DriverInstance *self, const DiscGeometry *g, uint16_t c, uint16_t h,
                          SectorId *id)
{
    Disc &d = of(self);
    ++d.id_calls;
    if (int r = d.next_scripted()) return r;
    id->cylinder = c;
    id->head = tav_recorded_head(g, h);
    // Each call reports the layout's first sector, as nothing here models rotation; the numbering
    // follows the caller's g, the base and size the disc's layout.
    id->sector = tav_recorded_sector(g, h, d.layout.secbase);
    id->secsize = d.layout.secsize;
    return TAV_ERR_NONE;
}

// A class record with the given head and no slots filled.
inline DriverClass make_class(size_t size, const DriverClass *parent, const char *names,
                              const char *desc)
{
    DriverClass c{};
    c.inst_size = size;
    c.parent = parent;
    c.names = names;
    c.desc = desc;
    return c;
}

// A root class that serves sectors and IDs from the current disc.
inline const DriverClass disc_class = [] {
    DriverClass c =
        make_class(sizeof(Instance), nullptr, "fakedisc\0FAKE\0", "In-memory test disc");
    c.open = open;
    c.create = create;
    c.close = close;
    c.read_sector = read_sector;
    c.write_sector = write_sector;
    c.read_sector_id = read_sector_id;
    c.read_sector_ext = read_sector_ext;
    c.write_sector_ext = write_sector_ext;
    return c;
}();

// A class derived from it that fills only open and close.
inline const DriverClass derived_class = [] {
    // The sector slots stay null, so a lookup has to follow parent to disc_class. Those inherited
    // functions cast to Instance, hence the same instance size.
    DriverClass c = make_class(sizeof(Instance), &disc_class, "fakederived\0", "Derived test disc");
    c.open = open;
    c.close = close;
    return c;
}();

inline const DriverClass *const disc_list[] = {&disc_class, &derived_class, nullptr};

// A plain geometry: alternate sides, 512-byte sectors numbered from 1.
inline DiscGeometry geometry(uint16_t cylinders, uint16_t heads, uint16_t sectors,
                             uint8_t sidedness = SIDES_ALT)
{
    return tavtest::disc_geometry({.sidedness = sidedness, .cylinders = cylinders, .heads = heads,
                                   .sectors = sectors, .datarate = RATE_SD});
}

}  // namespace fake

#endif
