// The SIMH driver: the disc images of the SIMH Altair emulator.
//
// Layout: no header.  Track t = cylinder * 2 + head (127 cylinders, 2 heads)
// is 32 records of 137 bytes and starts at t * 4384; record r of track t
// starts at (t * 32 + r) * 137 and holds
//   0    3   not interpreted, never written
//   3  128   the sector's data
// 131    4   written as 0xE5 with every sector
// 135    2   not interpreted, never written
// The file may be shorter than the full 1113536 bytes: what it does not hold
// reads as 0xE5.  Any file is accepted.  The geometry and the CP/M
// parameters are fixed; open and create publish the parameters as generic
// options, and the export stores them as a parameter block.
#include "simh.h"

namespace {

constexpr uint16_t CYLINDERS = 127;
constexpr uint16_t HEADS = 2;
constexpr uint16_t SECTORS = 32;
constexpr uint16_t SECTOR_SIZE = 128;
constexpr uint32_t RECORD_SIZE = 137;
constexpr uint32_t DATA_START = 3;    /* data within the record */
constexpr uint32_t TRAILER_SIZE = 4;  /* 0xE5 bytes written after the data */
constexpr uint32_t TRACK_SIZE = SECTORS * RECORD_SIZE; /* 4384 */
/* A format fills from record 0's data to 33 bytes before the track's end. */
constexpr uint32_t FORMAT_LENGTH = TRACK_SIZE - DATA_START - 33; /* 4348 */
constexpr uint16_t SEEK_LIMIT = 128;
constexpr uint8_t TRACK_GAP3 = 0x52;

struct CpmOption {
    const char *name;
    int16_t value;
};

constexpr CpmOption CPM_OPTIONS[] = {
    {"FS:CP/M:BSH", 4},   {"FS:CP/M:BLM", 15},  {"FS:CP/M:EXM", 0},
    {"FS:CP/M:DSM", 495}, {"FS:CP/M:DRM", 255}, {"FS:CP/M:AL0", 240},
    {"FS:CP/M:AL1", 0},   {"FS:CP/M:CKS", 64},  {"FS:CP/M:OFF", 6},
};

CpmParams fixed_dpb()
{
    CpmParams p{};
    p.spt = 32;
    p.bsh = 4;
    p.blm = 15;
    p.exm = 0;
    p.dsm = 495;
    p.drm = 255;
    p.al0 = 0xF0;
    p.al1 = 0;
    p.cks = 64;
    p.off = 6;
    p.psh = 0;
    p.phm = 0;
    return p;
}

const uint8_t TRAILER[TRAILER_SIZE] = {DIRECT_FILL, DIRECT_FILL, DIRECT_FILL, DIRECT_FILL};

SimhInstance *self_of(DriverInstance *self)
{
    return self && self->cls == &tav_class_simh ? (SimhInstance *)self : nullptr;
}

void store_options(DriverInstance *self)
{
    for (const CpmOption &o : CPM_OPTIONS)
        tav_option_store(self, o.name, o.value, 1);
}

// Counted in 32 bits throughout, so that no cylinder number wraps onto an
// earlier track; the largest address still lies far below 4 GiB.
uint32_t track_number(uint16_t cylinder, uint16_t head)
{
    return (uint32_t)cylinder * HEADS + head;
}

uint32_t sector_offset(uint16_t cylinder, uint16_t head, uint16_t sector)
{
    return (track_number(cylinder, head) * SECTORS + sector) * RECORD_SIZE + DATA_START;
}

int simh_open(DriverInstance *self, const char *name, DumpFn dump)
{
    SimhInstance *si = self_of(self);
    if (!si || !name)
        return TAV_ERR_BAD_POINTER;
    int rc = direct_open(&si->image, name);
    if (rc)
        return rc;
    store_options(self);
    if (dump) {
        tav_dump_heading(dump, "SIMH disk image");
        tav_dump_file(dump, si->image.file, 0, -1, "Raw data");
        si->image.mode = DIRECT_POS_UNKNOWN;
    }
    return TAV_ERR_NONE;
}

int simh_create(DriverInstance *self, const char *name)
{
    SimhInstance *si = self_of(self);
    if (!si || !name)
        return TAV_ERR_BAD_POINTER;
    int rc = direct_create(&si->image, name);
    if (rc)
        return rc;
    store_options(self);
    return TAV_ERR_NONE;
}

int simh_close(DriverInstance *self)
{
    SimhInstance *si = self_of(self);
    if (!si)
        return TAV_ERR_BAD_POINTER;
    return direct_close(&si->image);
}

int simh_read_sector(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t cylinder,
                     uint16_t head, uint16_t sector)
{
    SimhInstance *si = self_of(self);
    if (!si || !g || !buf)
        return TAV_ERR_BAD_POINTER;
    uint16_t number = 0;
    int rc = direct_side_sector(g, head, sector, &number);
    if (rc)
        return rc;
    return direct_read_fill(&si->image, sector_offset(cylinder, head, number), buf, g->secsize);
}

int simh_write_sector(DriverInstance *self, const DiscGeometry *g, const void *buf,
                      uint16_t cylinder, uint16_t head, uint16_t sector)
{
    SimhInstance *si = self_of(self);
    if (!si || !g || !buf)
        return TAV_ERR_BAD_POINTER;
    uint16_t number = 0;
    int rc = direct_side_sector(g, head, sector, &number);
    if (rc)
        return rc;
    const uint32_t offset = sector_offset(cylinder, head, number);
    rc = direct_write(&si->image, offset, buf, g->secsize);
    if (rc)
        return rc;
    return direct_write(&si->image, offset + g->secsize, TRAILER, sizeof TRAILER);
}

int simh_format_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                      uint16_t head, const SectorId *, uint8_t filler)
{
    SimhInstance *si = self_of(self);
    if (!si || !g)
        return TAV_ERR_BAD_POINTER;
    const uint32_t offset = track_number(cylinder, head) * TRACK_SIZE + DATA_START;
    return direct_fill(&si->image, offset, filler, FORMAT_LENGTH);
}

