// The Gotek drivers: one floppy image of a collection file that holds many
// of them one after another in slots of fixed size.
//
// Disc names: a prefix, the collection's file name, a comma and the slot
// number 0 to 999, e.g. "gotek:coll.img,12".  The prefix (exact case) picks
// the class and the slot layout:
//   "gotek:", "gotek144:", "gotek1440:"  1440K images in 1536K slots, 18 sectors
//   "gotek72:", "gotek720:"              720K images in 1024K slots, 9 sectors
// Every image is headerless, two sides in alternate order, sectors numbered
// from 1, 512 bytes each: sector s of (c, h) lies at
//   slot offset + ((c * 2 + h) * sectors per track + (s - 1)) * 512
// with sector 0 taken as sector 1.  A 1536K slot holds 85 whole cylinders, a
// 1024K slot 113.  Sector operations stay inside the selected slot: an
// address past its end is refused rather than reaching into the next image.
// The option "GOTEK:PARTITION" selects another slot of the open collection.
#include "gotek.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "tavrin/formats.h"
#include "tavrin/helpers.h"
#include "tavrin/store/limits.h"
#include "tavrin/probe.h"
#include "tavrin/rewrite.h"

namespace tavrin {

namespace {

constexpr uint16_t GOTEK_SECTOR_SIZE = 512;
constexpr uint16_t GOTEK_SIDES = 2;

struct GotekPrefix {
    const char *text;
    const DriverClass *cls;
    uint32_t slot_size;
    uint16_t sectors;
};

const GotekPrefix gotek_prefixes[] = {
    {"gotek:", &tav_class_gotek, 0x180000, 18},
    {"gotek144:", &tav_class_gotek, 0x180000, 18},
    {"gotek1440:", &tav_class_gotek, 0x180000, 18},
    {"gotek72:", &tav_class_gotek72, 0x100000, 9},
    {"gotek720:", &tav_class_gotek72, 0x100000, 9},
};

// The built-in format each class starts its export geometry from, with the
// cylinder count of its whole slot.
constexpr int GOTEK1440_FORMAT = FMT_PCW1440;
constexpr int GOTEK720_FORMAT = FMT_PCW720;

GotekInstance *self_of(DriverInstance *self)
{
    if (!self)
        return nullptr;
    return self->cls == &tav_class_gotek || self->cls == &tav_class_gotek72
               ? (GotekInstance *)self
               : nullptr;
}

uint32_t track_bytes(const GotekInstance *gi)
{
    return (uint32_t)gi->sectors * GOTEK_SECTOR_SIZE;
}

// Whole cylinders that fit in one slot.
uint16_t slot_cylinders(const GotekInstance *gi)
{
    return (uint16_t)(gi->slot_size / (GOTEK_SIDES * track_bytes(gi)));
}

// The slot's own sector number for a number as the caller gives it: under
// an extended-surface geometry side 1 continues after side 0's sectors.
uint16_t side_sector(const DiscGeometry *g, uint16_t head, uint16_t sector)
{
    if (g && g->sidedness == SIDES_EXTSURFACE)
        return (uint16_t)(sector - head * g->sectors);
    return sector;
}

// The offset of byte 0 of track (cylinder, head) of the slot, and whether
// count bytes from there lie inside the slot.
int slot_position(const GotekInstance *gi, uint16_t cylinder, uint16_t head, uint32_t index,
                  uint32_t count, uint32_t *offset)
{
    uint64_t track = (uint64_t)cylinder * GOTEK_SIDES + head;
    uint64_t start = (track * gi->sectors + index) * GOTEK_SECTOR_SIZE;
    if (start + count > gi->slot_size)
        return TAV_ERR_SEEK_FAIL;
    *offset = gi->slot_offset + (uint32_t)start;
    return TAV_ERR_NONE;
}

void select_slot(GotekInstance *gi, uint16_t slot)
{
    gi->slot = slot;
    gi->slot_offset = (uint32_t)slot * gi->slot_size;
}

int gotek_open(DriverInstance *self, const char *name, DumpFn)
{
    return gotek_open_common(self, name, 0);
}

int gotek_create(DriverInstance *self, const char *name)
{
    return gotek_open_common(self, name, 1);
}

int gotek_close(DriverInstance *self)
{
    GotekInstance *gi = self_of(self);
    if (!gi)
        return TAV_ERR_BAD_POINTER;
    free(gi->collection);
    gi->collection = nullptr;
    return direct_close(&gi->image);
}

int gotek_read_sector(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t cylinder,
                      uint16_t head, uint16_t sector)
{
    GotekInstance *gi = self_of(self);
    if (!gi || !g || !buf)
        return TAV_ERR_BAD_POINTER;
    if (!gi->image.file)
        return TAV_ERR_NOT_READY;
    uint32_t offset = 0;
    int rc = gotek_sector_offset(gi, cylinder, head, side_sector(g, head, sector), &offset);
    if (rc)
        return rc;
    const size_t n = std::min<size_t>(g->secsize, GOTEK_SECTOR_SIZE);
    rc = direct_read(&gi->image, offset, buf, n);
    if (rc)
        return rc;
    return g->secsize > GOTEK_SECTOR_SIZE ? TAV_ERR_DATA_ERROR : TAV_ERR_NONE;
}

int gotek_write_sector(DriverInstance *self, const DiscGeometry *g, const void *buf,
                       uint16_t cylinder, uint16_t head, uint16_t sector)
{
    GotekInstance *gi = self_of(self);
    if (!gi || !g || !buf)
        return TAV_ERR_BAD_POINTER;
    if (gi->image.read_only)
        return TAV_ERR_READ_ONLY;
    sector = side_sector(g, head, sector);
    if (sector == 0 || sector > gi->sectors)
        return TAV_ERR_MISSING_ADDRESS_MARK;
    if (!gi->image.file)
        return TAV_ERR_NOT_READY;
    uint32_t offset = 0;
    int rc = gotek_sector_offset(gi, cylinder, head, sector, &offset);
    if (rc)
        return rc;
    const size_t n = std::min<size_t>(g->secsize, GOTEK_SECTOR_SIZE);
    rc = direct_write(&gi->image, offset, buf, n);
    if (rc)
        return rc;
    // Only 512 bytes of a larger sector have a place in the slot.
    return g->secsize > GOTEK_SECTOR_SIZE ? TAV_ERR_DATA_ERROR : TAV_ERR_NONE;
}

int gotek_format_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                       uint16_t head, const SectorId *, uint8_t filler)
{
    GotekInstance *gi = self_of(self);
    if (!gi || !g)
        return TAV_ERR_BAD_POINTER;
    if (gi->image.read_only)
        return TAV_ERR_READ_ONLY;
    if (!gi->image.file)
        return TAV_ERR_NOT_READY;
    uint32_t offset = 0;
    int rc = slot_position(gi, cylinder, head, 0, track_bytes(gi), &offset);
    if (rc)
        return rc;
    return direct_fill(&gi->image, offset, filler, track_bytes(gi));
}

int gotek_seek_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                     uint16_t head)
{
    GotekInstance *gi = self_of(self);
    if (!gi || !g)
        return TAV_ERR_BAD_POINTER;
    if (cylinder >= g->cylinders || head >= g->heads)
        return TAV_ERR_SEEK_FAIL;
    if (!gi->image.file)
        return TAV_ERR_NOT_READY;
    uint32_t offset = 0;
    if (slot_position(gi, cylinder, head, 0, track_bytes(gi), &offset) ||
        direct_seek(&gi->image, offset))
        return TAV_ERR_SEEK_FAIL;
    return TAV_ERR_NONE;
}

