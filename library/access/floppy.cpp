// The PC BIOS floppy driver.
//
// It accepts a drive name "A:" .. and works sector by sector through the
// diskette service (INT 13h).  Before each call it fits the diskette
// parameter table (the 11 bytes behind the INT 1Eh vector) to the caller's
// geometry and puts the saved table back afterwards:
//   byte 3  size code          byte 6  data length (80h for 128-byte
//   byte 4  last sector number         sectors, else FFh)
//   byte 5  read/write gap     byte 7  format gap
//                              byte 8  format filler
// A table that begins C4h C4h is left alone.  The BIOS cannot read a
// sector ID, so the ID read looks for the first sector of a track by
// reading sectors 1, 41h and C1h.  The BIOS addresses cylinders, heads and
// sectors with 8 bits each; larger values are refused rather than wrapped.
#include "floppy.h"

#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "services.h"

namespace tavrin {

using tavrin::BiosServices;
using tavrin::Regs;

namespace {

constexpr int BIOS_TRIES = 3;
constexpr uint8_t FILLER_DEFAULT = 0xF6;
constexpr uint8_t DPT_SIZE_CODE = 3, DPT_EOT = 4, DPT_RW_GAP = 5, DPT_DATA_LENGTH = 6,
                  DPT_FORMAT_GAP = 7, DPT_FILLER = 8;
constexpr uint8_t FN_READ = 0x02, FN_WRITE = 0x03, FN_FORMAT = 0x05, FN_DRIVE_TYPE = 0x15,
                  FN_CHANGE_LINE = 0x16;
constexpr uint8_t ID_PROBE_SECTORS[] = {0x01, 0x41, 0xC1};

FloppyInstance *self_of(DriverInstance *self)
{
    return self && self->cls == &tav_class_floppy ? (FloppyInstance *)self : nullptr;
}

bool table_untouchable(const uint8_t *dpt) { return dpt[0] == 0xC4 && dpt[1] == 0xC4; }

/* Fits the parameter table to one call and puts it back when it ends. */
class DptPatch {
public:
    DptPatch(const DiscGeometry *g, uint8_t filler) : dpt_(tavrin::bios_services().diskette_parameter_table())
    {
        if (!dpt_ || table_untouchable(dpt_)) {
            dpt_ = nullptr;
            return;
        }
        memcpy(saved_, dpt_, sizeof saved_);
        uint8_t patched[tavrin::DPT_SIZE];
        memcpy(patched, saved_, sizeof patched);
        uint8_t psh = tav_size_to_psh(g->secsize);
        patched[DPT_SIZE_CODE] = psh;
        patched[DPT_EOT] = (uint8_t)g->sectors;
        patched[DPT_RW_GAP] = g->rwgap;
        patched[DPT_DATA_LENGTH] = psh == 0 ? 0x80 : 0xFF;
        patched[DPT_FORMAT_GAP] = g->fmtgap;
        patched[DPT_FILLER] = filler;
        memcpy(dpt_, patched, sizeof patched);
    }
    ~DptPatch()
    {
        if (dpt_) memcpy(dpt_, saved_, sizeof saved_);
    }
    DptPatch(const DptPatch &) = delete;
    DptPatch &operator=(const DptPatch &) = delete;

private:
    uint8_t *dpt_;
    uint8_t saved_[tavrin::DPT_SIZE];
};

/* A size the BIOS can transfer exactly: 128 << code. */
bool valid_size(uint16_t size) { return size && tav_psh_to_size(tav_size_to_psh(size)) == size; }

/* Up to three tries of one call; answers the final status (0 on success). */
uint8_t bios_try(Regs r)
{
    BiosServices &bios = tavrin::bios_services();
    Regs call = r;
    for (int i = 0; i < BIOS_TRIES; ++i) {
        call = r;
        bios.diskette(call);
        if (!call.carry) return 0;
    }
    return call.ah() ? call.ah() : 0xFF;
}

int transfer(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t cylinder,
             uint16_t head, uint16_t sector, bool write)
{
    FloppyInstance *fi = self_of(self);
    if (!fi || !g || !buf) return TAV_ERR_BAD_POINTER;
    if (write && fi->readonly) return TAV_ERR_READ_ONLY;
    if (cylinder > 0xFF || head > 0xFF || sector > 0xFF || !valid_size(g->secsize))
        return TAV_ERR_BAD_PARAMETER;
    DptPatch patch(g, FILLER_DEFAULT);
    Regs r;
    r.ax = (uint16_t)(((write ? FN_WRITE : FN_READ) << 8) | 1);
    r.cx = (uint16_t)((cylinder << 8) | sector);
    r.dx = (uint16_t)((head << 8) | (uint8_t)(fi->unit - 1));
    r.buffer = buf;
    return floppy_bios_error(bios_try(r));
}

int floppy_open(DriverInstance *self, const char *name, DumpFn)
{
    FloppyInstance *fi = self_of(self);
    if (!fi || !name) return TAV_ERR_BAD_POINTER;
    BiosServices &bios = tavrin::bios_services();
    // A machine whose serial-port table holds 1234h and 5678h has no BIOS
    // diskette service to offer.
    if (bios.data_area(1) <= 2 && bios.data_area(4) == 0x34 && bios.data_area(5) == 0x12 &&
        bios.data_area(6) == 0x78 && bios.data_area(7) == 0x56)
        return TAV_ERR_DISC_REJECTED;
    if (strlen(name) != 2 || name[1] != ':') return TAV_ERR_DISC_REJECTED;
    fi->unit = -1;
    // Bit 0 of the equipment list says whether there are diskette drives at
    // all; only then do bits 6-7 count them, less one.
    uint16_t equipment = bios.equipment_list();
    int drives = (equipment & 1) ? ((equipment >> 6) & 3) + 1 : 0;
    char letter = name[0];
    if (letter >= 'a' && letter <= 'z') letter = (char)(letter - 'a' + 'A');
    int unit = (uint8_t)letter - 0x40;
    if (unit < 1 || unit > drives) return TAV_ERR_DISC_REJECTED;
    fi->unit = (int16_t)unit;
    return TAV_ERR_NONE;
}

int floppy_create(DriverInstance *self, const char *name) { return floppy_open(self, name, nullptr); }

int floppy_close(DriverInstance *self) { return self_of(self) ? TAV_ERR_NONE : TAV_ERR_BAD_POINTER; }

int floppy_read_sector(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t cylinder,
                       uint16_t head, uint16_t sector)
{
    return transfer(self, g, buf, cylinder, head, sector, false);
}

int floppy_write_sector(DriverInstance *self, const DiscGeometry *g, const void *buf,
                        uint16_t cylinder, uint16_t head, uint16_t sector)
{
    return transfer(self, g, const_cast<void *>(buf), cylinder, head, sector, true);
}

int floppy_format_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                        uint16_t head, const SectorId *ids, uint8_t filler)
{
    FloppyInstance *fi = self_of(self);
    if (!fi || !g || !ids) return TAV_ERR_BAD_POINTER;
    if (fi->readonly) return TAV_ERR_READ_ONLY;
    if (cylinder > 0xFF || head > 0xFF || g->sectors > 0xFF || !valid_size(g->secsize))
        return TAV_ERR_BAD_PARAMETER;
    std::vector<uint8_t> fields(4u * g->sectors);
    DptPatch patch(g, filler);
    for (uint16_t i = 0; i < g->sectors; ++i) {
        fields[4 * i + 0] = (uint8_t)ids[i].cylinder;
        fields[4 * i + 1] = (uint8_t)ids[i].head;
        fields[4 * i + 2] = (uint8_t)ids[i].sector;
        fields[4 * i + 3] = tav_size_to_psh(ids[i].secsize);
    }
    Regs r;
    r.ax = (uint16_t)((FN_FORMAT << 8) | (uint8_t)g->sectors);
    r.cx = (uint16_t)(cylinder << 8);
    r.dx = (uint16_t)((head << 8) | (uint8_t)(fi->unit - 1));
    r.buffer = fields.data();
    return floppy_bios_error(bios_try(r));
}

int floppy_read_sector_id(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                          uint16_t head, SectorId *id)
{
    if (!g || !id) return TAV_ERR_BAD_POINTER;
    if (g->recmode != RECMODE_MFM) return TAV_ERR_MISSING_ADDRESS_MARK;
    if (!valid_size(g->secsize)) return TAV_ERR_BAD_PARAMETER;
    std::vector<uint8_t> scratch(g->secsize);
    int rc = 0;
    uint16_t tried = 0;
    for (uint8_t s : ID_PROBE_SECTORS) {
        tried = s;
        rc = floppy_read_sector(self, g, scratch.data(), cylinder, head, s);
        if (rc == 0) break;
    }
    id->cylinder = cylinder;
    id->head = head;
    id->sector = tried;
    id->secsize = g->secsize;
    return rc;
}

int floppy_drive_status(DriverInstance *self, const DiscGeometry *g, uint16_t, uint8_t *status)
{
    FloppyInstance *fi = self_of(self);
    if (!fi || !g || !status) return TAV_ERR_BAD_POINTER;
    if (fi->readonly) *status |= 0x40;
    DptPatch patch(g, FILLER_DEFAULT);
    BiosServices &bios = tavrin::bios_services();
    Regs r;
    r.ax = (uint16_t)((FN_DRIVE_TYPE << 8) | 0xFF);
    r.cx = 0xFFFF;
    r.dx = (uint8_t)(fi->unit - 1);
    bios.diskette(r);
    if (r.ah() == 0x00) {
        *status &= (uint8_t)~0x20;
    } else if (r.ah() == 0x02) {
        Regs c;
        c.ax = (uint16_t)(FN_CHANGE_LINE << 8);
        c.dx = (uint8_t)(fi->unit - 1);
        bios.diskette(c);
        if (c.ah() == 0x80) *status &= (uint8_t)~0x20;
    }
    return TAV_ERR_NONE;
}

} // namespace

