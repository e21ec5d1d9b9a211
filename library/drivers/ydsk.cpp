// The YDSK driver: the disc images of the YAZE CP/M emulator.
//
// Layout: a 128-byte header, then the disc's tracks one after another.
//   0  16  signature "<CPM_Disk>" (10 bytes, zero after it when created)
//  16   1  version (1 once the sector layout was set to a PSH above 0)
//  17  15  unused
//  32  15  the CP/M disc parameter block, 16-bit values little-endian:
//          SPT(2) BSH BLM EXM DSM(2) DRM(2) AL0 AL1 CKS(2) OFF(2) PSH PHM
//  49  79  unused
// The header alone gives the layout: sectors of Z = 128 << PSH bytes,
// N = SPT >> PSH of them per track, tracks of N * Z bytes.  Track t starts
// at 128 + t * N * Z, where t is the cylinder for a geometry of one head and
// cylinder * 2 + head otherwise.  The file may end early; what it does not
// hold reads as 0xE5.  The header is kept in memory, changed by option sets,
// formats and imports, and written back at close.
//
// An import places each stored track at the start of a track of the image,
// its sectors by their numbers from the first; a stored track of more
// sectors than the header's tracks (a MYZ80 disc's 128 under a parameter
// block of 16K tracks) takes the room of several, so that the image keeps
// every byte in logical order.  A disc the image cannot give back is
// refused before the file is touched: another sector length than the
// header's, a number twice on a track or below the first, a third side,
// more data than the parameter block's capacity.
#include "ydsk.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>

#include "tavrin/helpers.h"
#include "tavrin/store/limits.h"

