/* Inside the block store: the open handle, its buffered file access, the
 * block-header cache and the in-memory index of the two block lists.
 *
 * The file is always what the container format says once a sync or close
 * has run: every header change is written through (into a write buffer that
 * a sync flushes); the caches only spare reads and list walks. */
#ifndef TAVRIN_STORE_INTERNAL_H
#define TAVRIN_STORE_INTERNAL_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <new>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/boundary.h"
#include "tavrin/helpers.h"
#include "tavrin/store.h"

namespace tavrin {

namespace store {

/* File header layout (VSTORE_HEADER_SIZE bytes at offset 0). */
constexpr uint32_t kFileSig = 0;
constexpr uint32_t kFileType = 4;
constexpr uint32_t kFileUsedHead = 8;
constexpr uint32_t kFileFreeHead = 12;
constexpr uint32_t kFileRoot = 16;

/* Block header layout (VSTORE_BLOCK_HEADER_SIZE bytes before each data area). */
constexpr uint32_t kBlockSig = 0;
constexpr uint32_t kBlockType = 4;
constexpr uint32_t kBlockCapacity = 8;
constexpr uint32_t kBlockLength = 12;
constexpr uint32_t kBlockNext = 16;

constexpr uint32_t kHeaderSize = VSTORE_HEADER_SIZE;
constexpr uint32_t kBlockHeaderSize = VSTORE_BLOCK_HEADER_SIZE;

/* Largest block a store builds: data lengths pass the API as 16 bits. */
constexpr uint32_t kMaxBlockData = 0xFFFF;

/* Lengths of the keyed blocks that hold a record field by field: the
 * geometry (VSTORE_KEY_GEOMETRY) and the CP/M parameter block
 * (VSTORE_KEY_DPB); typed.cpp gives their layout. */
constexpr uint16_t kGeometryBlockSize = 15;
constexpr uint16_t kDpbBlockSize = 17;

struct BlockHeader {
    char type[4];
    uint32_t capacity;
    uint32_t length;
    uint32_t next;
};

struct CachedHeader {
    BlockHeader h;
    /* The bytes from length to capacity may hold something other than
     * zeros (a named store zero-fills them at sync). */
    bool slack_dirty;
};

/* One of the two block lists, indexed in memory: membership, predecessor
 * and a rank that orders the blocks as the list does. */
class BlockList {
public:
    void clear();
    bool contains(uint32_t off) const { return links_.count(off) != 0; }
    uint32_t head() const { return head_; }
    uint32_t next(uint32_t off) const;
    uint32_t prev(uint32_t off) const;
    int64_t rank(uint32_t off) const;
    size_t size() const { return links_.size(); }
    void push_front(uint32_t off);
    void push_back(uint32_t off);
    void remove(uint32_t off);

private:
    struct Link {
        uint32_t prev;
        uint32_t next;
        int64_t rank;
    };
    std::unordered_map<uint32_t, Link> links_;
    uint32_t head_ = 0;
    uint32_t tail_ = 0;
    int64_t front_rank_ = 0;
    int64_t back_rank_ = 0;
};

/* Index over the slots of a store's own directory: the slot of each key
 * (the first slot that holds it, as a scan in slot order finds it) and the
 * set of empty slots, so that finding a key or the first empty slot costs
 * constant expected time.  The directory itself, and so its block on disc,
 * is exactly what the slot-order rules make of it; the index only spares
 * the scans.  It describes one directory allocation and is rebuilt from its
 * slots when it is asked about another one or after reset(). */
class DirIndex {
public:
    void reset() noexcept { dir_ = nullptr; }
    bool ready_for(const StoreDirectory *dir) const noexcept
    {
        return dir && dir_ == dir && count_ == dir->count;
    }
    /* Reads every slot of dir (may throw std::bad_alloc). */
    void build(const StoreDirectory *dir);
    /* Slot of the first slot that holds key (for the empty key: the first
     * empty slot), -1 when none. */
    int find(const char key[4]) const noexcept;
    int first_empty() const noexcept;
    /* An empty slot has taken key, which no slot held before (may throw). */
    void filled(uint16_t slot, const char key[4]);
    /* The slot that held key has been emptied. */
    void emptied(uint16_t slot, const char key[4]) noexcept;
    /* The directory (possibly moved) now has empty slots from old_count on,
     * and room in its allocation for capacity slots (may throw). */
    void grown(const StoreDirectory *dir, uint16_t old_count, uint32_t capacity);
    /* Slots the directory's allocation has room for. */
    uint32_t capacity() const noexcept { return capacity_; }

private:
    static constexpr uint16_t kVacant = 0xFFFF;
    static uint32_t bits_of(const char key[4]) noexcept;
    uint32_t key_in(uint16_t slot) const noexcept;
    size_t bucket_of(uint32_t key) const noexcept;
    void rehash(size_t buckets);
    void insert_slot(uint32_t key, uint16_t slot) noexcept;
    void erase_slot(uint32_t key, uint16_t slot) noexcept;
    void mark_empty(uint32_t slot, bool empty) noexcept;

