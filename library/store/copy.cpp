// Copying a whole store into another: every used block of the source, in
// used-list order, becomes a block of the destination; the offsets that
// blocks hold (the root, the directory entries, the data offsets of the
// track entries) are then turned from source offsets into destination
// offsets through a table of (old, new) pairs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "store_internal.h"

using namespace tavrin::store;

namespace {

using OffsetTable = std::unordered_map<uint32_t, uint32_t>;

uint32_t remap_offset(const OffsetTable &table, uint32_t old)
{
    if (old == 0) return 0;
    auto it = table.find(old);
    if (it != table.end()) return it->second;
    std::fprintf(stderr, "Internal error: remap(%lx)=NULL\n", (unsigned long)old);
    return 0;
}

// Rewrites the data offsets of the entries of a track block.
int remap_track(int version, uint8_t *buf, uint16_t length, const OffsetTable &table)
{
    TrackLayout lay;
    if (!track_layout(version, buf, length, &lay)) return TAV_ERR_IMAGE_CORRUPT;
    // Entries too short to hold a data offset name no data block; their
    // bytes 8 to 11 belong to the next entry and must be left alone.
    if (lay.entry_length < kEntryDataOffset + 4) return TAV_ERR_NONE;
    for (uint32_t i = 0; i < lay.count; ++i) {
        uint32_t at = lay.header_length + i * lay.entry_length;
        if (at + kEntryDataOffset + 4 > length) return TAV_ERR_IMAGE_CORRUPT;
        uint32_t old = vstore_get_le32(buf + at + kEntryDataOffset);
        if (old) vstore_put_le32(remap_offset(table, old), buf + at + kEntryDataOffset);
    }
    return TAV_ERR_NONE;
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
    for (uint16_t i = 0; i < d->count; ++i) d->entries[i].offset = remap_offset(table, d->entries[i].offset);
    for (uint16_t i = 0; i < d->count; ++i) {
        if (d->entries[i].key[0] != 'T' || !d->entries[i].offset) continue;
        void *raw;
        uint16_t length;
        err = vstore_get_block_alloc(dest, d->entries[i].offset, nullptr, &raw, &length);
        if (err) return err;
        std::unique_ptr<uint8_t, decltype(&std::free)> block(static_cast<uint8_t *>(raw), &std::free);
        err = remap_track(dest->version, block.get(), length, table);
        if (!err) err = vstore_rewrite_block(dest, d->entries[i].offset, block.get(), length);
        if (err) return err;
    }
    dest->dir_dirty = true;
    return TAV_ERR_NONE;
}

}  // namespace

extern "C" int vstore_copy(BlockStore *src, BlockStore *dest)
{
    if (!src || !dest) return TAV_ERR_BAD_POINTER;
    if (src == dest) return TAV_ERR_BAD_PARAMETER;
    return guarded(dest, [&]() -> int {
        OffsetTable table;
        int err = vstore_clear(dest);
        if (!err) err = copy_blocks(src, dest, table);
        if (!err && src->root) vstore_set_root(dest, remap_offset(table, src->root));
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