namespace tavrin {

namespace {

constexpr char SIGNATURE[] = "<CPM_Disk>";
constexpr size_t SIGNATURE_LENGTH = sizeof SIGNATURE - 1;

// Header offsets.
constexpr size_t H_VERSION = 16;
constexpr size_t H_SPT = 32;
constexpr size_t H_BSH = 34;
constexpr size_t H_BLM = 35;
constexpr size_t H_EXM = 36;
constexpr size_t H_DSM = 37;
constexpr size_t H_DRM = 39;
constexpr size_t H_AL0 = 41;
constexpr size_t H_AL1 = 42;
constexpr size_t H_CKS = 43;
constexpr size_t H_OFF = 45;
constexpr size_t H_PSH = 47;
constexpr size_t H_PHM = 48;

constexpr uint16_t RECORD_SIZE = 128;
constexpr uint16_t CREATED_SPT = 128;
/* The largest physical sector shift whose sector size fits 16 bits. */
constexpr uint8_t MAX_PSH = 8;
/* Block shifts beyond any CP/M block size are taken as damage. */
constexpr uint8_t MAX_BSH = 16;
constexpr uint8_t TRACK_GAP3 = 0x52;

constexpr DumpField DUMP_FIELDS[] = {
    {0, 16, "Magic number"},
    {16, 1, "Version"},
    {17, 15, "Unused"},
    {32, 2, "DPB: Records / track"},
    {34, 1, "DPB: Block shift"},
    {35, 1, "DPB: Block mask"},
    {36, 1, "DPB: Extent mask"},
    {37, 2, "DPB: Block count -1"},
    {39, 2, "DPB: Directory entry count -1"},
    {41, 2, "DPB: Directory bitmap"},
    {43, 2, "DPB: Checksum size"},
    {45, 2, "DPB: Reserved tracks"},
    {47, 1, "DPB: Physical sector shift"},
    {48, 1, "DPB: Physical sector mask"},
    {49, 79, "Unused"},
};

// Where the header keeps each field of the parameter block: the words,
// then the fields it keeps in one byte.
struct DpbField {
    size_t offset;
    uint16_t CpmParams::*field;
};

constexpr DpbField DPB_WORDS[] = {
    {H_SPT, &CpmParams::spt}, {H_DSM, &CpmParams::dsm}, {H_DRM, &CpmParams::drm},
    {H_CKS, &CpmParams::cks}, {H_OFF, &CpmParams::off},
};
constexpr DpbField DPB_BYTES[] = {
    {H_BSH, &CpmParams::bsh}, {H_BLM, &CpmParams::blm}, {H_EXM, &CpmParams::exm},
    {H_AL0, &CpmParams::al0}, {H_AL1, &CpmParams::al1}, {H_PSH, &CpmParams::psh},
    {H_PHM, &CpmParams::phm},
};

void header_to_dpb(const uint8_t *h, CpmParams *dpb)
{
    for (const DpbField &w : DPB_WORDS)
        dpb->*w.field = vstore_get_le16(h + w.offset);
    for (const DpbField &b : DPB_BYTES)
        dpb->*b.field = h[b.offset];
}

void dpb_to_header(const CpmParams *dpb, uint8_t *h)
{
    for (const DpbField &w : DPB_WORDS)
        vstore_put_le16(dpb->*w.field, h + w.offset);
    for (const DpbField &b : DPB_BYTES)
        h[b.offset] = (uint8_t)(dpb->*b.field);
}

// The sector layout the header describes.
struct Layout {
    uint16_t sectors;      /* N */
    uint16_t size;         /* Z */
    uint32_t track_length; /* N * Z */
};

YdskInstance *self_of(DriverInstance *self)
{
    return self && self->cls == &tav_class_ydsk ? (YdskInstance *)self : nullptr;
}

// The layout of a header; a sector shift too large for a sector size, or a
// track without sectors, gives TAV_ERR_IMAGE_CORRUPT.
int header_layout(const uint8_t *h, Layout *out)
{
    const uint8_t psh = h[H_PSH];
    if (psh > MAX_PSH)
        return TAV_ERR_IMAGE_CORRUPT;
    out->size = tav_psh_to_size(psh);
    out->sectors = (uint16_t)(vstore_get_le16(h + H_SPT) >> psh);
    out->track_length = (uint32_t)out->sectors * out->size;
    return out->sectors ? TAV_ERR_NONE : TAV_ERR_IMAGE_CORRUPT;
}

void header_changed(YdskInstance *yi)
{
    yi->header_changed = 1;
    yi->head.dirty = 1;
}

// Sets the header's sector layout to sectors of the given size, so many per
// track, unless it already is.
int adapt_layout(YdskInstance *yi, uint16_t sectors, uint16_t size)
{
    Layout now{};
    if (header_layout(yi->header, &now) == TAV_ERR_NONE && now.sectors == sectors &&
        now.size == size)
        return TAV_ERR_NONE;
    if (!sectors || !size)
        return TAV_ERR_BAD_PARAMETER;
    const uint8_t psh = tav_size_to_psh(size);
    const uint32_t spt = (uint32_t)sectors << psh;
    if (psh > MAX_PSH || spt > UINT16_MAX)
        return TAV_ERR_BAD_PARAMETER;
    yi->header[H_PSH] = psh;
    vstore_put_le16((uint16_t)spt, yi->header + H_SPT);
    if (psh)
        yi->header[H_VERSION] = 1;
    header_changed(yi);
    return TAV_ERR_NONE;
}

// The offset of a sector (index within its track) under the caller's
// geometry, checked to leave room for count bytes within the file's reach.
int locate(YdskInstance *yi, const DiscGeometry *g, uint16_t cylinder, uint16_t head,
           uint16_t index, uint32_t count, uint32_t *offset, Layout *layout)
{
    if (g->sidedness > SIDES_EXTSURFACE)
        return TAV_ERR_BAD_PARAMETER;
    int rc = header_layout(yi->header, layout);
    if (rc)
        return rc;
    const uint64_t track = g->heads == 1 ? cylinder : (uint64_t)cylinder * 2 + head;
    const uint64_t at = YDSK_HEADER_SIZE + track * layout->track_length + (uint64_t)index * layout->size;
    if (!direct_in_reach(at, std::max<uint32_t>(count, layout->size)))
        return TAV_ERR_BAD_PARAMETER;
    *offset = (uint32_t)at;
    return TAV_ERR_NONE;
}

// The offset of a sector (as numbered by the caller) for a transfer of
// one sector of the caller's geometry.
int locate_sector(YdskInstance *yi, const DiscGeometry *g, uint16_t cylinder, uint16_t head,
                  uint16_t sector, uint32_t *offset, Layout *layout)
{
    uint16_t index = 0;
    direct_sector_index(g, head, sector, &index);
    return locate(yi, g, cylinder, head, index, g->secsize, offset, layout);
}

// Extends the file with 0xE5 through the end of the whole physical sector
// at offset when it reaches beyond the file.
int extend_through(YdskInstance *yi, uint32_t offset, uint16_t size)
{
    if ((uint64_t)offset + size <= yi->image.length)
        return TAV_ERR_NONE;
    return direct_extend(&yi->image, offset + size);
}

int ydsk_read_sector(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t cylinder,
                     uint16_t head, uint16_t sector);
int ydsk_write_sector(DriverInstance *self, const DiscGeometry *g, const void *buf,
                      uint16_t cylinder, uint16_t head, uint16_t sector);

int ydsk_open(DriverInstance *self, const char *name, DumpFn dump)
{
    YdskInstance *yi = self_of(self);
    if (!yi || !name)
        return TAV_ERR_BAD_POINTER;
    int rc = direct_open(&yi->image, name);
    if (rc)
        return rc;
    rc = direct_read(&yi->image, 0, yi->header, YDSK_HEADER_SIZE);
    if (rc || memcmp(yi->header, SIGNATURE, SIGNATURE_LENGTH) != 0) {
        direct_close(&yi->image);
        return rc == TAV_ERR_SYSTEM ? rc : TAV_ERR_DISC_REJECTED;
    }
    yi->header_changed = 0;
    if (dump) {
        tav_dump_heading(dump, "YAZE disk image");
        tav_dump_fields(dump, 0, yi->header, DUMP_FIELDS, std::size(DUMP_FIELDS));
        direct_dump_rest(&yi->image, dump, YDSK_HEADER_SIZE, "CP/M filesystem");
    }
    return TAV_ERR_NONE;
}

int ydsk_create(DriverInstance *self, const char *name)
{
    YdskInstance *yi = self_of(self);
    if (!yi || !name)
        return TAV_ERR_BAD_POINTER;
    int rc = direct_create(&yi->image, name);
    if (rc)
        return rc;
    memset(yi->header, 0, sizeof yi->header);
    memcpy(yi->header, SIGNATURE, SIGNATURE_LENGTH);
    vstore_put_le16(CREATED_SPT, yi->header + H_SPT);
    yi->header_changed = 0;
    if (direct_write(&yi->image, 0, yi->header, YDSK_HEADER_SIZE) != TAV_ERR_NONE) {
        tavrin::ErrnoKeeper keep;
        direct_close(&yi->image);
        return TAV_ERR_SYSTEM;
    }
    return TAV_ERR_NONE;
}

int ydsk_close(DriverInstance *self)
{
    YdskInstance *yi = self_of(self);
    if (!yi)
        return TAV_ERR_BAD_POINTER;
    if (yi->image.file && yi->header_changed) {
        int rc = direct_seek(&yi->image, 0);
        if (rc == TAV_ERR_NONE)
            rc = tavrin::write_exact(yi->image.file, yi->header, YDSK_HEADER_SIZE);
        if (rc) {
            if (errno == 0)
                errno = EIO;
            tavrin::ErrnoKeeper keep;
            direct_close(&yi->image);
            return TAV_ERR_SYSTEM;
        }
        yi->header_changed = 0;
    }
    return direct_close(&yi->image);
}

int ydsk_read_sector(DriverInstance *self, const DiscGeometry *g, void *buf, uint16_t cylinder,
                     uint16_t head, uint16_t sector)
{
    YdskInstance *yi = self_of(self);
    if (!yi || !g || !buf)
        return TAV_ERR_BAD_POINTER;
    if (!yi->image.file)
        return TAV_ERR_NOT_READY;
    uint32_t offset = 0;
    Layout layout{};
    int rc = locate_sector(yi, g, cylinder, head, sector, &offset, &layout);
    if (rc)
        return rc;
    return direct_read_fill(&yi->image, offset, buf, g->secsize);
}

int ydsk_write_sector(DriverInstance *self, const DiscGeometry *g, const void *buf,
                      uint16_t cylinder, uint16_t head, uint16_t sector)
{
    YdskInstance *yi = self_of(self);
    if (!yi || !g || !buf)
        return TAV_ERR_BAD_POINTER;
    if (int ready = direct_writable(&yi->image))
        return ready;
    uint32_t offset = 0;
    Layout layout{};
    int rc = locate_sector(yi, g, cylinder, head, sector, &offset, &layout);
    if (rc)
        return rc;
    rc = extend_through(yi, offset, layout.size);
    if (rc)
        return rc;
    return direct_write(&yi->image, offset, buf, g->secsize);
}

int ydsk_format_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder,
                      uint16_t head, const SectorId *, uint8_t filler)
{
    YdskInstance *yi = self_of(self);
    if (!yi || !g)
        return TAV_ERR_BAD_POINTER;
    if (int ready = direct_writable(&yi->image))
        return ready;
    int rc = ydsk_header_from_geometry(yi, g);
    if (rc)
        return rc;
    // The fill covers one track of the layout now in force, the one every
    // later sector operation uses.
    uint32_t offset = 0;
    Layout layout{};
    rc = locate(yi, g, cylinder, head, 0, 0, &offset, &layout);
    if (rc)
        return rc;
    if (!direct_in_reach(offset, layout.track_length))
        return TAV_ERR_BAD_PARAMETER;
    return direct_fill(&yi->image, offset, filler, layout.track_length);
}

int ydsk_probe_geometry(DriverInstance *self, DiscGeometry *g)
{
    YdskInstance *yi = self_of(self);
    if (!yi || !g)
        return TAV_ERR_BAD_POINTER;
    Layout layout{};
    int rc = header_layout(yi->header, &layout);
    if (rc)
        return rc;
    const uint16_t dsm = vstore_get_le16(yi->header + H_DSM);
    const uint8_t bsh = yi->header[H_BSH];
    uint64_t capacity = 0;
    if (dsm && bsh) {
        if (bsh > MAX_BSH)
            return TAV_ERR_IMAGE_CORRUPT;
        capacity = (uint64_t)vstore_get_le16(yi->header + H_OFF) * layout.track_length +
                   ((uint64_t)dsm + 1) * ((uint64_t)RECORD_SIZE << bsh);
    } else if (yi->image.length > YDSK_HEADER_SIZE) {
        capacity = yi->image.length - YDSK_HEADER_SIZE;
    }
    const uint64_t cylinders = (capacity + layout.track_length - 1) / layout.track_length;
    if (cylinders > UINT16_MAX)
        return TAV_ERR_IMAGE_CORRUPT;
    uint16_t noskip = g->noskip;
    *g = direct_cpm_geometry((uint16_t)cylinders, 1, layout.sectors, layout.size, RATE_ED);
    g->noskip = noskip;
    return TAV_ERR_NONE;
}

int ydsk_seek_track(DriverInstance *self, const DiscGeometry *g, uint16_t cylinder, uint16_t head)
{
    YdskInstance *yi = self_of(self);
    if (!yi || !g)
        return TAV_ERR_BAD_POINTER;
    if (!yi->image.file)
        return TAV_ERR_NOT_READY;
    return ydsk_sector_offset(yi, g, cylinder, head, 0, 0);
}

int ydsk_option_enum(DriverInstance *self, int index, const char **name)
{
    if (!self_of(self))
        return TAV_ERR_BAD_POINTER;
    const char *option = tav_cpm_option_name(index);
    if (!option)
        return TAV_ERR_FEATURE_NOT_AVAILABLE;
    if (name)
        *name = option;
    return TAV_ERR_NONE;
}

int ydsk_option_get(DriverInstance *self, const char *name, int16_t *value)
{
    YdskInstance *yi = self_of(self);
    if (!yi || !name)
        return TAV_ERR_BAD_POINTER;
    CpmParams dpb{};
    header_to_dpb(yi->header, &dpb);
    return tav_cpm_option_get(&dpb, name, value);
}

int ydsk_option_set(DriverInstance *self, const char *name, int16_t value)
{
    YdskInstance *yi = self_of(self);
    if (!yi || !name)
        return TAV_ERR_BAD_POINTER;
    CpmParams dpb{};
    header_to_dpb(yi->header, &dpb);
    int rc = tav_cpm_option_set(&dpb, name, value);
    if (rc)
        return rc;
    dpb_to_header(&dpb, yi->header);
    header_changed(yi);
    return TAV_ERR_NONE;
}

int ydsk_export_to_store(DriverInstance *self, BlockStore **out, const DiscGeometry *)
{
    YdskInstance *yi = self_of(self);
    if (!yi || !out)
        return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    if (!yi->image.file)
        return TAV_ERR_NOT_READY;
    DiscGeometry g{};
    int rc = ydsk_probe_geometry(self, &g);
    if (rc)
        return rc;
    CpmParams dpb{};
    header_to_dpb(yi->header, &dpb);
    DirectExportInfo info{};
    info.store_geometry = 1;
    info.dpb = dpb.spt && dpb.dsm && dpb.drm ? &dpb : nullptr;
    info.rate = TRACK_RATE_ED;
    info.mode = TRACK_MODE_MFM;
    info.gap3 = TRACK_GAP3;
    info.filler = DIRECT_FILL;
    return direct_export_ex(self, ydsk_read_sector, &g, &info, out);
}

bool geometry_given(const DiscGeometry *g)
{
    return g && g->cylinders && g->heads && g->sectors && g->secsize;
}

// Builds the header's parameters and layout from the first source the
// store or the caller offers.  Values from the store that give no usable
// layout are damage (TAV_ERR_IMAGE_CORRUPT).
int import_header(YdskInstance *yi, BlockStore *store, const DiscGeometry *caller,
                  const StoreStats *stats, int have_stats)
{
    CpmParams dpb{};
    if (vstore_get_dpb(store, &dpb) == TAV_ERR_NONE && dpb.spt && dpb.dsm && dpb.drm) {
        uint8_t *h = yi->header;
        dpb_to_header(&dpb, h);
        // As when the layout is adapted: a header with grouped records says so.
        if (dpb.psh)
            h[H_VERSION] = 1;
        header_changed(yi);
        Layout layout{};
        return header_layout(yi->header, &layout);
    }
    DiscGeometry stored{};
    if (vstore_get_geometry(store, &stored) == TAV_ERR_NONE && geometry_given(&stored))
        return ydsk_header_from_geometry(yi, &stored) ? TAV_ERR_IMAGE_CORRUPT : TAV_ERR_NONE;
    if (geometry_given(caller))
        return ydsk_header_from_geometry(yi, caller);
    if (have_stats && !stats->empty && stats->max_sectors)
        return ydsk_header_from_extents(yi, stats) ? TAV_ERR_IMAGE_CORRUPT : TAV_ERR_NONE;
    return TAV_ERR_NONE;
}

// The index within its track of a stored sector under the import
// geometry (negative: numbered below the track's first sector).
int32_t import_index(const DiscGeometry *g, uint16_t head, const SectorEntry *entry)
{
    int32_t index = (int32_t)entry->id_sector - g->secbase;
    if (g->sidedness == SIDES_EXTSURFACE)
        index -= (int32_t)head * g->sectors;
    return index;
}

// The track of the image a stored track goes to: the cylinder for a
// geometry of one head, else cylinder * 2 + head.
uint32_t import_track(const DiscGeometry *g, uint16_t cylinder, uint16_t head)
{
    return g->heads == 1 ? cylinder : (uint32_t)cylinder * 2 + head;
}

// What the sectors of the store need of the image: how many sectors one
// stored track takes (the image's own tracks, or more when a stored track
// has sectors numbered beyond them) and how many such tracks.
struct ImportPlan {
    const DiscGeometry *geometry;
    uint32_t span = 0;    // highest index + 1
    uint32_t tracks = 0;  // highest image track + 1
    char why[160] = "";
};

int plan_sector(BlockStore *, uint16_t cylinder, uint16_t head, SectorEntry *entry,
                const TrackHeader *, void *context)
{
    ImportPlan &p = *(ImportPlan *)context;
    const int32_t index = import_index(p.geometry, head, entry);
    if (index < 0) {
        snprintf(p.why, sizeof p.why, "sector %u of cylinder %u head %u is numbered below %u",
                 entry->id_sector, cylinder, head, p.geometry->secbase);
        return TAV_ERR_DISC_UNSUITABLE;
    }
    p.span = std::max(p.span, (uint32_t)index + 1);
    p.tracks = std::max(p.tracks, import_track(p.geometry, cylinder, head) + 1);
    return TAV_ERR_NONE;
}

// Whether the image, with the header as it now stands, holds every sector
// of the store: each of the header's sector length, a side the layout has,
// numbered from the first sector, once on its track, and within the
// capacity the header's parameter block gives.  The sectors of a stored
// track lie one after another in the image in the order of their numbers,
// a stored track to each track of the image; a stored track with more
// sectors than that takes the room of several, so the image keeps every
// byte of the disc in logical order.
int plan_import(YdskInstance *yi, BlockStore *store, const DiscGeometry *g, const Layout &layout,
                uint32_t *stride)
{
    const char *name = tav_disc_name(&yi->head);
    StoreLimits limits{};
    limits.format = "YDSK";
    limits.heads = g->heads == 1 ? 1 : 2;
    limits.size = layout.size;
    limits.ids = LIMIT_IDS_ORDER;
    int rc = vstore_check_limits(store, &limits, name);
    if (rc)
        return rc;
    ImportPlan plan;
    plan.geometry = g;
    rc = vstore_foreach_sector(store, plan_sector, SIDES_ALT, &plan);
    if (rc == TAV_ERR_DISC_UNSUITABLE)
        return vstore_refuse("YDSK", name, "%s", plan.why);
    if (rc)
        return rc;
    *stride = std::max<uint32_t>(layout.sectors, plan.span);
    const uint64_t end = (uint64_t)plan.tracks * *stride * layout.size;
    if (!direct_in_reach(YDSK_HEADER_SIZE, end))
        return vstore_refuse("YDSK", name, "the image would be larger than 4 GiB");
    // A parameter block that gives the disc's capacity must cover it all,
    // or reading the image would stop short.
    DiscGeometry capacity{};
    if (vstore_get_le16(yi->header + H_DSM) && yi->header[H_BSH] &&
        ydsk_probe_geometry(&yi->head, &capacity) == TAV_ERR_NONE &&
        end > (uint64_t)capacity.cylinders * layout.track_length)
        return vstore_refuse("YDSK", name,
                             "the disc needs %llu bytes, more than the %llu its parameter "
                             "block gives",
                             (unsigned long long)end,
                             (unsigned long long)capacity.cylinders * layout.track_length);
    return TAV_ERR_NONE;
}

int ydsk_import_from_store(DriverInstance *self, BlockStore *store, const DiscGeometry *g)
{
    YdskInstance *yi = self_of(self);
    if (!yi || !store)
        return TAV_ERR_BAD_POINTER;
    if (int ready = direct_writable(&yi->image))
        return ready;
    if (g && g->sidedness > SIDES_EXTSURFACE)
        return TAV_ERR_BAD_PARAMETER;

    StoreStats stats{};
    const int have_stats = vstore_get_stats(store, &stats) == TAV_ERR_NONE;

    // The new header is settled and the store checked against it before the
    // old content is overwritten, so a store the image cannot hold leaves
    // the image as it was.
    uint8_t old_header[YDSK_HEADER_SIZE];
    memcpy(old_header, yi->header, sizeof old_header);
    const uint16_t old_changed = yi->header_changed, old_dirty = yi->head.dirty;
    int rc = import_header(yi, store, g, &stats, have_stats);
    Layout layout{};
    if (rc == TAV_ERR_NONE)
        rc = header_layout(yi->header, &layout);
    DiscGeometry probed{};
    if (rc == TAV_ERR_NONE && !g) {
        rc = ydsk_probe_geometry(self, &probed);
        // The image numbers its sectors from 0, the store as the disc it
        // came from did: its first sector goes to the start of each track,
        // so no track spills into the next.
        DiscGeometry stored{};
        if (vstore_get_geometry(store, &stored) == TAV_ERR_NONE && geometry_given(&stored))
            probed.secbase = stored.secbase;
        else if (have_stats && !stats.empty)
            probed.secbase = stats.min_sector_id;
        // A store of two sides keeps them apart: side 1 of a cylinder
        // follows side 0 instead of landing on it.
        if (have_stats && !stats.empty && stats.max_head >= 1)
            probed.heads = 2;
    }
    const DiscGeometry *geometry = g ? g : &probed;
    uint32_t stride = 0;
    if (rc == TAV_ERR_NONE)
        rc = plan_import(yi, store, geometry, layout, &stride);
    if (rc) {
        memcpy(yi->header, old_header, sizeof old_header);
        yi->header_changed = old_changed;
        yi->head.dirty = old_dirty;
        return rc;
    }

    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[layout.size]);
    if (!buf)
        return TAV_ERR_OUT_OF_MEMORY;
    rc = direct_blank(&yi->image, YDSK_HEADER_SIZE,
                      yi->image.length > YDSK_HEADER_SIZE ? yi->image.length - YDSK_HEADER_SIZE : 0);
    if (rc)
        return rc;

