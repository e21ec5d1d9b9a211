// The MYZ80 driver: the hard-drive image of the MYZ80 CP/M emulator.
//
// Layout: a 256-byte header of 0xE5 bytes (the only signature), then one
// side of 64 cylinders of 128 sectors of 1024 bytes, sector s of cylinder c
// at 256 + (c * 128 + s) * 1024.  The head is not part of the address, and
// neither cylinder nor sector is checked: sector 128 of a cylinder is
// sector 0 of the next.  A complete image is 8388864 bytes, but the file may
// end earlier; what it does not hold reads as 0xE5.  The geometry and the
// CP/M parameters are fixed; open and create publish the parameters as
// generic options, and the export stores them as a parameter block.
#include "myz80.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr uint32_t HEADER_SIZE = 256;
constexpr uint16_t CYLINDERS = 64;
constexpr uint16_t SECTORS = 128;
constexpr uint16_t SECTOR_SIZE = 1024;
constexpr uint32_t TRACK_SIZE = (uint32_t)SECTORS * SECTOR_SIZE; /* 0x20000 */
constexpr uint8_t TRACK_GAP3 = 0x52;

struct CpmOption {
    const char *name;
    int16_t value;
};

// The fixed CP/M parameters, in the order they are published.
constexpr CpmOption CPM_OPTIONS[] = {
    {"FS:CP/M:BSH", 5},   {"FS:CP/M:BLM", 31},  {"FS:CP/M:EXM", 1},
    {"FS:CP/M:DSM", 2047}, {"FS:CP/M:DRM", 1023}, {"FS:CP/M:AL0", 255},
    {"FS:CP/M:AL1", 0},   {"FS:CP/M:CKS", (int16_t)0x8000}, {"FS:CP/M:OFF", 0},
};

CpmParams fixed_dpb()
{
    CpmParams p{};
    p.spt = 128;
    p.bsh = 5;
    p.blm = 31;
    p.exm = 1;
    p.dsm = 2047;
    p.drm = 1023;
    p.al0 = 0xFF;
    p.al1 = 0;
    p.cks = 0x8000;
    p.off = 0;
    p.psh = 3;
    p.phm = 7;
    return p;
}

Myz80Instance *self_of(DriverInstance *self)
{
    return self && self->cls == &tav_class_myz80 ? (Myz80Instance *)self : nullptr;
}

void store_options(DriverInstance *self)
{
    for (const CpmOption &o : CPM_OPTIONS)
        tav_option_store(self, o.name, o.value, 1);
}

uint64_t sector_offset(uint16_t cylinder, uint16_t sector)
{
    return HEADER_SIZE + ((uint64_t)cylinder * SECTORS + sector) * SECTOR_SIZE;
}

uint64_t track_offset(uint16_t cylinder)
{
    return HEADER_SIZE + (uint64_t)cylinder * TRACK_SIZE;
}

int myz80_open(DriverInstance *self, const char *name, DumpFn)
{
    Myz80Instance *mi = self_of(self);
    if (!mi || !name)
        return TAV_ERR_BAD_POINTER;
    int rc = direct_open(&mi->image, name);
    if (rc)
        return rc;
    uint8_t header[HEADER_SIZE];
    rc = direct_read(&mi->image, 0, header, sizeof header);
    if (rc || std::any_of(header, header + HEADER_SIZE, [](uint8_t b) { return b != DIRECT_FILL; })) {
        direct_close(&mi->image);
        return rc == TAV_ERR_SYSTEM ? rc : TAV_ERR_DISC_REJECTED;
    }
    store_options(self);
    return TAV_ERR_NONE;
}

int myz80_create(DriverInstance *self, const char *name)
{
    Myz80Instance *mi = self_of(self);
    if (!mi || !name)
        return TAV_ERR_BAD_POINTER;
    int rc = direct_create(&mi->image, name);
    if (rc)
        return rc;
    if (direct_fill(&mi->image, 0, DIRECT_FILL, HEADER_SIZE) != TAV_ERR_NONE) {
        int saved = errno;
        direct_close(&mi->image);
        errno = saved;
        return TAV_ERR_SYSTEM;
    }
    store_options(self);
    return TAV_ERR_NONE;
}

int myz80_close(DriverInstance *self)
{
    Myz80Instance *mi = self_of(self);
    if (!mi)
        return TAV_ERR_BAD_POINTER;
    return direct_close(&mi->image);
}

int myz80_read_sector(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t cylinder,
                      uint16_t head, uint16_t sector)
{
    Myz80Instance *mi = self_of(self);
    if (!mi || !g || !buf)
        return TAV_ERR_BAD_POINTER;
    if (!mi->image.file)
        return TAV_ERR_NOT_READY;
    uint16_t number = 0;
    int rc = direct_side_sector(g, head, sector, &number);
    if (rc)
        return rc;
    uint64_t offset = sector_offset(cylinder, number);
    if (!direct_in_reach(offset, g->secsize))
        return TAV_ERR_BAD_PARAMETER;
    return direct_read_fill(&mi->image, (uint32_t)offset, buf, g->secsize);
}

int myz80_write_sector(DriverInstance *self, const DiscGeometry *g, const void *buf,
                       uint16_t cylinder, uint16_t head, uint16_t sector)
{
    Myz80Instance *mi = self_of(self);
    if (!mi || !g || !buf)
        return TAV_ERR_BAD_POINTER;
    if (!mi->image.file)
        return TAV_ERR_NOT_READY;
    if (mi->image.read_only)
        return TAV_ERR_READ_ONLY;
    uint16_t number = 0;
    int rc = direct_side_sector(g, head, sector, &number);
    if (rc)
        return rc;
    uint64_t offset = sector_offset(cylinder, number);
    if (!direct_in_reach(offset, g->secsize))
        return TAV_ERR_BAD_PARAMETER;
    return direct_write(&mi->image, (uint32_t)offset, buf, g->secsize);
}

