// Helpers for the block-store tests: a scratch directory that also serves
// as TMP, whole-file reads and writes, and a walk of the block lists done
// straight on the file's bytes (independent of the store's own code).
#ifndef TAVRIN_TESTS_STORE_TESTUTIL_H
#define TAVRIN_TESTS_STORE_TESTUTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "file_bytes.h"
#include "scratch_dir.h"
#include "tavrin/core/bytes.h"
#include "tavrin/store.h"

using namespace tavrin;

namespace storetest {

using Bytes = std::vector<uint8_t>;

// A scratch directory that is TMP as well, so that temporary stores are
// made inside it.
class ScratchDir : public scratch::ScratchDir {
public:
    ScratchDir() : scratch::ScratchDir("tavstore-", scratch::Temp::here) {}
};

using tavtest::read_file;
using tavtest::write_file;

inline uint32_t le32_at(const Bytes &b, size_t off) { return vstore_get_le32(b.data() + off); }

// The offsets of a list read from the file's bytes, from the head stored at
// head_field (8: used list, 12: free list); stops after max entries.
inline std::vector<uint32_t> list_in_file(const Bytes &b, uint32_t head_field, size_t max = 100000)
{
    std::vector<uint32_t> out;
    for (uint32_t off = le32_at(b, head_field); off && out.size() < max; off = le32_at(b, off + 16))
        out.push_back(off);
    return out;
}

// A block as it lies in the file.
struct RawBlock {
    std::string type;
    uint32_t capacity, length, next;
};

inline RawBlock block_at(const Bytes &b, uint32_t off)
{
    return {std::string(reinterpret_cast<const char *>(b.data() + off + 4), 4), le32_at(b, off + 8),
            le32_at(b, off + 12), le32_at(b, off + 16)};
}

// Builds the bytes of a block (header and data area of capacity bytes).
inline Bytes make_block(const char type[4], uint32_t capacity, uint32_t length, uint32_t next,
                        uint8_t fill = 0xAA)
{
    Bytes b(20 + capacity, fill);
    std::memcpy(b.data(), VSTORE_BLOCK_SIG, 4);
    std::memcpy(b.data() + 4, type, 4);
    vstore_put_le32(capacity, b.data() + 8);
    vstore_put_le32(length, b.data() + 12);
    vstore_put_le32(next, b.data() + 16);
    return b;
}

inline Bytes make_file_header(const char type[4], uint32_t used, uint32_t free_head, uint32_t root)
{
    Bytes b(20);
    std::memcpy(b.data(), VSTORE_FILE_SIG, 4);
    std::memcpy(b.data() + 4, type, 4);
    vstore_put_le32(used, b.data() + 8);
    vstore_put_le32(free_head, b.data() + 12);
    vstore_put_le32(root, b.data() + 16);
    return b;
}

inline void append(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

// Closes a store at the end of a scope unless it was closed already.
struct StoreCloser {
    BlockStore *&s;
    ~StoreCloser()
    {
        if (s) vstore_close(&s);
    }
};

}  // namespace storetest

#endif
