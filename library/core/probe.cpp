/* Geometry probing: finding a disc's geometry from the medium itself.
 *
 * tav_get_geometry asks the driver first; a driver without better
 * knowledge leaves the work to tav_probe_geometry, which reads the first
 * sector ID of the first track (sector numbering and size), picks a
 * built-in format from it, reads the first sector and runs the boot-sector
 * recognisers on it, recording what it learns of the file system as
 * generic "FS:" options.
 *
 * Recognisers (boot sector offsets):
 *   DOS      jump 0xE9/0xEB (or a bare BPB); BPB at 11: sector size 11,
 *            total sectors 19, sectors per track 24, heads 26; byte 511 a
 *            CP/M-86 format byte means CP/M-86 instead
 *   PCW/+3   a 10-byte disc format record at 0 (or at 128 behind a DOS
 *            jump with "CP/M" at 0x2B, "DSK" at 0x33, "CP/M" at 0x7C);
 *            a blank (0xE5) disc takes the default format record
 *   Apricot  printable 0-7; sector size 14, sectors 16, cylinders 18,
 *            heads 22; its BPB at 80
 *   0x18     byte 0 0x18; cylinders 2, heads 3, sectors 4
 *   Acorn    DFS catalogue in sectors 0 and 1 (256 bytes each); ADFS total
 *            sectors, 24-bit, at 0xFC
 *   CP/M-86  the format byte at 511
 *   Mac      boot block "LK" at 0, master directory block in sector 2
 * Every number taken from a boot sector is checked before it divides or
 * sizes anything. */
#include <cstring>
#include <memory>
#include <new>

#include "tavrin/boundary.h"
#include "tavrin/core/bytes.h"
#include "tavrin/driver.h"
#include "tavrin/formats.h"
#include "tavrin/probe.h"

