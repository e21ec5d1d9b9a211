// Copying a whole store into another: every used block of the source, in
// used-list order, becomes a block of the destination; the offsets that
// blocks hold (the root, the directory entries, the data offsets of the
// track entries) are then turned from source offsets into destination
// offsets through a table of (old, new) pairs.
//
// Only blocks of the used list are copied, so an offset that names anything
// else (a free block, a place inside another block, the end of the file)
// has no partner.  Such a link would come out pointing nowhere, and the
// copy would silently lose the track or sector behind it; the source is
// therefore checked first and refused as corrupt, before the destination
// is touched.  A data offset of an entry that records no copies names no
// data (the sector reads as its filler), and one without a partner simply
// becomes 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "store_internal.h"

namespace tavrin {

using namespace tavrin::store;

namespace {

using OffsetTable = std::unordered_map<uint32_t, uint32_t>;

constexpr uint32_t kEntryCopies = 6;  /* u8 number of copies in an entry */

using BlockPtr = tavrin::MallocPtr<uint8_t>;

// Calls link(at, offset, has_copies) for every entry of a track block that
// names a data block (at: where the entry starts in buf); the first failure
// ends the walk.
template <class Link>
int for_each_data_link(int version, const uint8_t *buf, uint16_t length, Link link)
{
    TrackLayout lay;
    if (!track_layout(version, buf, length, &lay)) return TAV_ERR_IMAGE_CORRUPT;
    // Entries too short to hold a data offset name no data block; their
    // bytes 8 to 11 belong to the next entry and must be left alone.
    if (lay.entry_length < kEntryDataOffset + 4) return TAV_ERR_NONE;
    for (uint32_t i = 0; i < lay.count; ++i) {
        uint32_t at = lay.header_length + i * lay.entry_length;
        if (at + kEntryDataOffset + 4 > length) return TAV_ERR_IMAGE_CORRUPT;
        uint32_t off = vstore_get_le32(buf + at + kEntryDataOffset);
        if (!off) continue;
        int err = link(at, off, buf[at + kEntryCopies] != 0);
        if (err) return err;
    }
    return TAV_ERR_NONE;
}

// Every offset the copy will have to remap names a block of src's used
// list (the lists are loaded).  Reads the directory and the track blocks
// from the file, as the copy does.
int check_links(BlockStore *src)
{
    auto in_use = [&](uint32_t off) { return off == 0 || check_in_use(src, off) == TAV_ERR_NONE; };
    if (!in_use(src->root)) return TAV_ERR_IMAGE_CORRUPT;
    if (!is_disc_type(src->type)) return TAV_ERR_NONE;
    // A disc store whose directory was never written: the copy cannot
    // find its tracks.
    if (!src->root) return TAV_ERR_BAD_PARAMETER;
    StoreDirectory *raw_dir = nullptr;
    int err = vstore_dir_load(src, &raw_dir, src->root);
    if (err) return err == TAV_ERR_DISC_REJECTED ? TAV_ERR_IMAGE_CORRUPT : err;
    tavrin::MallocPtr<StoreDirectory> dir(raw_dir);
    const int version = src->version;
    for (uint16_t i = 0; i < dir->count; ++i) {
        const uint32_t off = dir->entries[i].offset;
        if (!in_use(off)) return TAV_ERR_IMAGE_CORRUPT;
        if (dir->entries[i].key[0] != 'T' || !off) continue;
        void *raw;
        uint16_t length;
        if ((err = vstore_get_block_alloc(src, off, nullptr, &raw, &length))) return err;
        BlockPtr block(static_cast<uint8_t *>(raw));
        err = for_each_data_link(version, block.get(), length, [&](uint32_t, uint32_t data, bool copies) {
            return !copies || in_use(data) ? TAV_ERR_NONE : TAV_ERR_IMAGE_CORRUPT;
        });
        if (err) return err;
    }
    return TAV_ERR_NONE;
}

// The new offset of a block of the source; false when it has none.
bool remap_offset(const OffsetTable &table, uint32_t old, uint32_t *out)
{
    if (old == 0) {
        *out = 0;
        return true;
    }
    auto it = table.find(old);
    if (it == table.end()) return false;
    *out = it->second;
    return true;
}

// Rewrites the data offsets of the entries of a track block.
int remap_track(int version, uint8_t *buf, uint16_t length, const OffsetTable &table)
{
    return for_each_data_link(version, buf, length, [&](uint32_t at, uint32_t old, bool copies) {
        uint32_t fresh = 0;
        if (!remap_offset(table, old, &fresh) && copies) return TAV_ERR_IMAGE_CORRUPT;
        vstore_put_le32(fresh, buf + at + kEntryDataOffset);
        return TAV_ERR_NONE;
    });
}

int copy_blocks(BlockStore *src, BlockStore *dest, OffsetTable &table)
{
    int err = ensure_lists(src);
    if (err) return err;
    table.reserve(src->used.size());
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kMaxBlockData]);
    for (uint32_t off = src->used.head(); off; off = src->used.next(off)) {
        char type[4];
        uint16_t length = kMaxBlockData;
        err = vstore_get_block(src, off, type, buf.get(), &length);
        if (err) return err;
        uint32_t copy = 0;
        err = vstore_put_block(dest, &copy, type, buf.get(), length);
        if (err) return err;
        table[off] = copy;
        if (!src->lists_loaded) return TAV_ERR_IMAGE_CORRUPT;  // the source changed under us
    }
    return TAV_ERR_NONE;
}

