/* Test helper: discs held in memory behind test-only driver classes, for
 * the geometry probe.
 *
 * A "file" disc has no sector IDs (like a raw image): a sector is read from
 * the offset that the caller's geometry gives it.  A "drive" disc answers
 * sector IDs and reads only with the data rate, recording mode and sector
 * size it was recorded with, as a real drive would.  A disc may also carry
 * a driver probe_geometry slot with a fixed answer. */
#ifndef TAVRIN_TESTS_PROBE_FAKE_H
#define TAVRIN_TESTS_PROBE_FAKE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "../../library/core/handle_internal.h"
#include "geometry_builder.h"
#include "tavrin/driver.h"

using namespace tavrin;

struct FakeDisc {
    DiscGeometry truth{};          /* how the image is laid out and recorded */
    std::vector<uint8_t> image;
    int id_error = 0;              /* forced answer of read_sector_id */
    int read_error = 0;            /* forced answer of every sector read */
    int probe_result = TAV_ERR_NOT_SUPPORTED;
    DiscGeometry probe_geometry{};
    int sector_reads = 0;

    static FakeDisc layout(uint16_t cylinders, uint16_t heads, uint16_t sectors,
                           uint16_t secbase, uint16_t secsize, uint8_t rate = RATE_SD,
                           uint16_t recmode = RECMODE_MFM)
    {
        FakeDisc d;
        d.truth = tavtest::disc_geometry({.cylinders = cylinders, .heads = heads,
                                          .sectors = sectors, .secbase = secbase,
                                          .secsize = secsize, .datarate = rate,
                                          .recmode = recmode});
        d.image.assign(size_t{cylinders} * heads * sectors * secsize, 0);
        return d;
    }
    /* Puts bytes at the start of a logical sector of the recorded layout. */
    void put(uint32_t logical, const void *data, size_t n)
    {
        size_t at = size_t{logical} * truth.secsize;
        if (image.size() < at + n) image.resize(at + n, 0);
        std::memcpy(image.data() + at, data, n);
    }
    void fill(uint32_t logical, uint8_t byte)
    {
        std::vector<uint8_t> s(truth.secsize, byte);
        put(logical, s.data(), s.size());
    }
    uint8_t *sector(uint32_t logical) { return image.data() + size_t{logical} * truth.secsize; }
};

namespace probe_fake {

struct FakeInstance {
    DriverInstance head;
    FakeDisc *disc;
};

inline FakeDisc *&next_disc()
{
    static FakeDisc *d = nullptr;
    return d;
}

inline FakeDisc *disc_of(DriverInstance *self) { return reinterpret_cast<FakeInstance *>(self)->disc; }

inline int open(DriverInstance *self, const char *, DumpFn)
{
    reinterpret_cast<FakeInstance *>(self)->disc = next_disc();
    return TAV_ERR_NONE;
}
inline int close(DriverInstance *) { return TAV_ERR_NONE; }

inline void copy_out(const FakeDisc &d, uint64_t offset, void *buf, uint16_t size)
{
    auto *out = static_cast<uint8_t *>(buf);
    for (uint16_t i = 0; i < size; ++i)
        out[i] = offset + i < d.image.size() ? d.image[offset + i] : 0;
}

inline bool recorded_as(const FakeDisc &d, const DiscGeometry *g)
{
    return g->datarate == d.truth.datarate &&
           (g->recmode & RECMODE_MASK) == (d.truth.recmode & RECMODE_MASK);
}

inline int file_read(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t c,
                     uint16_t h, uint16_t s)
{
    FakeDisc &d = *disc_of(self);
    ++d.sector_reads;
    if (d.read_error) return d.read_error;
    uint64_t track = uint64_t{c} * g->heads + h;
    copy_out(d, (track * g->sectors + (s - g->secbase)) * g->secsize, buf, g->secsize);
    return TAV_ERR_NONE;
}

inline int drive_read(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t c,
                      uint16_t h, uint16_t s)
{
    FakeDisc &d = *disc_of(self);
    const DiscGeometry &t = d.truth;
    ++d.sector_reads;
    if (d.read_error) return d.read_error;
    if (!recorded_as(d, g)) return TAV_ERR_MISSING_ADDRESS_MARK;
    if (c >= t.cylinders || h >= t.heads || s < t.secbase || s >= t.secbase + t.sectors)
        return TAV_ERR_NO_DATA;
    if (g->secsize != t.secsize) return TAV_ERR_DATA_ERROR;
    uint64_t track = uint64_t{c} * t.heads + h;
    copy_out(d, (track * t.sectors + (s - t.secbase)) * t.secsize, buf, t.secsize);
    return TAV_ERR_NONE;
}

inline int drive_read_id(DriverInstance *self, const DiscGeometry *g, uint16_t c, uint16_t h,
                         SectorId *id)
{
    FakeDisc &d = *disc_of(self);
    if (d.id_error) return d.id_error;
    if (!recorded_as(d, g)) return TAV_ERR_MISSING_ADDRESS_MARK;
    *id = SectorId{c, h, d.truth.secbase, d.truth.secsize};
    return TAV_ERR_NONE;
}

inline int probe(DriverInstance *self, DiscGeometry *g)
{
    FakeDisc &d = *disc_of(self);
    if (d.probe_result == 0) *g = d.probe_geometry;
    return d.probe_result;
}

inline DriverClass make_class(const char *names, bool ids, bool with_probe)
{
    DriverClass c{};
    c.inst_size = sizeof(FakeInstance);
    c.names = names;
    c.desc = "Test disc in memory";
    c.open = open;
    c.close = close;
    c.read_sector = ids ? drive_read : file_read;
    if (ids) c.read_sector_id = drive_read_id;
    if (with_probe) c.probe_geometry = probe;
    return c;
}

inline const DriverClass file_class = make_class("fakefile\0", false, false);
inline const DriverClass drive_class = make_class("fakedrive\0", true, false);
inline const DriverClass probing_class = make_class("fakeprobe\0", false, true);
inline const DriverClass *const classes[] = {&file_class, &drive_class, &probing_class, nullptr};

} // namespace probe_fake

/* An open disc on a fake; closed (with its options) when it goes. */
class FakeOpen {
public:
    FakeOpen(FakeDisc &disc, const char *kind)
    {
        probe_fake::next_disc() = &disc;
        rc_ = tav_open_list(probe_fake::classes, &inst_, "memory", kind, "none", nullptr,
                            nullptr);
    }
    ~FakeOpen()
    {
        if (inst_) tav_close(&inst_);
    }
    FakeOpen(const FakeOpen &) = delete;
    FakeOpen &operator=(const FakeOpen &) = delete;

    int result() const { return rc_; }
    DriverInstance *get() const { return inst_; }
    /* An option's value, or -32768 when the disc has no such option. */
    int16_t option(const char *name) const
    {
        int16_t v;
        return tav_option_get(inst_, name, &v) == 0 ? v : INT16_MIN;
    }

private:
    DriverInstance *inst_ = nullptr;
    int rc_;
};

#endif