int gotek_drive_status(DriverInstance *self, const DiscGeometry *g, uint16_t, uint8_t *status)
{
    GotekInstance *gi = self_of(self);
    if (!gi || !g || !status)
        return TAV_ERR_BAD_POINTER;
    direct_drive_status(&gi->image, status);
    return TAV_ERR_NONE;
}

int gotek_option_enum(DriverInstance *self, int index, const char **name)
{
    if (!self_of(self))
        return TAV_ERR_BAD_POINTER;
    if (index != 0)
        return TAV_ERR_FEATURE_NOT_AVAILABLE;
    if (name)
        *name = GOTEK_OPTION_PARTITION;
    return TAV_ERR_NONE;
}

int gotek_option_set(DriverInstance *self, const char *name, int16_t value)
{
    GotekInstance *gi = self_of(self);
    if (!gi || !name)
        return TAV_ERR_BAD_POINTER;
    if (strcmp(name, GOTEK_OPTION_PARTITION) != 0)
        return TAV_ERR_FEATURE_NOT_AVAILABLE;
    if (value < 0 || value > GOTEK_MAX_SLOT)
        return TAV_ERR_BAD_FEATURE_VALUE;
    select_slot(gi, (uint16_t)value);
    return TAV_ERR_NONE;
}

int gotek_option_get(DriverInstance *self, const char *name, int16_t *value)
{
    GotekInstance *gi = self_of(self);
    if (!gi || !name)
        return TAV_ERR_BAD_POINTER;
    if (strcmp(name, GOTEK_OPTION_PARTITION) != 0)
        return TAV_ERR_FEATURE_NOT_AVAILABLE;
    if (value)
        *value = (int16_t)gi->slot;
    return TAV_ERR_NONE;
}

