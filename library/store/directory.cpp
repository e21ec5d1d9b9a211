// The track directory of a disc-image store: (4-byte key, block offset)
// slots held in memory while the store is open and written as the root
// block at sync.
//
//   directory block (type "DIR" 01):  0 u16 entry count n | 2 + 8i key | 6 + 8i u32 offset
//
// Only non-empty slots (key other than 00 00 00 00) are written, in slot
// order.  A slot whose offset is 0 reads as absent.  Keyed blocks carry
// their key as block type.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "store_internal.h"

namespace tavrin::store {

namespace {

constexpr uint32_t kDirCount = 0;
constexpr uint32_t kDirEntries = 2;
constexpr uint32_t kDirEntrySize = 8;
constexpr uint32_t kDirEntryKey = 0;
constexpr uint32_t kDirEntryOffset = 4;
/* Most entries a directory block of at most 65535 bytes can hold. */
constexpr uint32_t kDirMaxEntries = (kMaxBlockData - kDirEntries) / kDirEntrySize;

const char kEmptyKey[4] = {0, 0, 0, 0};

bool is_empty_key(const char key[4]) { return same_type(key, kEmptyKey); }

}  // namespace

StoreDirectory *dir_resize(StoreDirectory *dir, uint16_t n)
{
    uint16_t old = dir ? dir->count : 0;
    auto *d = static_cast<StoreDirectory *>(
        std::realloc(dir, sizeof(StoreDirectory) + size_t(n) * sizeof(DirEntry)));
    if (!d) return nullptr;
    d->entries = reinterpret_cast<DirEntry *>(d + 1);
    if (n > old) std::memset(d->entries + old, 0, size_t(n - old) * sizeof(DirEntry));
    d->count = n;
    return d;
}

}  // namespace tavrin::store

using namespace tavrin::store;

extern "C" StoreDirectory *vstore_dir_alloc(uint16_t n) { return dir_resize(nullptr, n); }

extern "C" int vstore_dir_dup(BlockStore *store, StoreDirectory **out)
{
    if (!store || !out) return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    if (!store->dir) return TAV_ERR_DISC_REJECTED;
    StoreDirectory *d = vstore_dir_alloc(store->dir->count);
    if (!d) return TAV_ERR_OUT_OF_MEMORY;
    std::memcpy(d->entries, store->dir->entries, size_t(d->count) * sizeof(DirEntry));
    *out = d;
    return TAV_ERR_NONE;
}

extern "C" int vstore_dir_load(BlockStore *store, StoreDirectory **out, uint32_t offset)
{
    if (!store || !out) return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    char type[4];
    void *raw;
    uint16_t length;
    int err = vstore_get_block_alloc(store, offset, type, &raw, &length);
    if (err) return err;
    std::unique_ptr<uint8_t, decltype(&std::free)> data(static_cast<uint8_t *>(raw), &std::free);
    if (!same_type(type, VSTORE_TYPE_DIR)) return TAV_ERR_DISC_REJECTED;
    if (length < kDirEntries) return TAV_ERR_IMAGE_CORRUPT;
    uint16_t slots = uint16_t((length - kDirEntries) / kDirEntrySize);
    uint16_t stored = std::min(vstore_get_le16(data.get() + kDirCount), slots);
    StoreDirectory *d = vstore_dir_alloc(slots);
    if (!d) return TAV_ERR_OUT_OF_MEMORY;
    for (uint16_t i = 0; i < stored; ++i) {
        const uint8_t *e = data.get() + kDirEntries + kDirEntrySize * i;
        std::memcpy(d->entries[i].key, e + kDirEntryKey, 4);
        d->entries[i].offset = vstore_get_le32(e + kDirEntryOffset);
    }
    *out = d;
    return TAV_ERR_NONE;
}

extern "C" int vstore_dir_save(BlockStore *store, StoreDirectory *dir, uint32_t *root)
{
    if (!store || !dir || !root) return TAV_ERR_BAD_POINTER;
    uint32_t n = 0;
    for (uint16_t i = 0; i < dir->count; ++i)
        if (!is_empty_key(dir->entries[i].key)) ++n;
    // Refused before it is built: a longer block cannot be stored.
    if (n > kDirMaxEntries) return TAV_ERR_IMAGE_CORRUPT;
    uint32_t size = kDirEntries + kDirEntrySize * n;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
    if (!block) return TAV_ERR_OUT_OF_MEMORY;
    vstore_put_le16(uint16_t(n), block.get() + kDirCount);
    uint8_t *e = block.get() + kDirEntries;
    for (uint16_t i = 0; i < dir->count; ++i) {
        if (is_empty_key(dir->entries[i].key)) continue;
        std::memcpy(e + kDirEntryKey, dir->entries[i].key, 4);
        vstore_put_le32(dir->entries[i].offset, e + kDirEntryOffset);
        e += kDirEntrySize;
    }
    return vstore_put_block(store, root, VSTORE_TYPE_DIR, block.get(), uint16_t(size));
}