    yi->import_buffer = buf.get();
    yi->import_geometry = geometry;
    yi->import_stride = stride;
    rc = vstore_foreach_sector(store, ydsk_import_sector, SIDES_ALT, yi);
    yi->import_buffer = nullptr;
    yi->import_geometry = nullptr;
    yi->import_stride = 0;
    return direct_import_done(self, rc);
}

} // namespace

int ydsk_sector_offset(YdskInstance *self, const DiscGeometry *g, uint16_t cylinder, uint16_t head,
                       uint16_t index, int extend)
{
    uint32_t offset = 0;
    Layout layout{};
    int rc = locate(self, g, cylinder, head, index, 0, &offset, &layout);
    if (rc)
        return rc;
    if (extend && (rc = extend_through(self, offset, layout.size)) != 0)
        return rc;
    return direct_seek(&self->image, offset);
}

int ydsk_header_from_geometry(YdskInstance *self, const DiscGeometry *g)
{
    return adapt_layout(self, g->sectors, g->secsize);
}

int ydsk_header_from_extents(YdskInstance *self, const StoreStats *stats)
{
    return adapt_layout(self, stats->max_sectors, stats->max_length);
}

int ydsk_import_sector(BlockStore *store, uint16_t cylinder, uint16_t head, SectorEntry *entry,
                       const TrackHeader *, void *context)
{
    YdskInstance *yi = (YdskInstance *)context;
    const DiscGeometry *g = yi->import_geometry;
    Layout layout{};
    int rc = header_layout(yi->header, &layout);
    if (rc)
        return rc;
    // The import checked every sector first: each has its place.
    const int32_t index = import_index(g, head, entry);
    if (index < 0)
        return TAV_ERR_BAD_PARAMETER;
    const uint64_t at = YDSK_HEADER_SIZE +
                        ((uint64_t)import_track(g, cylinder, head) * yi->import_stride + index) *
                            layout.size;
    if (!direct_in_reach(at, layout.size))
        return TAV_ERR_BAD_PARAMETER;
    rc = direct_entry_bytes(store, entry, yi->import_buffer, layout.size, -1);
    if (rc)
        return rc;
    rc = extend_through(yi, (uint32_t)at, layout.size);
    if (rc)
        return rc;
    rc = direct_write(&yi->image, (uint32_t)at, yi->import_buffer, layout.size);
    return rc == TAV_ERR_MISSING_ADDRESS_MARK ? TAV_ERR_SYSTEM : rc;
}

const DriverClass tav_class_ydsk = {
    .inst_size = tav_instance_size<YdskInstance>(),
    .names = "ydsk\0YDSK\0",
    .desc = "YAZE YDSK driver",
    .open = ydsk_open,
    .create = ydsk_create,
    .close = ydsk_close,
    .read_sector = ydsk_read_sector,
    .write_sector = ydsk_write_sector,
    .format_track = ydsk_format_track,
    .probe_geometry = ydsk_probe_geometry,
    .seek_track = ydsk_seek_track,
    .drive_status = direct_slot_drive_status<YdskInstance, tav_class_ydsk>,
    .option_enum = ydsk_option_enum,
    .option_set = ydsk_option_set,
    .option_get = ydsk_option_get,
    .export_to_store = ydsk_export_to_store,
    .import_from_store = ydsk_import_from_store,
};

}  // namespace tavrin
