// The DOS absolute-disk driver.
//
// A drive name "C:" is reached through DOS: absolute sectors are read and
// written with INT 25h/26h, falling back from the classic call (sectors
// below 65536) to the packet call (CX = FFFFh) and then to the extended
// call of INT 21h service 7305h.  The geometry comes from IOCTL 440Dh/0860h
// (get device parameters).  Disk I/O packet, 10 bytes, little-endian:
//   0  first sector (4)   4  count (2, always 1)   6  buffer (4, far)
// Device parameter block, 92 bytes, fields used:
//   7 bytes per sector (2)  15 total sectors (2)  20 sectors per track (2)
//   22 heads (2)  28 total sectors, large count (4)
// Under DOS 7.10 and later with a non-zero OEM number the logical volume is
// locked while the disc is open.
#include "int25.h"

#include <stdio.h>
#include <string.h>

#include "services.h"
#include "tavrin/boundary.h"
#include "tavrin/core/bytes.h"

namespace tavrin {

using tavrin::Regs;

namespace {

constexpr int PACKET_SIZE = 10, PACKET_SECTOR = 0, PACKET_COUNT = 4, PACKET_BUFFER = 6;
constexpr int DPB_SIZE = 92, DPB_BYTES_PER_SECTOR = 7, DPB_TOTAL16 = 15, DPB_SPT = 20,
              DPB_HEADS = 22, DPB_TOTAL32 = 28;
constexpr uint16_t IOCTL = 0x440D, IOCTL_GET_PARAMS = 0x0860, IOCTL_LOCK = 0x084A,
                   IOCTL_UNLOCK = 0x086A, EXT_ABS_IO = 0x7305;
constexpr uint16_t DOS_3_20 = 0x0314, DOS_7_10 = 0x070A;

Int25Instance *self_of(DriverInstance *self)
{
    return self && self->cls == &tav_class_int25 ? (Int25Instance *)self : nullptr;
}

/* Failures that the next, later form of the call may overcome. */
bool try_next_form(uint16_t ax) { return ax == 0x0001 || ax == 0x701F || ax == 0x0207; }

int int25_probe_geometry(DriverInstance *self, DiscGeometry *g)
{
    Int25Instance *ii = self_of(self);
    if (!ii || !g) return TAV_ERR_BAD_POINTER;
    if (ii->dos_version < DOS_3_20) return tav_probe_geometry(self, g);
    uint8_t block[DPB_SIZE] = {};
    Regs r;
    r.ax = IOCTL;
    r.bx = (uint16_t)(ii->drive + 1);
    r.cx = IOCTL_GET_PARAMS;
    r.buffer = block;
    tavrin::dos_services().int21(r);
    if (r.carry) {
        switch (r.ax) {
        case 1: return TAV_ERR_NOT_SUPPORTED;
        case 5: return TAV_ERR_ACCESS_DENIED;
        case 6: return TAV_ERR_EQUIPMENT_CHECK;
        default: return TAV_ERR_UNKNOWN_CONTROLLER_ERROR;
        }
    }
    uint16_t secsize = vstore_get_le16(block + DPB_BYTES_PER_SECTOR);
    uint16_t sectors = vstore_get_le16(block + DPB_SPT);
    uint16_t heads = vstore_get_le16(block + DPB_HEADS);
    uint32_t total = vstore_get_le16(block + DPB_TOTAL16);
    if (!total) total = vstore_get_le32(block + DPB_TOTAL32);
    // DOS reports what the volume's boot sector claims; a sector size that
    // is no power of two from 128 up would size every transfer wrongly.
    if (secsize < 128 || tav_psh_to_size(tav_size_to_psh(secsize)) != secsize)
        return TAV_ERR_IMAGE_CORRUPT;
    *g = DiscGeometry{};
    g->sidedness = SIDES_ALT;
    g->heads = heads;
    g->sectors = sectors;
    g->secsize = secsize;
    g->secbase = 1;
    uint32_t per_cylinder = (uint32_t)heads * sectors;  // 32 bits: no wrap
    uint32_t cylinders = per_cylinder ? total / per_cylinder : 0;
    g->cylinders = (uint16_t)(cylinders > 0xFFFF ? 0xFFFF : cylinders);
    g->datarate = RATE_SD;
    g->rwgap = 0x2A;
    g->fmtgap = 0x52;
    return TAV_ERR_NONE;
}

int int25_open(DriverInstance *self, const char *name, DumpFn)
{
    Int25Instance *ii = self_of(self);
    if (!ii || !name) return TAV_ERR_BAD_POINTER;
    if (strlen(name) != 2 || name[1] != ':') return TAV_ERR_DISC_REJECTED;
    char letter = name[0];
    if (letter >= 'a' && letter <= 'z') letter = (char)(letter - 'a' + 'A');
    ii->drive = (int16_t)(letter - 'A');
    tavrin::DosServices &dos = tavrin::dos_services();
    Regs v;
    v.ax = 0x3000;
    dos.int21(v);
    ii->dos_version = (uint16_t)((v.al() << 8) | v.ah());
    ii->dos_oem = (uint8_t)(v.bx >> 8);
    int rc = int25_probe_geometry(self, &ii->geometry);
    if (rc == TAV_ERR_NOT_SUPPORTED) return TAV_ERR_DISC_REJECTED;
    if (rc) return rc;
    if (ii->dos_version >= DOS_7_10 && ii->dos_oem != 0) {
        Regs l;
        l.ax = IOCTL;
        l.bx = (uint16_t)(ii->drive + 1);  // BH = 0: lock level 0
        l.cx = IOCTL_LOCK;
        dos.int21(l);
        if (l.carry) return TAV_ERR_ACCESS_DENIED;
        ii->locked = 1;
    }
    return TAV_ERR_NONE;
}

int int25_create(DriverInstance *self, const char *name) { return int25_open(self, name, nullptr); }

int int25_close(DriverInstance *self)
{
    Int25Instance *ii = self_of(self);
    if (!ii) return TAV_ERR_BAD_POINTER;
    if (ii->locked) {
        Regs u;
        u.ax = IOCTL;
        u.bx = (uint16_t)(ii->drive + 1);
        u.cx = IOCTL_UNLOCK;
        tavrin::dos_services().int21(u);
        if (u.carry) return TAV_ERR_DISC_REJECTED;
        ii->locked = 0;
    }
    return TAV_ERR_NONE;
}

int transfer(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t cylinder,
             uint16_t head, uint16_t sector, bool write)
{
    Int25Instance *ii = self_of(self);
    if (!ii || !g || !buf) return TAV_ERR_BAD_POINTER;
    if (g->sidedness > SIDES_EXTSURFACE) return TAV_ERR_BAD_PARAMETER;
    // The absolute sector is found by arithmetic, so an address outside the
    // geometry would land on another sector of the volume: it is not found,
    // as on a drive.  Under an extended surface the later sides continue
    // the numbering of the first.
    // DOS moves a whole sector of the volume's own size, whatever the
    // caller's buffer holds: a geometry of another sector size finds none.
    if (g->secsize != ii->geometry.secsize) return TAV_ERR_NO_DATA;
    int64_t in_track = (int64_t)sector - g->secbase;
    if (g->sidedness == SIDES_EXTSURFACE) in_track -= (int64_t)head * g->sectors;
    if (cylinder >= g->cylinders || head >= g->heads || in_track < 0 || in_track >= g->sectors)
        return TAV_ERR_NO_DATA;
    uint64_t absolute = ((uint64_t)cylinder * g->heads + head) * g->sectors + (uint64_t)in_track;
    if (absolute > UINT32_MAX) return TAV_ERR_NO_DATA;  // past what a packet can name
    uint8_t packet[PACKET_SIZE] = {};
    vstore_put_le32((uint32_t)absolute, packet + PACKET_SECTOR);
    vstore_put_le16(1, packet + PACKET_COUNT);
    return int25_dos_error(int25_abs_disk_io(ii->drive, write, packet, buf));
}

int int25_read_sector(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t cylinder,
                      uint16_t head, uint16_t sector)
{
    return transfer(self, g, buf, cylinder, head, sector, false);
}

int int25_write_sector(DriverInstance *self, const DiscGeometry *g, const void *buf,
                       uint16_t cylinder, uint16_t head, uint16_t sector)
{
    return transfer(self, g, const_cast<void *>(buf), cylinder, head, sector, true);
}

int int25_format_track(DriverInstance *, const DiscGeometry *, uint16_t, uint16_t,
                       const SectorId *, uint8_t)
{
    return TAV_ERR_NOT_SUPPORTED;
}

} // namespace

uint16_t int25_abs_disk_io(int drive, int write, uint8_t *packet, void *buffer)
{
    tavrin::DosServices &dos = tavrin::dos_services();
    auto call = [&](Regs &r) { write ? dos.abs_write(r) : dos.abs_read(r); };
    // A host address does not fit the packet's far pointer; the service
    // takes the buffer beside the packet.
    vstore_put_le32(0, packet + PACKET_BUFFER);
    uint32_t first = vstore_get_le32(packet + PACKET_SECTOR);
    if (first < 0x10000) {
        Regs r;
        r.ax = (uint16_t)(uint8_t)drive;
        r.cx = 1;
        r.dx = (uint16_t)first;
        r.buffer = buffer;
        call(r);
        if (!r.carry) return 0;
        if (!try_next_form(r.ax)) return r.ax;
    }
    Regs p;
    p.ax = (uint16_t)(uint8_t)drive;
    p.cx = 0xFFFF;
    p.buffer = packet;
    p.transfer = buffer;
    call(p);
    if (!p.carry) return 0;
    if (!try_next_form(p.ax)) return p.ax;
    Regs x;
    x.ax = EXT_ABS_IO;
    x.dx = (uint16_t)(uint8_t)(drive + 1);
    x.cx = 0xFFFF;
    x.si = write ? 1 : 0;
    x.buffer = packet;
    x.transfer = buffer;
    dos.int21(x);
    return x.carry ? (x.ax ? x.ax : 0xFFFF) : 0;
}

int int25_dos_error(uint16_t word)
{
    if (word == 0) return TAV_ERR_NONE;
    switch (word >> 8) {
    case 0x01: return TAV_ERR_BAD_PARAMETER;
    case 0x02: return TAV_ERR_MISSING_ADDRESS_MARK;
    case 0x03: return TAV_ERR_READ_ONLY;
    case 0x04: return TAV_ERR_NO_DATA;
    case 0x08: return TAV_ERR_OVERRUN;
    case 0x10: return TAV_ERR_DATA_ERROR;
    case 0x20: return TAV_ERR_CONTROLLER_FAILED;
    case 0x40: return TAV_ERR_SEEK_FAIL;
    case 0x80: return TAV_ERR_NOT_READY;
    default:
        tav_message("Unknown INT25/26 error 0x%04x\n", word);
        return TAV_ERR_UNKNOWN_CONTROLLER_ERROR;
    }
}

const DriverClass tav_class_int25 = {
    .inst_size = tav_instance_size<Int25Instance>(),
    .names = "int25\0",
    .desc = "DOS INT 25/26 driver",
    .open = int25_open,
    .create = int25_create,
    .close = int25_close,
    .read_sector = int25_read_sector,
    .write_sector = int25_write_sector,
    .format_track = int25_format_track,
    .probe_geometry = int25_probe_geometry,
};

}  // namespace tavrin