extern "C" int vstore_dir_lookup(const StoreDirectory *dir, const char key[4], uint32_t *offset)
{
    if (!dir || !key || !offset) return TAV_ERR_BAD_POINTER;
    *offset = 0;
    for (uint16_t i = 0; i < dir->count; ++i)
        if (same_type(dir->entries[i].key, key)) {
            *offset = dir->entries[i].offset;
            break;
        }
    return TAV_ERR_NONE;
}

extern "C" int vstore_dir_set(StoreDirectory **dir, const char key[4], uint32_t offset)
{
    if (!dir || !*dir || !key) return TAV_ERR_BAD_POINTER;
    StoreDirectory *d = *dir;
    for (uint16_t i = 0; i < d->count; ++i) {
        DirEntry &e = d->entries[i];
        if (is_empty_key(e.key) || same_type(e.key, key)) {
            std::memcpy(e.key, key, 4);
            e.offset = offset;
            return TAV_ERR_NONE;
        }
    }
    // Every slot is taken: one more entry must still fit a directory block.
    if (uint32_t(d->count) + 1 > kDirMaxEntries) return TAV_ERR_IMAGE_CORRUPT;
    uint16_t first_new = d->count;
    uint16_t grown = uint16_t(std::min<uint32_t>(d->count + VSTORE_DIR_GROW, kDirMaxEntries));
    StoreDirectory *g = dir_resize(d, grown);
    if (!g) return TAV_ERR_OUT_OF_MEMORY;
    std::memcpy(g->entries[first_new].key, key, 4);
    g->entries[first_new].offset = offset;
    *dir = g;
    return TAV_ERR_NONE;
}

// ---- keyed blocks -----------------------------------------------------------

extern "C" int vstore_get_keyed_block(BlockStore *store, const char key[4], void *buf,
                                      uint16_t *length)
{
    if (!store || !key) return TAV_ERR_BAD_POINTER;
    if (!store->dir) return TAV_ERR_DISC_REJECTED;
    uint32_t offset;
    vstore_dir_lookup(store->dir, key, &offset);
    return vstore_get_block(store, offset, nullptr, buf, length);
}

extern "C" int vstore_get_keyed_block_alloc(BlockStore *store, const char key[4], void **buf,
                                            uint16_t *length)
{
    if (!store || !key) return TAV_ERR_BAD_POINTER;
    if (!store->dir) return TAV_ERR_DISC_REJECTED;
    uint32_t offset;
    vstore_dir_lookup(store->dir, key, &offset);
    return vstore_get_block_alloc(store, offset, nullptr, buf, length);
}

extern "C" int vstore_put_keyed_block(BlockStore *store, const char key[4], const void *data,
                                      uint16_t length)
{
    if (!store || !key) return TAV_ERR_BAD_POINTER;
    if (!store->dir) return TAV_ERR_DISC_REJECTED;
    StoreDirectory *d = store->dir;
    int slot = -1;
    for (uint16_t i = 0; i < d->count; ++i)
        if (same_type(d->entries[i].key, key)) {
            slot = i;
            break;
        }
    uint32_t old = slot >= 0 ? d->entries[slot].offset : 0;
    uint32_t offset = old;
    int err;
    if (!data) {
        if (!offset) return TAV_ERR_NONE;
        err = vstore_delete_block(store, offset);
        offset = 0;
    } else {
        err = vstore_put_block(store, &offset, key, data, length);
    }
    if (err) return err;
    if (slot >= 0) {
        if (offset == old) return TAV_ERR_NONE;
        DirEntry &e = d->entries[slot];
        e.offset = offset;
        if (!offset) std::memset(e.key, 0, 4);
        store->dir_dirty = true;
        return TAV_ERR_NONE;
    }
    err = vstore_dir_set(&store->dir, key, offset);
    if (!err) store->dir_dirty = true;
    return err;
}

extern "C" int vstore_get_text(BlockStore *store, const char key[4], char **text)
{
    if (!store || !key || !text) return TAV_ERR_BAD_POINTER;
    *text = nullptr;
    if (!store->dir) return TAV_ERR_DISC_REJECTED;
    uint32_t offset;
    vstore_dir_lookup(store->dir, key, &offset);
    if (!offset) return TAV_ERR_NONE;
    uint16_t length;
    int err = vstore_get_block_info(store, offset, nullptr, &length);
    if (err) return err;
    char *t = static_cast<char *>(std::malloc(size_t(length) + 1));
    if (!t) return TAV_ERR_OUT_OF_MEMORY;
    uint16_t got = length;
    err = length ? vstore_get_block(store, offset, nullptr, t, &got) : TAV_ERR_NONE;
    if (err) {
        std::free(t);
        return err;
    }
    t[length] = '\0';
    *text = t;
    return TAV_ERR_NONE;
}
