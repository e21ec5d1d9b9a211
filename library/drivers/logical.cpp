// The logical driver: a headerless image whose sectors follow one another in
// the logical order of the caller's geometry.
//
// Layout: no header, no trailer.  The sector (cylinder, head, sector) lies at
// L x sector size, where L is the logical sector number that
// tav_sector_to_logical gives for it under the geometry's sidedness (so an
// out-and-back geometry puts cylinder 0 head 1 at the end of the image).
// Under extended surface, side 1's sectors are numbered on from side 0's.
// Any file is accepted; bytes beyond the last sector are never read.
#include "logical.h"

#include <memory>
#include <new>

#include "tavrin/store/limits.h"

namespace tavrin {

namespace {

LogicalInstance *self_of(DriverInstance *self)
{
    return self && self->cls == &tav_class_logical ? (LogicalInstance *)self : nullptr;
}

int sector_offset(const DiscGeometry *g, uint16_t cylinder, uint16_t head, uint16_t sector,
                  uint32_t *offset)
{
    uint32_t logical = 0;
    int rc = tav_sector_to_logical(g, cylinder, head, sector, &logical);
    if (rc)
        return rc;
    *offset = logical * g->secsize;
    return TAV_ERR_NONE;
}

int logical_open(DriverInstance *self, const char *name, DumpFn dump)
{
    LogicalInstance *li = self_of(self);
    if (!li || !name)
        return TAV_ERR_BAD_POINTER;
    int rc = direct_open(&li->image, name);
    if (rc)
        return rc;
    if (dump)
        direct_dump_raw(&li->image, dump, "Raw / logically ordered disk image");
    return TAV_ERR_NONE;
}

int logical_create(DriverInstance *self, const char *name)
{
    LogicalInstance *li = self_of(self);
    if (!li || !name)
        return TAV_ERR_BAD_POINTER;
    return direct_create(&li->image, name);
}

int logical_read_sector(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t cylinder,
                        uint16_t head, uint16_t sector)
{
    LogicalInstance *li = self_of(self);
    if (!li || !g || !buf)
        return TAV_ERR_BAD_POINTER;
    if (!li->image.file)
        return TAV_ERR_NOT_READY;
    uint32_t offset = 0;
    int rc = sector_offset(g, cylinder, head, sector, &offset);
    if (rc)
        return rc;
    return direct_read(&li->image, offset, buf, g->secsize);
}

int logical_write_sector(DriverInstance *self, const DiscGeometry *g, const void *buf,
                         uint16_t cylinder, uint16_t head, uint16_t sector)
{
    LogicalInstance *li = self_of(self);
    if (!li || !g || !buf)
        return TAV_ERR_BAD_POINTER;
    if (int ready = direct_writable(&li->image))
        return ready;
    uint32_t offset = 0;
    int rc = sector_offset(g, cylinder, head, sector, &offset);
    if (rc)
        return rc;
    return direct_write(&li->image, offset, buf, g->secsize);
}

int logical_format_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                         uint16_t head, const SectorId *, uint8_t filler)
{
    LogicalInstance *li = self_of(self);
    if (!li || !g)
        return TAV_ERR_BAD_POINTER;
    if (int ready = direct_writable(&li->image))
        return ready;
    uint32_t offset = 0;
    int rc = sector_offset(g, cylinder, head, tav_recorded_sector(g, head, g->secbase), &offset);
    if (rc)
        return rc;
    return direct_fill(&li->image, offset, filler, (uint32_t)g->sectors * g->secsize);
}

int logical_seek_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                       uint16_t head)
{
    LogicalInstance *li = self_of(self);
    if (!li || !g)
        return TAV_ERR_BAD_POINTER;
    if (cylinder >= g->cylinders || head >= g->heads)
        return TAV_ERR_SEEK_FAIL;
    if (!li->image.file)
        return TAV_ERR_NOT_READY;
    uint32_t offset = 0;
    if (sector_offset(g, cylinder, head, tav_recorded_sector(g, head, g->secbase), &offset) ||
        direct_seek(&li->image, offset))
        return TAV_ERR_SEEK_FAIL;
    return TAV_ERR_NONE;
}