int gotek_export_to_store(DriverInstance *self, BlockStore **out, const DiscGeometry *g)
{
    GotekInstance *gi = self_of(self);
    if (!gi || !out)
        return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    DiscGeometry own{};
    if (!g) {
        int rc = gotek_default_geometry(self, &own);
        if (rc)
            return rc;
    }
    return direct_export(self, gotek_read_sector, g ? g : &own, 1, out);
}

// Whether the slot has a place for a stored sector: its track within the
// slot's cylinders and two sides, its number within the slot's sectors,
// and its length the slot's.
int slot_place_sector(BlockStore *, uint16_t cylinder, uint16_t head, SectorEntry *entry,
                      const TrackHeader *, void *context)
{
    const GotekInstance *gi = (const GotekInstance *)context;
    const uint16_t sector = side_sector(gi->import_geometry, head, entry->id_sector);
    if (cylinder >= slot_cylinders(gi) || head >= GOTEK_SIDES)
        return vstore_refuse("Gotek", tav_disc_name(&gi->head),
                             "cylinder %u head %u lies beyond the slot's %u cylinders of %u sides",
                             cylinder, head, slot_cylinders(gi), GOTEK_SIDES);
    if (sector == 0 || sector > gi->sectors || entry->data_length != GOTEK_SECTOR_SIZE)
        return vstore_refuse("Gotek", tav_disc_name(&gi->head),
                             "sector %u (%u bytes) of cylinder %u head %u has no place in the "
                             "slot's tracks of %u sectors of %u bytes",
                             entry->id_sector, entry->data_length, cylinder, head, gi->sectors,
                             GOTEK_SECTOR_SIZE);
    return TAV_ERR_NONE;
}

int gotek_import_from_store(DriverInstance *self, BlockStore *store, const DiscGeometry *g)
{
    GotekInstance *gi = self_of(self);
    if (!gi || !store)
        return TAV_ERR_BAD_POINTER;
    // Refuse a disc the slot cannot hold before the slot is blanked.
    StoreLimits limits{};
    limits.format = "Gotek";
    limits.ids = LIMIT_IDS_ORDER;
    limits.id_fixed = LIMIT_ID_CYLINDER | LIMIT_ID_HEAD | LIMIT_ID_SIZE;
    int rc = vstore_check_limits(store, &limits, tav_disc_name(self));
    if (rc)
        return rc;
    gi->import_geometry = g;
    rc = vstore_foreach_sector(store, slot_place_sector, SIDES_ALT, gi);
    gi->import_geometry = nullptr;
    if (rc)
        return rc;
    // The slot's old bytes and the collection's length are kept until the
    // new disc is in the slot and synced, and put back should it fail.  (A
    // read-only collection fails at the first byte, before any change.)
    DirectFile *f = &gi->image;
    TavPatch *patch = nullptr;
    if (f->file && !f->read_only) {
        if (fflush(f->file) != 0)
            return TAV_ERR_SYSTEM;
        rc = tav_patch_begin(&patch, gi->collection, fileno(f->file), gi->slot_offset,
                             gi->slot_size);
        if (rc)
            return rc;
    }
    // The blank slot also fills any space between the end of the file and
    // the slot, so the collection never keeps a gap.
    rc = direct_blank(f, gi->slot_offset, gi->slot_size);
    if (rc == TAV_ERR_NONE) {
        gi->import_geometry = g;
        rc = vstore_foreach_sector(store, gotek_import_sector, SIDES_ALT, gi);
        gi->import_geometry = nullptr;
    }
    if (patch) {
        if (rc == TAV_ERR_NONE && fflush(f->file) != 0)
            rc = TAV_ERR_SYSTEM;
        if (rc != TAV_ERR_NONE)
            direct_resync(f);  // nothing of the failed disc may reach the file later
        rc = tav_patch_end(&patch, rc);
        if (rc != TAV_ERR_NONE)
            direct_resync(f);
    }
    return direct_import_done(self, rc);
}

