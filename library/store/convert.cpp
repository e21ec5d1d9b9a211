// Whole-disc conversion.  The routine never touches a sector itself: the
// source's class chain exports the whole disc into a new temporary block
// store, the store's creator, geometry and CP/M parameter records are filled
// in where missing, and the destination's class chain imports the store.
// The temporary store is closed (and so deleted) on every path after the
// export.
#include "tavrin/disc.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "tavrin/boundary.h"
#include "tavrin/helpers.h"
#include "tavrin/store.h"
#include "tavrin/tavrin.h"
#include "tavrin/vorn.h"

using namespace tavrin;

namespace {

struct StoreCloser {
    void operator()(BlockStore *store) const { vstore_close(&store); }
};
using StorePtr = std::unique_ptr<BlockStore, StoreCloser>;

using tavrin::ErrnoKeeper;

// A store without a creator text gets this program's.  A failure to read or
// write the record fails the conversion: the output would lack it.
int complete_creator(BlockStore *store)
{
    char *raw = nullptr;
    int err = vstore_get_creator(store, &raw);
    tavrin::MallocPtr<char> text(raw);
    if (err == TAV_ERR_OUT_OF_MEMORY) return err;
    if (err == TAV_ERR_NONE && text) return TAV_ERR_NONE;
    return vstore_put_creator(store, TAV_CREATOR);
}

// Where the geometry of the store came from.
enum class GeometryFrom { nothing, store, caller, probe, scan };

// What the stored tracks say of a probed geometry: whether the first track
// holding sectors has its sector count and sector length, and the extent
// of the tracks that hold sectors.
struct TrackComparison {
    const DiscGeometry *geometry;
    bool first_seen = false;
    bool agrees = true;
    uint16_t cylinders = 0, heads = 0;
};

int compare_track(BlockStore *, uint16_t cylinder, uint16_t head, const TrackHeader *t,
                  void *context)
{
    if (!t->count) return TAV_ERR_NONE;
    auto *c = static_cast<TrackComparison *>(context);
    if (!c->first_seen) {
        c->first_seen = true;
        c->agrees = t->count == c->geometry->sectors &&
                    t->sectors[0].data_length == c->geometry->secsize;
    }
    c->cylinders = std::max<uint16_t>(c->cylinders, static_cast<uint16_t>(cylinder + 1));
    c->heads = std::max<uint16_t>(c->heads, static_cast<uint16_t>(head + 1));
    return TAV_ERR_NONE;
}

// Whether a geometry found by probing the source agrees with what the store
// holds (*agrees): the first track's sector count and sector length.  A
// boot sector can be taken for something it is not, and a geometry that
// contradicts the stored tracks would be written into every format that
// keeps a geometry.  A geometry that agrees is widened to every cylinder
// and head that holds a track, so that it describes the whole disc.
int agrees_with_tracks(BlockStore *store, DiscGeometry *g, bool *agrees)
{
    TrackComparison c{g};
    const int err = vstore_foreach_track(store, compare_track, SIDES_ALT, &c);
    // Without a track to compare (the store cannot be read), the probe
    // stands, as it does for a store without tracks; only a lack of memory
    // says nothing about the disc.
    *agrees = c.agrees;
    if (err) return err == TAV_ERR_OUT_OF_MEMORY ? err : TAV_ERR_NONE;
    if (c.agrees) {
        g->cylinders = std::max(g->cylinders, c.cylinders);
        g->heads = std::max(g->heads, c.heads);
    }
    return TAV_ERR_NONE;
}

// Leaves in *work the geometry the store describes, recording one when it
// has none: the caller's, else the source's when it agrees with the stored
// tracks (widened to all of them), else the one the stored tracks give.  A
// geometry that cannot be found leaves *from nothing; a failure to record
// one, or a lack of memory on the way, fails the conversion.
int complete_geometry(BlockStore *store, DriverInstance *source, const DiscGeometry *chosen,
                      DiscGeometry *work, GeometryFrom *from)
{
    *work = DiscGeometry{};
    *from = GeometryFrom::nothing;
    int err = vstore_get_geometry(store, work);
    if (err == TAV_ERR_OUT_OF_MEMORY) return err;
    if (err == TAV_ERR_NONE && (work->cylinders || work->heads)) {
        *from = GeometryFrom::store;
        return TAV_ERR_NONE;
    }
    if (chosen) {
        *work = *chosen;
        *from = GeometryFrom::caller;
        return vstore_put_geometry(store, chosen);
    }
    err = tav_get_geometry(source, work);
    if (err != TAV_ERR_NONE) return err == TAV_ERR_OUT_OF_MEMORY ? err : TAV_ERR_NONE;
    bool agrees = true;
    if ((err = agrees_with_tracks(store, work, &agrees))) return err;
    GeometryFrom found = GeometryFrom::probe;
    if (!agrees) {
        err = vstore_scan_geometry(store, work);
        if (err != TAV_ERR_NONE) return err == TAV_ERR_OUT_OF_MEMORY ? err : TAV_ERR_NONE;
        found = GeometryFrom::scan;
    }
    if ((err = vstore_put_geometry(store, work))) return err;
    *from = found;
    return TAV_ERR_NONE;
}

// Builds and records a CP/M parameter block when the store has none, from
// the geometry and the source's "FS:CP/M:" options.  A failure to record
// it, or a lack of memory, fails the conversion.
int complete_dpb(BlockStore *store, DriverInstance *source, const DiscGeometry &geometry,
                 GeometryFrom from)
{
    CpmParams dpb{};
    int err = vstore_get_dpb(store, &dpb);
    if (err == TAV_ERR_OUT_OF_MEMORY) return err;
    if (err == TAV_ERR_NONE && (dpb.spt || dpb.dsm || dpb.drm)) return TAV_ERR_NONE;
    // A failed geometry query leaves nothing a block can be built from, and
    // a probe that the stored tracks contradicted left filesystem options
    // that describe some other disc.
    if (from == GeometryFrom::nothing || from == GeometryFrom::scan) return TAV_ERR_NONE;
    if (geometry.sectors == 0 || geometry.secsize == 0) return TAV_ERR_NONE;

    dpb = CpmParams{};
    dpb.psh = tav_size_to_psh(geometry.secsize);
    dpb.phm = static_cast<uint8_t>((1u << dpb.psh) - 1);
    // 128-byte records per track; a count that the 16-bit field cannot hold
    // gives no block rather than a wrapped one.
    const uint32_t records = uint32_t{geometry.sectors} << dpb.psh;
    if (records > UINT16_MAX) return TAV_ERR_NONE;
    dpb.spt = static_cast<uint16_t>(records);

    if ((err = tav_cpm_from_options(source, &dpb))) return err;
    if (dpb.dsm && dpb.drm && dpb.spt) return vstore_put_dpb(store, &dpb);
    return TAV_ERR_NONE;
}


// The records the conversion may add to a store that it only borrows, as
// they stood before, so that the lender gets its store back unchanged.
class KeptRecords {
public:
    int take(BlockStore *store)
    {
        for (Record &r : records_) {
            uint32_t offset = 0;
            vstore_dir_lookup(vstore_directory(store), r.key, &offset);
            if (!offset) continue;
            void *raw = nullptr;
            uint16_t length = 0;
            int err = vstore_get_keyed_block_alloc(store, r.key, &raw, &length);
            if (err) return err;
            r.data.reset(static_cast<uint8_t *>(raw));
            r.length = length;
            r.present = true;
        }
        return TAV_ERR_NONE;
    }
    // Puts every record back as it was; the first failure is the result.
    int restore(BlockStore *store) const
    {
        tavrin::FirstFailure first;
        for (const Record &r : records_)
            first.note(vstore_put_keyed_block(store, r.key, r.present ? r.data.get() : nullptr,
                                              r.length));
        return first.result();
    }

private:
    struct Record {
        const char *key;
        tavrin::MallocPtr<uint8_t> data{};
        uint16_t length = 0;
        bool present = false;
    };
    Record records_[3] = {{VSTORE_KEY_CREATOR}, {VSTORE_KEY_GEOMETRY}, {VSTORE_KEY_DPB}};
};

}  // namespace