int simh_probe_geometry(DriverInstance *self, DiscGeometry *g)
{
    if (!self_of(self) || !g)
        return TAV_ERR_BAD_POINTER;
    uint16_t noskip = g->noskip;
    *g = DiscGeometry{};
    g->sidedness = SIDES_ALT;
    g->cylinders = CYLINDERS;
    g->heads = HEADS;
    g->sectors = SECTORS;
    g->secbase = 0;
    g->secsize = SECTOR_SIZE;
    g->datarate = RATE_DD;
    g->rwgap = 42;
    g->fmtgap = 82;
    g->recmode = RECMODE_MFM;
    g->nomulti = 0;
    g->noskip = noskip;
    return TAV_ERR_NONE;
}

int simh_seek_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder, uint16_t)
{
    if (!self_of(self) || !g)
        return TAV_ERR_BAD_POINTER;
    return cylinder < SEEK_LIMIT ? TAV_ERR_NONE : TAV_ERR_SEEK_FAIL;
}

int simh_drive_status(DriverInstance *self, const DiscGeometry *g, uint16_t, uint8_t *status)
{
    SimhInstance *si = self_of(self);
    if (!si || !g || !status)
        return TAV_ERR_BAD_POINTER;
    direct_drive_status(&si->image, status);
    return TAV_ERR_NONE;
}

int simh_export_to_store(DriverInstance *self, BlockStore **out, const DiscGeometry *)
{
    if (!self_of(self) || !out)
        return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    DiscGeometry g{};
    simh_probe_geometry(self, &g);
    const CpmParams dpb = fixed_dpb();
    DirectExportInfo info{};
    info.store_geometry = 1;
    info.dpb = &dpb;
    info.rate = TRACK_RATE_SD;
    info.mode = TRACK_MODE_MFM;
    info.gap3 = TRACK_GAP3;
    info.filler = DIRECT_FILL;
    return direct_export_ex(self, simh_read_sector, &g, &info, out);
}

int simh_import_from_store(DriverInstance *self, BlockStore *store, const DiscGeometry *)
{
    SimhInstance *si = self_of(self);
    if (!si || !store)
        return TAV_ERR_BAD_POINTER;
    if (!si->image.file)
        return TAV_ERR_NOT_READY;
    if (si->image.read_only)
        return TAV_ERR_READ_ONLY;
    int rc = direct_blank(&si->image, 0, si->image.length);
    if (rc)
        return rc;
    rc = vstore_foreach_sector(store, simh_import_sector, SIDES_ALT, si);
    return direct_import_done(self, rc);
}

} // namespace

int simh_import_sector(BlockStore *store, uint16_t cylinder, uint16_t head, SectorEntry *entry,
                       const TrackHeader *, void *context)
{
    SimhInstance *si = (SimhInstance *)context;
    if (cylinder >= CYLINDERS || head >= HEADS || entry->id_sector >= SECTORS)
        return TAV_ERR_NONE;
    uint8_t buf[SECTOR_SIZE];
    int rc = direct_entry_bytes(store, entry, buf, SECTOR_SIZE, -1);
    if (rc)
        return rc;
    const uint32_t offset = sector_offset(cylinder, head, entry->id_sector);
    rc = direct_write(&si->image, offset, buf, SECTOR_SIZE);
    if (rc)
        return rc == TAV_ERR_MISSING_ADDRESS_MARK ? TAV_ERR_SYSTEM : rc;
    return direct_write(&si->image, offset + SECTOR_SIZE, TRAILER, sizeof TRAILER);
}

extern "C" const DriverClass tav_class_simh = {
    sizeof(SimhInstance),
    nullptr,
    "simh\0SIMH\0",
    "SIMH disc image driver",
    simh_open,
    simh_create,
    simh_close,
    simh_read_sector,
    simh_write_sector,
    simh_format_track,
    simh_probe_geometry,
    nullptr, /* read_sector_id */
    simh_seek_track,
    simh_drive_status,
    nullptr, /* read_sector_ext */
    nullptr, /* write_sector_ext */
    nullptr, /* read_track */
    nullptr, /* read_track_ext */
    nullptr, /* option_enum */
    nullptr, /* option_set */
    nullptr, /* option_get */
    nullptr, /* read_track_ids */
    nullptr, /* read_raw_track */
    simh_export_to_store,
    simh_import_from_store,
};
