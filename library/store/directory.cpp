// The track directory of a disc-image store: (4-byte key, block offset)
// slots held in memory while the store is open and written as the root
// block at sync.
//
//   directory block (type "DIR" 01):  0 u16 entry count n | 2 + 8i key | 6 + 8i u32 offset
//
// Only non-empty slots (key other than 00 00 00 00) are written, in slot
// order.  A slot whose offset is 0 reads as absent.  Keyed blocks carry
// their key as block type.
//
// A store keeps an index beside its own directory (DirIndex): the slot of
// every key and the set of empty slots, so that a lookup or an insertion
// costs constant expected time however many tracks the disc has.  The
// slots themselves follow the rules above exactly; the public routines on a
// bare directory scan its slots.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "store_internal.h"
#include "tavrin/boundary.h"

namespace tavrin {

namespace store {

namespace {

constexpr uint32_t kDirCount = 0;
constexpr uint32_t kDirEntries = 2;
constexpr uint32_t kDirEntrySize = 8;
constexpr uint32_t kDirEntryKey = 0;
constexpr uint32_t kDirEntryOffset = 4;
static_assert(kDirMaxEntries == (kMaxBlockData - kDirEntries) / kDirEntrySize);

const char kEmptyKey[4] = {0, 0, 0, 0};

inline bool same_key(const char a[4], const char b[4]) { return std::memcmp(a, b, 4) == 0; }
inline bool is_empty_key(const char key[4]) { return same_key(key, kEmptyKey); }

constexpr size_t kMinBuckets = 256;
constexpr uint32_t kFibonacci = 0x9E3779B1u;

// Reallocates a directory to room for `room` slots, of which the first n
// are in use; slots from the old count up to n come out empty.
StoreDirectory *dir_realloc(StoreDirectory *dir, uint16_t n, uint32_t room)
{
    uint16_t old = dir ? dir->count : 0;
    auto *d = static_cast<StoreDirectory *>(
        std::realloc(dir, sizeof(StoreDirectory) + size_t(room) * sizeof(DirEntry)));
    if (!d) return nullptr;
    d->entries = reinterpret_cast<DirEntry *>(d + 1);
    if (n > old) std::memset(d->entries + old, 0, size_t(n - old) * sizeof(DirEntry));
    d->count = n;
    return d;
}

// Slot count of a full directory of `count` slots after it grows.
uint16_t grown_count(uint16_t count)
{
    return uint16_t(std::min<uint32_t>(uint32_t(count) + VSTORE_DIR_GROW, kDirMaxEntries));
}

void report_full_directory()
{
    tav_message("Cannot keep the disc in a block store: a store's directory holds at most %u "
                "entries, one for each track and record.\n",
                unsigned(kDirMaxEntries));
}

// The store's index, brought up to date with its directory; null when it
// cannot be built (out of memory): the slots are scanned then.
DirIndex *index_of(BlockStore *s) noexcept
{
    if (s->dir_index.ready_for(s->dir)) return &s->dir_index;
    try {
        s->dir_index.build(s->dir);
        return &s->dir_index;
    } catch (const std::bad_alloc &) {
        s->dir_index.reset();
        return nullptr;
    }
}

int scan_slot(const StoreDirectory *d, const char key[4])
{
    for (uint16_t i = 0; i < d->count; ++i)
        if (same_key(d->entries[i].key, key)) return i;
    return -1;
}

// Slot of key in the store's directory (the first that holds it), -1 when
// none.
int find_slot(BlockStore *s, const char key[4]) noexcept
{
    if (DirIndex *ix = index_of(s)) return ix->find(key);
    return scan_slot(s->dir, key);
}

// Puts (key, offset) where vstore_dir_set would: into the first empty slot,
// else into the first of VSTORE_DIR_GROW new slots.  No slot holds the key
// yet.
int insert_key(BlockStore *s, const char key[4], uint32_t offset)
{
    DirIndex *ix = index_of(s);
    if (!ix) return vstore_dir_set(&s->dir, key, offset);
    int slot = ix->first_empty();
    if (slot < 0) {
        StoreDirectory *d = s->dir;
        uint16_t old = d->count;
        if (uint32_t(old) + 1 > kDirMaxEntries) return TAV_ERR_DISC_UNSUITABLE;
        uint16_t n = grown_count(old);
        // The slot count grows by the directory's rule; the allocation
        // behind it grows geometrically, so that the copying adds up to
        // O(slots) over the life of the store.
        uint32_t room = ix->capacity();
        if (n > room) room = std::min<uint32_t>(std::max<uint32_t>(n, old + old / 4), kDirMaxEntries);
        StoreDirectory *g = dir_realloc(d, n, room);
        if (!g) return TAV_ERR_OUT_OF_MEMORY;
        s->dir = g;
        try {
            ix->grown(g, old, room);
        } catch (const std::bad_alloc &) {
            ix->reset();
        }
        slot = old;
    }
    DirEntry &e = s->dir->entries[slot];
    std::memcpy(e.key, key, 4);
    e.offset = offset;
    if (ix->ready_for(s->dir)) {
        try {
            ix->filled(uint16_t(slot), key);
        } catch (const std::bad_alloc &) {
            ix->reset();
        }
    }
    return TAV_ERR_NONE;
}

}  // namespace

// ---- the index --------------------------------------------------------------

uint32_t DirIndex::bits_of(const char key[4]) noexcept
{
    uint32_t v;
    std::memcpy(&v, key, 4);
    return v;
}

size_t DirIndex::bucket_of(uint32_t key) const noexcept { return (key * kFibonacci) >> shift_; }

uint32_t DirIndex::key_in(uint16_t slot) const noexcept { return bits_of(dir_->entries[slot].key); }

void DirIndex::mark_empty(uint32_t slot, bool empty) noexcept
{
    uint64_t bit = uint64_t(1) << (slot % 64);
    if (empty) {
        empty_[slot / 64] |= bit;
        low_ = std::min(low_, slot);
    } else {
        empty_[slot / 64] &= ~bit;
    }
}

void DirIndex::insert_slot(uint32_t key, uint16_t slot) noexcept
{
    size_t mask = buckets_.size() - 1;
    size_t b = bucket_of(key);
    while (buckets_[b] != kVacant) b = (b + 1) & mask;
    buckets_[b] = slot;
    ++used_;
}

void DirIndex::erase_slot(uint32_t key, uint16_t slot) noexcept
{
    size_t mask = buckets_.size() - 1;
    size_t i = bucket_of(key);
    while (buckets_[i] != slot) {
        if (buckets_[i] == kVacant) return;
        i = (i + 1) & mask;
    }
    // Backward-shift deletion: every later entry of the probe run that may
    // live in the vacated bucket moves into it.
    for (size_t j = i;;) {
        j = (j + 1) & mask;
        if (buckets_[j] == kVacant) break;
        size_t home = bucket_of(key_in(buckets_[j]));
        bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        buckets_[i] = buckets_[j];
        i = j;
    }
    buckets_[i] = kVacant;
    --used_;
}

void DirIndex::rehash(size_t buckets)
{
    std::vector<uint16_t> old(buckets, kVacant);
    old.swap(buckets_);
    shift_ = 32 - std::countr_zero(buckets);
    used_ = 0;
    for (uint16_t slot : old)
        if (slot != kVacant) insert_slot(key_in(slot), slot);
}

void DirIndex::build(const StoreDirectory *dir)
{
    dir_ = dir;
    count_ = 0;   // not ready until built
    size_t buckets = kMinBuckets;
    while (4 * (size_t(dir->count) + 1) > 3 * buckets) buckets *= 2;
    buckets_.assign(buckets, kVacant);
    shift_ = 32 - std::countr_zero(buckets);
    used_ = 0;
    empty_.assign((size_t(dir->count) + 63) / 64, 0);
    low_ = dir->count;
    duplicates_ = false;
    for (uint16_t i = 0; i < dir->count; ++i) {
        const char *key = dir->entries[i].key;
        if (is_empty_key(key)) {
            mark_empty(i, true);
        } else if (find(key) >= 0) {
            duplicates_ = true;  // the first slot of the key is the one found
        } else {
            insert_slot(bits_of(key), i);
        }
    }
    count_ = dir->count;
    capacity_ = dir->count;
}

int DirIndex::find(const char key[4]) const noexcept
{
    uint32_t k = bits_of(key);
    if (k == 0) return first_empty();
    size_t mask = buckets_.size() - 1;
    for (size_t b = bucket_of(k); buckets_[b] != kVacant; b = (b + 1) & mask)
        if (key_in(buckets_[b]) == k) return buckets_[b];
    return -1;
}

int DirIndex::first_empty() const noexcept
{
    for (size_t w = low_ / 64; w < empty_.size(); ++w) {
        if (!empty_[w]) continue;
        low_ = uint32_t(w * 64 + size_t(std::countr_zero(empty_[w])));
        return int(low_);
    }
    low_ = count_;
    return -1;
}

void DirIndex::filled(uint16_t slot, const char key[4])
{
    uint32_t k = bits_of(key);
    if (k == 0) return;  // the slot still reads as empty
    if (4 * (used_ + 1) > 3 * buckets_.size()) rehash(2 * buckets_.size());
    insert_slot(k, slot);
    mark_empty(slot, false);
}

void DirIndex::emptied(uint16_t slot, const char key[4]) noexcept
{
    uint32_t k = bits_of(key);
    if (k == 0) return;
    erase_slot(k, slot);
    mark_empty(slot, true);
    if (!duplicates_) return;
    // A later slot that holds the same key is now the first one.
    for (uint16_t i = uint16_t(slot + 1); i < dir_->count; ++i)
        if (key_in(i) == k) {
            insert_slot(k, i);
            return;
        }
}

void DirIndex::grown(const StoreDirectory *dir, uint16_t old_count, uint32_t capacity)
{
    dir_ = dir;
    count_ = 0;   // not ready if the bitmap cannot grow
    empty_.resize((size_t(dir->count) + 63) / 64, 0);
    for (uint32_t i = old_count; i < dir->count; ++i) mark_empty(i, true);
    count_ = dir->count;
    capacity_ = capacity;
}

// ---- directories ------------------------------------------------------------

StoreDirectory *dir_resize(StoreDirectory *dir, uint16_t n) { return dir_realloc(dir, n, n); }

uint32_t dir_offset(BlockStore *s, const char key[4]) noexcept
{
    if (!s->dir) return 0;
    int slot = find_slot(s, key);
    return slot >= 0 ? s->dir->entries[slot].offset : 0;
}

}  // namespace store

using namespace tavrin::store;

StoreDirectory *vstore_dir_alloc(uint16_t n) { return dir_resize(nullptr, n); }

int vstore_dir_dup(BlockStore *store, StoreDirectory **out)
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

int vstore_dir_load(BlockStore *store, StoreDirectory **out, uint32_t offset)
{
    if (!store || !out) return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    // The directory read here may take the place of the store's own.
    store->dir_index.reset();
    char type[4];
    void *raw;
    uint16_t length;
    int err = vstore_get_block_alloc(store, offset, type, &raw, &length);
    if (err) return err;
    tavrin::MallocPtr<uint8_t> data(static_cast<uint8_t *>(raw));
    if (!same_key(type, VSTORE_TYPE_DIR)) return TAV_ERR_DISC_REJECTED;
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

int vstore_dir_save(BlockStore *store, StoreDirectory *dir, uint32_t *root)
{
    if (!store || !dir || !root) return TAV_ERR_BAD_POINTER;
    uint32_t n = 0;
    for (uint16_t i = 0; i < dir->count; ++i)
        if (!is_empty_key(dir->entries[i].key)) ++n;
    // Refused before it is built: a longer block cannot be stored.
    if (n > kDirMaxEntries) {
        report_full_directory();
        return TAV_ERR_DISC_UNSUITABLE;
    }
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

int vstore_dir_lookup(const StoreDirectory *dir, const char key[4], uint32_t *offset)
{
    if (!dir || !key || !offset) return TAV_ERR_BAD_POINTER;
    int slot = scan_slot(dir, key);
    *offset = slot >= 0 ? dir->entries[slot].offset : 0;
    return TAV_ERR_NONE;
}

int vstore_dir_set(StoreDirectory **dir, const char key[4], uint32_t offset)
{
    if (!dir || !*dir || !key) return TAV_ERR_BAD_POINTER;
    StoreDirectory *d = *dir;
    for (uint16_t i = 0; i < d->count; ++i) {
        DirEntry &e = d->entries[i];
        if (is_empty_key(e.key) || same_key(e.key, key)) {
            std::memcpy(e.key, key, 4);
            e.offset = offset;
            return TAV_ERR_NONE;
        }
    }
    // Every slot is taken: one more entry must still fit a directory block.
    if (uint32_t(d->count) + 1 > kDirMaxEntries) return TAV_ERR_DISC_UNSUITABLE;
    uint16_t first_new = d->count;
    StoreDirectory *g = dir_resize(d, grown_count(d->count));
    if (!g) return TAV_ERR_OUT_OF_MEMORY;
    std::memcpy(g->entries[first_new].key, key, 4);
    g->entries[first_new].offset = offset;
    *dir = g;
    return TAV_ERR_NONE;
}

// ---- keyed blocks -----------------------------------------------------------

int vstore_get_keyed_block(BlockStore *store, const char key[4], void *buf,
                                      uint16_t *length)
{
    if (!store || !key) return TAV_ERR_BAD_POINTER;
    if (!store->dir) return TAV_ERR_DISC_REJECTED;
    return vstore_get_block(store, dir_offset(store, key), nullptr, buf, length);
}

int vstore_get_keyed_block_alloc(BlockStore *store, const char key[4], void **buf,
                                            uint16_t *length)
{
    if (!store || !key) return TAV_ERR_BAD_POINTER;
    if (!store->dir) return TAV_ERR_DISC_REJECTED;
    return vstore_get_block_alloc(store, dir_offset(store, key), nullptr, buf, length);
}

int vstore_put_keyed_block(BlockStore *store, const char key[4], const void *data,
                                      uint16_t length)
{
    if (!store || !key) return TAV_ERR_BAD_POINTER;
    if (!store->dir) return TAV_ERR_DISC_REJECTED;
    int slot = find_slot(store, key);
    uint32_t old = slot >= 0 ? store->dir->entries[slot].offset : 0;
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
        DirEntry &e = store->dir->entries[slot];
        e.offset = offset;
        if (!offset) {
            char was[4];
            std::memcpy(was, e.key, 4);
            std::memset(e.key, 0, 4);
            if (store->dir_index.ready_for(store->dir))
                store->dir_index.emptied(uint16_t(slot), was);
        }
        store->dir_dirty = true;
        return TAV_ERR_NONE;
    }
    err = insert_key(store, key, offset);
    if (err == TAV_ERR_DISC_UNSUITABLE) report_full_directory();
    if (!err) store->dir_dirty = true;
    return err;
}

int vstore_get_text(BlockStore *store, const char key[4], char **text)
{
    if (!store || !key || !text) return TAV_ERR_BAD_POINTER;
    *text = nullptr;
    if (!store->dir) return TAV_ERR_DISC_REJECTED;
    uint32_t offset = dir_offset(store, key);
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

}  // namespace tavrin
