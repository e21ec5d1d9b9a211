// The shared bodies of the fuzz targets.  Each target writes the arbitrary
// input to a temporary file, opens it with its driver (with and without the
// structure dump), reads what the disc offers and writes it out again.
// Nothing may crash, hang, leak or leave a temporary file behind.
#ifndef TAVRIN_FUZZ_FUZZ_COMMON_H
#define TAVRIN_FUZZ_FUZZ_COMMON_H

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include "tavrin/driver.h"
#include "tavrin/store.h"
#include "tavrin/tavrin.h"
#include "tavrin/tempfile.h"

using namespace tavrin;

namespace fuzz_common {

inline void ignore_line(const char *) {}

// The directory that TMP names while the target runs: a fresh one of its
// own, made at the first input, so that every temporary file the library
// makes (and every rewrite beside an input file) lands where it can be
// counted.  It is removed when the process that made it ends.
inline const std::string &private_temp_dir()
{
    // Never destroyed, so that the exit handler below can still read it.
    static const std::string *const dir = new std::string([] {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavfuzzXXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        setenv("TMP", pattern.c_str(), 1);
        static const pid_t owner = getpid();
        std::atexit([] {
            // A child process that leaves through exit() must not take the
            // directory away from its parent.
            if (getpid() != owner) return;
            std::error_code ec;
            std::filesystem::remove_all(private_temp_dir(), ec);
        });
        return pattern;
    }());
    return *dir;
}

// Declared first in every target's entry point: when the input is done,
// nothing it made may be left in the temporary directory.  A file left
// behind is reported by name and ends the run like a crash, so that the
// input is kept.
class NoTempLeft {
public:
    NoTempLeft() { private_temp_dir(); }
    ~NoTempLeft()
    {
        DIR *d = opendir(private_temp_dir().c_str());
        if (!d) return;
        std::string left;
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") left += " " + name;
        }
        closedir(d);
        if (left.empty()) return;
        std::fprintf(stderr, "temporary files left behind in %s:%s\n",
                     private_temp_dir().c_str(), left.c_str());
        std::abort();
    }
    NoTempLeft(const NoTempLeft &) = delete;
    NoTempLeft &operator=(const NoTempLeft &) = delete;
};

// The fuzz input as a temporary file, removed again when this goes out of
// scope.  name is null when the file could not be made.
class InputFile {
public:
    InputFile(const uint8_t *data, size_t size, const char *mode = "wb")
    {
        FILE *fp = nullptr;
        if (tav_make_temp("TV", mode, &name_, &fp) != TAV_ERR_NONE) {
            name_ = nullptr;
            return;
        }
        std::fwrite(data, 1, size, fp);
        std::fclose(fp);
    }
    ~InputFile()
    {
        if (!name_) return;
        std::remove(name_);
        std::free(name_);
    }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    const char *name() const { return name_; }

private:
    char *name_ = nullptr;
};

struct TrackPos {
    uint16_t cylinder, head;
    uint8_t rate, mode;
};

inline int note_track(BlockStore *, uint16_t c, uint16_t h, const TrackHeader *t, void *ctx)
{
    static_cast<std::vector<TrackPos> *>(ctx)->push_back({c, h, t->rate, t->mode});
    return 0;
}

// A geometry whose rate and mode the track accepts.
inline DiscGeometry geometry_for(const TrackPos &p)
{
    DiscGeometry g{};
    g.cylinders = 1;
    g.heads = 2;
    g.sectors = 9;
    g.secbase = 1;
    g.secsize = 512;
    g.datarate = p.rate == TRACK_RATE_HD ? RATE_HD : p.rate == TRACK_RATE_ED ? RATE_ED : RATE_DD;
    g.recmode = p.mode == TRACK_MODE_FM ? RECMODE_FM
                : p.mode >= 0x10 && p.mode <= 0x2F ? p.mode
                                                    : RECMODE_MFM;
    return g;
}

// Reads every sector of every track the store holds through the disc.
inline void read_everything(DriverInstance *disc, BlockStore *store)
{
    std::vector<TrackPos> tracks;
    vstore_foreach_track(store, note_track, SIDES_ALT, &tracks);
    const DriverClass *cls = TAV_SLOT(disc, read_track_ids);
    if (!cls) return;
    std::vector<uint8_t> buf(0x10000);
    for (const TrackPos &p : tracks) {
        DiscGeometry g = geometry_for(p);
        uint16_t count = 0;
        SectorId *ids = nullptr;
        if (cls->read_track_ids(disc, &g, p.cylinder, p.head, &count, &ids) == TAV_ERR_NONE) {
            for (uint16_t i = 0; i < count; ++i) {
                int deleted = 0;
                tav_read_sector_ext(disc, &g, buf.data(), p.cylinder, p.head, ids[i].cylinder,
                                    ids[i].head, ids[i].sector, ids[i].secsize, &deleted);
            }
        }
        std::free(ids);
    }
}

// Writes the store into a new temporary file of the format (and with
// reopen opens that file again), then removes it.  False when no temporary
// file could be made.
inline bool import_as(BlockStore *store, const char *format, bool reopen = false)
{
    char *name = nullptr;
    if (tav_make_temp("TV", "wb", &name, nullptr) != TAV_ERR_NONE) return false;
    DriverInstance *out = nullptr;
    if (tav_create(&out, name, format, "none") == TAV_ERR_NONE) {
        const DriverClass *cls = TAV_SLOT(out, import_from_store);
        if (cls) cls->import_from_store(out, store, nullptr);
        tav_close(&out);
    }
    if (reopen) {
        DriverInstance *again = nullptr;
        if (tav_open(&again, name, format, "none") == TAV_ERR_NONE) tav_close(&again);
    }
    std::remove(name);
    std::free(name);
    return true;
}