// Splits a Gotek disc name of the class cls (either class when null):
// the prefix, the collection's file name (a heap copy in *file) and the
// slot.  TAV_ERR_DISC_REJECTED when the name is no such name.
int parse_name(const char *name, const DriverClass *cls, const GotekPrefix **prefix_out,
               tavrin::MallocPtr<char> *file, unsigned *slot_out)
{
    const GotekPrefix *prefix = nullptr;
    for (const GotekPrefix &p : gotek_prefixes) {
        if ((!cls || p.cls == cls) && strncmp(name, p.text, strlen(p.text)) == 0) {
            prefix = &p;
            break;
        }
    }
    if (!prefix)
        return TAV_ERR_DISC_REJECTED;

    tavrin::MallocPtr<char> copy(tav_strdup(name + strlen(prefix->text)));
    if (!copy)
        return TAV_ERR_OUT_OF_MEMORY;
    char *comma = strchr(copy.get(), ',');
    if (!comma || comma[1] < '0' || comma[1] > '9')
        return TAV_ERR_DISC_REJECTED;
    unsigned slot = 0;
    for (const char *p = comma + 1; *p >= '0' && *p <= '9'; ++p) {
        slot = slot * 10 + (unsigned)(*p - '0');
        if (slot > GOTEK_MAX_SLOT)
            return TAV_ERR_DISC_REJECTED;
    }
    *comma = '\0';
    *prefix_out = prefix;
    *file = std::move(copy);
    *slot_out = slot;
    return TAV_ERR_NONE;
}

} // namespace

int tav_gotek_path(const DriverClass *cls, const char *name, int, char **file, uint64_t *offset,
                   uint64_t *length)
{
    const GotekPrefix *prefix = nullptr;
    tavrin::MallocPtr<char> collection;
    unsigned slot = 0;
    *file = nullptr;
    if (!name || parse_name(name, cls, &prefix, &collection, &slot) != TAV_ERR_NONE)
        return 0;
    *offset = uint64_t(slot) * prefix->slot_size;
    *length = prefix->slot_size;
    *file = collection.release();
    return 1;
}

int gotek_open_common(DriverInstance *self, const char *name, int create)
{
    GotekInstance *gi = self_of(self);
    if (!gi || !name)
        return TAV_ERR_BAD_POINTER;
    const GotekPrefix *prefix = nullptr;
    tavrin::MallocPtr<char> copy;
    unsigned slot = 0;
    int rc = parse_name(name, self->cls, &prefix, &copy, &slot);
    if (rc)
        return rc;

    gi->slot_size = prefix->slot_size;
    gi->sectors = prefix->sectors;
    select_slot(gi, (uint16_t)slot);
    rc = create ? direct_open_or_create(&gi->image, copy.get())
                : direct_open(&gi->image, copy.get());
    if (rc)
        return rc;
    gi->collection = copy.release();
    return TAV_ERR_NONE;
}

int gotek_sector_offset(const GotekInstance *self, uint16_t cylinder, uint16_t head,
                        uint16_t sector, uint32_t *offset)
{
    uint32_t index = sector ? sector - 1u : 0u;
    return slot_position(self, cylinder, head, index, GOTEK_SECTOR_SIZE, offset);
}

// Whether a sector of the slot holds data: not blank, as the filler of a
// blanked slot, the padding between images or a formatted sector are (all
// bytes alike).  A sector beyond the end of the file holds nothing.
bool sector_holds_data(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                       uint16_t head, uint16_t sector)
{
    uint8_t buf[GOTEK_SECTOR_SIZE];
    if (gotek_read_sector(self, g, buf, cylinder, head, sector) != TAV_ERR_NONE)
        return false;
    return std::any_of(buf, buf + sizeof buf, [&](uint8_t b) { return b != buf[0]; });
}

