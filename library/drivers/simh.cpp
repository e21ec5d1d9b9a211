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
// options, and the export stores them as a parameter block.  An import
// refuses a disc with a sector the fixed layout has no place for.
#include "simh.h"

namespace tavrin {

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

// The fixed CP/M parameters: SPT BSH BLM EXM - DSM DRM AL0 AL1 CKS OFF PSH PHM.
constexpr CpmParams DPB = {32, 4, 15, 0, 0, 495, 255, 0xF0, 0, 64, 6, 0, 0};

constexpr uint8_t TRAILER[TRAILER_SIZE] = {DIRECT_FILL, DIRECT_FILL, DIRECT_FILL, DIRECT_FILL};

// Counted in 32 bits throughout, so that no cylinder number wraps onto an
// earlier track; the largest address still lies far below 4 GiB.
uint32_t track_number(uint16_t cylinder, uint16_t head)
{
    return (uint32_t)cylinder * HEADS + head;
}

uint64_t sector_offset(uint16_t cylinder, uint16_t head, uint16_t sector)
{
    return (track_number(cylinder, head) * SECTORS + sector) * RECORD_SIZE + DATA_START;
}

constexpr DirectFixed FORMAT = {
    .cls = &tav_class_simh,
    .geometry = direct_cpm_geometry(CYLINDERS, HEADS, SECTORS, SECTOR_SIZE, RATE_DD),
    .seek_limit = SEEK_LIMIT,
    .sector_offset = sector_offset,
    .trailer = TRAILER,
    .trailer_size = TRAILER_SIZE,
    .export_info = {.store_geometry = 1,
                    .dpb = &DPB,
                    .rate = TRACK_RATE_SD,
                    .mode = TRACK_MODE_MFM,
                    .gap3 = TRACK_GAP3,
                    .filler = DIRECT_FILL},
    .import_refuses_read_only = 1,
    .import_trims_tail = 0,   /* the image keeps its length */
    .format = "SIMH",
};

SimhInstance *self_of(DriverInstance *self)
{
    return direct_fixed_self(&FORMAT, self);
}

int simh_open(DriverInstance *self, const char *name, DumpFn dump)
{
    SimhInstance *si = self_of(self);
    if (!si || !name)
        return TAV_ERR_BAD_POINTER;
    int rc = direct_open(&si->image, name);
    if (rc)
        return rc;
    direct_fixed_store_options(&FORMAT, self);
    if (dump)
        direct_dump_raw(&si->image, dump, "SIMH disk image");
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
    direct_fixed_store_options(&FORMAT, self);
    return TAV_ERR_NONE;
}

int simh_format_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                      uint16_t head, const SectorId *, uint8_t filler)
{
    const uint64_t offset = (uint64_t)track_number(cylinder, head) * TRACK_SIZE + DATA_START;
    return direct_fixed_format(&FORMAT, self, g, offset, FORMAT_LENGTH, filler);
}

} // namespace

const DriverClass tav_class_simh = {
    .inst_size = tav_instance_size<SimhInstance>(),
    .names = "simh\0SIMH\0",
    .desc = "SIMH disc image driver",
    .open = simh_open,
    .create = simh_create,
    .close = direct_slot_close<SimhInstance, tav_class_simh>,
    .read_sector = direct_slot_read_sector<FORMAT>,
    .write_sector = direct_slot_write_sector<FORMAT>,
    .format_track = simh_format_track,
    .probe_geometry = direct_slot_probe_geometry<FORMAT>,
    .seek_track = direct_slot_seek_track<FORMAT>,
    .drive_status = direct_slot_drive_status<SimhInstance, tav_class_simh>,
    .export_to_store = direct_slot_export_to_store<FORMAT>,
    .import_from_store = direct_slot_import_from_store<FORMAT>,
};

}  // namespace tavrin