namespace tavrin {

namespace {

constexpr size_t BOOT_SIZE = 512;
constexpr size_t DFS_SECTOR = 256;

/* DOS boot sector and its BPB. */
constexpr size_t DOS_BPB = 11;
constexpr size_t DOS_SECSIZE = 11;
constexpr size_t DOS_TOTAL = 19;
constexpr size_t DOS_MEDIA = 21;
constexpr size_t DOS_SECTORS = 24;
constexpr size_t DOS_HEADS = 26;
constexpr size_t DOS_HIDDEN_HI = 27;
constexpr uint8_t DOS_MIN_MEDIA = 0xF8;

/* Apricot boot sector. */
constexpr size_t APRICOT_SECSIZE = 14;
constexpr size_t APRICOT_SECTORS = 16;
constexpr size_t APRICOT_CYLINDERS = 18;
constexpr size_t APRICOT_HEADS = 22;
constexpr size_t APRICOT_BPB = 80;

/* PCW/+3 boot sector and disc format record. */
constexpr size_t PCW_SPEC_IN_BOOT = 128;
constexpr size_t PCW_SIG1 = 0x2B, PCW_SIG2 = 0x33, PCW_SIG3 = 0x7C;
constexpr size_t SPEC_TYPE = 0, SPEC_SIDES = 1, SPEC_TRACKS = 2, SPEC_SECTORS = 3,
                 SPEC_PSH = 4, SPEC_RWGAP = 8, SPEC_FMTGAP = 9;
constexpr uint8_t SPEC_HIGH_DENSITY = 0x40;

/* Boot sector beginning 0x18. */
constexpr uint8_t TYPE18_MARK = 0x18;
constexpr size_t TYPE18_CYLINDERS = 2, TYPE18_HEADS = 3, TYPE18_SECTORS = 4;

/* Acorn ADFS: total sectors, 24 bits little-endian, and the 800K marker. */
constexpr size_t ADFS_TOTAL = 0xFC;
constexpr size_t ADFS_MARK = 4;
constexpr uint8_t ADFS_MARK_BYTES[4] = {0x0A, 0x05, 0x02, 0x02};
constexpr uint8_t ADFS_D_BYTES[3] = {0xFD, 0xFF, 0xFF};

/* Acorn DFS catalogue. */
constexpr size_t DFS_TITLE0 = 8, DFS_TITLE1 = 4;
constexpr size_t DFS_FILE_BYTES = 5;   /* sector 1: eight times the file count */
constexpr size_t DFS_SIZE_HI = 6;      /* sector 1: bits 0-1 total sectors high */
constexpr size_t DFS_SIZE_LO = 7;
constexpr size_t DFS_ENTRY = 8;        /* entries start at 8 in both sectors */
constexpr unsigned DFS_MIN_TOTAL = 2, DFS_MAX_TOTAL = 800, DFS_BBC100_MAX = 400;

/* CP/M-86 format byte. */
constexpr size_t CPM86_FORMAT_BYTE = 511;
/* The format byte of a 160K CP/M-86 disc, and of any sector ending in zero. */
constexpr uint8_t CPM86_GUESSED_BYTE = 0x00;

/* Macintosh boot block and master directory block. */
constexpr uint8_t MAC_BOOT_SIG[5] = {0x4C, 0x4B, 0x60, 0x00, 0x00};
constexpr size_t MAC_BOOT_VERSION = 5;
constexpr size_t MDB_BLOCKS = 18, MDB_BLOCKSIZE = 20;
constexpr uint32_t MDB_MAX_800K = 1594, MDB_MAX_1440K = 2874, MDB_MAX_400K = 391;
constexpr uint32_t MAC_MDB_SECTOR = 2;

struct Cpm86Row {
    uint8_t byte;
    int format;
};

constexpr Cpm86Row cpm86_formats[] = {
    {0x00, FMT_IBM160}, {0x01, FMT_IBM320}, {0x0C, FMT_IBM1200}, {0x10, FMT_IBM360},
    {0x11, FMT_PCW720}, {0x40, FMT_IBM360}, {0x48, FMT_IBM720},  {0x90, FMT_IBM1440},
};

uint32_t get_le24(const uint8_t *p)
{
    return vstore_get_le16(p) | (static_cast<uint32_t>(p[2]) << 16);
}

/* Read/write and format gaps by sectors per track, for DOS and Apricot. */
void set_gaps(DiscGeometry *g, uint16_t sectors)
{
    switch (sectors) {
    case 8: g->rwgap = 0x2A; g->fmtgap = 0x50; break;
    case 9: g->rwgap = 0x2A; g->fmtgap = 0x52; break;
    case 10: g->rwgap = 0x0C; g->fmtgap = 0x17; break;
    case 15:
    case 18: g->rwgap = 0x1B; g->fmtgap = 0x50; break;
    default: g->rwgap = 0x2A; g->fmtgap = 0x52; break;
    }
}

/* The fields DOS and Apricot discs share. */
void set_pc_fields(DiscGeometry *g, uint16_t cylinders, uint16_t heads, uint16_t sectors,
                   uint16_t secsize)
{
    g->secsize = secsize;
    g->secbase = 1;
    g->heads = heads;
    g->sectors = sectors;
    g->cylinders = cylinders;
    g->datarate = sectors < 12 ? RATE_SD : RATE_HD;
    set_gaps(g, sectors);
    g->recmode = RECMODE_MFM;
    g->nomulti = 0;
}

bool valid_secsize(uint16_t size) { return size != 0 && size % 128 == 0; }

int load_format(DiscGeometry *g, int number)
{
    return tav_get_format(number, g, nullptr, nullptr);
}

/* A first sector that begins as a blank (formatted, never written) one:
 * the PCW recogniser then takes its default parameter record. */
bool is_blank_spec(const uint8_t *boot)
{
    static const uint8_t blank[10] = {0xE5, 0xE5, 0xE5, 0xE5, 0xE5,
                                      0xE5, 0xE5, 0xE5, 0xE5, 0xE5};
    return std::memcmp(boot, blank, sizeof blank) == 0;
}

int probe_pcw_boot(DiscGeometry *g, const uint8_t *boot)
{
    const uint8_t *spec = boot;
    if (is_blank_spec(boot)) {
        spec = pcw_default_spec;
    } else if (boot[0] == 0xE9 || boot[0] == 0xEA) {
        if (std::memcmp(boot + PCW_SIG1, "CP/M", 4) != 0 ||
            std::memcmp(boot + PCW_SIG2, "DSK", 3) != 0 ||
            std::memcmp(boot + PCW_SIG3, "CP/M", 4) != 0)
            return TAV_ERR_BAD_FORMAT;
        spec = boot + PCW_SPEC_IN_BOOT;
    }
    if (spec[SPEC_TYPE] != 0 && spec[SPEC_TYPE] != 3) return TAV_ERR_BAD_FORMAT;
    uint16_t heads;
    uint8_t sides;
    switch (spec[SPEC_SIDES] & 3) {
    case 0: heads = 1; sides = SIDES_ALT; break;
    case 1: heads = 2; sides = SIDES_ALT; break;
    case 2: heads = 2; sides = SIDES_OUTBACK; break;
    default: return TAV_ERR_BAD_FORMAT;
    }
    if (spec[SPEC_TRACKS] == 0 || spec[SPEC_SECTORS] == 0) return TAV_ERR_BAD_FORMAT;
    g->sidedness = sides;
    g->heads = heads;
    g->cylinders = spec[SPEC_TRACKS];
    g->sectors = spec[SPEC_SECTORS];
    g->secbase = 1;
    g->datarate = (spec[SPEC_SIDES] & SPEC_HIGH_DENSITY) ? RATE_HD : RATE_SD;
    g->recmode = RECMODE_MFM;
    g->nomulti = 0;
    g->rwgap = spec[SPEC_RWGAP];
    g->fmtgap = spec[SPEC_FMTGAP];
    g->secsize = tav_psh_to_size(spec[SPEC_PSH]);
    return TAV_ERR_NONE;
}

/* A boot sector beginning 0x18 gives cylinders, heads and sectors; its
 * sectors are taken to be 512 bytes. */
int probe_type18_boot(DiscGeometry *g, const uint8_t *boot)
{
    if (boot[0] != TYPE18_MARK) return TAV_ERR_BAD_FORMAT;
    const uint8_t cylinders = boot[TYPE18_CYLINDERS], heads = boot[TYPE18_HEADS],
                  sectors = boot[TYPE18_SECTORS];
    if (cylinders == 0 || heads == 0 || sectors == 0) return TAV_ERR_BAD_FORMAT;
    g->cylinders = cylinders;
    g->heads = heads;
    g->sectors = sectors;
    g->sidedness = SIDES_OUTOUT;
    g->secbase = 1;
    g->secsize = 512;
    g->datarate = RATE_SD;
    g->recmode = RECMODE_MFM;
    g->nomulti = 0;
    g->rwgap = 0x2A;
    g->fmtgap = 0x52;
    return TAV_ERR_NONE;
}

int probe_cpm86_boot(DiscGeometry *g, const uint8_t *boot)
{
    for (const Cpm86Row &row : cpm86_formats)
        if (row.byte == boot[CPM86_FORMAT_BYTE]) return load_format(g, row.format);
    return TAV_ERR_BAD_FORMAT;
}

/* The ADFS formats that a total sector count names. */
int adfs_format_by_total(DiscGeometry *g, uint32_t total, bool with_800k)
{
    switch (total) {
    case 640: return load_format(g, FMT_ACORN160);
    case 1280: return load_format(g, FMT_ACORN320);
    case 2560:
    case 2720: return load_format(g, FMT_ACORN640);
    case 3200:
        if (with_800k) return load_format(g, FMT_ACORN800);
        [[fallthrough]];
    default: return TAV_ERR_BAD_FORMAT;
    }
}

bool dfs_title_byte(uint8_t b) { return b == 0 || (b >= 0x1F && b <= 0x7E); }

bool dfs_name_byte(uint8_t b)
{
    return b >= 0x20 && b <= 0x7E && b != '.' && b != ':' && b != '"' && b != '#' && b != '*';
}

/* A sector buffer that a failed allocation leaves empty. */
struct SectorBuffer {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;