int logical_export_to_store(DriverInstance *self, BlockStore **out, const DiscGeometry *g)
{
    LogicalInstance *li = self_of(self);
    if (!li || !out)
        return TAV_ERR_BAD_POINTER;
    return direct_export_headerless(self, &li->image, logical_read_sector, g, out);
}

int logical_import_from_store(DriverInstance *self, BlockStore *store, const DiscGeometry *g)
{
    LogicalInstance *li = self_of(self);
    if (!li || !store)
        return TAV_ERR_BAD_POINTER;
    if (!g)
        return TAV_ERR_BAD_FORMAT;
    if (!li->image.file)
        return TAV_ERR_NOT_READY;
    // Refuse a geometry that cannot place any sector before the old content
    // is overwritten.
    int rc = tav_sector_to_logical(g, 0, 0, g->secbase, nullptr);
    if (rc)
        return rc;
    if (!g->secsize)
        return TAV_ERR_BAD_PARAMETER;
    // Every sector needs its place in the geometry, and every place of a
    // stored track its sector (one missing would come back as filler).
    StoreLimits limits{};
    limits.format = "logical";
    limits.cylinders = g->cylinders;
    limits.heads = g->heads;
    limits.sectors = g->sectors;
    limits.size = g->secsize;
    limits.ids = LIMIT_IDS_ALL;
    limits.first = (int16_t)g->secbase;
    limits.surface = g->sidedness == SIDES_EXTSURFACE;
    rc = vstore_check_limits(store, &limits, tav_disc_name(self));
    if (rc)
        return rc;

    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[g->secsize]);
    if (!buf)
        return TAV_ERR_OUT_OF_MEMORY;
    rc = direct_blank(&li->image, 0, li->image.length);
    if (rc)
        return rc;

    li->import_geometry = g;
    li->import_buffer = buf.get();
    uint8_t order = g->sidedness == SIDES_OUTBACK || g->sidedness == SIDES_OUTOUT
                        ? g->sidedness
                        : (uint8_t)SIDES_ALT;
    rc = vstore_foreach_sector(store, logical_import_sector, order, li);
    li->import_geometry = nullptr;
    li->import_buffer = nullptr;
    return direct_import_done(self, rc);
}

} // namespace

int logical_import_sector(BlockStore *store, uint16_t cylinder, uint16_t head, SectorEntry *entry,
                          const TrackHeader *, void *context)
{
    LogicalInstance *li = (LogicalInstance *)context;
    const DiscGeometry *g = li->import_geometry;
    if (cylinder >= g->cylinders || head >= g->heads)
        return TAV_ERR_NONE;
    // A sector the geometry has no place for is left out, like a track
    // beyond its cylinders.
    uint16_t index = 0;
    if (!direct_sector_index(g, head, entry->id_sector, &index))
        return TAV_ERR_NONE;
    int rc = direct_entry_bytes(store, entry, li->import_buffer, g->secsize, -1);
    if (rc)
        return rc;
    return logical_write_sector(&li->head, g, li->import_buffer, cylinder, head, entry->id_sector);
}

const DriverClass tav_class_logical = {
    .inst_size = tav_instance_size<LogicalInstance>(),
    .names = "logical\0",
    .desc = "Raw file logical sector order",
    .open = logical_open,
    .create = logical_create,
    .close = direct_slot_close<LogicalInstance, tav_class_logical>,
    .read_sector = logical_read_sector,
    .write_sector = logical_write_sector,
    .format_track = logical_format_track,
    // no probe_geometry: the boot-sector probe serves
    .seek_track = logical_seek_track,
    .drive_status = direct_slot_drive_status<LogicalInstance, tav_class_logical>,
    .export_to_store = logical_export_to_store,
    .import_from_store = logical_import_from_store,
};

}  // namespace tavrin