int remap_directory(BlockStore *src, BlockStore *dest, const OffsetTable &table)
{
    dest->version = src->version;
    std::free(dest->dir);
    dest->dir = nullptr;
    int err = vstore_dir_load(dest, &dest->dir, dest->root);
    if (err) return err;
    StoreDirectory *d = dest->dir;
    for (uint16_t i = 0; i < d->count; ++i)
        if (!remap_offset(table, d->entries[i].offset, &d->entries[i].offset))
            return TAV_ERR_IMAGE_CORRUPT;
    for (uint16_t i = 0; i < d->count; ++i) {
        if (d->entries[i].key[0] != 'T' || !d->entries[i].offset) continue;
        void *raw;
        uint16_t length;
        err = vstore_get_block_alloc(dest, d->entries[i].offset, nullptr, &raw, &length);
        if (err) return err;
        BlockPtr block(static_cast<uint8_t *>(raw));
        err = remap_track(dest->version, block.get(), length, table);
        if (!err) err = vstore_rewrite_block(dest, d->entries[i].offset, block.get(), length);
        if (err) return err;
    }
    dest->dir_dirty = true;
    return TAV_ERR_NONE;
}

}  // namespace

int vstore_copy(BlockStore *src, BlockStore *dest)
{
    if (!src || !dest) return TAV_ERR_BAD_POINTER;
    if (src == dest) return TAV_ERR_BAD_PARAMETER;
    return guarded(dest, [&]() -> int {
        int err = guarded(src, [&]() -> int {
            int e = ensure_lists(src);
            return e ? e : check_links(src);
        });
        if (err) return err;
        OffsetTable table;
        err = vstore_clear(dest);
        if (!err) err = copy_blocks(src, dest, table);
        if (!err && src->root) {
            uint32_t root = 0;
            if (remap_offset(table, src->root, &root)) vstore_set_root(dest, root);
            else err = TAV_ERR_IMAGE_CORRUPT;
        }
        if (!err && is_disc_type(src->type)) err = remap_directory(src, dest, table);
        if (!same_type(dest->type, src->type)) {
            std::memcpy(dest->type, src->type, 4);
            dest->header_dirty = true;
        }
        if (!is_disc_type(src->type)) dest->version = 0;
        if (!err) err = vstore_sync(dest);
        return err;
    });
}

}  // namespace tavrin
