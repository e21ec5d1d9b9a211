// The Teledisk driver on arbitrary file contents: open with the structure
// dump; whatever loads must write back (the whole writer runs) and load
// again with the same tracks and sectors.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tavrin/td_crc.h"
#include "tavrin/core/bytes.h"
#include "tavrin/store.h"
#include "tavrin/tavrin.h"
#include "tavrin/tempfile.h"
#include "fuzz_common.h"

using namespace tavrin;

namespace {

// Loads the input as a Teledisk image, has it written back, and traps if the rewritten file does
// not load with equal content. The content function exports a disc to a block store and walks its
// tracks with collect, which turns them into plain Track and Sector values. One such list is taken
// before the disc is closed and one after it is reopened, and the two are compared. Input that
// fails to load or to write back ends the run quietly.
void ignore_line(const char *) {}

// The defaulted comparison covers every field, so a field added here also becomes part of the
// round-trip check.
struct Sector {
    uint8_t c, h, s, n, st1, st2;
    std::vector<uint8_t> data;
    bool operator==(const Sector &) const = default;
};
struct Track {
    uint16_t cylinder, head;
    uint8_t mode;
    std::vector<Sector> sectors;
    bool operator==(const Track &) const = default;
};

int collect(BlockStore *store, uint16_t cylinder, uint16_t head, const TrackHeader *track,
            void *context)
{
    Track t{cylinder, head, track->mode, {}};
    for (uint16_t i = 0; i < track->count; ++i) {
        const SectorEntry &e = track->sectors[i];
        // The data starts as data_length filler bytes, and a sector without a stored block stays
        // that way. A 300-byte block in a 512-byte sector leaves 212 filler bytes at the end.
        // Sectors thus compare by what they read as, not by how they are stored.
        Sector s{e.id_cylinder, e.id_head, e.id_sector, e.size_code, e.status1, e.status2,
                 std::vector<uint8_t>(e.data_length, e.filler)};
        if (e.copies && e.data_offset) {
            void *buf = nullptr;
            uint16_t len = 0;
            if (vstore_get_block_alloc(store, e.data_offset, nullptr, &buf, &len)) return -1;
            std::memcpy(s.data.data(), buf, len < e.data_length ? len : e.data_length);
            std::free(buf);
        }
        t.sectors.push_back(std::move(s));
    }
    static_cast<std::vector<Track> *>(context)->push_back(std::move(t));
    return 0;
}

// On false, out may already hold some of the tracks, so it is only usable after true. The store is
// closed on either result.
bool content(DriverInstance *disc, std::vector<Track> *out)
{
    BlockStore *store = nullptr;
    const DriverClass *cls = TAV_SLOT(disc, export_to_store);
    bool ok = cls && cls->export_to_store(disc, &store, nullptr) == TAV_ERR_NONE &&
              vstore_foreach_track(store, collect, SIDES_ALT, out) == TAV_ERR_NONE;
    if (store) vstore_close(&store);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    // Most inputs get a valid header, so that the records behind it are
    // what the fuzzer explores.
    std::vector<uint8_t> file(data, data + size);
    // The low bit of the first byte decides. A real 'T' is 0x54, which is even, so an input with
    // its own signature keeps its header untouched. Twelve bytes are needed because the checksum
    // goes into bytes 10 and 11; it covers bytes 0 to 9, so the signature must be set first.
    if (file.size() >= 12 && (file[0] & 1)) {
        file[0] = 'T';
        file[1] = 'D';
        vstore_put_le16(td_crc16(file.data(), 10), &file[10]);
    }
    char *name = nullptr;
    FILE *fp = nullptr;
    if (tav_make_temp("TV", "wb", &name, &fp) != TAV_ERR_NONE) return 0;
    if (!file.empty()) std::fwrite(file.data(), 1, file.size(), fp);
    std::fclose(fp);

    DriverInstance *disc = nullptr;
    if (tav_open_ex(&disc, name, "tele", "none", ignore_line, nullptr) == TAV_ERR_NONE) {
        std::vector<Track> first, second;
        bool loaded = content(disc, &first);
        const char *comment = nullptr;
        tav_get_comment(disc, &comment);
        // The text came from this same disc, so the set call is given a separate copy of it.
        char *copy = comment ? strdup(comment) : nullptr;
        tav_set_comment(disc, copy);  // marks the disc changed
        std::free(copy);
        // The result counts: if closing fails, there is no complete file to compare with.
        int closed = tav_close(&disc);
        if (loaded && closed == TAV_ERR_NONE) {
            // From here on a failure is a defect in the writer or the reader, since the file was
            // produced by the driver itself.
            if (tav_open(&disc, name, "tele", "none") != TAV_ERR_NONE) __builtin_trap();
            if (!content(disc, &second) || second != first) __builtin_trap();
            tav_close(&disc);
        }
    }
    std::remove(name);
    std::free(name);
    return 0;
}
