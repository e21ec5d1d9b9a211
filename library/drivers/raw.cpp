// The raw drivers: headerless images that hold the disc track after track,
// every sector of the caller's geometry in place.
//
// Layout, for NC cylinders, NH heads, NS sectors per track numbered from F
// and sectors of Z bytes: track T of (cylinder c, head h) is
//   raw    (alternate sides)  T = c * NH + h
//   rawob  (out and back)     T = c for head 0, 2 * NC - 1 - c for any other
//   rawoo  (out and out)      T = h * NC + c
// (16-bit), and sector s lies at (T * NS + (s - F)) * Z (32-bit, s - F as an
// unsigned 16-bit value).  Under an extended-surface geometry, side h's
// sector numbers continue after those of the sides before it.  No header,
// no trailer, no gap between tracks.  The image records no geometry, so the
// raw driver accepts any file; reads do not check the address.
//
// An export without a geometry takes it from the boot sector, and refuses a
// file longer than that geometry covers (the rest would be lost; the user
// names the format instead).  An import with a geometry puts every sector
// where its number gives; one without lays the tracks back to back in the
// class's track order, each as its sectors in ascending order of their
// numbers.  A disc that the image could not give back whole (a sector
// outside the geometry or of another length, a number twice on a track) is
// refused before the file is touched.
#include "raw.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "tavrin/store/limits.h"

namespace tavrin {

namespace {

RawInstance *self_of(DriverInstance *self)
{
    if (!self)
        return nullptr;
    const DriverClass *cls = self->cls;
    return cls == &tav_class_raw || cls == &tav_class_rawoo || cls == &tav_class_rawob
               ? (RawInstance *)self
               : nullptr;
}

uint16_t track_number(uint8_t side_order, const DiscGeometry *g, uint16_t cylinder, uint16_t head)
{
    switch (side_order) {
    case SIDES_OUTBACK:
        return head == 0 ? cylinder : (uint16_t)(2 * g->cylinders - 1 - cylinder);
    case SIDES_OUTOUT:
        return (uint16_t)(head * g->cylinders + cylinder);
    default:
        return (uint16_t)(cylinder * g->heads + head);
    }
}

int raw_open_common(DriverInstance *self, const char *name, uint8_t side_order, DumpFn dump)
{
    RawInstance *ri = self_of(self);
    if (!ri || !name)
        return TAV_ERR_BAD_POINTER;
    ri->side_order = side_order;
    int rc = direct_open(&ri->image, name);
    if (rc)
        return rc;
    if (dump)
        direct_dump_raw(&ri->image, dump, "Raw / POSIX disk image");
    return TAV_ERR_NONE;
}

int raw_create_common(DriverInstance *self, const char *name, uint8_t side_order)
{
    RawInstance *ri = self_of(self);
    if (!ri || !name)
        return TAV_ERR_BAD_POINTER;
    ri->side_order = side_order;
    return direct_create(&ri->image, name);
}

int raw_open(DriverInstance *self, const char *name, DumpFn dump)
{
    return raw_open_common(self, name, SIDES_ALT, dump);
}
int rawoo_open(DriverInstance *self, const char *name, DumpFn dump)
{
    return raw_open_common(self, name, SIDES_OUTOUT, dump);
}
int rawob_open(DriverInstance *self, const char *name, DumpFn dump)
{
    return raw_open_common(self, name, SIDES_OUTBACK, dump);
}
int raw_create(DriverInstance *self, const char *name)
{
    return raw_create_common(self, name, SIDES_ALT);
}
int rawoo_create(DriverInstance *self, const char *name)
{
    return raw_create_common(self, name, SIDES_OUTOUT);
}
int rawob_create(DriverInstance *self, const char *name)
{
    return raw_create_common(self, name, SIDES_OUTBACK);
}

int raw_close(DriverInstance *self)
{
    RawInstance *ri = self_of(self);
    if (!ri)
        return TAV_ERR_BAD_POINTER;
    return direct_close(&ri->image);
}

int raw_read_sector(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t cylinder,
                    uint16_t head, uint16_t sector)
{
    RawInstance *ri = self_of(self);
    if (!ri || !g || !buf)
        return TAV_ERR_BAD_POINTER;
    return direct_read(&ri->image, raw_sector_offset(ri, g, cylinder, head, sector), buf,
                       g->secsize);
}

int raw_write_sector(DriverInstance *self, const DiscGeometry *g, const void *buf,
                     uint16_t cylinder, uint16_t head, uint16_t sector)
{
    RawInstance *ri = self_of(self);
    if (!ri || !g || !buf)
        return TAV_ERR_BAD_POINTER;
    if (int ready = direct_writable(&ri->image))
        return ready;
    uint16_t index = 0;
    if (!direct_sector_index(g, head, sector, &index))
        return TAV_ERR_MISSING_ADDRESS_MARK;
    return direct_write(&ri->image, raw_sector_offset(ri, g, cylinder, head, sector), buf,
                        g->secsize);
}

int raw_format_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                     uint16_t head, const SectorId *, uint8_t filler)
{
    RawInstance *ri = self_of(self);
    if (!ri || !g)
        return TAV_ERR_BAD_POINTER;
    if (int ready = direct_writable(&ri->image))
        return ready;
    uint32_t offset =
        raw_sector_offset(ri, g, cylinder, head, tav_recorded_sector(g, head, g->secbase));
    return direct_fill(&ri->image, offset, filler, (uint32_t)g->sectors * g->secsize);
}

int raw_seek_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder, uint16_t head)
{
    RawInstance *ri = self_of(self);
    if (!ri || !g)
        return TAV_ERR_BAD_POINTER;
    if (!ri->image.file)
        return TAV_ERR_NOT_READY;
    if (cylinder >= g->cylinders || head >= g->heads)
        return TAV_ERR_SEEK_FAIL;
    uint32_t offset = (uint32_t)track_number(ri->side_order, g, cylinder, head) * g->sectors *
                      g->secsize;
    return direct_seek(&ri->image, offset) ? TAV_ERR_SEEK_FAIL : TAV_ERR_NONE;
}