int myz80_format_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder, uint16_t,
                       const SectorId *, uint8_t filler)
{
    Myz80Instance *mi = self_of(self);
    if (!mi || !g)
        return TAV_ERR_BAD_POINTER;
    if (!mi->image.file)
        return TAV_ERR_NOT_READY;
    if (mi->image.read_only)
        return TAV_ERR_READ_ONLY;
    uint64_t offset = track_offset(cylinder);
    if (!direct_in_reach(offset, TRACK_SIZE))
        return TAV_ERR_BAD_PARAMETER;
    return direct_fill(&mi->image, (uint32_t)offset, filler, TRACK_SIZE);
}

int myz80_probe_geometry(DriverInstance *self, DiscGeometry *g)
{
    if (!self_of(self) || !g)
        return TAV_ERR_BAD_POINTER;
    uint16_t noskip = g->noskip;
    *g = DiscGeometry{};
    g->sidedness = SIDES_ALT;
    g->cylinders = CYLINDERS;
    g->heads = 1;
    g->sectors = SECTORS;
    g->secbase = 0;
    g->secsize = SECTOR_SIZE;
    g->datarate = RATE_ED;
    g->rwgap = 42;
    g->fmtgap = 82;
    g->recmode = RECMODE_MFM;
    g->nomulti = 0;
    g->noskip = noskip;
    return TAV_ERR_NONE;
}

int myz80_seek_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder, uint16_t)
{
    if (!self_of(self) || !g)
        return TAV_ERR_BAD_POINTER;
    return cylinder < CYLINDERS ? TAV_ERR_NONE : TAV_ERR_SEEK_FAIL;
}

int myz80_drive_status(DriverInstance *self, const DiscGeometry *g, uint16_t, uint8_t *status)
{
    Myz80Instance *mi = self_of(self);
    if (!mi || !g || !status)
        return TAV_ERR_BAD_POINTER;
    direct_drive_status(&mi->image, status);
    return TAV_ERR_NONE;
}

int myz80_export_to_store(DriverInstance *self, BlockStore **out, const DiscGeometry *)
{
    if (!self_of(self) || !out)
        return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    DiscGeometry g{};
    myz80_probe_geometry(self, &g);
    const CpmParams dpb = fixed_dpb();
    DirectExportInfo info{};
    info.store_geometry = 1;
    info.dpb = &dpb;
    info.rate = TRACK_RATE_ED;
    info.mode = TRACK_MODE_MFM;
    info.gap3 = TRACK_GAP3;
    info.filler = DIRECT_FILL;
    return direct_export_ex(self, myz80_read_sector, &g, &info, out);
}

int myz80_import_from_store(DriverInstance *self, BlockStore *store, const DiscGeometry *)
{
    Myz80Instance *mi = self_of(self);
    if (!mi || !store)
        return TAV_ERR_BAD_POINTER;
    if (!mi->image.file)
        return TAV_ERR_NOT_READY;
    // The header is all 0xE5 too, so the whole file is blanked.
    int rc = direct_blank(&mi->image, 0, mi->image.length);
    if (rc)
        return rc;
    rc = vstore_foreach_sector(store, myz80_import_sector, SIDES_ALT, mi);
    return direct_import_done(self, rc);
}

} // namespace

int myz80_import_sector(BlockStore *store, uint16_t cylinder, uint16_t head, SectorEntry *entry,
                        const TrackHeader *, void *context)
{
    Myz80Instance *mi = (Myz80Instance *)context;
    if (mi->image.read_only)
        return TAV_ERR_READ_ONLY;
    if (cylinder >= CYLINDERS || head != 0 || entry->id_sector >= SECTORS)
        return TAV_ERR_NONE;
    uint8_t buf[SECTOR_SIZE];
    int rc = direct_entry_bytes(store, entry, buf, SECTOR_SIZE, -1);
    if (rc)
        return rc;
    const uint32_t offset = (uint32_t)sector_offset(cylinder, entry->id_sector);
    // Unwritten sectors past the end are left out, so the image ends after
    // the last sector that holds anything.
    if (offset >= mi->image.length &&
        std::all_of(buf, buf + SECTOR_SIZE, [](uint8_t b) { return b == DIRECT_FILL; }))
        return TAV_ERR_NONE;
    rc = direct_write(&mi->image, offset, buf, SECTOR_SIZE);
    return rc == TAV_ERR_MISSING_ADDRESS_MARK ? TAV_ERR_SYSTEM : rc;
}

extern "C" const DriverClass tav_class_myz80 = {
    sizeof(Myz80Instance),
    nullptr,
    "myz80\0MYZ80\0",
    "MYZ80 hard drive driver",
    myz80_open,
    myz80_create,
    myz80_close,
    myz80_read_sector,
    myz80_write_sector,
    myz80_format_track,
    myz80_probe_geometry,
    nullptr, /* read_sector_id */
    myz80_seek_track,
    myz80_drive_status,
    nullptr, /* read_sector_ext */
    nullptr, /* write_sector_ext */
    nullptr, /* read_track */
    nullptr, /* read_track_ext */
    nullptr, /* option_enum */
    nullptr, /* option_set */
    nullptr, /* option_get */
    nullptr, /* read_track_ids */
    nullptr, /* read_raw_track */
    myz80_export_to_store,
    myz80_import_from_store,
};
