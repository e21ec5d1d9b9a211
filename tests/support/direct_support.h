// Helpers for the tests of the drivers that work on their image file
// directly: scratch directories, file bytes, recognisable sector contents,
// hand-built block stores and the external tools used as oracles.
#ifndef TAVRIN_TESTS_DIRECT_SUPPORT_H
#define TAVRIN_TESTS_DIRECT_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tavrin/driver.h"
#include "tavrin/store.h"
#include "file_bytes.h"
#include "geometry_builder.h"
#include "scratch_dir.h"
#include "unprivileged.h"

using namespace tavrin;

namespace direct_test {

using Bytes = std::vector<uint8_t>;

// A scratch directory that leaves TMP alone.
class TempDir : public scratch::ScratchDir {
public:
    TempDir() : scratch::ScratchDir("tavdirect", scratch::Temp::unchanged) {}
};

using tavtest::read_file;
using tavtest::write_file;

// A caller's geometry for a headerless image: the layout, every other field 0.
inline DiscGeometry geometry(uint8_t sidedness, uint16_t cylinders, uint16_t heads,
                             uint16_t sectors, uint16_t secbase, uint16_t secsize)
{
    return tavtest::disc_geometry({.sidedness = sidedness, .cylinders = cylinders, .heads = heads,
                                   .sectors = sectors, .secbase = secbase, .secsize = secsize,
                                   .datarate = RATE_HD});
}

// Sector contents that tell every (cylinder, head, sector) apart and are
// never uniform.
inline Bytes pattern(uint16_t size, uint16_t cylinder, uint16_t head, uint16_t sector)
{
    Bytes b(size);
    for (uint16_t i = 0; i < size; ++i)
        b[i] = (uint8_t)(cylinder * 41 + head * 89 + sector * 13 + i);
    b[0] = (uint8_t)cylinder;
    if (size > 2) {
        b[1] = (uint8_t)head;
        b[2] = (uint8_t)sector;
    }
    return b;
}

inline Bytes slice(const Bytes &b, size_t offset, size_t n)
{
    if (offset >= b.size())
        return {};
    return Bytes(b.begin() + (long)offset, b.begin() + (long)std::min(b.size(), offset + n));
}

inline bool all_equal(const Bytes &b, size_t offset, size_t n, uint8_t value)
{
    if (offset + n > b.size())
        return false;
    for (size_t i = offset; i < offset + n; ++i)
        if (b[i] != value)
            return false;
    return true;
}

// An open disc, closed at the end of the scope.
struct Disc {
    DriverInstance *inst = nullptr;
    ~Disc()
    {
        if (inst)
            tav_close(&inst);
    }
    int open(const std::string &name, const char *driver)
    {
        return tav_open(&inst, name.c_str(), driver, "none");
    }
    int create(const std::string &name, const char *driver)
    {
        return tav_create(&inst, name.c_str(), driver, nullptr);
    }
    int close() { return tav_close(&inst); }
    int export_store(BlockStore **out, const DiscGeometry *g)
    {
        const DriverClass *cls = TAV_SLOT(inst, export_to_store);
        return cls ? cls->export_to_store(inst, out, g) : TAV_ERR_NOT_SUPPORTED;
    }
    int import_store(BlockStore *store, const DiscGeometry *g)
    {
        const DriverClass *cls = TAV_SLOT(inst, import_from_store);
        return cls ? cls->import_from_store(inst, store, g) : TAV_ERR_NOT_SUPPORTED;
    }
};

// A block store owned by the test.
struct Store {
    BlockStore *store = nullptr;
    ~Store()
    {
        if (store)
            vstore_close(&store);
    }
};

// Takes the disc through a raw image of the geometry (file `raw_name`) into
// a new image of the driver (file `name`), left open in `again`.
inline void copy_through_raw(const scratch::ScratchDir &dir, Disc &from, const DiscGeometry &g,
                             const std::string &raw_name, const std::string &name,
                             const char *driver, Disc &again)
{
    Store s;
    ASSERT_EQ(from.export_store(&s.store, nullptr), 0);
    Disc raw;
    ASSERT_EQ(raw.create(dir.file(raw_name), "raw"), 0);
    ASSERT_EQ(raw.import_store(s.store, &g), 0);
    Store s2;
    ASSERT_EQ(raw.export_store(&s2.store, &g), 0);
    ASSERT_EQ(again.create(dir.file(name), driver), 0);
    ASSERT_EQ(again.import_store(s2.store, nullptr), 0);
}

// One sector of a hand-built track: data (copies 1) or, when data is
// empty, a filler-only entry.
struct StoredSector {
    uint8_t id_sector;
    Bytes data;
    uint8_t filler = 0;
    uint16_t size = 512;       // the sector's length when it has no data
    bool short_block = false;  // the sector is size bytes long, its block shorter
};

inline int put_track(BlockStore *store, uint16_t cylinder, uint16_t head,
                     const std::vector<StoredSector> &sectors)
{
    TrackHeader *t = vstore_alloc_track_header((uint16_t)sectors.size());
    if (!t)
        return TAV_ERR_OUT_OF_MEMORY;
    int rc = 0;
    for (size_t i = 0; i < sectors.size() && rc == 0; ++i) {
        const StoredSector &s = sectors[i];
        SectorEntry &e = t->sectors[i];
        e.id_cylinder = (uint8_t)cylinder;
        e.id_head = (uint8_t)head;
        e.id_sector = s.id_sector;
        e.size_code = tav_size_to_psh(s.size);
        e.filler = s.filler;
        e.data_length = s.data.empty() || s.short_block ? s.size : (uint16_t)s.data.size();
        if (!s.data.empty()) {
            char key[4];
            vstore_sector_key(key, cylinder, head, s.id_sector);
            uint32_t offset = 0;
            rc = vstore_put_block(store, &offset, key, s.data.data(), (uint16_t)s.data.size());
            e.copies = 1;
            e.data_offset = offset;
        }
    }
    if (rc == 0)
        rc = vstore_put_track_header(store, t, cylinder, head);
    free(t);
    return rc;
}

// A disc's track that an image cannot hold, for the refused imports below.
struct RefusedTrack {
    const char *what;
    uint16_t cylinder, head;
    std::vector<StoredSector> sectors;
};

// Offers the store to the image that name opens with driver: the import
// must be refused with TAV_ERR_DISC_UNSUITABLE before the image file (file)
// changes, with a message that begins "Cannot write <format> file <name>: ".
// Answers the message.
inline std::string expect_refused_import(const std::string &name, const char *driver,
                                         const std::string &file, BlockStore *store,
                                         const DiscGeometry *g, const std::string &format)
{
    const Bytes before = read_file(file);
    Disc d;
    EXPECT_EQ(d.open(name, driver), 0);
    if (!d.inst)
        return "";
    testing::internal::CaptureStderr();
    EXPECT_EQ(d.import_store(store, g), TAV_ERR_DISC_UNSUITABLE);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.rfind("Cannot write " + format + " file " + name + ": ", 0), 0u) << said;
    EXPECT_EQ(d.close(), 0);
    EXPECT_EQ(read_file(file), before);
    return said;
}