    const StoreDirectory *dir_ = nullptr;
    uint16_t count_ = 0;
    uint32_t capacity_ = 0;
    /* Open addressing with linear probing over slot numbers (the keys are
     * read from the slots); kVacant marks a free bucket. */
    std::vector<uint16_t> buckets_;
    size_t used_ = 0;
    int shift_ = 32;
    /* One bit per slot, set when the slot is empty; every slot below
     * low_ is taken. */
    std::vector<uint64_t> empty_;
    mutable uint32_t low_ = 0;
    /* The directory was read with a key in more than one slot (only a
     * file not written here can hold that). */
    bool duplicates_ = false;
};

/* The bytes of a temporary store held in the process's memory, in chunks
 * that never move, so that growing costs no copy.  Bytes never written
 * read as zeros. */
class MemoryFile {
public:
    static constexpr uint32_t kChunk = 2 * 1024 * 1024;
    MemoryFile() = default;
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;
    ~MemoryFile() { release(); }
    /* One past the last byte written. */
    uint32_t size() const noexcept { return size_; }
    /* False when the bytes run past size(). */
    bool read(uint32_t off, void *buf, uint32_t n) const noexcept;
    /* May throw std::bad_alloc. */
    void write(uint32_t off, const void *buf, uint32_t n);
    /* Writes every byte to fd from offset 0: TAV_ERR_NONE or TAV_ERR_SYSTEM. */
    int copy_to(int fd) const;
    void release() noexcept;

private:
    std::vector<uint8_t *> chunks_;
    uint32_t size_ = 0;
};

bool same_type(const char a[4], const char b[4]);
bool is_disc_type(const char type[4]);
int version_of_type(const char type[4]);

}  // namespace store

struct BlockStore {
    /* In-memory copy of the file header. */
    char sig[4] = {};
    char type[4] = {};
    uint32_t used_head = 0;
    uint32_t free_head = 0;
    uint32_t root = 0;
    bool header_dirty = false;

    FILE *fp = nullptr;
    int fd = -1;
    bool read_only = false;
    bool written = false;     /* something was written since the store opened */
    uint32_t eof = tavrin::store::kHeaderSize;
    std::string name;
    bool temporary = false;   /* no name of its own: gone when closed */
    bool in_memory = false;   /* a temporary store still held in memory */
    tavrin::store::MemoryFile memory;  /* its bytes, while it is */
    unsigned created = 0;     /* what creating a named store found (TAV_CREATED_...) */
    uint16_t version = 0;
    StoreDirectory *dir = nullptr;
    bool dir_dirty = false;
    tavrin::store::DirIndex dir_index;

    /* A flush of the pending writes failed: what they held is lost, so every
     * later operation and the close answer this failure (with its errno). */
    int failed = 0;
    int failed_errno = 0;

