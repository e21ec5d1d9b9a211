// The VORN container file: a 20-byte file header, then blocks one after
// another, each a 20-byte block header and a data area of "capacity" bytes.
//
//   file header   0 "VNF" 01 | 4 file type | 8 used-list head | 12 free-list head | 16 root
//   block header  0 "VNB" 01 | 4 block type | 8 capacity | 12 data length | 16 next
//
// All numbers little-endian, offsets from the start of the file, 0 = none.
// Every block is on exactly one of the two lists (used, free), linked
// through "next".  Blocks never move or shrink; new ones are appended.
// A freed block is reused by an add of exactly its capacity (the first on
// the free list), else by the smallest one that is large enough.
//
// Everything read from the file is checked before it is used: a block must
// carry its signature, lie inside the file and hold no more data than its
// capacity; the lists must not loop or share a block.  A violation is
// TAV_ERR_IMAGE_CORRUPT.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrin/helpers.h"
#include "store_internal.h"
#include "tavrin/tempfile.h"

namespace tavrin {

namespace store {

namespace {

constexpr size_t kWriteBuffer = 256 * 1024;
constexpr uint32_t kReadWindow = 64 * 1024;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kReadChunk = 1024 * 1024;

using tavrin::ErrnoKeeper;

int sys_pread(int fd, uint64_t off, void *buf, size_t n, size_t *got)
{
    *got = 0;
    auto *p = static_cast<uint8_t *>(buf);
    while (*got < n) {
        ssize_t r = ::pread(fd, p + *got, n - *got, static_cast<off_t>(off + *got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return TAV_ERR_SYSTEM;
        }
        if (r == 0) break;
        *got += static_cast<size_t>(r);
    }
    return TAV_ERR_NONE;
}

int sys_pwrite(int fd, uint64_t off, const void *buf, size_t n)
{
    auto *p = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pwrite(fd, p + done, n - done, static_cast<off_t>(off + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return TAV_ERR_SYSTEM;
        }
        if (r == 0) {
            errno = EIO;
            return TAV_ERR_SYSTEM;
        }
        done += static_cast<size_t>(r);
    }
    return TAV_ERR_NONE;
}

void parse_block_header(const uint8_t *b, BlockHeader *h)
{
    std::memcpy(h->type, b + kBlockType, 4);
    h->capacity = vstore_get_le32(b + kBlockCapacity);
    h->length = vstore_get_le32(b + kBlockLength);
    h->next = vstore_get_le32(b + kBlockNext);
}

bool has_block_sig(const uint8_t *b) { return std::memcmp(b + kBlockSig, VSTORE_BLOCK_SIG, 4) == 0; }

// A header read from the file describes a block that fits the file.
bool header_fits(uint32_t off, const BlockHeader &h, uint32_t eof)
{
    return uint64_t(off) + kBlockHeaderSize + h.capacity <= eof && h.length <= h.capacity;
}

// Forward reader over the file with a large buffer, for the sequential
// scans (header prefetch, recovery scan).
class SeqReader {
public:
    explicit SeqReader(BlockStore *s) : s_(s) {}
    // Pointer to n bytes at off, or null at the end of the file; *err is set
    // on a read failure.
    const uint8_t *at(uint32_t off, uint32_t n, int *err)
    {
        *err = TAV_ERR_NONE;
        if (uint64_t(off) + n > s_->eof) return nullptr;
        if (off < start_ || uint64_t(off) + n > uint64_t(start_) + buf_.size()) {
            uint32_t len = std::min<uint64_t>(std::max(kReadChunk, n), s_->eof - off);
            buf_.resize(len);
            start_ = off;
            int e = io_read(s_, off, buf_.data(), len);
            if (e) {
                buf_.clear();
                *err = e;
                return nullptr;
            }
        }
        return buf_.data() + (off - start_);
    }

private:
    BlockStore *s_;
    std::vector<uint8_t> buf_;
    uint32_t start_ = 0;
};

// Fills the header cache from a sequential scan of the blocks laid out one
// after another from offset 20, so that the list walks need no reads.
void prefetch_headers(BlockStore *s)
{
    if (s->in_memory) return;
    SeqReader rd(s);
    uint64_t off = kHeaderSize;
    int err;
    while (off + kBlockHeaderSize <= s->eof) {
        const uint8_t *b = rd.at(uint32_t(off), kBlockHeaderSize, &err);
        if (!b || !has_block_sig(b)) return;
        BlockHeader h;
        parse_block_header(b, &h);
        if (!header_fits(uint32_t(off), h, s->eof)) return;
        s->headers.emplace(uint32_t(off), CachedHeader{h, h.capacity > h.length});
        off += kBlockHeaderSize + uint64_t(h.capacity);
    }
}

int walk_list(BlockStore *s, uint32_t head, BlockList &list, bool is_free)
{
    for (uint32_t off = head; off != 0;) {
        if (s->used.contains(off) || s->free.contains(off)) return TAV_ERR_IMAGE_CORRUPT;
        BlockHeader h;
        int err = read_block_header(s, off, &h);
        if (err) return err;
        list.push_back(off);
        if (is_free) s->free_by_capacity.emplace(h.capacity, list.rank(off), off);
        off = h.next;
    }
    return TAV_ERR_NONE;
}

void clear_lists(BlockStore *s)
{
    s->used.clear();
    s->free.clear();
    s->free_by_capacity.clear();
    s->lists_loaded = false;
}

uint32_t file_size(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    return st.st_size > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(st.st_size);
}

// Closes the file of a store that failed to come up and frees the handle.
// A named store that the failed create made itself is removed again; an
// existing file, a device or a FIFO never is.
void discard(BlockStore *s, bool undo_create)
{
    ErrnoKeeper keep;
    if (s->fp)
        std::fclose(s->fp);
    else if (undo_create && !s->temporary)
        tav_create_undo(s->name.c_str(), s->fd, s->created);
    else if (s->fd >= 0)
        ::close(s->fd);
    std::free(s->dir);
    delete s;
}

struct Discarder {
    bool remove_file;
    void operator()(BlockStore *s) const { discard(s, remove_file); }
};
using StorePtr = std::unique_ptr<BlockStore, Discarder>;

const char *type_or_untyped(const char *type) { return type ? type : VSTORE_TYPE_UNTYPED; }

void take_free_block(BlockStore *s, uint32_t off, uint32_t capacity)
{
    s->free_by_capacity.erase({capacity, s->free.rank(off), off});
    s->free.remove(off);
}

void push_free_block(BlockStore *s, uint32_t off, uint32_t capacity)
{
    s->free.push_front(off);
    s->free_by_capacity.emplace(capacity, s->free.rank(off), off);
}

}  // namespace

// ---- block lists in memory ------------------------------------------------

void BlockList::clear()
{
    links_.clear();
    head_ = tail_ = 0;
    front_rank_ = back_rank_ = 0;
}

uint32_t BlockList::next(uint32_t off) const
{
    auto it = links_.find(off);
    return it == links_.end() ? 0 : it->second.next;
}

uint32_t BlockList::prev(uint32_t off) const
{
    auto it = links_.find(off);
    return it == links_.end() ? 0 : it->second.prev;
}

int64_t BlockList::rank(uint32_t off) const
{
    auto it = links_.find(off);
    return it == links_.end() ? 0 : it->second.rank;
}

void BlockList::push_front(uint32_t off)
{
    links_[off] = Link{0, head_, --front_rank_};
    if (head_) links_[head_].prev = off;
    head_ = off;
    if (!tail_) tail_ = off;
}

void BlockList::push_back(uint32_t off)
{
    links_[off] = Link{tail_, 0, back_rank_++};
    if (tail_) links_[tail_].next = off;
    tail_ = off;
    if (!head_) head_ = off;
}

void BlockList::remove(uint32_t off)
{
    auto it = links_.find(off);
    if (it == links_.end()) return;
    Link l = it->second;
    links_.erase(it);
    if (l.prev) links_[l.prev].next = l.next;
    else head_ = l.next;
    if (l.next) links_[l.next].prev = l.prev;
    else tail_ = l.prev;
}

// ---- small helpers ----------------------------------------------------------

bool same_type(const char a[4], const char b[4]) { return std::memcmp(a, b, 4) == 0; }

bool is_disc_type(const char type[4])
{
    return same_type(type, VSTORE_TYPE_DSK2) || same_type(type, VSTORE_TYPE_DSK1);
}

int version_of_type(const char type[4]) { return is_disc_type(type) ? uint8_t(type[3]) : 0; }

// ---- buffered file access ---------------------------------------------------

void drop_caches(BlockStore *s)
{
    s->headers.clear();
    s->rbuf.clear();
    clear_lists(s);
}

// ---- temporary stores in memory ---------------------------------------------

namespace {

// A chunk of zeros on a boundary of its own size, offered to the system as
// one large page: the first write to it then costs one fault rather than
// one per 4 KB page, which is most of what filling a store costs.
uint8_t *map_chunk()
{
    constexpr size_t n = MemoryFile::kChunk;
    void *p = ::mmap(nullptr, 2 * n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t from = reinterpret_cast<uintptr_t>(p);
    const uintptr_t at = (from + n - 1) & ~uintptr_t(n - 1);
    if (at > from) ::munmap(p, at - from);
    if (from + 2 * n > at + n) ::munmap(reinterpret_cast<void *>(at + n), from + 2 * n - (at + n));
    auto *chunk = reinterpret_cast<uint8_t *>(at);
#ifdef MADV_HUGEPAGE
    ::madvise(chunk, n, MADV_HUGEPAGE);  // a hint: without it, small pages
#endif
    return chunk;
}

}  // namespace

bool MemoryFile::read(uint32_t off, void *buf, uint32_t n) const noexcept
{
    if (uint64_t(off) + n > size_) return false;
    auto *p = static_cast<uint8_t *>(buf);
    while (n) {
        const uint32_t at = off % kChunk;
        const uint32_t k = std::min(n, kChunk - at);
        std::memcpy(p, chunks_[off / kChunk] + at, k);
        p += k;
        off += k;
        n -= k;
    }
    return true;
}

void MemoryFile::write(uint32_t off, const void *buf, uint32_t n)
{
    const uint64_t end = uint64_t(off) + n;
    while (uint64_t(chunks_.size()) * kChunk < end) {
        chunks_.reserve(chunks_.size() + 1);
        chunks_.push_back(map_chunk());
    }
    const auto *q = static_cast<const uint8_t *>(buf);
    while (n) {
        const uint32_t at = off % kChunk;
        const uint32_t k = std::min(n, kChunk - at);
        std::memcpy(chunks_[off / kChunk] + at, q, k);
        q += k;
        off += k;
        n -= k;
    }
    size_ = uint32_t(std::max<uint64_t>(size_, end));
}

int MemoryFile::copy_to(int fd) const
{
    for (size_t i = 0; uint64_t(i) * kChunk < size_; ++i) {
        const uint64_t off = uint64_t(i) * kChunk;
        int err = sys_pwrite(fd, off, chunks_[i], size_t(std::min<uint64_t>(kChunk, size_ - off)));
        if (err) return err;
    }
    return TAV_ERR_NONE;
}

void MemoryFile::release() noexcept
{
    for (uint8_t *p : chunks_) ::munmap(p, kChunk);
    chunks_.clear();
    size_ = 0;
}

namespace {

// A temporary store in memory that would grow past the memory limit moves
// to a file without a name in the temporary directory first.
int move_to_file(BlockStore *s)
{
    int fd = -1;
    char *where = nullptr;
    int err = tav_temp_unnamed(&fd, &where);
    if (err) return err;
    const MallocPtr<char> dir(where);
    err = s->memory.copy_to(fd);
    if (err) {
        if (err == TAV_ERR_SYSTEM) tav_temp_report_dir(dir.get());
        ErrnoKeeper keep;
        ::close(fd);
        return err;
    }
    s->fd = fd;
    s->name = "/proc/self/fd/" + std::to_string(fd);
    s->in_memory = false;
    s->memory.release();
    return TAV_ERR_NONE;
}

}  // namespace

int io_flush(BlockStore *s)
{
    if (s->failed) {
        errno = s->failed_errno;
        return s->failed;
    }
    if (s->wbuf.empty()) return TAV_ERR_NONE;
    int err = sys_pwrite(s->fd, s->wstart, s->wbuf.data(), s->wbuf.size());
    s->wbuf.clear();
    if (err) {
        // What did not reach the file is lost, writes that were reported
        // done among it: the store answers this failure from now on.
        s->failed = err;
        s->failed_errno = errno;
        ErrnoKeeper keep;
        drop_caches(s);
        s->eof = std::max(kHeaderSize, file_size(s->fd));
    }
    return err;
}

namespace {

bool overlaps(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) { return a < b_end && b < a_end; }

// Makes sure no pending write lies in [off, end): the file itself is read.
int flush_if_pending(BlockStore *s, uint64_t off, uint64_t end)
{
    if (s->wbuf.empty() || !overlaps(off, end, s->wstart, uint64_t(s->wstart) + s->wbuf.size()))
        return TAV_ERR_NONE;
    return io_flush(s);
}

}  // namespace

int io_read(BlockStore *s, uint32_t off, void *buf, uint32_t n)
{
    if (n == 0) return TAV_ERR_NONE;
    if (s->in_memory) return s->memory.read(off, buf, n) ? TAV_ERR_NONE : TAV_ERR_IMAGE_CORRUPT;
    uint64_t end = uint64_t(off) + n;
    if (!s->wbuf.empty() && off >= s->wstart && end <= uint64_t(s->wstart) + s->wbuf.size()) {
        std::memcpy(buf, s->wbuf.data() + (off - s->wstart), n);
        return TAV_ERR_NONE;
    }
    if (off >= s->rstart && end <= uint64_t(s->rstart) + s->rbuf.size()) {
        std::memcpy(buf, s->rbuf.data() + (off - s->rstart), n);
        return TAV_ERR_NONE;
    }
    size_t got;
    int err;
    if (n <= kReadWindow / 2) {
        // Small reads go through a window of the file around them, so that
        // walks over neighbouring blocks cost one read.
        // A walk downwards (the lists run against the file order) gets a
        // window that ends at the read.
        bool downwards = !s->rbuf.empty() && off < s->rstart && s->rstart - off <= kReadWindow;
        uint32_t start = downwards ? uint32_t(end > kReadWindow ? end - kReadWindow : 0) : off;
        start &= ~uint32_t(kPage - 1);
        uint64_t wend = std::min<uint64_t>(uint64_t(start) + kReadWindow + kPage,
                                           std::max<uint64_t>(s->eof, end));
        if ((err = flush_if_pending(s, start, wend))) return err;
        s->rbuf.resize(size_t(wend - start));
        s->rstart = start;
        err = sys_pread(s->fd, start, s->rbuf.data(), s->rbuf.size(), &got);
        s->rbuf.resize(err ? 0 : got);
        if (err) return err;
        if (end > uint64_t(start) + got) return TAV_ERR_IMAGE_CORRUPT;
        std::memcpy(buf, s->rbuf.data() + (off - start), n);
        return TAV_ERR_NONE;
    }
    if ((err = flush_if_pending(s, off, end))) return err;
    err = sys_pread(s->fd, off, buf, n, &got);
    if (err) return err;
    return got == n ? TAV_ERR_NONE : TAV_ERR_IMAGE_CORRUPT;
}

int io_write(BlockStore *s, uint32_t off, const void *buf, uint32_t n, bool is_header)
{
    if (n == 0) return TAV_ERR_NONE;
    if (s->read_only) {
        // The operation stops half way: take the lists from the file again.
        clear_lists(s);
        errno = EBADF;
        return TAV_ERR_SYSTEM;
    }
    s->written = true;
    // A cached header that the write overlaps is stale now.  Only a block
    // header rewritten in place is expected; anything else means blocks
    // that overlap one another, and the list index is rebuilt from the file.
    uint64_t end = uint64_t(off) + n;
    auto it = s->headers.lower_bound(off >= kBlockHeaderSize ? off - (kBlockHeaderSize - 1) : 0);
    while (it != s->headers.end() && it->first < end) {
        if (!(is_header && it->first == off)) clear_lists(s);
        it = s->headers.erase(it);
    }

    // The read window stays a copy of the file: the bytes it holds are
    // brought up to date rather than read again (a copy rewrites each track
    // block it has just read).
    if (!s->rbuf.empty() && overlaps(off, end, s->rstart, uint64_t(s->rstart) + s->rbuf.size())) {
        const uint64_t from = std::max<uint64_t>(off, s->rstart);
        const uint64_t to = std::min<uint64_t>(end, uint64_t(s->rstart) + s->rbuf.size());
        std::memcpy(s->rbuf.data() + (from - s->rstart), static_cast<const uint8_t *>(buf) + (from - off),
                    size_t(to - from));
    }

    if (s->in_memory && end > TAV_TEMP_MEMORY_LIMIT) {
        int err = move_to_file(s);
        if (err) return err;
    }
    if (s->in_memory) {
        s->memory.write(off, buf, n);
        return TAV_ERR_NONE;
    }

    const auto *p = static_cast<const uint8_t *>(buf);
    if (!s->wbuf.empty()) {
        uint64_t wend = uint64_t(s->wstart) + s->wbuf.size();
        if (off >= s->wstart && off <= wend && end - s->wstart <= kWriteBuffer) {
            size_t at = off - s->wstart;
            if (end > wend) s->wbuf.resize(end - s->wstart);
            std::memcpy(s->wbuf.data() + at, p, n);
            return TAV_ERR_NONE;
        }
        int err = io_flush(s);
        if (err) return err;
    }
    if (n >= kWriteBuffer) {
        int err = sys_pwrite(s->fd, off, p, n);
        if (err) {
            ErrnoKeeper keep;
            drop_caches(s);
        }
        return err;
    }
    if (s->wbuf.capacity() < kWriteBuffer) s->wbuf.reserve(kWriteBuffer);
    s->wstart = off;
    s->wbuf.assign(p, p + n);
    return TAV_ERR_NONE;
}

// ---- file and block headers -------------------------------------------------

int read_file_header(BlockStore *s)
{
    uint8_t b[kHeaderSize];
    int err = io_read(s, 0, b, kHeaderSize);
    if (err) return err;
    std::memcpy(s->sig, b + kFileSig, 4);
    std::memcpy(s->type, b + kFileType, 4);
    s->used_head = vstore_get_le32(b + kFileUsedHead);
    s->free_head = vstore_get_le32(b + kFileFreeHead);
    s->root = vstore_get_le32(b + kFileRoot);
    s->header_dirty = false;
    return TAV_ERR_NONE;
}

int write_file_header(BlockStore *s)
{
    uint8_t b[kHeaderSize];
    std::memcpy(b + kFileSig, s->sig, 4);
    std::memcpy(b + kFileType, s->type, 4);
    vstore_put_le32(s->used_head, b + kFileUsedHead);
    vstore_put_le32(s->free_head, b + kFileFreeHead);
    vstore_put_le32(s->root, b + kFileRoot);
    int err = io_write(s, 0, b, kHeaderSize);
    if (err) return err;
    s->header_dirty = false;
    s->eof = std::max(s->eof, kHeaderSize);
    return TAV_ERR_NONE;
}

int read_block_header(BlockStore *s, uint32_t off, BlockHeader *h)
{
    if (off == 0) return TAV_ERR_BAD_PARAMETER;
    auto it = s->headers.find(off);
    if (it != s->headers.end()) {
        *h = it->second.h;
        return TAV_ERR_NONE;
    }
    if (off < kHeaderSize || uint64_t(off) + kBlockHeaderSize > s->eof) return TAV_ERR_IMAGE_CORRUPT;
    uint8_t b[kBlockHeaderSize];
    int err = io_read(s, off, b, kBlockHeaderSize);
    if (err) return err;
    if (!has_block_sig(b)) return TAV_ERR_IMAGE_CORRUPT;
    parse_block_header(b, h);
    if (!header_fits(off, *h, s->eof)) return TAV_ERR_IMAGE_CORRUPT;
    // A store in memory reads its headers as fast as it would find them in
    // the cache.
    if (!s->in_memory) s->headers.emplace(off, CachedHeader{*h, h->capacity > h->length});
    return TAV_ERR_NONE;
}

int write_block_header(BlockStore *s, uint32_t off, const BlockHeader &h, bool slack_dirty)
{
    uint8_t b[kBlockHeaderSize];
    std::memcpy(b + kBlockSig, VSTORE_BLOCK_SIG, 4);
    std::memcpy(b + kBlockType, h.type, 4);
    vstore_put_le32(h.capacity, b + kBlockCapacity);
    vstore_put_le32(h.length, b + kBlockLength);
    vstore_put_le32(h.next, b + kBlockNext);
    int err = io_write(s, off, b, kBlockHeaderSize, true);
    if (err) return err;
    if (!s->in_memory) s->headers[off] = CachedHeader{h, slack_dirty};
    s->eof = uint32_t(std::max<uint64_t>(s->eof, uint64_t(off) + kBlockHeaderSize));
    return TAV_ERR_NONE;
}

int ensure_lists(BlockStore *s)
{
    if (s->lists_loaded) return TAV_ERR_NONE;
    clear_lists(s);
    prefetch_headers(s);
    int err = walk_list(s, s->used_head, s->used, false);
    if (!err) err = walk_list(s, s->free_head, s->free, true);
    if (err) {
        clear_lists(s);
        return err;
    }
    s->lists_loaded = true;
    return TAV_ERR_NONE;
}

namespace {

// Whether the unused bytes of a block may hold something other than zeros.
bool slack_of(BlockStore *s, uint32_t off)
{
    auto it = s->headers.find(off);
    return it == s->headers.end() || it->second.slack_dirty;
}

// Rewrites the "next" field of the block before off on a list (or the list
// head) so that the list skips off.
int unlink_block(BlockStore *s, BlockList &list, uint32_t &head, uint32_t off, uint32_t next)
{
    uint32_t prev = list.prev(off);
    if (prev) {
        BlockHeader ph;
        int err = read_block_header(s, prev, &ph);
        if (err) return err;
        ph.next = next;
        err = write_block_header(s, prev, ph, slack_of(s, prev));
        if (err) return err;
    } else {
        head = next;
        s->header_dirty = true;
    }
    return TAV_ERR_NONE;
}

int add_block(BlockStore *s, uint32_t *offset, const char type[4], const void *data, uint16_t length)
{
    int err = ensure_lists(s);
    if (err) return err;
    uint32_t off;
    BlockHeader h;
    bool slack;
    auto fit = s->free_by_capacity.lower_bound({length, INT64_MIN, 0});
    if (fit != s->free_by_capacity.end()) {
        // Smallest free block that is large enough, the first on the free
        // list among equal capacities: this is also the first exact fit.
        off = std::get<2>(*fit);
        err = read_block_header(s, off, &h);
        if (err) return err;
        err = unlink_block(s, s->free, s->free_head, off, h.next);
        if (err) return err;
        take_free_block(s, off, h.capacity);
        slack = h.capacity > length;
    } else {
        if (uint64_t(s->eof) + kBlockHeaderSize + length > 0xFFFFFFFFull) {
            errno = EFBIG;
            return TAV_ERR_SYSTEM;
        }
        off = s->eof;
        h.capacity = length;
        slack = false;
    }
    std::memcpy(h.type, type, 4);
    h.length = length;
    h.next = s->used_head;
    err = write_block_header(s, off, h, slack);
    if (err) return err;
    err = io_write(s, off + kBlockHeaderSize, data, length);
    if (err) return err;
    s->eof = uint32_t(std::max<uint64_t>(s->eof, uint64_t(off) + kBlockHeaderSize + h.capacity));
    s->used.push_front(off);
    s->used_head = off;
    s->header_dirty = true;
    *offset = off;
    return TAV_ERR_NONE;
}

int delete_block(BlockStore *s, uint32_t off)
{
    if (off == 0) return TAV_ERR_BAD_PARAMETER;
    BlockHeader h;
    int err = read_block_header(s, off, &h);
    if (err) return err;
    err = ensure_lists(s);
    if (err) return err;
    // Only a block in use can be freed; a free block must never be on the
    // free list twice.
    if (!s->used.contains(off)) return TAV_ERR_IMAGE_CORRUPT;
    err = unlink_block(s, s->used, s->used_head, off, h.next);
    if (err) return err;
    s->used.remove(off);
    std::memcpy(h.type, VSTORE_TYPE_FREE, 4);
    h.length = 0;
    h.next = s->free_head;
    err = write_block_header(s, off, h, h.capacity > 0);
    if (err) return err;
    push_free_block(s, off, h.capacity);
    s->free_head = off;
    s->header_dirty = true;
    return TAV_ERR_NONE;
}

int rewrite_block(BlockStore *s, uint32_t off, const void *data, uint16_t length)
{
    BlockHeader h;
    int err = read_block_header(s, off, &h);
    if (err) return err;
    if (same_type(h.type, VSTORE_TYPE_FREE)) return TAV_ERR_IMAGE_CORRUPT;
    if (length > h.capacity) return TAV_ERR_OVERRUN;
    bool slack = h.capacity > length && (slack_of(s, off) || length < h.length);
    h.length = length;
    err = write_block_header(s, off, h, slack);
    if (err) return err;
    return io_write(s, off + kBlockHeaderSize, data, length);
}

int write_zeros(BlockStore *s, uint32_t off, uint32_t n)
{
    static const uint8_t zeros[4096] = {};
    while (n) {
        uint32_t k = std::min<uint32_t>(n, sizeof zeros);
        int err = io_write(s, off, zeros, k);
        if (err) return err;
        off += k;
        n -= k;
    }
    return TAV_ERR_NONE;
}

// Zero-fills the data area of every free block and the unused tail of every
// used one.  Blocks known to hold zeros there already are passed over.
int zero_fill(BlockStore *s)
{
    int err = ensure_lists(s);
    if (err) return err;
    for (BlockList *list : {&s->free, &s->used}) {
        bool is_free = list == &s->free;
        for (uint32_t off = list->head(); off; off = list->next(off)) {
            auto it = s->headers.find(off);
            if (it == s->headers.end()) {
                BlockHeader h;
                err = read_block_header(s, off, &h);
                if (err) return err;
                it = s->headers.find(off);
                if (it == s->headers.end()) return TAV_ERR_IMAGE_CORRUPT;
            }
            CachedHeader &c = it->second;
            // A store that nothing was written to has no stale bytes to
            // clear, and a file that is only read keeps its bytes and time.
            if (!c.slack_dirty || !s->written) continue;
            uint32_t from;
            if (is_free) {
                if (!same_type(c.h.type, VSTORE_TYPE_FREE)) continue;
                from = 0;
            } else {
                from = c.h.length;
            }
            // Failures to write the zeros are not the sync's business.
            if (write_zeros(s, off + kBlockHeaderSize + from, c.h.capacity - from) == 0) {
                auto again = s->headers.find(off);
                if (again != s->headers.end()) again->second.slack_dirty = false;
            }
            if (!s->lists_loaded) return TAV_ERR_NONE;
        }
    }
    return TAV_ERR_NONE;
}

int sync_store(BlockStore *s)
{
    int result = TAV_ERR_NONE;
    auto note = [&](int err) {
        if (err && !result) result = err;
    };
    if (s->dir && (s->dir_dirty || s->root == 0)) {
        uint32_t root = s->root;
        int err = vstore_dir_save(s, s->dir, &root);
        note(err);
        if (root != s->root) {
            s->root = root;
            s->header_dirty = true;
        }
        if (!err) s->dir_dirty = false;
    }
    if (!s->temporary && !s->read_only) note(zero_fill(s));
    if (s->header_dirty) note(write_file_header(s));
    note(io_flush(s));
    return result;
}

}  // namespace
}  // namespace store

using namespace tavrin::store;

// ---- create, open, sync, close ----------------------------------------------

int vstore_create(BlockStore **out, const char *name, const char type[4])
{
    if (!out) return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    return guarded(nullptr, [&]() -> int {
        StorePtr s(new (std::nothrow) BlockStore, Discarder{true});
        if (!s) return TAV_ERR_OUT_OF_MEMORY;
        if (name) {
            // The name first: the undo of a failure after the create needs it.
            s->name = name;
            // Every block operation seeks: a target that cannot is refused.
            int err = tav_create_open(name, TAV_CREATE_SEEKS, &s->fd, &s->created);
            if (err) return err;
        } else {
            // A temporary store lives in memory, and past the memory limit
            // in a file reached only through its descriptor: it has no
            // name, so nothing of it outlives the process.
            s->temporary = true;
            s->in_memory = true;
        }
        std::memcpy(s->sig, VSTORE_FILE_SIG, 4);
        std::memcpy(s->type, type ? type : VSTORE_TYPE_FREE, 4);
        s->eof = kHeaderSize;
        s->lists_loaded = true;
        int err = write_file_header(s.get());
        if (!err) err = io_flush(s.get());
        if (err) return err;
        if (is_disc_type(s->type)) {
            s->version = uint16_t(version_of_type(s->type));
            s->dir = vstore_dir_alloc(VSTORE_DIR_INITIAL);
            if (!s->dir) return TAV_ERR_OUT_OF_MEMORY;
        }
        *out = s.release();
        return TAV_ERR_NONE;
    });
}

int vstore_open(BlockStore **out, const char *name, char type_out[4], int *read_only)
{
    if (!out || !name) return TAV_ERR_BAD_POINTER;
    *out = nullptr;
    return guarded(nullptr, [&]() -> int {
        StorePtr s(new (std::nothrow) BlockStore, Discarder{false});
        if (!s) return TAV_ERR_OUT_OF_MEMORY;
        bool ro = read_only && *read_only;
        if (!ro) {
            s->fp = tav_open_image(name, "r+b");
            if (!s->fp) {
                ro = true;
                if (read_only) *read_only = 1;
            }
        }
        if (!s->fp) s->fp = tav_open_image(name, "rb");
        if (!s->fp) return TAV_ERR_SYSTEM;
        s->name = name;
        s->fd = fileno(s->fp);
        s->read_only = ro;

        struct stat st;
        if (fstat(s->fd, &st) != 0) return TAV_ERR_SYSTEM;
        if (st.st_size < off_t(kHeaderSize)) return TAV_ERR_DISC_REJECTED;
        int err = read_file_header(s.get());
        if (err) return err == TAV_ERR_IMAGE_CORRUPT ? TAV_ERR_DISC_REJECTED : err;
        if (!same_type(s->sig, VSTORE_FILE_SIG)) return TAV_ERR_DISC_REJECTED;
        // Offsets are 32 bits: a larger file cannot be a store of ours.
        if (uint64_t(st.st_size) > 0xFFFFFFFFull) return TAV_ERR_IMAGE_CORRUPT;
        s->eof = uint32_t(st.st_size);
        if (s->root && is_disc_type(s->type)) {
            s->version = uint16_t(version_of_type(s->type));
            err = vstore_dir_load(s.get(), &s->dir, s->root);
            if (err) return err;
        }
        if (type_out) std::memcpy(type_out, s->type, 4);
        *out = s.release();
        return TAV_ERR_NONE;
    });
}

int vstore_sync(BlockStore *store)
{
    if (!store) return TAV_ERR_BAD_POINTER;
    return guarded(store, [&] { return sync_store(store); });
}

int vstore_close(BlockStore **store)
{
    if (!store || !*store) return TAV_ERR_BAD_POINTER;
    BlockStore *s = *store;
    *store = nullptr;
    // A failure to bring the file up to date (its directory or header) is
    // reported: the file on disc would not hold what the caller wrote.
    tavrin::FirstFailure first;  // the first failure's system error stays
    first.note(guarded(s, [&] { return sync_store(s); }));
    if (s->fp ? std::fclose(s->fp) != 0 : s->fd >= 0 && ::close(s->fd) != 0)
        first.note(TAV_ERR_SYSTEM);
    s->fp = nullptr;
    s->fd = -1;
    std::free(s->dir);
    delete s;
    return first.result();
}

// ---- block operations -------------------------------------------------------

int vstore_get_block_info(BlockStore *store, uint32_t offset, char type[4],
                                     uint16_t *length)
{
    if (!store) return TAV_ERR_BAD_POINTER;
    return guarded(store, [&]() -> int {
        BlockHeader h;
        int err = read_block_header(store, offset, &h);
        if (err) return err;
        if (same_type(h.type, VSTORE_TYPE_FREE) || h.length > kMaxBlockData)
            return TAV_ERR_IMAGE_CORRUPT;
        if (type) std::memcpy(type, h.type, 4);
        if (length) *length = uint16_t(h.length);
        return TAV_ERR_NONE;
    });
}

int vstore_get_block(BlockStore *store, uint32_t offset, char type[4], void *buf,
                                uint16_t *length)
{
    if (!store || !length) return TAV_ERR_BAD_POINTER;
    uint16_t have = *length;
    uint16_t len;
    int err = vstore_get_block_info(store, offset, type, &len);
    if (err) return err;
    *length = len;
    if (!buf || have == 0) return TAV_ERR_OVERRUN;
    uint16_t n = std::min(have, len);
    err = guarded(store, [&] { return io_read(store, offset + kBlockHeaderSize, buf, n); });
    if (err) return err;
    return have < len ? TAV_ERR_OVERRUN : TAV_ERR_NONE;
}

int vstore_get_block_alloc(BlockStore *store, uint32_t offset, char type[4], void **buf,
                                      uint16_t *length)
{
    if (!store || !buf || !length) return TAV_ERR_BAD_POINTER;
    *buf = nullptr;
    uint16_t len;
    int err = vstore_get_block_info(store, offset, type, &len);
    if (err) return err;
    void *p = std::malloc(len ? len : 1);
    if (!p) return TAV_ERR_OUT_OF_MEMORY;
    err = guarded(store, [&] { return io_read(store, offset + kBlockHeaderSize, p, len); });
    if (err) {
        std::free(p);
        return err;
    }
    *buf = p;
    *length = len;
    return TAV_ERR_NONE;
}

int vstore_add_block(BlockStore *store, uint32_t *offset, const char type[4],
                                const void *data, uint16_t length)
{
    if (!offset) return TAV_ERR_BAD_POINTER;
    if (length == 0) {
        *offset = 0;
        return TAV_ERR_NONE;
    }
    if (!store || !data) return TAV_ERR_BAD_POINTER;
    return guarded(store,
                   [&] { return add_block(store, offset, type_or_untyped(type), data, length); });
}

int vstore_rewrite_block(BlockStore *store, uint32_t offset, const void *data,
                                    uint16_t length)
{
    if (!store || (!data && length)) return TAV_ERR_BAD_POINTER;
    return guarded(store, [&] { return rewrite_block(store, offset, data, length); });
}

int vstore_put_block(BlockStore *store, uint32_t *offset, const char type[4],
                                const void *data, uint16_t length)
{
    if (!store || !offset) return TAV_ERR_BAD_POINTER;
    if (*offset == 0) return vstore_add_block(store, offset, type, data, length);
    if (!data && length) return TAV_ERR_BAD_POINTER;
    char old_type[4];
    uint16_t old_length;
    int err = vstore_get_block_info(store, *offset, old_type, &old_length);
    if (err && err != TAV_ERR_OVERRUN) return err;
    if (same_type(old_type, type_or_untyped(type)) && old_length >= length && length != 0)
        return vstore_rewrite_block(store, *offset, data, length);
    err = vstore_delete_block(store, *offset);
    *offset = 0;
    if (err) return err;
    return vstore_add_block(store, offset, type, data, length);
}

int vstore_delete_block(BlockStore *store, uint32_t offset)
{
    if (!store) return TAV_ERR_BAD_POINTER;
    return guarded(store, [&] { return delete_block(store, offset); });
}

int vstore_get_root(BlockStore *store, uint32_t *root)
{
    if (!store || !root) return TAV_ERR_BAD_POINTER;
    return guarded(store, [&] {
        *root = store->root;
        return TAV_ERR_NONE;
    });
}

int vstore_set_root(BlockStore *store, uint32_t root)
{
    if (!store) return TAV_ERR_BAD_POINTER;
    return guarded(store, [&] {
        if (store->root != root) {
            store->root = root;
            store->header_dirty = true;
        }
        return TAV_ERR_NONE;
    });
}

int vstore_clear(BlockStore *store)
{
    if (!store) return TAV_ERR_BAD_POINTER;
    return guarded(store, [&]() -> int {
        int err = ensure_lists(store);
        if (err) return err;
        while (store->used_head) {
            err = delete_block(store, store->used_head);
            if (err) return err;
        }
        std::free(store->dir);
        store->dir = nullptr;
        store->dir_index.reset();
        store->dir_dirty = false;
        store->root = 0;
        store->header_dirty = true;
        return TAV_ERR_NONE;
    });
}

// ---- recovery scan ----------------------------------------------------------

int vstore_rebuild(BlockStore *store, FILE *report)
{
    if (!store) return TAV_ERR_BAD_POINTER;
    return guarded(store, [&]() -> int {
        BlockStore *s = store;
        int err;
        if (s->header_dirty && (err = write_file_header(s))) return err;
        if ((err = read_file_header(s))) return err;
        s->used_head = s->free_head = 0;
        s->header_dirty = true;
        drop_caches(s);
        s->lists_loaded = true;  // both lists are rebuilt below, empty so far

        SeqReader rd(s);
        uint64_t off = kHeaderSize;
        while (off + kBlockHeaderSize <= s->eof) {
            const uint8_t *b = rd.at(uint32_t(off), kBlockHeaderSize, &err);
            if (!b) {
                if (err) return err;
                break;
            }
            BlockHeader h;
            parse_block_header(b, &h);
            if (!has_block_sig(b) || !header_fits(uint32_t(off), h, s->eof)) {
                if (report)
                    std::fprintf(report, "Block header not found at 0x%08lx, attempting resync\n",
                                 (unsigned long)off);
                ++off;
                continue;
            }
            bool is_free = same_type(h.type, VSTORE_TYPE_FREE);
            if (report) {
                if (is_free) std::fprintf(report, "Free block at 0x%08lx\n", (unsigned long)off);
                else
                    std::fprintf(report, "Block type %-4.4s at 0x%08lx\n", h.type,
                                 (unsigned long)off);
            }
            uint32_t &head = is_free ? s->free_head : s->used_head;
            h.next = head;
            if ((err = write_block_header(s, uint32_t(off), h, h.capacity > h.length))) return err;
            if (is_free) push_free_block(s, uint32_t(off), h.capacity);
            else s->used.push_front(uint32_t(off));
            head = uint32_t(off);
            off += kBlockHeaderSize + uint64_t(h.capacity);
        }
        // The root must name a block in use.
        if (s->root && !s->used.contains(s->root)) {
            if (report)
                std::fprintf(report, "Root pointer 0x%08lx is not valid, clearing.\n",
                             (unsigned long)s->root);
            s->root = 0;
        }
        err = write_file_header(s);
        if (!err) err = io_flush(s);
        return err;
    });
}

// ---- accessors --------------------------------------------------------------

int vstore_version(const BlockStore *store) { return store ? store->version : 0; }

const char *vstore_name(const BlockStore *store)
{
    return store ? store->name.c_str() : nullptr;
}

int vstore_is_temporary(const BlockStore *store) { return store && store->temporary; }

void vstore_get_type(const BlockStore *store, char type[4])
{
    if (store && type) std::memcpy(type, store->type, 4);
}

const StoreDirectory *vstore_directory(const BlockStore *store)
{
    return store ? store->dir : nullptr;
}

int vstore_check_file(BlockStore *store)
{
    if (!store) return TAV_ERR_BAD_POINTER;
    BlockStore *s = store;
    if (s->in_memory) return TAV_ERR_NONE;
    const char *name = s->name.c_str();
    return guarded(s, [&]() -> int {
        // Loading the lists first reads the block headers in one sequential
        // pass; a failure is reported once the blocks themselves are known.
        const int lists = ensure_lists(s);
        // The blocks lie one after another from the file header to the end.
        std::vector<uint32_t> blocks;
        uint64_t off = kHeaderSize;
        while (off < s->eof) {
            BlockHeader h;
            int err = off + kBlockHeaderSize <= s->eof ? read_block_header(s, uint32_t(off), &h)
                                                       : TAV_ERR_IMAGE_CORRUPT;
            if (err == TAV_ERR_IMAGE_CORRUPT) {
                tav_message("%s: bytes at offset %llu to %u are no whole block\n", name,
                            static_cast<unsigned long long>(off), s->eof - 1);
                return err;
            }
            if (err) return err;
            blocks.push_back(uint32_t(off));
            off += kBlockHeaderSize + uint64_t(h.capacity);
        }
        if (lists == TAV_ERR_IMAGE_CORRUPT)
            tav_message("%s: the lists of used and free blocks are damaged\n", name);
        if (lists) return lists;
        // Each block is on one of the two lists, and the lists hold no other.
        for (const uint32_t block : blocks) {
            if (!s->used.contains(block) && !s->free.contains(block)) {
                tav_message("%s: the block at offset %llu is neither in use nor free\n", name,
                            static_cast<unsigned long long>(block));
                return TAV_ERR_IMAGE_CORRUPT;
            }
        }
        if (s->used.size() + s->free.size() != blocks.size()) {
            tav_message("%s: the block lists name blocks that are not in the file\n", name);
            return TAV_ERR_IMAGE_CORRUPT;
        }
        // Every directory entry names a block in use that carries its key,
        // a track's for a cylinder and head that can be walked.
        if (!s->dir) return TAV_ERR_NONE;
        for (uint16_t i = 0; i < s->dir->count; ++i) {
            const DirEntry &e = s->dir->entries[i];
            static const char kEmpty[4] = {0, 0, 0, 0};
            if (std::memcmp(e.key, kEmpty, 4) == 0 || e.offset == 0) continue;
            BlockHeader h{};
            int16_t cylinder = 0, head = 0;
            const bool track = vstore_parse_track_key(e.key, &cylinder, &head);
            if (!s->used.contains(e.offset) || read_block_header(s, e.offset, &h) != TAV_ERR_NONE ||
                std::memcmp(h.type, e.key, 4) != 0 || (track && (cylinder < 0 || head < 0))) {
                tav_message("%s: directory entry %u (block offset %u) names no block in use "
                            "for its key\n",
                            name, static_cast<unsigned>(i), e.offset);
                return TAV_ERR_IMAGE_CORRUPT;
            }
        }
        return TAV_ERR_NONE;
    });
}

}  // namespace tavrin
