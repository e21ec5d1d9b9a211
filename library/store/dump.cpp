// Diagnostic dump of a VORN container file: the file header, then every
// block in file order (free and used alike) with its header, the entries of
// the track directory and the fields of each track block.
//
// The walk follows the file, not the lists: a block is at the offset where
// the previous one ends; bytes without a block signature are passed over
// 20 at a time.  Nothing outside the block's data area is ever shown.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "store_internal.h"
#include "tavrin/dump.h"

namespace tavrin {

using namespace tavrin::store;

namespace {

constexpr uint32_t kDirEntries = 2;
constexpr uint32_t kDirEntrySize = 8;

std::string block_name(const uint8_t type[4])
{
    static const struct {
        const char *type;
        const char *name;
    } names[] = {
        {VSTORE_TYPE_FREE, "Free block"}, {VSTORE_TYPE_DIR, "Track directory"},
        {VSTORE_KEY_COMMENT, "Comment"},  {VSTORE_KEY_DPB, "CP/M DPB"},
        {VSTORE_KEY_GEOMETRY, "Drive geometry"}, {VSTORE_KEY_CREATOR, "Creator"},
    };
    for (const auto &n : names)
        if (std::memcmp(type, n.type, 4) == 0) return n.name;
    char buf[64];
    if (type[0] == 'T') {
        std::snprintf(buf, sizeof buf, "Track C%d H%d", vstore_get_le16(type + 1), int8_t(type[3]));
        return buf;
    }
    if (type[0] == 'S') {
        std::snprintf(buf, sizeof buf, "Sector C%d H%d S%d", int8_t(type[1]), int8_t(type[2]),
                      int8_t(type[3]));
        return buf;
    }
    return "";
}

bool read_at(FILE *f, uint64_t off, void *buf, size_t n)
{
    return fseeko(f, off_t(off), SEEK_SET) == 0 && tavrin::read_exact(f, buf, n) == TAV_ERR_NONE;
}

uint64_t size_of(FILE *f)
{
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && st.st_size >= 0) return uint64_t(st.st_size);
    return 0;
}

// Rows over a data area of size bytes at file offset base; a row that
// would reach past the area is not printed.
class AreaPrinter {
public:
    AreaPrinter(DumpFn dump, uint32_t base, const uint8_t *data, uint32_t size)
        : dump_(dump), base_(base), data_(data), size_(size)
    {
    }
    bool fits(uint32_t at, uint32_t n) const { return uint64_t(at) + n <= size_; }
    // label is a format taking args; without args it is printed as it is.
    template <class... Args>
    bool row(uint32_t at, uint32_t n, const char *label, Args... args)
    {
        if (!fits(at, n)) return false;
        if constexpr (sizeof...(Args) == 0)
            tav_dump_hex(dump_, base_ + at, data_ + at, uint16_t(n), "%s", label);
        else
            tav_dump_hex(dump_, base_ + at, data_ + at, uint16_t(n), label, args...);
        return true;
    }
    const uint8_t *data() const { return data_; }
    uint32_t size() const { return size_; }

private:
    DumpFn dump_;
    uint32_t base_;
    const uint8_t *data_;
    uint32_t size_;
};

void dump_directory(AreaPrinter &p)
{
    if (!p.fits(0, kDirEntries)) return;
    uint16_t n = vstore_get_le16(p.data());
    p.row(0, kDirEntries, "Track directory: %d entries", n);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = kDirEntries + kDirEntrySize * i;
        if (!p.fits(at, kDirEntrySize)) break;
        std::string name = block_name(p.data() + at);
        if (name.empty()) p.row(at, 4, "Entry %d type", int(i));
        else p.row(at, 4, "Entry %d type: %s", int(i), name.c_str());
        p.row(at + 4, 4, "Entry %d offset", int(i));
    }
    uint32_t used = kDirEntries + kDirEntrySize * uint32_t(n);
    if (used < p.size()) p.row(used, p.size() - used, "Unused");
}

