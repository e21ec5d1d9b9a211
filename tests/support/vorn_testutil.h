// Helpers of the VORN driver tests: a scratch directory that also serves as
// TMP, file helpers, test geometries and a builder for hand-made stores.
#ifndef TAVRIN_TESTS_VORN_TESTUTIL_H
#define TAVRIN_TESTS_VORN_TESTUTIL_H

#include "file_bytes.h"
#include "geometry_builder.h"
#include "scratch_dir.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tavrin/driver.h"
#include "tavrin/store.h"

using namespace tavrin;

namespace vorntest {

using Bytes = std::vector<uint8_t>;

// A scratch directory that serves as TMP while it lives.
class ScratchDir : public scratch::ScratchDir {
public:
    ScratchDir() : scratch::ScratchDir("vorntest") {}
};

using tavtest::read_file;
using tavtest::write_file;

inline DiscGeometry make_geometry(uint16_t cylinders, uint16_t heads, uint16_t sectors,
                                  uint16_t secsize, uint8_t datarate = RATE_DD)
{
    return tavtest::mfm_geometry(cylinders, heads, sectors, secsize, datarate, 0x2A, 0x52);
}

// Formats one track through the format_track slot the disc's class chain offers.
inline int format_track(DriverInstance *disc, const DiscGeometry &g, uint16_t cylinder,
                        uint16_t head, uint8_t filler)
{
    const DriverClass *cls = TAV_SLOT(disc, format_track);
    if (!cls) return TAV_ERR_NOT_SUPPORTED;
    std::vector<SectorId> ids(g.sectors);
    for (uint16_t i = 0; i < g.sectors; ++i)
        ids[i] = SectorId{cylinder, head, (uint16_t)(g.secbase + i), g.secsize};
    return cls->format_track(disc, &g, cylinder, head, ids.data(), filler);
}

// Sector contents that differ from sector to sector and are never uniform.
inline Bytes pattern(uint16_t cylinder, uint16_t head, uint16_t sector, uint16_t size)
{
    Bytes b(size);
    for (uint16_t i = 0; i < size; ++i)
        b[i] = (uint8_t)(0x41 + ((cylinder * 37 + head * 11 + sector * 5 + i * 3) % 61));
    return b;
}

// One sector of a hand-made track.
struct SectorSpec {
    uint8_t id_cylinder, id_head, id_sector;
    uint16_t length;
    Bytes data;             // empty: no data block
    uint8_t filler = 0xE5;
    uint8_t status1 = 0, status2 = 0;
    uint8_t copies = 1;     // ignored when data is empty (then 0)
    uint16_t trailing = 0;
    bool force_offset = false;  // store `offset` as the data offset, whatever it names
    uint32_t offset = 0;
    int size_code = -1;     // the ID's size code; -1: the length's
};

// Writes a track block and its sector data blocks into an open store.
inline int put_track(BlockStore *store, uint16_t cylinder, uint16_t head,
                     const std::vector<SectorSpec> &sectors, uint8_t rate = TRACK_RATE_SD,
                     uint8_t mode = TRACK_MODE_MFM)
{
    TrackHeader *t = vstore_alloc_track_header((uint16_t)sectors.size());
    if (!t) return TAV_ERR_OUT_OF_MEMORY;
    t->rate = rate;
    t->mode = mode;
    t->gap3 = 0x52;
    t->filler = 0xE5;
    int err = TAV_ERR_NONE;
    for (size_t i = 0; i < sectors.size() && !err; ++i) {
        const SectorSpec &s = sectors[i];
        SectorEntry &e = t->sectors[i];
        e.id_cylinder = s.id_cylinder;
        e.id_head = s.id_head;
        e.id_sector = s.id_sector;
        e.size_code = s.size_code < 0 ? tav_size_to_psh(s.length) : (uint8_t)s.size_code;
        e.status1 = s.status1;
        e.status2 = s.status2;
        e.filler = s.filler;
        e.data_length = s.length;
        e.trailing = s.trailing;
        if (s.force_offset) {
            e.copies = s.copies;
            e.data_offset = s.offset;
        } else if (!s.data.empty()) {
            e.copies = s.copies;
            char key[4];
            vstore_sector_key(key, cylinder, head, s.id_sector);
            err = vstore_add_block(store, &e.data_offset, key, s.data.data(),
                                   (uint16_t)s.data.size());
        }
    }
    if (!err) err = vstore_put_track_header(store, t, cylinder, head);
    std::free(t);
    return err;
}

// Track of sectors secbase.. with the given length, each holding its pattern.
inline std::vector<SectorSpec> plain_track(uint16_t cylinder, uint16_t head, uint16_t count,
                                           uint16_t length, uint8_t first = 1,
                                           uint8_t id_head = 0xFF)
{
    std::vector<SectorSpec> v;
    for (uint16_t i = 0; i < count; ++i) {
        SectorSpec s{};
        s.id_cylinder = (uint8_t)cylinder;
        s.id_head = id_head == 0xFF ? (uint8_t)head : id_head;
        s.id_sector = (uint8_t)(first + i);
        s.length = length;
        s.data = pattern(cylinder, head, (uint16_t)(first + i), length);
        v.push_back(s);
    }
    return v;
}

}  // namespace vorntest

#endif