int floppy_bios_error(uint8_t status)
{
    switch (status) {
    case 0x00: return TAV_ERR_NONE;
    case 0x01: return TAV_ERR_BAD_PARAMETER;
    case 0x02: return TAV_ERR_MISSING_ADDRESS_MARK;
    case 0x03: return TAV_ERR_READ_ONLY;
    case 0x04: return TAV_ERR_NO_DATA;
    case 0x06: return TAV_ERR_DISC_CHANGED;
    case 0x08:
    case 0x09: return TAV_ERR_OVERRUN;
    case 0x0C:
    case 0x40: return TAV_ERR_SEEK_FAIL;
    case 0x10: return TAV_ERR_DATA_ERROR;
    case 0x20: return TAV_ERR_CONTROLLER_FAILED;
    case 0x31:
    case 0x80: return TAV_ERR_NOT_READY;
    default: return TAV_ERR_UNKNOWN_CONTROLLER_ERROR;
    }
}

const DriverClass tav_class_floppy = {
    .inst_size = tav_instance_size<FloppyInstance>(),
    .names = "floppy\0",
    .desc = "PC BIOS floppy driver",
    .open = floppy_open,
    .create = floppy_create,
    .close = floppy_close,
    .read_sector = floppy_read_sector,
    .write_sector = floppy_write_sector,
    .format_track = floppy_format_track,
    .read_sector_id = floppy_read_sector_id,
    .drive_status = floppy_drive_status,
};

// A drive name ("A:") opens the device or file that plays the drive, for
// this class and the DOS drive class alike.  Detection passes a drive that
// is not there on to the file drivers, which then open the name itself.
int tav_drive_path(const DriverClass *, const char *name, int detecting, char **file, uint64_t *,
                   uint64_t *)
{
    *file = nullptr;
    if (!name || strlen(name) != 2 || name[1] != ':') return 0;
    const std::string device = tavrin::drive_device_path(name[0]);
    struct stat st;
    if (detecting && (device.empty() || stat(device.c_str(), &st) != 0)) return 0;
    if (!device.empty() && !(*file = tav_strdup(device.c_str()))) return 0;
    return 1;
}

}  // namespace tavrin