// For each case, a store of what `placeable` puts into it with the case's
// track put over it: the import into the image (file holding `bytes`) must
// be refused as expect_refused_import says.
inline void expect_refused_tracks(const std::vector<RefusedTrack> &cases,
                                  const std::function<void(BlockStore *)> &placeable,
                                  const std::string &name, const char *driver,
                                  const std::string &file, const Bytes &bytes,
                                  const DiscGeometry *g, const std::string &format)
{
    for (const RefusedTrack &c : cases) {
        SCOPED_TRACE(c.what);
        Store s;
        ASSERT_EQ(vstore_create(&s.store, nullptr, VSTORE_TYPE_DSK2), 0);
        placeable(s.store);
        ASSERT_EQ(put_track(s.store, c.cylinder, c.head, c.sectors), 0);
        write_file(file, bytes);
        expect_refused_import(name, driver, file, s.store, g, format);
    }
}

// Opens the image and exports its whole disc into s.
inline int open_export(const std::string &name, const char *driver, Store &s)
{
    Disc d;
    int rc = d.open(name, driver);
    if (rc == 0)
        rc = d.export_store(&s.store, nullptr);
    return rc;
}

// The first copy's data of one stored sector (empty when it has none).
inline Bytes stored_data(BlockStore *store, const SectorEntry &e)
{
    if (!e.copies)
        return {};
    void *buf = nullptr;
    uint16_t length = 0;
    if (vstore_get_block_alloc(store, e.data_offset, nullptr, &buf, &length) != 0)
        return {};
    Bytes out((uint8_t *)buf, (uint8_t *)buf + std::min(length, e.data_length));
    free(buf);
    return out;
}

// The sector number a caller passes for the k-th sector of a track.
inline uint16_t sector_number(const DiscGeometry &g, uint16_t h, uint16_t k)
{
    return tav_recorded_sector(&g, h, (uint16_t)(g.secbase + k));
}

// Writes every sector of the geometry with its own pattern.
inline void fill_disc(DriverInstance *inst, const DiscGeometry &g)
{
    for (uint16_t c = 0; c < g.cylinders; ++c)
        for (uint16_t h = 0; h < g.heads; ++h)
            for (uint16_t k = 0; k < g.sectors; ++k) {
                uint16_t s = sector_number(g, h, k);
                Bytes data = pattern(g.secsize, c, h, s);
                ASSERT_EQ(tav_write_sector(inst, &g, data.data(), c, h, s), 0);
            }
}

// Expects every sector of the geometry to hold the pattern fill_disc wrote.
inline void expect_disc(DriverInstance *inst, const DiscGeometry &g)
{
    Bytes buf(g.secsize);
    for (uint16_t c = 0; c < g.cylinders; ++c)
        for (uint16_t h = 0; h < g.heads; ++h)
            for (uint16_t k = 0; k < g.sectors; ++k) {
                uint16_t s = sector_number(g, h, k);
                ASSERT_EQ(tav_read_sector(inst, &g, buf.data(), c, h, s), 0);
                EXPECT_EQ(buf, pattern(g.secsize, c, h, s)) << c << "/" << h << "/" << s;
            }
}

// Runs fn in a child process without root's privileges (so that file
// permissions hold).
using tavtest::run_unprivileged;

} // namespace direct_test

#endif