    bool allocate(size_t n)
    {
        data.reset(new (std::nothrow) uint8_t[n]());
        size = data ? n : 0;
        return data != nullptr;
    }
    uint8_t *get() { return data.get(); }
};

/* Reads a logical sector into buf at offset, refusing a geometry whose
 * sector would not fit. */
int read_into(DriverInstance *inst, const DiscGeometry *g, SectorBuffer &buf, size_t offset,
              uint32_t logical)
{
    if (offset + g->secsize > buf.size) return TAV_ERR_BAD_FORMAT;
    return tav_read_logical_sector(inst, g, buf.get() + offset, logical);
}

/* 256-byte sectors: an Acorn DFS disc (FM) or an ADFS one (MFM). */
int probe_256(DriverInstance *inst, DiscGeometry *g, SectorBuffer &buf)
{
    if ((g->recmode & RECMODE_MASK) == RECMODE_FM) {
        int rc = read_into(inst, g, buf, 0, 0);
        if (rc == 0) rc = read_into(inst, g, buf, DFS_SECTOR, 1);
        if (rc != 0) return rc;
        rc = tav_probe_dfs_catalogue(g, buf.get(), buf.get() + DFS_SECTOR);
        if (rc == 0) fsparam_dfs(inst, g, buf.get() + DFS_SECTOR);
        return rc;
    }
    if (load_format(g, FMT_ACORN160) != 0 || read_into(inst, g, buf, 0, 0) != 0)
        return TAV_ERR_BAD_FORMAT;
    return adfs_format_by_total(g, get_le24(buf.get() + ADFS_TOTAL), false);
}

/* 1024-byte sectors: Ampro 800K or Acorn ADFS 800K/1600K. */
int probe_1024(DriverInstance *inst, DiscGeometry *g, const SectorId &id)
{
    if ((id.sector & 0xF0) == 0x10) {
        int rc = load_format(g, FMT_AMPRO800);
        if (rc == 0) fsparam_cpm_format(inst, FMT_AMPRO800);
        return rc;
    }
    const uint8_t rate = g->datarate;
    int rc = load_format(g, rate == RATE_HD ? FMT_ACORN1600 : FMT_ACORN800);
    if (rc != 0) return rc;
    g->datarate = rate;
    SectorBuffer buf;
    if (!buf.allocate(g->secsize)) return TAV_ERR_OUT_OF_MEMORY;
    if (read_into(inst, g, buf, 0, 0) == 0) {
        if (rate == RATE_HD) return TAV_ERR_NONE;
        if (get_le24(buf.get() + ADFS_TOTAL) == 3200 ||
            std::memcmp(buf.get() + ADFS_MARK, ADFS_MARK_BYTES, sizeof ADFS_MARK_BYTES) == 0)
            return TAV_ERR_NONE;
    }
    g->secbase = 1;
    if (read_into(inst, g, buf, 0, 0) == 0 &&
        std::memcmp(buf.get(), ADFS_D_BYTES, sizeof ADFS_D_BYTES) == 0)
        return TAV_ERR_NONE;
    return TAV_ERR_BAD_FORMAT;
}

/* A Macintosh boot block in the first sector (in buf) with an MFS or HFS
 * master directory block in sector 2: 0 with the volume's geometry and
 * options, else TAV_ERR_BAD_FORMAT (or TAV_ERR_OUT_OF_MEMORY). */
int recognise_mac_volume(DriverInstance *inst, DiscGeometry *g, SectorBuffer &buf)
{
    if (g->secsize != BOOT_SIZE || !tav_is_mac_boot_block(buf.get())) return TAV_ERR_BAD_FORMAT;
    SectorBuffer mdb;
    if (!mdb.allocate(BOOT_SIZE)) return TAV_ERR_OUT_OF_MEMORY;
    if (read_into(inst, g, mdb, 0, MAC_MDB_SECTOR) != 0 || tav_probe_mac_mdb(g, mdb.get()) != 0)
        return TAV_ERR_BAD_FORMAT;
    fsparam_macfs(inst, g, mdb.get());
    return TAV_ERR_NONE;
}

/* Runs the other recognisers on the first sector (in buf) and sets the
 * options of the one that knows it. */
int recognise_first_sector(DriverInstance *inst, DiscGeometry *g, SectorBuffer &buf)
{
    const uint8_t *boot = buf.get();
    if (tav_probe_dos_boot(g, boot) == 0) {
        fsparam_fat(inst, g, boot + DOS_BPB);
        return TAV_ERR_NONE;
    }
    if (probe_pcw_boot(g, boot) == 0) {
        fsparam_cpm_spec(inst, g, boot);
        inst->geometry_guessed = is_blank_spec(boot);
        return TAV_ERR_NONE;
    }
    if (tav_probe_apricot_boot(g, boot) == 0) {
        fsparam_fat(inst, g, boot + APRICOT_BPB);
        return TAV_ERR_NONE;
    }
    if (probe_type18_boot(g, boot) == 0) return TAV_ERR_NONE;
    if (tav_probe_dfs_catalogue(g, boot, boot + DFS_SECTOR) == 0) {
        fsparam_dfs(inst, g, boot + DFS_SECTOR);
        return TAV_ERR_NONE;
    }
    int rc = probe_cpm86_boot(g, boot);
    if (rc == 0) {
        fsparam_cpm86(inst, g, boot);
        inst->geometry_guessed = boot[CPM86_FORMAT_BYTE] == CPM86_GUESSED_BYTE;
    }
    return rc;
}

} // namespace

int tav_geometry_is_guess(const DriverInstance *inst)
{
    return inst && inst->geometry_guessed ? 1 : 0;
}

extern "C" TAV_EXPORT int tav_get_geometry(DriverInstance *inst, DiscGeometry *g)
{
    return tavrin::guard([&]() -> int {
        if (!inst || !g || !inst->cls) return TAV_ERR_BAD_POINTER;
        *g = DiscGeometry{};
        inst->geometry_guessed = 0;
        if (const DriverClass *cls = TAV_SLOT(inst, probe_geometry)) {
            int rc = cls->probe_geometry(inst, g);
            if (rc != TAV_ERR_DISC_REJECTED && rc != TAV_ERR_NOT_SUPPORTED) return rc;
        }
        return tav_probe_geometry(inst, g);
    });
}

extern "C" TAV_EXPORT int tav_probe_geometry(DriverInstance *inst, DiscGeometry *g)
{
    return tavrin::guard([&]() -> int {
        if (!inst || !g || !inst->cls) return TAV_ERR_BAD_POINTER;
        *g = DiscGeometry{};
        inst->geometry_guessed = 0;
        int rc = load_format(g, FMT_PCW180);
        if (rc != 0) return rc;
        SectorBuffer buf;
        if (!buf.allocate(g->secsize)) return TAV_ERR_OUT_OF_MEMORY;

        /* The first ID, trying the other data rates and then FM. */
        SectorId id{};
        rc = tav_read_logical_sector_id(inst, g, 0, &id);
        if (rc == TAV_ERR_MISSING_ADDRESS_MARK) {
            g->datarate = RATE_HD;
            rc = tav_read_logical_sector_id(inst, g, 0, &id);
        }
        if (rc == TAV_ERR_MISSING_ADDRESS_MARK) {
            g->datarate = RATE_DD;
            rc = tav_read_logical_sector_id(inst, g, 0, &id);
        }
        if (rc == TAV_ERR_MISSING_ADDRESS_MARK) {
            load_format(g, FMT_BBC100);
            rc = tav_read_logical_sector_id(inst, g, 0, &id);
        }

        if (rc == TAV_ERR_NOT_SUPPORTED) {
            /* The driver cannot read IDs: try the first sector as format 0. */
            rc = load_format(g, FMT_PCW180);
            if (rc != 0) return rc;
        } else if (rc != 0) {
            return rc;
        } else if (id.secsize == 512 && (id.sector & 0xF0) == 0x10) {
            rc = load_format(g, FMT_AMPRO400D);
            if (rc == 0) fsparam_cpm_format(inst, FMT_AMPRO400D);
            return rc;
        } else if (id.secsize == 512 && (id.sector & 0xC0) == 0x40) {
            rc = load_format(g, FMT_CPCSYS);
            if (rc == 0) fsparam_cpm_spec(inst, g, cpc_system_spec);
            return rc;
        } else if (id.secsize == 512 && (id.sector & 0xC0) == 0xC0) {
            rc = load_format(g, FMT_CPCDATA);
            if (rc == 0) fsparam_cpm_spec(inst, g, cpc_data_spec);
            return rc;
        } else if (id.secsize == 256) {
            return probe_256(inst, g, buf);
        } else if (id.secsize == 1024) {
            return probe_1024(inst, g, id);
        } else if (id.secsize != 512) {
            return TAV_ERR_BAD_FORMAT;
        }

        rc = read_into(inst, g, buf, 0, 0);
        if (rc != 0) return rc;
        /* A Macintosh volume's geometry stands as its directory block gives it,
         * without the data-rate check below. */
        rc = recognise_mac_volume(inst, g, buf);
        if (rc != TAV_ERR_BAD_FORMAT) return rc;
        const uint8_t rate = g->datarate;
        rc = recognise_first_sector(inst, g, buf);

        /* A recogniser that chose another data rate: keep it only when the
         * first sector can be found at that rate. */
        if (rc == 0 && g->datarate != rate && g->secsize <= buf.size &&
            read_into(inst, g, buf, 0, 0) == TAV_ERR_MISSING_ADDRESS_MARK)
            g->datarate = rate;
        return rc;
    });
}

extern "C" TAV_EXPORT int tav_probe_dos_boot(DiscGeometry *g, const uint8_t *boot)
{
    if (!g || !boot) return TAV_ERR_BAD_POINTER;
    const bool jump = boot[0] == 0xE9 || boot[0] == 0xEB;
    const bool bare_bpb = vstore_get_le16(boot + DOS_SECSIZE) == 512 &&
                          boot[DOS_MEDIA] >= DOS_MIN_MEDIA && boot[DOS_HIDDEN_HI] == 0;
    const bool zero_start = boot[0] == 0 && boot[1] == 0 && boot[2] == 0;
    if (!jump && !bare_bpb && !zero_start) return TAV_ERR_BAD_FORMAT;

    const uint8_t last = boot[CPM86_FORMAT_BYTE];
    if (last == 0x90 || last == 0x48 || last == 0x0C) return TAV_ERR_BAD_FORMAT;

    const uint16_t secsize = vstore_get_le16(boot + DOS_SECSIZE);
    const uint16_t heads = vstore_get_le16(boot + DOS_HEADS);
    const uint16_t sectors = vstore_get_le16(boot + DOS_SECTORS);
    if (!valid_secsize(secsize) || heads == 0 || sectors == 0) return TAV_ERR_BAD_FORMAT;
    const uint16_t cylinders =
        static_cast<uint16_t>(vstore_get_le16(boot + DOS_TOTAL) / heads / sectors);
    set_pc_fields(g, cylinders, heads, sectors, secsize);
    return TAV_ERR_NONE;
}

extern "C" TAV_EXPORT int tav_probe_apricot_boot(DiscGeometry *g, const uint8_t *boot)
{
    if (!g || !boot) return TAV_ERR_BAD_POINTER;
    for (int i = 0; i < 8; ++i)
        if (boot[i] != 0 && (boot[i] < 0x20 || boot[i] > 0x7E)) return TAV_ERR_BAD_FORMAT;
    const uint16_t secsize = vstore_get_le16(boot + APRICOT_SECSIZE);
    const uint16_t heads = boot[APRICOT_HEADS];
    const uint16_t sectors = vstore_get_le16(boot + APRICOT_SECTORS);
    if (!valid_secsize(secsize) || heads == 0 || sectors == 0) return TAV_ERR_BAD_FORMAT;
    set_pc_fields(g, vstore_get_le16(boot + APRICOT_CYLINDERS), heads, sectors, secsize);
    return TAV_ERR_NONE;
}

extern "C" TAV_EXPORT int tav_probe_dfs_catalogue(DiscGeometry *g, const uint8_t *cat0, const uint8_t *cat1)
{
    if (!g || !cat0 || !cat1) return TAV_ERR_BAD_POINTER;
    for (size_t i = 0; i < DFS_TITLE0; ++i)
        if (!dfs_title_byte(cat0[i])) return TAV_ERR_BAD_FORMAT;
    for (size_t i = 0; i < DFS_TITLE1; ++i)
        if (!dfs_title_byte(cat1[i])) return TAV_ERR_BAD_FORMAT;
    if ((cat1[DFS_FILE_BYTES] & 7) != 0 || (cat1[DFS_SIZE_HI] & 0xCC) != 0)
        return TAV_ERR_BAD_FORMAT;
    const unsigned total = (cat1[DFS_SIZE_HI] & 3u) * 256u + cat1[DFS_SIZE_LO];
    if (total < DFS_MIN_TOTAL || total > DFS_MAX_TOTAL) return TAV_ERR_BAD_FORMAT;

    const unsigned files = cat1[DFS_FILE_BYTES] / 8u;   /* at most 31 */
    unsigned prev_start = 0;
    for (unsigned i = 0; i < files; ++i) {
        const uint8_t *name = cat0 + DFS_ENTRY + 8 * i;
        const uint8_t *attr = cat1 + DFS_ENTRY + 8 * i;
        const uint32_t length = attr[4] + attr[5] * 256u + ((attr[6] >> 4) & 3u) * 65536u;
        const unsigned start = (attr[6] & 3u) * 256u + attr[7];
        const uint32_t sectors = (length + 255) / 256;

        for (int k = 0; k < 8; ++k)
            if (!dfs_name_byte(k == 7 ? (name[k] & 0x7F) : name[k])) return TAV_ERR_BAD_FORMAT;
        for (unsigned j = 0; j < i; ++j) {
            const uint8_t *other = cat0 + DFS_ENTRY + 8 * j;
            if (std::memcmp(name, other, 7) == 0 && (name[7] & 0x7F) == (other[7] & 0x7F))
                return TAV_ERR_BAD_FORMAT;
        }
        if (start < 2 || start + sectors > total) return TAV_ERR_BAD_FORMAT;
        if (i > 0 && length != 0 && (start >= prev_start || start + sectors > prev_start))
            return TAV_ERR_BAD_FORMAT;
        prev_start = start;
    }

    int rc = load_format(g, total <= DFS_BBC100_MAX ? FMT_BBC100 : FMT_BBC200);
    if (rc != 0) return rc;
    const unsigned per_cylinder = unsigned{g->heads} * g->sectors;
    if (per_cylinder == 0) return TAV_ERR_BAD_FORMAT;
    g->cylinders = static_cast<uint16_t>(total / per_cylinder);
    return TAV_ERR_NONE;
}

int tav_is_mac_boot_block(const uint8_t *block)
{
    if (!block) return 0;
    return std::memcmp(block, MAC_BOOT_SIG, sizeof MAC_BOOT_SIG) == 0 &&
           (block[MAC_BOOT_VERSION] == 0x86 || block[MAC_BOOT_VERSION] == 0x84);
}

int tav_probe_mac_mdb(DiscGeometry *g, const uint8_t *mdb)
{
    if (!g || !mdb) return TAV_ERR_BAD_POINTER;
    const bool mfs = mdb[0] == 0xD2 && mdb[1] == 0xD7;
    const bool hfs = mdb[0] == 0x42 && mdb[1] == 0x44;
    if (!mfs && !hfs) return TAV_ERR_BAD_FORMAT;
    const uint32_t blocks = tav_get_be16(mdb + MDB_BLOCKS);
    const uint32_t block_size = tav_get_be32(mdb + MDB_BLOCKSIZE);
    if (block_size == 512 && blocks > MDB_MAX_800K && blocks <= MDB_MAX_1440K)
        return load_format(g, FMT_PCW1440);
    if (block_size == 1024 && blocks <= MDB_MAX_400K) return load_format(g, FMT_MAC400);
    if (block_size == 512 && blocks <= MDB_MAX_800K) return load_format(g, FMT_MAC800);
    return TAV_ERR_BAD_FORMAT;
}

int tav_probe_gcr_filesystem(DriverInstance *inst, const DiscGeometry *g)
{
    return tavrin::guard([&]() -> int {
        if (!inst || !g) return TAV_ERR_BAD_POINTER;
        if (g->secsize != BOOT_SIZE) return TAV_ERR_BAD_FORMAT;
        DiscGeometry work = *g;   /* the recogniser loads its own format into it */
        SectorBuffer buf;
        if (!buf.allocate(BOOT_SIZE)) return TAV_ERR_OUT_OF_MEMORY;
        if (read_into(inst, &work, buf, 0, 0) != 0) return TAV_ERR_BAD_FORMAT;
        return recognise_mac_volume(inst, &work, buf);
    });
}

int tav_gcr_mac_sectors(int cylinder)
{
    if (cylinder < 16) return 12;
    if (cylinder < 32) return 11;
    if (cylinder < 48) return 10;
    if (cylinder < 64) return 9;
    return 8;
}

namespace {

/* The recognisers for a boot sector in memory.  Without its last byte (a
 * shorter sector padded with zeros) there is no CP/M-86 format byte. */
int geometry_from_boot(DiscGeometry *g, const uint8_t *boot, bool has_format_byte)
{
    int rc = tav_probe_dos_boot(g, boot);
    if (rc == TAV_ERR_BAD_FORMAT) rc = probe_pcw_boot(g, boot);
    if (rc == TAV_ERR_BAD_FORMAT) rc = tav_probe_apricot_boot(g, boot);
    if (rc == TAV_ERR_BAD_FORMAT) rc = adfs_format_by_total(g, get_le24(boot + ADFS_TOTAL), true);
    if (rc == TAV_ERR_BAD_FORMAT &&
        std::memcmp(boot + ADFS_MARK, ADFS_MARK_BYTES, sizeof ADFS_MARK_BYTES) == 0)
        rc = load_format(g, FMT_ACORN800);
    if (rc == TAV_ERR_BAD_FORMAT) rc = tav_probe_dfs_catalogue(g, boot, boot + DFS_SECTOR);
    if (rc == TAV_ERR_BAD_FORMAT && has_format_byte) rc = probe_cpm86_boot(g, boot);
    if (rc == TAV_ERR_BAD_FORMAT) rc = probe_type18_boot(g, boot);
    return rc;
}

} // namespace

int tav_geometry_from_boot(DiscGeometry *g, const uint8_t *boot)
{
    if (!g || !boot) return TAV_ERR_BAD_POINTER;
    return geometry_from_boot(g, boot, true);
}

int tav_geometry_from_boot_len(DiscGeometry *g, const uint8_t *boot, size_t length)
{
    if (!g || (!boot && length)) return TAV_ERR_BAD_POINTER;
    if (length >= BOOT_SIZE) return geometry_from_boot(g, boot, true);
    uint8_t padded[BOOT_SIZE] = {};
    if (length) std::memcpy(padded, boot, length);
    return geometry_from_boot(g, padded, false);
}

}  // namespace tavrin