    /* Pending writes: one contiguous region [wstart, wstart + wbuf.size()). */
    std::vector<uint8_t> wbuf;
    uint32_t wstart = 0;
    /* Read window: a copy of the file's bytes [rstart, rstart + rbuf.size()). */
    std::vector<uint8_t> rbuf;
    uint32_t rstart = 0;

    std::map<uint32_t, tavrin::store::CachedHeader> headers;
    bool lists_loaded = false;
    tavrin::store::BlockList used;
    tavrin::store::BlockList free;
    /* Free blocks by (capacity, rank on the free list, offset). */
    std::set<std::tuple<uint32_t, int64_t, uint32_t>> free_by_capacity;
};

namespace store {

/* Buffered file access.  Reads past the end of the file give
 * TAV_ERR_IMAGE_CORRUPT, system failures TAV_ERR_SYSTEM (errno kept). */
int io_read(BlockStore *s, uint32_t off, void *buf, uint32_t n);
int io_write(BlockStore *s, uint32_t off, const void *buf, uint32_t n, bool is_header = false);
int io_flush(BlockStore *s);

int read_file_header(BlockStore *s);
int write_file_header(BlockStore *s);
/* Reads (or takes from the cache) the block header at off, checked against
 * the file: TAV_ERR_BAD_PARAMETER for offset 0, TAV_ERR_IMAGE_CORRUPT for no
 * block signature, a block running past the end or a length above its
 * capacity. */
int read_block_header(BlockStore *s, uint32_t off, BlockHeader *h);
int write_block_header(BlockStore *s, uint32_t off, const BlockHeader &h, bool slack_dirty);
/* Loads the index of both lists from the file (once); a list that loops,
 * shares a block with the other or names a bad block gives
 * TAV_ERR_IMAGE_CORRUPT. */
int ensure_lists(BlockStore *s);
void drop_caches(BlockStore *s);
/* TAV_ERR_NONE when off names a block of the used list (the lists are
 * loaded first), TAV_ERR_IMAGE_CORRUPT when it names anything else: a free
 * block, a place inside a block, offset 0.  May throw std::bad_alloc. */
inline int check_in_use(BlockStore *s, uint32_t off)
{
    int err = ensure_lists(s);
    if (err) return err;
    return s->used.contains(off) ? TAV_ERR_NONE : TAV_ERR_IMAGE_CORRUPT;
}

/* Runs f at the boundary of a store operation (tavrin::guard); after an
 * exception the caches of s, when given, are dropped: they may be half
 * updated.  A store whose pending writes were lost answers that failure
 * instead. */
template <class F>
int guarded(BlockStore *s, F &&f) noexcept
{
    if (s && s->failed) {
        errno = s->failed_errno;
        return s->failed;
    }
    return tavrin::guard(std::forward<F>(f), [s]() noexcept {
        if (s) drop_caches(s);
    });
}

/* Directory (directory.cpp). */
StoreDirectory *dir_resize(StoreDirectory *dir, uint16_t n);
/* Block offset that the store's directory gives key: 0 when the key is
 * absent or the store has no directory. */
uint32_t dir_offset(BlockStore *s, const char key[4]) noexcept;
/* Most entries a directory block (at most 65535 bytes) can hold. */
constexpr uint32_t kDirMaxEntries = (kMaxBlockData - 2) / 8;

/* Track block layouts (tracks.cpp). */
struct TrackLayout {
    uint16_t header_length;
    uint16_t entry_length;
    uint16_t count;
};
/* Reads the layout fields of a track block of the given version; false when
 * the block is too short for them. */
bool track_layout(int version, const uint8_t *data, uint32_t length, TrackLayout *out);
constexpr uint32_t kEntryDataOffset = 8;  /* u32 data block offset in an entry */

}  // namespace store

}  // namespace tavrin

#endif
