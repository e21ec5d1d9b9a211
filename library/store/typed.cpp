// The typed blocks of a disc-image store, under fixed directory keys:
//
//   "CREA"  creator text, "INFO" comment (UTF-8): the text's bytes, no NUL
//   "GEOM"  15 bytes: 0 sidedness | 1 u16 cylinders | 3 heads | 4 sectors
//           | 5 first sector | 6 u16 sector size | 8 data rate | 9 r/w gap
//           | 10 format gap | 11 u16 recording mode | 13 no-multi-track | 14 no-skip-deleted
//   "DPB "  17 bytes: 0 u16 SPT | 2 BSH | 3 BLM | 4 EXM | 5 u16 DSM | 7 u16 DRM
//           | 9 AL0 | 10 AL1 | 11 u16 CKS | 13 u16 OFF | 15 PSH | 16 PHM
//
// A block shorter than its fixed size reads as zeros past its end; a longer
// one is TAV_ERR_OVERRUN and leaves the caller's record as it was.
#include <cstring>

#include "store_internal.h"

namespace tavrin {

using namespace tavrin::store;

namespace {

enum GeometryField : uint32_t {
    kGeoSidedness = 0,
    kGeoCylinders = 1,
    kGeoHeads = 3,
    kGeoSectors = 4,
    kGeoSecbase = 5,
    kGeoSecsize = 6,
    kGeoDatarate = 8,
    kGeoRwgap = 9,
    kGeoFmtgap = 10,
    kGeoRecmode = 11,
    kGeoNomulti = 13,
    kGeoNoskip = 14,
};

enum DpbField : uint32_t {
    kDpbSpt = 0,
    kDpbBsh = 2,
    kDpbBlm = 3,
    kDpbExm = 4,
    kDpbDsm = 5,
    kDpbDrm = 7,
    kDpbAl0 = 9,
    kDpbAl1 = 10,
    kDpbCks = 11,
    kDpbOff = 13,
    kDpbPsh = 15,
    kDpbPhm = 16,
};

// Reads a fixed-size keyed block into buf (zero-filled first).  *present is
// 0 when the key names no block.
int read_fixed(BlockStore *store, const char key[4], uint8_t *buf, uint16_t size, bool *present)
{
    *present = false;
    if (!store) return TAV_ERR_BAD_POINTER;
    if (!store->dir) return TAV_ERR_DISC_REJECTED;
    uint32_t offset = dir_offset(store, key);
    if (!offset) return TAV_ERR_NONE;
    std::memset(buf, 0, size);
    uint16_t length = size;
    int err = vstore_get_block(store, offset, nullptr, buf, &length);
    if (err) return err;
    *present = true;
    return TAV_ERR_NONE;
}

int put_text(BlockStore *store, const char key[4], const char *text)
{
    if (!store) return TAV_ERR_BAD_POINTER;
    if (!text) return vstore_put_keyed_block(store, key, nullptr, 0);
    size_t n = std::strlen(text);
    if (n > kMaxBlockData) return TAV_ERR_IMAGE_CORRUPT;  // no block holds it
    return vstore_put_keyed_block(store, key, text, uint16_t(n));
}

}  // namespace

int vstore_get_creator(BlockStore *store, char **text)
{
    return vstore_get_text(store, VSTORE_KEY_CREATOR, text);
}

int vstore_get_comment(BlockStore *store, char **text)
{
    return vstore_get_text(store, VSTORE_KEY_COMMENT, text);
}

int vstore_put_creator(BlockStore *store, const char *text)
{
    return put_text(store, VSTORE_KEY_CREATOR, text);
}

int vstore_put_comment(BlockStore *store, const char *text)
{
    return put_text(store, VSTORE_KEY_COMMENT, text);
}

int vstore_get_geometry(BlockStore *store, DiscGeometry *g)
{
    if (!g) return TAV_ERR_BAD_POINTER;
    uint8_t b[kGeometryBlockSize];
    bool present;
    int err = read_fixed(store, VSTORE_KEY_GEOMETRY, b, kGeometryBlockSize, &present);
    if (err) return err;
    if (!present) {
        std::memset(g, 0, sizeof *g);
        return TAV_ERR_NONE;
    }
    g->sidedness = b[kGeoSidedness];
    g->cylinders = vstore_get_le16(b + kGeoCylinders);
    g->heads = b[kGeoHeads];
    g->sectors = b[kGeoSectors];
    g->secbase = b[kGeoSecbase];
    g->secsize = vstore_get_le16(b + kGeoSecsize);
    g->datarate = b[kGeoDatarate];
    g->rwgap = b[kGeoRwgap];
    g->fmtgap = b[kGeoFmtgap];
    g->recmode = vstore_get_le16(b + kGeoRecmode);
    g->nomulti = b[kGeoNomulti];
    g->noskip = b[kGeoNoskip];
    return TAV_ERR_NONE;
}

int vstore_put_geometry(BlockStore *store, const DiscGeometry *g)
{
    if (!store) return TAV_ERR_BAD_POINTER;
    if (!g) return vstore_put_keyed_block(store, VSTORE_KEY_GEOMETRY, nullptr, 0);
    uint8_t b[kGeometryBlockSize];
    b[kGeoSidedness] = g->sidedness;
    vstore_put_le16(g->cylinders, b + kGeoCylinders);
    b[kGeoHeads] = uint8_t(g->heads);
    b[kGeoSectors] = uint8_t(g->sectors);
    b[kGeoSecbase] = uint8_t(g->secbase);
    vstore_put_le16(g->secsize, b + kGeoSecsize);
    b[kGeoDatarate] = g->datarate;
    b[kGeoRwgap] = g->rwgap;
    b[kGeoFmtgap] = g->fmtgap;
    vstore_put_le16(g->recmode, b + kGeoRecmode);
    b[kGeoNomulti] = uint8_t(g->nomulti);
    b[kGeoNoskip] = uint8_t(g->noskip);
    return vstore_put_keyed_block(store, VSTORE_KEY_GEOMETRY, b, kGeometryBlockSize);
}

int vstore_get_dpb(BlockStore *store, CpmParams *p)
{
    if (!p) return TAV_ERR_BAD_POINTER;
    uint8_t b[kDpbBlockSize];
    bool present;
    int err = read_fixed(store, VSTORE_KEY_DPB, b, kDpbBlockSize, &present);
    if (err) return err;
    if (!present) {
        std::memset(p, 0, sizeof *p);
        return TAV_ERR_NONE;
    }
    p->spt = vstore_get_le16(b + kDpbSpt);
    p->bsh = b[kDpbBsh];
    p->blm = b[kDpbBlm];
    p->exm = b[kDpbExm];
    p->pad = 0;
    p->dsm = vstore_get_le16(b + kDpbDsm);
    p->drm = vstore_get_le16(b + kDpbDrm);
    p->al0 = b[kDpbAl0];
    p->al1 = b[kDpbAl1];
    p->cks = vstore_get_le16(b + kDpbCks);
    p->off = vstore_get_le16(b + kDpbOff);
    p->psh = b[kDpbPsh];
    p->phm = b[kDpbPhm];
    return TAV_ERR_NONE;
}

int vstore_put_dpb(BlockStore *store, const CpmParams *p)
{
    if (!store) return TAV_ERR_BAD_POINTER;
    if (!p) return vstore_put_keyed_block(store, VSTORE_KEY_DPB, nullptr, 0);
    uint8_t b[kDpbBlockSize];
    vstore_put_le16(p->spt, b + kDpbSpt);
    b[kDpbBsh] = uint8_t(p->bsh);
    b[kDpbBlm] = uint8_t(p->blm);
    b[kDpbExm] = uint8_t(p->exm);
    vstore_put_le16(p->dsm, b + kDpbDsm);
    vstore_put_le16(p->drm, b + kDpbDrm);
    b[kDpbAl0] = uint8_t(p->al0);
    b[kDpbAl1] = uint8_t(p->al1);
    vstore_put_le16(p->cks, b + kDpbCks);
    vstore_put_le16(p->off, b + kDpbOff);
    b[kDpbPsh] = uint8_t(p->psh);
    b[kDpbPhm] = uint8_t(p->phm);
    return vstore_put_keyed_block(store, VSTORE_KEY_DPB, b, kDpbBlockSize);
}

}  // namespace tavrin
