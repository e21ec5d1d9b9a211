// Keys and track records.
//
//   track key  'T', cylinder u16, head u8        sector key  'S', cylinder u8, head u8, sector u8
//
// Track block, long layout (stores of version 2):
//   0 u16 header length h (12) | 2 u16 entry length e (18) | 4 u16 sector count n
//   6 rate | 7 mode | 8 gap 3 | 9 filler | 10 u16 total length (when h >= 12)
//   | 12 u16 rate in kbit/s (when h >= 14; written only when known, so that
//   other tracks keep the 12-byte header)
//   entry i at h + e*i: 0 cyl | 1 head | 2 sector | 3 size code | 4 ST1 | 5 ST2 | 6 copies
//   | 7 filler | 8 u32 data offset | 12 u16 trailing | 14 u16 offset info | 16 u16 data length
// Track block, short layout (versions 0 and 1):
//   0 u16 n | 2 rate | 3 mode | 4 gap 3 | 5 filler | entry i at 6 + 12*i: bytes 0 to 11 as above
//
// An entry field that the entry length does not cover reads as 0, also in
// entries shorter than the ID and data offset (older writers stored such
// entries); a data length that is absent or 0 reads as the size the size
// code gives.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "store_internal.h"
#include "tavrin/boundary.h"

namespace tavrin {

namespace store {

namespace {

constexpr uint32_t kShortHeader = 6;
constexpr uint32_t kShortEntry = 12;
constexpr uint32_t kLongHeader = 12;
/* The long header with the rate in kbit/s, and where that rate lies. */
constexpr uint32_t kLongHeaderKbps = 14;
constexpr uint32_t kKbpsField = 12;
constexpr uint32_t kLongEntry = 18;
/* Fewest bytes of a long-layout header: up to the filler byte. */
constexpr uint32_t kLongHeaderMin = 10;

struct HeaderFields {
    uint32_t rate, mode, gap3, filler, total;  // total 0: not in this layout
};
constexpr HeaderFields kShortFields = {2, 3, 4, 5, 0};
constexpr HeaderFields kLongFields = {6, 7, 8, 9, 10};

enum EntryField : uint32_t {
    kCylinder = 0,
    kHead = 1,
    kSector = 2,
    kSizeCode = 3,
    kStatus1 = 4,
    kStatus2 = 5,
    kCopies = 6,
    kFiller = 7,
    kDataOffset = 8,
    kTrailing = 12,
    kOffsetInfo = 14,
    kDataLength = 16,
};

// The entry field at off, size bytes, when the entry of length e covers it.
bool covers(uint32_t e, uint32_t off, uint32_t size) { return off + size <= e; }

void read_entry(const uint8_t *p, uint32_t e, SectorEntry *s)
{
    auto byte = [&](uint32_t off) -> uint8_t { return covers(e, off, 1) ? p[off] : 0; };
    auto u16 = [&](uint32_t off) -> uint16_t { return covers(e, off, 2) ? vstore_get_le16(p + off) : 0; };
    s->id_cylinder = byte(kCylinder);
    s->id_head = byte(kHead);
    s->id_sector = byte(kSector);
    s->size_code = byte(kSizeCode);
    s->status1 = byte(kStatus1);
    s->status2 = byte(kStatus2);
    s->copies = byte(kCopies);
    s->filler = byte(kFiller);
    s->data_offset = covers(e, kDataOffset, 4) ? vstore_get_le32(p + kDataOffset) : 0;
    s->trailing = u16(kTrailing);
    s->offset_info = u16(kOffsetInfo);
    s->data_length = u16(kDataLength);
    if (s->data_length == 0) s->data_length = tav_psh_to_size(s->size_code);
}

void write_entry(uint8_t *p, bool long_layout, const SectorEntry &s)
{
    p[kCylinder] = s.id_cylinder;
    p[kHead] = s.id_head;
    p[kSector] = s.id_sector;
    p[kSizeCode] = s.size_code;
    p[kStatus1] = s.status1;
    p[kStatus2] = s.status2;
    p[kCopies] = s.copies;
    p[kFiller] = s.filler;
    vstore_put_le32(s.data_offset, p + kDataOffset);
    if (!long_layout) return;
    vstore_put_le16(s.trailing, p + kTrailing);
    vstore_put_le16(s.offset_info, p + kOffsetInfo);
    uint16_t length = s.data_length ? s.data_length : tav_psh_to_size(s.size_code & 7);
    vstore_put_le16(length, p + kDataLength);
}

}  // namespace

bool track_layout(int version, const uint8_t *data, uint32_t length, TrackLayout *out)
{
    if (version <= 1) {
        if (length < kShortHeader) return false;
        *out = {kShortHeader, kShortEntry, vstore_get_le16(data)};
        return true;
    }
    if (length < kLongHeaderMin) return false;
    *out = {vstore_get_le16(data), vstore_get_le16(data + 2), vstore_get_le16(data + 4)};
    // Any entry length is taken, 0 included: the count is a 16-bit number
    // and the callers keep the header and its entries within the block.
    return out->header_length >= kLongHeaderMin;
}

}  // namespace store

using namespace tavrin::store;

void vstore_track_key(char key[4], uint16_t cylinder, uint16_t head)
{
    key[0] = 'T';
    vstore_put_le16(cylinder, key + 1);
    key[3] = char(head);
}

void vstore_sector_key(char key[4], uint16_t cylinder, uint16_t head, uint16_t sector)
{
    key[0] = 'S';
    key[1] = char(cylinder);
    key[2] = char(head);
    key[3] = char(sector);
}

int vstore_parse_track_key(const char key[4], int16_t *cylinder, int16_t *head)
{
    if (!key || key[0] != 'T') return 0;
    if (cylinder) *cylinder = int16_t(vstore_get_le16(key + 1));
    if (head) *head = int8_t(key[3]);
    return 1;
}

int vstore_parse_sector_key(const char key[4], int16_t *cylinder, int16_t *head,
                                       int16_t *sector)
{
    if (!key || key[0] != 'S') return 0;
    if (cylinder) *cylinder = int8_t(key[1]);
    if (head) *head = int8_t(key[2]);
    if (sector) *sector = int8_t(key[3]);
    return 1;
}

TrackHeader *vstore_alloc_track_header(uint16_t n)
{
    auto *t = static_cast<TrackHeader *>(
        std::calloc(1, sizeof(TrackHeader) + size_t(n) * sizeof(SectorEntry)));
    if (!t) return nullptr;
    t->count = n;
    t->sectors = reinterpret_cast<SectorEntry *>(t + 1);
    return t;
}

TrackHeader *vstore_resize_track_header(TrackHeader *track, uint16_t n)
{
    if (!track) return vstore_alloc_track_header(n);
    uint16_t old = track->count;
    auto *t = static_cast<TrackHeader *>(
        std::realloc(track, sizeof(TrackHeader) + size_t(n) * sizeof(SectorEntry)));
    if (!t) return nullptr;
    t->sectors = reinterpret_cast<SectorEntry *>(t + 1);
    if (n > old) std::memset(t->sectors + old, 0, size_t(n - old) * sizeof(SectorEntry));
    t->count = n;
    return t;
}

int vstore_has_track(BlockStore *store, uint16_t cylinder, uint16_t head)
{
    if (!store || !store->dir) return 0;
    char key[4];
    vstore_track_key(key, cylinder, head);
    return dir_offset(store, key) != 0;
}

int vstore_get_track_header(BlockStore *store, TrackHeader **out, uint16_t cylinder,
                                       uint16_t head)
{
    if (!store || !out) return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    if (!store->dir) return TAV_ERR_DISC_REJECTED;
    char key[4];
    vstore_track_key(key, cylinder, head);
    uint32_t offset = dir_offset(store, key);
    if (!offset) return TAV_ERR_NONE;
    void *raw;
    uint16_t length;
    int err = vstore_get_block_alloc(store, offset, nullptr, &raw, &length);
    if (err) return err;
    tavrin::MallocPtr<uint8_t> data(static_cast<uint8_t *>(raw));

    TrackLayout lay;
    if (!track_layout(store->version, data.get(), length, &lay)) return TAV_ERR_IMAGE_CORRUPT;
    if (uint32_t(lay.header_length) + uint32_t(lay.count) * lay.entry_length > length)
        return TAV_ERR_IMAGE_CORRUPT;
    TrackHeader *t = vstore_alloc_track_header(lay.count);
    if (!t) return TAV_ERR_OUT_OF_MEMORY;
    const HeaderFields &f = store->version <= 1 ? kShortFields : kLongFields;
    const uint8_t *b = data.get();
    t->rate = b[f.rate];
    t->mode = b[f.mode];
    t->gap3 = b[f.gap3];
    t->filler = b[f.filler];
    t->total_length = f.total && lay.header_length >= f.total + 2 ? vstore_get_le16(b + f.total) : 0;
    if (store->version > 1 && lay.header_length >= kKbpsField + 2)
        t->rate_kbps = vstore_get_le16(b + kKbpsField);
    for (uint16_t i = 0; i < lay.count; ++i)
        read_entry(b + lay.header_length + uint32_t(lay.entry_length) * i, lay.entry_length,
                   &t->sectors[i]);
    *out = t;
    return TAV_ERR_NONE;
}

int vstore_put_track_header(BlockStore *store, const TrackHeader *track,
                                       uint16_t cylinder, uint16_t head)
{
    if (!store) return TAV_ERR_BAD_POINTER;
    if (!store->dir) return TAV_ERR_DISC_REJECTED;
    char key[4];
    vstore_track_key(key, cylinder, head);
    if (!track) return vstore_put_keyed_block(store, key, nullptr, 0);

    bool long_layout = store->version > 1;
    uint32_t h = !long_layout ? kShortHeader : track->rate_kbps ? kLongHeaderKbps : kLongHeader;
    uint32_t e = long_layout ? kLongEntry : kShortEntry;
    uint32_t size = h + e * track->count;
    // Refused before it is built: a longer block cannot be stored.  The
    // disc is good; the store cannot hold a track of that many sectors.
    if (size > kMaxBlockData) {
        tav_message("Cannot keep the disc in a block store: a track of %u sectors does not fit "
                    "in a track block of at most %u bytes.\n",
                    unsigned(track->count), unsigned(kMaxBlockData));
        return TAV_ERR_DISC_UNSUITABLE;
    }
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]());
    if (!block) return TAV_ERR_OUT_OF_MEMORY;
    uint8_t *b = block.get();
    const HeaderFields &f = long_layout ? kLongFields : kShortFields;
    if (long_layout) {
        vstore_put_le16(uint16_t(h), b);
        vstore_put_le16(uint16_t(e), b + 2);
        vstore_put_le16(track->count, b + 4);
        vstore_put_le16(track->total_length, b + f.total);
        if (h >= kKbpsField + 2) vstore_put_le16(track->rate_kbps, b + kKbpsField);
    } else {
        vstore_put_le16(track->count, b);
    }
    b[f.rate] = track->rate;
    b[f.mode] = track->mode;
    b[f.gap3] = track->gap3;
    b[f.filler] = track->filler;
    for (uint16_t i = 0; i < track->count; ++i) write_entry(b + h + e * i, long_layout, track->sectors[i]);
    return vstore_put_keyed_block(store, key, b, uint16_t(size));
}

}  // namespace tavrin