extern "C" int tav_convert(const DiscGeometry *geometry, DriverInstance *source,
                           DriverInstance *destination)
{
    return tavrin::guard([&]() -> int {
        if (!source || !destination) return TAV_ERR_BAD_POINTER;
        const DriverClass *exporter = TAV_SLOT(source, export_to_store);
        const DriverClass *importer = TAV_SLOT(destination, import_from_store);
        if (!exporter || !importer) return TAV_ERR_NOT_SUPPORTED;
        // The disc is not copied where it need not be: a disc loaded into a
        // temporary store lends it to a destination that only reads it, and
        // a destination that keeps its disc in a temporary store takes the
        // exported store whole.
        const bool into_store = importer->import_from_store == vorn_import_from_store;

        tavrin::ReportScope progress("Reading source file...");
        BlockStore *raw_store = nullptr;
        int err = TAV_ERR_NOT_SUPPORTED;
        bool lent = false;
        if (exporter->export_to_store == vorn_export_to_store && !into_store) {
            err = tavrin::guard([&] { return vorn_lend_store(source, &raw_store); });
            lent = err == TAV_ERR_NONE;
        }
        if (err == TAV_ERR_NOT_SUPPORTED)
            err = tavrin::guard(
                [&] { return exporter->export_to_store(source, &raw_store, geometry); });
        StorePtr owned(lent ? nullptr : raw_store);
        BlockStore *store = raw_store;
        if (err != TAV_ERR_NONE || !store) {
            ErrnoKeeper keep;
            owned.reset();
            if (lent) vorn_end_loan(source);
            return err != TAV_ERR_NONE ? err : TAV_ERR_BAD_POINTER;
        }
        KeptRecords kept;
        if (lent) err = kept.take(store);

        if (err == TAV_ERR_NONE) {
            tav_report("Setting creator info");
            err = complete_creator(store);
        }

        DiscGeometry work{};
        GeometryFrom from = GeometryFrom::nothing;
        if (err == TAV_ERR_NONE) {
            tav_report("Checking geometry");
            err = complete_geometry(store, source, geometry, &work, &from);
        }
        if (err == TAV_ERR_NONE) {
            tav_report("Checking DPB");
            err = complete_dpb(store, source, work, from);
        }

        if (err == TAV_ERR_NONE) err = vstore_sync(store);
        if (err == TAV_ERR_NONE) {
            tav_report("Writing destination...");
            err = TAV_ERR_NOT_SUPPORTED;
            if (into_store && !lent) {
                BlockStore *given = owned.release();
                err = tavrin::guard([&] { return vorn_adopt_store(destination, &given); });
                owned.reset(given);
            }
            if (err == TAV_ERR_NOT_SUPPORTED)
                err = tavrin::guard(
                    [&] { return importer->import_from_store(destination, store, geometry); });
        }

        tav_report("Cleaning up");
        tavrin::FirstFailure first;
        first.note(err);
        if (lent) {
            first.note(kept.restore(store));
            first.note(vorn_end_loan(source));
        }
        owned.reset();
        return first.result();
    });
}
