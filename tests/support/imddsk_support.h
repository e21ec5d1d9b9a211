// Helpers of the IMD and CPCEMU DSK tests: a scratch directory that also
// serves as TMP, whole-file reads and writes, hand-made stores, and a
// sector-by-sector view of a disc taken through the library.
#ifndef TAVRIN_TESTS_IMDDSK_SUPPORT_H
#define TAVRIN_TESTS_IMDDSK_SUPPORT_H

#include "file_bytes.h"
#include "geometry_builder.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/driver.h"
#include "tavrin/helpers.h"
#include "tavrin/store.h"
#include "tavrin/vorn.h"

using namespace tavrin;

namespace imddsk {

using Bytes = std::vector<uint8_t>;

// A scratch directory that serves as TMP while it lives.
class ScratchDir : public scratch::ScratchDir {
public:
    ScratchDir() : scratch::ScratchDir("imddsk") {}
};

using tavtest::read_file;
using tavtest::write_file;

inline void append(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

inline void append(Bytes &to, const std::string &text) { to.insert(to.end(), text.begin(), text.end()); }

// Bytes that differ from sector to sector and are never all equal.
inline Bytes pattern(unsigned seed, size_t size)
{
    Bytes b(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = (uint8_t)(x >> 16);
    }
    if (size > 1 && b[0] == b[1]) b[1] ^= 0xFF;
    return b;
}

struct StoreCloser {
    void operator()(BlockStore *s) const { vstore_close(&s); }
};
using StorePtr = std::unique_ptr<BlockStore, StoreCloser>;

struct DiscCloser {
    void operator()(DriverInstance *d) const { tav_close(&d); }
};
using DiscPtr = std::unique_ptr<DriverInstance, DiscCloser>;

inline StorePtr new_store()
{
    BlockStore *s = nullptr;
    if (vstore_create(&s, nullptr, VSTORE_TYPE_DSK2) != TAV_ERR_NONE) return nullptr;
    return StorePtr(s);
}

// One sector of a hand-made track.
struct SectorSpec {
    uint8_t c = 0, h = 0, s = 1;
    uint8_t size_code = 2;
    uint16_t length = 512;      // data length
    Bytes data;                 // the whole data block; empty: none
    uint8_t copies = 1;         // with data; 0 without
    uint16_t trailing = 0;
    uint8_t filler = 0xE5;
    uint8_t st1 = 0, st2 = 0;
    uint16_t offset_info = 0;
    bool copies_without_block = false;   // copies 1 although there is no block
};

struct TrackSpec {
    uint16_t cylinder = 0, head = 0;
    uint8_t rate = TRACK_RATE_SD, mode = TRACK_MODE_MFM;
    uint8_t gap3 = 0x2A, filler = 0xE5;
    uint16_t total_length = 0;
    std::vector<SectorSpec> sectors;
};

inline int put_track(BlockStore *store, const TrackSpec &t)
{
    TrackHeader *th = vstore_alloc_track_header((uint16_t)t.sectors.size());
    if (!th) return TAV_ERR_OUT_OF_MEMORY;
    th->rate = t.rate;
    th->mode = t.mode;
    th->gap3 = t.gap3;
    th->filler = t.filler;
    th->total_length = t.total_length;
    int err = TAV_ERR_NONE;
    for (size_t i = 0; i < t.sectors.size() && !err; ++i) {
        const SectorSpec &s = t.sectors[i];
        SectorEntry &e = th->sectors[i];
        e.id_cylinder = s.c;
        e.id_head = s.h;
        e.id_sector = s.s;
        e.size_code = s.size_code;
        e.status1 = s.st1;
        e.status2 = s.st2;
        e.filler = s.filler;
        e.data_length = s.length;
        e.trailing = s.trailing;
        e.offset_info = s.offset_info;
        if (!s.data.empty()) {
            char key[4];
            vstore_sector_key(key, t.cylinder, t.head, s.s);
            err = vstore_add_block(store, &e.data_offset, key, s.data.data(),
                                   (uint16_t)s.data.size());
            e.copies = s.copies;
        } else {
            e.copies = s.copies_without_block ? 1 : 0;
        }
    }
    if (!err) err = vstore_put_track_header(store, th, t.cylinder, t.head);
    std::free(th);
    return err;
}

// A track of `count` sectors numbered from `first`, each with its own bytes.
inline TrackSpec regular_track(uint16_t cylinder, uint16_t head, uint16_t count, uint16_t length,
                               uint8_t first = 1)
{
    TrackSpec t;
    t.cylinder = cylinder;
    t.head = head;
    for (uint16_t i = 0; i < count; ++i) {
        SectorSpec s;
        s.c = (uint8_t)cylinder;
        s.h = (uint8_t)head;
        s.s = (uint8_t)(first + i);
        s.length = length;
        s.size_code = tav_size_to_psh(length);
        s.data = pattern(cylinder * 1000u + head * 100u + i, length);
        t.sectors.push_back(s);
    }
    return t;
}

// A new store holding the given tracks, synced so that it can be copied.
inline StorePtr store_of(const std::vector<TrackSpec> &tracks)
{
    StorePtr s = new_store();
    if (!s) return nullptr;
    for (const TrackSpec &t : tracks)
        if (put_track(s.get(), t) != TAV_ERR_NONE) return nullptr;
    if (vstore_sync(s.get()) != TAV_ERR_NONE) return nullptr;
    return s;
}

// The whole disc as a new store, through the export slot of the class chain.
inline int export_store(DriverInstance *disc, StorePtr &out)
{
    const DriverClass *cls = TAV_SLOT(disc, export_to_store);
    if (!cls) return TAV_ERR_NOT_SUPPORTED;
    BlockStore *s = nullptr;
    int err = cls->export_to_store(disc, &s, nullptr);
    out.reset(s);
    return err;
}

inline int import_store(DriverInstance *disc, BlockStore *src)
{
    const DriverClass *cls = TAV_SLOT(disc, import_from_store);
    if (!cls) return TAV_ERR_NOT_SUPPORTED;
    return cls->import_from_store(disc, src, nullptr);
}

inline int open_disc(DiscPtr &out, const std::string &path, const char *driver)
{
    DriverInstance *d = nullptr;
    int err = tav_open(&d, path.c_str(), driver, "none");
    out.reset(d);
    return err;
}

// Closes the disc now; the result of the close, which writes the file.
inline int close_disc(DiscPtr &d)
{
    DriverInstance *raw = d.release();
    return tav_close(&raw);
}

// Creates an image of the named driver holding the store's content; the
// result is that of the close, which writes the file.
inline int write_image(const std::string &path, const char *driver, BlockStore *src)
{
    DriverInstance *d = nullptr;
    int err = tav_create(&d, path.c_str(), driver, "none");
    if (err) return err;
    err = import_store(d, src);
    int closed = tav_close(&d);
    return err ? err : closed;
}

// What one sector holds, as a reader of the disc sees it: its ID, its status
// and its data (copy 0 at the data length, filler where nothing is stored).
struct SectorView {
    uint8_t c, h, s, n, st1, st2;
    Bytes data;
    bool operator==(const SectorView &) const = default;
};

struct TrackView {
    uint16_t cylinder, head;
    std::vector<SectorView> sectors;
    bool operator==(const TrackView &) const = default;
};

using DiscView = std::vector<TrackView>;

inline int view_track(BlockStore *store, uint16_t cylinder, uint16_t head, const TrackHeader *t,
                      void *context)
{
    auto *view = static_cast<DiscView *>(context);
    TrackView tv{cylinder, head, {}};
    for (uint16_t i = 0; i < t->count; ++i) {
        const SectorEntry &e = t->sectors[i];
        SectorView sv{e.id_cylinder, e.id_head, e.id_sector, e.size_code, e.status1, e.status2, {}};
        sv.data.assign(e.data_length, e.filler);
        if (e.copies != 0 && e.data_offset != 0) {
            void *buf = nullptr;
            uint16_t len = 0;
            int err = vstore_get_block_alloc(store, e.data_offset, nullptr, &buf, &len);
            if (err) return err;
            std::memcpy(sv.data.data(), buf, len < e.data_length ? len : e.data_length);
            std::free(buf);
        }
        tv.sectors.push_back(sv);
    }
    view->push_back(tv);
    return TAV_ERR_NONE;
}

inline int view_store(BlockStore *store, DiscView &view)
{
    view.clear();
    return vstore_foreach_track(store, view_track, SIDES_ALT, &view);
}

// Opens an image and exports the whole disc to a new store; the disc is
// closed again.
inline int open_export(const std::string &path, const char *driver, StorePtr &store)
{
    DiscPtr d;
    int err = open_disc(d, path, driver);
    return err ? err : export_store(d.get(), store);
}

// Opens an image, exports it and views it.
inline int view_image(const std::string &path, const char *driver, DiscView &view)
{
    DiscPtr d;
    int err = open_disc(d, path, driver);
    if (err) return err;
    StorePtr s;
    if ((err = export_store(d.get(), s))) return err;
    return view_store(s.get(), view);
}

// Raw sector bytes of a view: tracks in view order, each track's sectors in
// ascending ID order.
inline Bytes raw_of(const DiscView &view)
{
    Bytes out;
    for (const TrackView &t : view) {
        std::vector<const SectorView *> order;
        for (const SectorView &s : t.sectors) order.push_back(&s);
        std::sort(order.begin(), order.end(),
                  [](const SectorView *a, const SectorView *b) { return a->s < b->s; });
        for (const SectorView *s : order) append(out, s->data);
    }
    return out;
}

// A store holding a raw PC image (alternate sides, sectors from 1).
inline StorePtr store_from_raw(const Bytes &raw, uint16_t cylinders, uint16_t heads,
                               uint16_t sectors, uint16_t size, uint8_t rate)
{
    StorePtr s = new_store();
    if (!s) return nullptr;
    size_t pos = 0;
    for (uint16_t c = 0; c < cylinders; ++c) {
        for (uint16_t h = 0; h < heads; ++h) {
            TrackSpec t;
            t.cylinder = c;
            t.head = h;
            t.rate = rate;
            for (uint16_t i = 0; i < sectors; ++i, pos += size) {
                SectorSpec sp;
                sp.c = (uint8_t)c;
                sp.h = (uint8_t)h;
                sp.s = (uint8_t)(i + 1);
                sp.length = size;
                sp.size_code = tav_size_to_psh(size);
                sp.data.assign(raw.begin() + (long)pos, raw.begin() + (long)(pos + size));
                t.sectors.push_back(sp);
            }
            if (put_track(s.get(), t) != TAV_ERR_NONE) return nullptr;
        }
    }
    if (vstore_sync(s.get()) != TAV_ERR_NONE) return nullptr;
    return s;
}

// A track header of a store, or null; the caller frees it (or holds it in a
// TrackPtr).
inline TrackHeader *get_track(BlockStore *s, uint16_t c, uint16_t h)
{
    TrackHeader *t = nullptr;
    return vstore_get_track_header(s, &t, c, h) == TAV_ERR_NONE ? t : nullptr;
}

using TrackPtr = tavrin::MallocPtr<TrackHeader>;

// The lines of a structure dump: `capture` is the printer, `g_dump` holds
// what it printed (clear it before the open) and `dumped` looks for a text.
inline std::vector<std::string> g_dump;
inline void capture(const char *line) { g_dump.emplace_back(line); }
inline bool dumped(const std::string &needle)
{
    for (const std::string &l : g_dump)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

// Opens the image with the driver, its structure dump going to g_dump
// (cleared first); answers the open's code.
inline int open_dumped(DiscPtr &out, const std::string &path, const char *driver)
{
    g_dump.clear();
    DriverInstance *d = nullptr;
    const int err = tav_open_ex(&d, path.c_str(), driver, "none", capture, nullptr);
    out.reset(d);
    return err;
}

// Opens the image with the driver and closes it again, leaving its
// structure dump in g_dump.
inline int dump_image(const std::string &path, const char *driver)
{
    DiscPtr d;
    return open_dumped(d, path, driver);
}

// Writes `original` to `path`, opens it with `driver`, imports the tracks
// and expects the close to refuse them with the image and the scratch
// directory left as they were.
inline void expect_refused_import(const ScratchDir &dir, const std::string &path, const Bytes &original,
                                  const char *driver, const std::vector<TrackSpec> &tracks)
{
    write_file(path, original);
    StorePtr src = store_of(tracks);
    ASSERT_TRUE(src);
    DiscPtr d;
    ASSERT_EQ(open_disc(d, path, driver), TAV_ERR_NONE);
    ASSERT_EQ(import_store(d.get(), src.get()), TAV_ERR_NONE);
    EXPECT_EQ(close_disc(d), TAV_ERR_DISC_UNSUITABLE);
    EXPECT_EQ(read_file(path), original);
    src.reset();
    EXPECT_EQ(dir.temp_files(), 0u);
}

// Writes `file` to `path` and expects the open with `driver` to fail with
// `expected`, leaving no disc and the file as it was.
inline void expect_refused_open(const std::string &path, const Bytes &file, const char *driver, int expected)
{
    write_file(path, file);
    DiscPtr d;
    EXPECT_EQ(open_disc(d, path, driver), expected);
    EXPECT_FALSE(d);
    EXPECT_EQ(read_file(path), file);
}

// Writes the store as a VORN file in the scratch directory and expects the
// file to read back as `original`.
inline void expect_vorn_round_trip(const ScratchDir &dir, BlockStore *store, const DiscView &original)
{
    const std::string vorn = dir.file("ours.vorn");
    ASSERT_EQ(write_image(vorn, "vorn", store), TAV_ERR_NONE);
    DiscView from_vorn;
    ASSERT_EQ(view_image(vorn, "vorn", from_vorn), TAV_ERR_NONE);
    EXPECT_EQ(from_vorn, original);
}

// Expects the image written from the store to read back as the store; once
// the store is released no temporary file may be left in the directory.
inline void expect_written_as(const ScratchDir &dir, StorePtr &store, const std::string &path,
                              const char *driver)
{
    DiscView want, got;
    ASSERT_EQ(view_store(store.get(), want), TAV_ERR_NONE);
    ASSERT_EQ(view_image(path, driver, got), TAV_ERR_NONE);
    EXPECT_EQ(got, want);
    store.reset();
    EXPECT_EQ(dir.temp_files(), 0u);
}

// The disc's comment; a disc without one fails the test.
inline std::string comment_of(DriverInstance *disc)
{
    const char *comment = nullptr;
    EXPECT_EQ(tav_get_comment(disc, &comment), TAV_ERR_NONE);
    EXPECT_NE(comment, nullptr);
    return comment ? comment : "";
}

// Creates the image with the driver and closes it unchanged; answers what
// the file then holds.
inline Bytes created_unchanged(const std::string &path, const char *driver)
{
    DriverInstance *d = nullptr;
    EXPECT_EQ(tav_create(&d, path.c_str(), driver, "none"), TAV_ERR_NONE) << driver;
    if (d) {
        EXPECT_EQ(tav_close(&d), TAV_ERR_NONE) << driver;
    }
    return read_file(path);
}

// What tavid prints for the image (with the arguments before it); the run
// must succeed.
inline std::string tavid_output(const std::vector<std::string> &args)
{
    const tavtest::ProgramResult r = tavtest::run_program(tavtest::program_path("tavid"), args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// Where the converter is built: converts the image of `driver` to raw and
// expects the raw file to hold `expected`.
inline void expect_converted_raw(const ScratchDir &dir, const char *driver, const std::string &image,
                                 const Bytes &expected)
{
    const std::string tavconv = tavtest::program_path("tavconv");
    if (!std::filesystem::exists(tavconv)) return;
    const std::string raw = dir.file("ours.raw");
    const tavtest::ProgramResult r =
        tavtest::run_program(tavconv, {"-itype", driver, "-otype", "raw", image, raw});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(raw), expected);
}

// A double-density MFM geometry, sides alternating and sectors from 1.
using tavtest::mfm_geometry;

}  // namespace imddsk

#endif
