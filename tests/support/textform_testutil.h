// Helpers of the text-form tests: texts parsed from memory into temporary
// stores, stores written to text, and a snapshot of a store's content
// (tracks with their sector data, and every other keyed block) that two
// stores can be compared by.
#ifndef TAVRIN_TESTS_TEXTFORM_TESTUTIL_H
#define TAVRIN_TESTS_TEXTFORM_TESTUTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "store/textform.h"
#include "store/textform_reader.h"
#include "tavrin/store.h"

using namespace tavrin;

namespace textformtest {

using Bytes = std::vector<uint8_t>;

// A temporary disc-image store, closed (and so deleted) at the end.
class TempStore {
public:
    TempStore() { err_ = vstore_create(&store_, nullptr, VSTORE_TYPE_DSK2); }
    ~TempStore()
    {
        if (store_) vstore_close(&store_);
    }
    TempStore(const TempStore &) = delete;
    TempStore &operator=(const TempStore &) = delete;
    BlockStore *get() const { return store_; }
    int error() const { return err_; }

private:
    BlockStore *store_ = nullptr;
    int err_;
};

// Parses text into store; message receives the parser's message ("" when none).
inline int parse_text(const std::string &text, BlockStore *store, std::string *message = nullptr)
{
    FILE *fp = std::tmpfile();
    if (!fp) return TAV_ERR_SYSTEM;
    std::fwrite(text.data(), 1, text.size(), fp);
    std::rewind(fp);
    const char *msg = nullptr;
    int err = vornt_parse(fp, store, &msg);
    std::fclose(fp);
    if (message) *message = msg ? msg : "";
    return err;
}

// The text form of a store; err receives the writer's result.
inline std::string write_text(BlockStore *store, int *err)
{
    FILE *fp = std::tmpfile();
    if (!fp) {
        *err = TAV_ERR_SYSTEM;
        return {};
    }
    *err = vornt_write(store, fp);
    std::string out;
    std::rewind(fp);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    std::fclose(fp);
    return out;
}

struct SectorSnap {
    uint8_t id_cylinder, id_head, id_sector, size_code, status1, status2, copies, filler;
    uint16_t data_length, trailing, offset_info;
    Bytes data;   // the data block when copies is not 0
    bool operator==(const SectorSnap &) const = default;
};

struct TrackSnap {
    uint8_t rate, mode, gap3, filler;
    uint16_t total_length;
    std::vector<SectorSnap> sectors;
    bool operator==(const TrackSnap &) const = default;
};

struct StoreSnap {
    std::map<std::pair<int, int>, TrackSnap> tracks;
    std::map<std::string, Bytes> blocks;   // every keyed block but the tracks
    bool operator==(const StoreSnap &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const StoreSnap &s)
{
    os << s.tracks.size() << " tracks;";
    for (const auto &[k, t] : s.tracks) os << " (" << k.first << "," << k.second << "):" << t.sectors.size();
    os << "; blocks:";
    for (const auto &[k, b] : s.blocks) os << " '" << k << "':" << b.size();
    return os;
}

inline Bytes block_bytes(BlockStore *store, uint32_t offset, int *err)
{
    void *buf = nullptr;
    uint16_t length = 0;
    *err = vstore_get_block_alloc(store, offset, nullptr, &buf, &length);
    Bytes out;
    if (!*err && buf) out.assign(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + length);
    std::free(buf);
    return out;
}

// Everything a store holds, read through its directory.  err receives the
// first failure.
inline StoreSnap snapshot(BlockStore *store, int *err)
{
    StoreSnap snap;
    *err = TAV_ERR_NONE;
    StoreDirectory *dir = nullptr;
    *err = vstore_dir_dup(store, &dir);
    if (*err) return snap;
    for (uint16_t i = 0; i < dir->count && !*err; ++i) {
        const DirEntry &e = dir->entries[i];
        if (!e.offset) continue;
        int16_t c, h;
        if (!vstore_parse_track_key(e.key, &c, &h)) {
            snap.blocks[std::string(e.key, 4)] = block_bytes(store, e.offset, err);
            continue;
        }
        TrackHeader *t = nullptr;
        *err = vstore_get_track_header(store, &t, uint16_t(c), uint16_t(h));
        if (*err || !t) break;
        TrackSnap ts{t->rate, t->mode, t->gap3, t->filler, t->total_length, {}};
        for (uint16_t s = 0; s < t->count && !*err; ++s) {
            const SectorEntry &x = t->sectors[s];
            SectorSnap ss{x.id_cylinder, x.id_head, x.id_sector, x.size_code, x.status1,
                          x.status2,     x.copies,  x.filler,    x.data_length, x.trailing,
                          x.offset_info, {}};
            if (x.copies && x.data_offset) ss.data = block_bytes(store, x.data_offset, err);
            ts.sectors.push_back(ss);
        }
        std::free(t);
        snap.tracks[{c, h}] = ts;
    }
    std::free(dir);
    return snap;
}

// Reads a keyed block; an absent block gives an empty vector.
inline Bytes keyed(BlockStore *store, const char key[4])
{
    const StoreDirectory *dir = vstore_directory(store);
    uint32_t offset = 0;
    if (!dir || vstore_dir_lookup(dir, key, &offset) || !offset) return {};
    int err;
    return block_bytes(store, offset, &err);
}

inline Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

}  // namespace textformtest

#endif