inline void write_everywhere(BlockStore *store)
{
    for (const char *format : {"imd", "dsk", "edsk"})
        if (!import_as(store, format)) return;
}

// Exports the open disc and hands the disc and its store to use.
template <typename Use>
void with_export(DriverInstance *disc, Use use)
{
    const DriverClass *cls = TAV_SLOT(disc, export_to_store);
    BlockStore *store = nullptr;
    if (cls && cls->export_to_store(disc, &store, nullptr) == TAV_ERR_NONE) use(disc, store);
    if (store) vstore_close(&store);
}

// Opens the input with the driver under each compression name, with and
// without the dump; without it the disc is exported and handed with its
// store to use.
template <typename Use>
void for_each_export(const char *name, const char *driver,
                     std::initializer_list<const char *> compressions, Use use)
{
    for (const char *comp : compressions) {
        for (DumpFn dump : {static_cast<DumpFn>(ignore_line), static_cast<DumpFn>(nullptr)}) {
            DriverInstance *disc = nullptr;
            if (tav_open_ex(&disc, name, driver, comp, dump, nullptr) != TAV_ERR_NONE) continue;
            if (!dump) with_export(disc, use);
            tav_close(&disc);
        }
    }
}

// Opens arbitrary bytes with each of the drivers, reads every sector of
// every stored track and writes the disc as IMD, DSK and Extended DSK.
inline int run(const uint8_t *data, size_t size, std::initializer_list<const char *> drivers)
{
    InputFile input(data, size);
    if (!input.name()) return 0;
    // Diagnostic messages about damaged files go to standard error.
    for (const char *driver : drivers)
        for_each_export(input.name(), driver, {"none"}, [](DriverInstance *disc, BlockStore *store) {
            read_everything(disc, store);
            write_everywhere(store);
        });
    return 0;
}

// run for one driver, then the disc written back in the driver's own
// format: open, export, create, import, close.
inline int run_and_write_back(const uint8_t *data, size_t size, const char *driver)
{
    run(data, size, {driver});
    InputFile input(data, size);
    if (!input.name()) return 0;
    DriverInstance *disc = nullptr;
    if (tav_open(&disc, input.name(), driver, "none") == TAV_ERR_NONE) {
        with_export(disc,
                    [driver](DriverInstance *, BlockStore *store) { import_as(store, driver); });
        tav_close(&disc);
    }
    return 0;
}

// The whole interface of a direct driver on arbitrary bytes: geometry
// query, every sector read (at most 8192), a sector write and a track
// format (into the temporary copy of the input), the option walk, and for a
// disc of at most copy_limit bytes an export into a block store and its
// import into a fresh image.
inline void exercise_direct(DriverInstance *disc, const char *driver, uint64_t copy_limit)
{
    constexpr uint32_t READ_LIMIT = 8192;
    DiscGeometry g{};
    if (tav_get_geometry(disc, &g) != TAV_ERR_NONE || !g.secsize)
        return;
    std::vector<uint8_t> buf(g.secsize);
    uint32_t reads = 0;
    for (uint32_t c = 0; c < g.cylinders && reads < READ_LIMIT; ++c)
        for (uint32_t h = 0; h < g.heads && reads < READ_LIMIT; ++h)
            for (uint32_t s = 0; s < g.sectors && reads < READ_LIMIT; ++s, ++reads)
                tav_read_sector(disc, &g, buf.data(), (uint16_t)c, (uint16_t)h,
                                (uint16_t)(g.secbase + s));
    tav_write_sector(disc, &g, buf.data(), 0, 0, g.secbase);
    const DriverClass *fmt = TAV_SLOT(disc, format_track);
    if (fmt && (uint32_t)g.sectors * g.secsize <= 0x10000)
        fmt->format_track(disc, &g, 1, 0, nullptr, 0xF6);

    const char *name = nullptr;
    int16_t value = 0;
    for (int i = 0; i < 32 && tav_option_enum(disc, i, &name) == TAV_ERR_NONE && name; ++i)
        if (tav_option_get(disc, name, &value) == TAV_ERR_NONE)
            tav_option_set(disc, name, value);

    if ((uint64_t)g.cylinders * g.heads * g.sectors * g.secsize > copy_limit)
        return;
    with_export(disc, [driver](DriverInstance *, BlockStore *store) { import_as(store, driver); });
}

// Opens arbitrary bytes (up to 1 MiB) with a direct driver, with the dump
// and without it, and exercises the disc opened without it.
inline int run_direct(const uint8_t *data, size_t size, const char *driver, uint64_t copy_limit)
{
    if (size > 1024 * 1024)
        return 0;
    InputFile input(data, size, "w+b");
    if (!input.name()) return 0;
    for (DumpFn dump : {static_cast<DumpFn>(ignore_line), static_cast<DumpFn>(nullptr)}) {
        DriverInstance *disc = nullptr;
        if (tav_open_ex(&disc, input.name(), driver, "none", dump, nullptr) != TAV_ERR_NONE)
            continue;
        if (!dump)
            exercise_direct(disc, driver, copy_limit);
        tav_close(&disc);
    }
    return 0;
}

}  // namespace fuzz_common

#endif