void dump_track_header(int version, AreaPrinter &p)
{
    uint32_t h, e, n, fixed;
    if (version > 1) {
        if (!p.fits(0, 6)) return;
        h = vstore_get_le16(p.data());
        e = vstore_get_le16(p.data() + 2);
        n = vstore_get_le16(p.data() + 4);
        p.row(0, 2, "Track header: Sectors at +%u", h);
        p.row(2, 2, "Length of sector entries");
        p.row(4, 2, "%u sectors", n);
        fixed = 6;
    } else {
        if (!p.fits(0, 2)) return;
        n = vstore_get_le16(p.data());
        p.row(0, 2, "Track header (%u sectors)", n);
        h = 6;
        e = 12;
        fixed = 2;
    }
    static const char *const fixed_labels[] = {"Data rate", "Recording mode", "Format GAP3",
                                               "Filler byte"};
    for (uint32_t k = 0; k < 4; ++k) p.row(fixed + k, 1, fixed_labels[k]);
    if (h >= 12) p.row(fixed + 4, 2, "Total length");
    if (h >= 14) p.row(fixed + 6, 2, "Data rate in kbit/s");

    static const char *const byte_labels[] = {
        "Sector %d ID: Cylinder", "Sector %d ID: Head", "Sector %d ID: Sector number",
        "Sector %d ID: Sector size", "Sector %d: ST1", "Sector %d: ST2", "Sector %d: Copies",
        "Sector %d: Filler byte"};
    // Only the fields an entry's length covers are shown: a short entry
    // (older writers) reads as 0 for the others, and the bytes after it
    // belong to the next entry.  An entry of length 0 shows nothing.
    uint32_t id_bytes = e < 8 ? e : 8;
    uint32_t shown = e >= 18 ? 18 : e >= 16 ? 16 : e >= 12 ? 12 : id_bytes;
    if (shown == 0) return;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = h + e * i;
        if (!p.fits(at, shown)) break;
        for (uint32_t k = 0; k < id_bytes; ++k) p.row(at + k, 1, byte_labels[k], int(i));
        if (e >= 12) p.row(at + 8, 4, "Sector %d: Data offset", int(i));
        if (e >= 16) {
            p.row(at + 12, 2, "Sector %d: Trailing bytes", int(i));
            p.row(at + 14, 2, "Sector %d: Offset", int(i));
        }
        if (e >= 18) p.row(at + 16, 2, "Sector %d: Data length", int(i));
    }
}

// Dumps the block at off and returns where the walk goes on.
uint64_t dump_block(int version, uint64_t off, FILE *file, uint64_t file_size, DumpFn dump)
{
    uint8_t hdr[kBlockHeaderSize];
    if (!read_at(file, off, hdr, sizeof hdr) || std::memcmp(hdr, VSTORE_BLOCK_SIG, 4) != 0)
        return off + kBlockHeaderSize;
    uint32_t capacity = vstore_get_le32(hdr + kBlockCapacity);
    uint32_t length = vstore_get_le32(hdr + kBlockLength);
    uint64_t next = off + kBlockHeaderSize + capacity;
    // A data area that the file does not hold, or too large to show, is
    // passed over unprinted.
    if (next > file_size || capacity > kMaxBlockData) return next;
    std::vector<uint8_t> data(capacity);
    if (capacity && !read_at(file, off + kBlockHeaderSize, data.data(), capacity)) return next;

    const uint8_t *type = hdr + kBlockType;
    bool is_free = std::memcmp(type, VSTORE_TYPE_FREE, 4) == 0;
    std::string name = block_name(type);
    uint32_t base = uint32_t(off);
    tav_dump_heading(dump, "%s block", is_free ? "Free" : "Data");
    tav_dump_hex(dump, base + kBlockSig, hdr + kBlockSig, 4, "Block signature");
    if (name.empty()) tav_dump_hex(dump, base + kBlockType, type, 4, "Block type");
    else tav_dump_hex(dump, base + kBlockType, type, 4, "Block type: %s", name.c_str());
    tav_dump_hex(dump, base + kBlockCapacity, hdr + kBlockCapacity, 4, "Block length");
    tav_dump_hex(dump, base + kBlockLength, hdr + kBlockLength, 4, "Block length used");
    tav_dump_hex(dump, base + kBlockNext, hdr + kBlockNext, 4, "Next block offset");

    AreaPrinter area(dump, base + kBlockHeaderSize, data.data(), capacity);
    if (std::memcmp(type, VSTORE_TYPE_DIR, 4) == 0) {
        dump_directory(area);
        return next;
    }
    uint32_t shown = length < capacity ? length : capacity;
    if (type[0] == 'T') {
        dump_track_header(version, area);
    } else if (name.empty()) {
        area.row(0, shown, "Data");
    } else {
        area.row(0, shown, "Data: %s", name.c_str());
    }
    if (length < capacity) area.row(length, capacity - length, "Unused");
    return next;
}

}  // namespace

namespace {

void dump_file(DumpFn dump, FILE *file)
{
    uint8_t hdr[kHeaderSize];
    if (!read_at(file, 0, hdr, sizeof hdr)) return;
    int version = hdr[kFileType + 3];
    tav_dump_heading(dump, "VORN disk image");
    tav_dump_hex(dump, kFileSig, hdr + kFileSig, 4, "Magic number");
    tav_dump_hex(dump, kFileType, hdr + kFileType, 4, "File type: version %d", version);
    tav_dump_hex(dump, kFileUsedHead, hdr + kFileUsedHead, 4, "First used block");
    tav_dump_hex(dump, kFileFreeHead, hdr + kFileFreeHead, 4, "First free block");
    tav_dump_hex(dump, kFileRoot, hdr + kFileRoot, 4, "Track directory");

    uint64_t size = size_of(file);
    if (size > 0xFFFFFFFFull) size = 0xFFFFFFFFull;  // offsets are 32 bits
    for (uint64_t off = kHeaderSize; off + kBlockHeaderSize <= size;)
        off = dump_block(version, off, file, size, dump);
}

}  // namespace

void vorn_dump_file(DumpFn dump, FILE *file)
{
    if (!dump || !file) return;
    // The dump never fails: what could not be shown is left out.
    tavrin::guard([&] { dump_file(dump, file); });
}

}  // namespace tavrin