// A boot sector may describe less than the slot holds (a disc written into
// the slot in a shape its boot sector does not tell): the geometry grows to
// take in every sector of the slot that holds data, so that an export
// keeps them all.  whole is the slot's whole layout.
void widen_to_slot_data(DriverInstance *self, const DiscGeometry *whole, DiscGeometry *g)
{
    for (uint16_t c = 0; c < whole->cylinders; ++c)
        for (uint16_t h = 0; h < GOTEK_SIDES; ++h)
            for (uint16_t s = 1; s <= whole->sectors; ++s) {
                if (c < g->cylinders && h < g->heads && s <= g->sectors)
                    continue;
                if (!sector_holds_data(self, whole, c, h, s))
                    continue;
                g->cylinders = std::max<uint16_t>(g->cylinders, (uint16_t)(c + 1));
                g->heads = std::max<uint16_t>(g->heads, (uint16_t)(h + 1));
                g->sectors = std::max(g->sectors, s);
            }
}

int gotek_default_geometry(DriverInstance *self, DiscGeometry *g)
{
    GotekInstance *gi = self_of(self);
    if (!gi || !g)
        return TAV_ERR_BAD_POINTER;
    int rc = tav_get_format(self->cls == &tav_class_gotek72 ? GOTEK720_FORMAT : GOTEK1440_FORMAT,
                            g, nullptr, nullptr);
    if (rc)
        return rc;
    g->cylinders = slot_cylinders(gi);

    uint8_t boot[GOTEK_SECTOR_SIZE];
    DiscGeometry first = *g;
    first.secsize = GOTEK_SECTOR_SIZE;
    if (gotek_read_sector(self, &first, boot, 0, 0, 1) != TAV_ERR_NONE)
        return TAV_ERR_NONE;
    DiscGeometry found{};
    if (tav_geometry_from_boot(&found, boot) != TAV_ERR_NONE)
        return TAV_ERR_NONE;
    // A recognised boot sector narrows the format to the disc it describes,
    // as long as that disc fits the slot's layout.
    if (found.secsize == g->secsize && found.secbase == g->secbase &&
        found.datarate == g->datarate && found.sectors && found.heads && found.cylinders &&
        found.sectors <= g->sectors && found.heads <= g->heads &&
        found.cylinders <= g->cylinders) {
        g->cylinders = found.cylinders;
        g->heads = found.heads;
        g->sectors = found.sectors;
        widen_to_slot_data(self, &first, g);
    }
    return TAV_ERR_NONE;
}

int gotek_import_sector(BlockStore *store, uint16_t cylinder, uint16_t head, SectorEntry *entry,
                        const TrackHeader *, void *context)
{
    GotekInstance *gi = (GotekInstance *)context;
    if (gi->image.read_only)
        return TAV_ERR_READ_ONLY;
    uint16_t sector = side_sector(gi->import_geometry, head, entry->id_sector);
    if (cylinder >= slot_cylinders(gi) || head >= GOTEK_SIDES || sector == 0 ||
        sector > gi->sectors)
        return TAV_ERR_NONE;
    uint32_t offset = 0;
    int rc = gotek_sector_offset(gi, cylinder, head, sector, &offset);
    if (rc)
        return rc;
    uint8_t buf[GOTEK_SECTOR_SIZE];
    rc = direct_entry_bytes(store, entry, buf, GOTEK_SECTOR_SIZE, -1);
    if (rc)
        return rc;
    rc = direct_write(&gi->image, offset, buf, GOTEK_SECTOR_SIZE);
    return rc == TAV_ERR_MISSING_ADDRESS_MARK ? TAV_ERR_SYSTEM : rc;
}

// The two collections share every slot.
constexpr DriverClass gotek_class(const char *names, const char *desc)
{
    return {
        .inst_size = tav_instance_size<GotekInstance>(),
        .names = names,
        .desc = desc,
        .open = gotek_open,
        .create = gotek_create,
        .close = gotek_close,
        .read_sector = gotek_read_sector,
        .write_sector = gotek_write_sector,
        .format_track = gotek_format_track,
        .seek_track = gotek_seek_track,
        .drive_status = gotek_drive_status,
        .option_enum = gotek_option_enum,
        .option_set = gotek_option_set,
        .option_get = gotek_option_get,
        .export_to_store = gotek_export_to_store,
        .import_from_store = gotek_import_from_store,
    };
}

const DriverClass tav_class_gotek =
    gotek_class("gotek\0gotek144\0gotek1440\0", "Gotek 1440k disc image collection ");

const DriverClass tav_class_gotek72 =
    gotek_class("gotek72\0gotek720\0", "Gotek 720k disc image collection ");

}  // namespace tavrin