int raw_drive_status(DriverInstance *self, const DiscGeometry *g, uint16_t, uint8_t *status)
{
    RawInstance *ri = self_of(self);
    if (!ri || !g || !status)
        return TAV_ERR_BAD_POINTER;
    direct_drive_status(&ri->image, status);
    return TAV_ERR_NONE;
}

int raw_export_to_store(DriverInstance *self, BlockStore **out, const DiscGeometry *g)
{
    RawInstance *ri = self_of(self);
    if (!ri || !out)
        return TAV_ERR_BAD_POINTER;
    return direct_export_headerless(self, &ri->image, raw_read_sector, g, out);
}

// A short write inside an import is a failure of the file, not of a sector.
int import_write(DirectFile *f, uint32_t offset, const void *data, size_t n)
{
    int rc = direct_write(f, offset, data, n);
    return rc == TAV_ERR_MISSING_ADDRESS_MARK ? TAV_ERR_SYSTEM : rc;
}

int import_sectors(RawInstance *ri, BlockStore *store, uint16_t cylinder, uint16_t head,
                   const TrackHeader *track)
{
    const DiscGeometry *g = ri->import_geometry;
    if (cylinder >= g->cylinders || head >= g->heads)
        return TAV_ERR_NONE;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[g->secsize ? g->secsize : 1]);
    if (!buf)
        return TAV_ERR_OUT_OF_MEMORY;
    for (uint16_t i = 0; i < track->count; ++i) {
        const SectorEntry *e = &track->sectors[i];
        uint16_t index = 0;
        if (!direct_sector_index(g, head, e->id_sector, &index))
            continue;
        // The bytes after a shorter stored block stay 0xE5.
        int rc = direct_entry_bytes(store, e, buf.get(), g->secsize, DIRECT_FILL);
        if (rc)
            return rc;
        rc = import_write(&ri->image, raw_sector_offset(ri, g, cylinder, head, e->id_sector),
                          buf.get(), g->secsize);
        if (rc)
            return rc;
    }
    return TAV_ERR_NONE;
}

// What an image of the class can hold.  The file keeps no sector numbers
// and no lengths, only the data at the place the geometry gives it: with
// the caller's geometry every sector goes to the place its number gives,
// so the tracks must hold every number of the geometry at its length, and
// none beyond it.  Without one the tracks lie back to back and are read
// back by the geometry found for the file, so the disc must have one:
// every track of its extent with the same sectors, numbered as a run from
// the disc's first number, all of one length, on at most two heads.  Each
// sector's ID comes back as its place and length give it.
// Out-and-back order places two sides only, with a geometry or without.
StoreLimits import_limits(const RawInstance *ri, const DiscGeometry *g)
{
    StoreLimits l{};
    l.format = ri->side_order == SIDES_OUTBACK  ? "rawob"
               : ri->side_order == SIDES_OUTOUT ? "rawoo"
                                                : "raw";
    l.tracks = LIMIT_TRACKS_FULL;
    l.id_fixed = LIMIT_ID_CYLINDER | LIMIT_ID_HEAD | LIMIT_ID_SIZE;
    if (g) {
        l.cylinders = g->cylinders;
        l.heads = ri->side_order == SIDES_OUTBACK && g->heads > 2 ? 2 : g->heads;
        l.sectors = g->sectors;
        l.size = g->secsize;
        l.ids = LIMIT_IDS_ALL;
        l.first = static_cast<int16_t>(g->secbase);
        l.surface = g->sidedness == SIDES_EXTSURFACE;
    } else {
        l.heads = 2;
        l.sizes = LIMIT_SIZES_PER_DISC;
        l.ids = LIMIT_IDS_RUN;
        l.first = LIMIT_FIRST_LOWEST;
    }
    return l;
}

