// The MYZ80 driver: the hard-drive image of the MYZ80 CP/M emulator.
//
// Layout: a 256-byte header of 0xE5 bytes (the only signature), then one
// side of 64 cylinders of 128 sectors of 1024 bytes, sector s of cylinder c
// at 256 + (c * 128 + s) * 1024.  The head is not part of the address, and
// neither cylinder nor sector is checked: sector 128 of a cylinder is
// sector 0 of the next.  A complete image is 8388864 bytes, but the file may
// end earlier; what it does not hold reads as 0xE5.  The geometry and the
// CP/M parameters are fixed; open and create publish the parameters as
// generic options, and the export stores them as a parameter block.  An
// import refuses a disc with a sector the fixed layout has no place for.
#include "myz80.h"

#include <algorithm>

#include "tavrin/helpers.h"

namespace tavrin {

namespace {

constexpr uint32_t HEADER_SIZE = 256;
constexpr uint16_t CYLINDERS = 64;
constexpr uint16_t SECTORS = 128;
constexpr uint16_t SECTOR_SIZE = 1024;
constexpr uint32_t TRACK_SIZE = (uint32_t)SECTORS * SECTOR_SIZE; /* 0x20000 */
constexpr uint8_t TRACK_GAP3 = 0x52;

// The fixed CP/M parameters: SPT BSH BLM EXM - DSM DRM AL0 AL1 CKS OFF PSH PHM.
constexpr CpmParams DPB = {128, 5, 31, 1, 0, 2047, 1023, 0xFF, 0, 0x8000, 0, 3, 7};

// The head is not part of the address.
uint64_t sector_offset(uint16_t cylinder, uint16_t, uint16_t sector)
{
    return HEADER_SIZE + ((uint64_t)cylinder * SECTORS + sector) * SECTOR_SIZE;
}

uint64_t track_offset(uint16_t cylinder)
{
    return HEADER_SIZE + (uint64_t)cylinder * TRACK_SIZE;
}

constexpr DirectFixed FORMAT = {
    .cls = &tav_class_myz80,
    .geometry = direct_cpm_geometry(CYLINDERS, 1, SECTORS, SECTOR_SIZE, RATE_ED),
    .seek_limit = CYLINDERS,
    .sector_offset = sector_offset,
    .trailer = nullptr,
    .trailer_size = 0,
    .export_info = {.store_geometry = 1,
                    .dpb = &DPB,
                    .rate = TRACK_RATE_ED,
                    .mode = TRACK_MODE_MFM,
                    .gap3 = TRACK_GAP3,
                    .filler = DIRECT_FILL},
    .import_refuses_read_only = 0,   /* the blanking write fails instead */
    .import_trims_tail = 1,
    .format = "MYZ80",
};

Myz80Instance *self_of(DriverInstance *self)
{
    return direct_fixed_self(&FORMAT, self);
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
    direct_fixed_store_options(&FORMAT, self);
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
        tavrin::ErrnoKeeper keep;
        direct_close(&mi->image);
        return TAV_ERR_SYSTEM;
    }
    direct_fixed_store_options(&FORMAT, self);
    return TAV_ERR_NONE;
}

int myz80_format_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder, uint16_t,
                       const SectorId *, uint8_t filler)
{
    return direct_fixed_format(&FORMAT, self, g, track_offset(cylinder), TRACK_SIZE, filler);
}

} // namespace

const DriverClass tav_class_myz80 = {
    .inst_size = tav_instance_size<Myz80Instance>(),
    .names = "myz80\0MYZ80\0",
    .desc = "MYZ80 hard drive driver",
    .open = myz80_open,
    .create = myz80_create,
    .close = direct_slot_close<Myz80Instance, tav_class_myz80>,
    .read_sector = direct_slot_read_sector<FORMAT>,
    .write_sector = direct_slot_write_sector<FORMAT>,
    .format_track = myz80_format_track,
    .probe_geometry = direct_slot_probe_geometry<FORMAT>,
    .seek_track = direct_slot_seek_track<FORMAT>,
    .drive_status = direct_slot_drive_status<Myz80Instance, tav_class_myz80>,
    .export_to_store = direct_slot_export_to_store<FORMAT>,
    .import_from_store = direct_slot_import_from_store<FORMAT>,
};

}  // namespace tavrin