// Adds a sector's length to the total of the disc's bytes.
int add_length(BlockStore *, uint16_t, uint16_t, SectorEntry *entry, const TrackHeader *,
               void *context)
{
    *(uint64_t *)context += entry->data_length;
    return TAV_ERR_NONE;
}

// Without a geometry the tracks go back to back from the start of the file,
// in the class's track order, each as its sectors' data in ascending order
// of their numbers, every sector at its own length.  Written sector by
// sector, so that a track may be longer than 64K (a hard disc's).
int import_stream_track(RawInstance *ri, BlockStore *store, const TrackHeader *track)
{
    std::vector<const SectorEntry *> order;
    for (uint16_t i = 0; i < track->count; ++i)
        order.push_back(&track->sectors[i]);
    std::stable_sort(order.begin(), order.end(), [](const SectorEntry *a, const SectorEntry *b) {
        return a->id_sector < b->id_sector;
    });
    std::vector<uint8_t> buf;
    for (const SectorEntry *e : order) {
        if (!e->data_length)
            continue;
        buf.resize(e->data_length);
        int rc = direct_entry_bytes(store, e, buf.data(), e->data_length, -1);
        if (!rc)
            rc = import_write(&ri->image, ri->import_offset, buf.data(), buf.size());
        if (rc)
            return rc;
        ri->import_offset += e->data_length;
    }
    return TAV_ERR_NONE;
}

int raw_import_from_store(DriverInstance *self, BlockStore *store, const DiscGeometry *g)
{
    RawInstance *ri = self_of(self);
    if (!ri || !store)
        return TAV_ERR_BAD_POINTER;
    // Refuse a disc the image cannot hold before the old content goes.
    const StoreLimits limits = import_limits(ri, g);
    int rc = vstore_check_limits(store, &limits, tav_disc_name(self));
    uint64_t total = 0;
    if (!rc && !g)
        rc = vstore_foreach_sector(store, add_length, SIDES_ALT, &total);
    if (rc)
        return rc;
    if (!direct_in_reach(0, total))
        return vstore_refuse(limits.format, tav_disc_name(self),
                             "the image would be larger than 4 GiB");
    rc = direct_blank(&ri->image, 0, ri->image.length);
    if (rc)
        return rc;
    ri->import_geometry = g;
    ri->import_offset = 0;
    rc = vstore_foreach_track(store, raw_import_track, ri->side_order, ri);
    ri->import_geometry = nullptr;
    return direct_import_done(self, rc);
}

} // namespace

uint32_t raw_sector_offset(const RawInstance *self, const DiscGeometry *g, uint16_t cylinder,
                           uint16_t head, uint16_t sector)
{
    uint16_t index = 0;
    direct_sector_index(g, head, sector, &index);
    uint16_t track = track_number(self->side_order, g, cylinder, head);
    return ((uint32_t)track * g->sectors + index) * g->secsize;
}

int raw_import_track(BlockStore *store, uint16_t cylinder, uint16_t head, const TrackHeader *track,
                     void *context)
{
    RawInstance *ri = (RawInstance *)context;
    if (ri->image.read_only)
        return TAV_ERR_READ_ONLY;
    if (ri->import_geometry)
        return import_sectors(ri, store, cylinder, head, track);
    return import_stream_track(ri, store, track);
}

// The three orders of sides share every slot but open and create.
constexpr DriverClass raw_class(const char *names, const char *desc,
                                decltype(DriverClass::open) open,
                                decltype(DriverClass::create) create)
{
    return {
        .inst_size = tav_instance_size<RawInstance>(),
        .names = names,
        .desc = desc,
        .open = open,
        .create = create,
        .close = raw_close,
        .read_sector = raw_read_sector,
        .write_sector = raw_write_sector,
        .format_track = raw_format_track,
        .seek_track = raw_seek_track,
        .drive_status = raw_drive_status,
        .export_to_store = raw_export_to_store,
        .import_from_store = raw_import_from_store,
    };
}

const DriverClass tav_class_raw =
    raw_class("raw\0rawalt\0", "Raw file driver (alternate sides) ", raw_open, raw_create);

const DriverClass tav_class_rawoo =
    raw_class("rawoo\0", "Raw file driver (out and out) ", rawoo_open, rawoo_create);

const DriverClass tav_class_rawob =
    raw_class("rawob\0", "Raw file driver (out and back) ", rawob_open, rawob_create);

}  // namespace tavrin
