// Container file: layout on disc, block operations, free-block reuse,
// sync, close, damaged files and the recovery scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "../support/file_size_limit.h"
#include "store_testutil.h"
#include "tavrin/store.h"

using namespace tavrin;

using namespace storetest;

namespace {

const char kTypeA[4] = {'A', 'A', 'A', 'A'};
const char kTypeB[4] = {'B', 'B', 'B', 'B'};

// Bytes step by 7 modulo 256, so a run repeats only after 256 bytes, and two runs of different
// seeds differ at every position. Stale, shifted or swapped data therefore shows up in a
// comparison.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// Declaration order matters here: name is built from dir, so dir must come first, and members are
// destroyed in reverse, so closer goes before the folder does.
class ContainerTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string name = dir.file("store.vnf");
    BlockStore *s = nullptr;
    StoreCloser closer{s};

    // A failed ASSERT leaves only this helper, not the test that called it.
    void create(const char *type = nullptr) { ASSERT_EQ(0, vstore_create(&s, name.c_str(), type)); }
    // Uses EXPECT because ASSERT needs a function returning void. The length is cut to 16 bits, so
    // data must be at most 65535 bytes.
    uint32_t add(const Bytes &data, const char *type = kTypeA)
    {
        uint32_t off = 0;
        EXPECT_EQ(0, vstore_add_block(s, &off, type, data.data(), uint16_t(data.size())));
        return off;
    }
    // Offers the largest size a 16-bit length can express, so no block is too long for it. len
    // goes in as the buffer size and comes back as the stored length.
    Bytes get(uint32_t off)
    {
        Bytes b(65535);
        uint16_t len = uint16_t(b.size());
        EXPECT_EQ(0, vstore_get_block(s, off, nullptr, b.data(), &len));
        b.resize(len);
        return b;
    }
    // The sync must come before the read: the file is read by name, apart from the store, and may
    // lag behind what the store holds until then.
    Bytes synced_bytes()
    {
        EXPECT_EQ(0, vstore_sync(s));
        return read_file(name);
    }
};

TEST_F(ContainerTest, FreshStoreIsItsHeaderAndBlocksFollowIt)
{
    create(VSTORE_TYPE_DSK2);
    EXPECT_EQ(make_file_header(VSTORE_TYPE_DSK2, 0, 0, 0), read_file(name));

    // A first sync writes the (empty) track directory as the root block.
    Bytes b = synced_bytes();
    // The directory lands straight after the 20-byte file header, so both the used-list head and
    // the root are 20, and the free list is empty (0).
    Bytes want = make_file_header(VSTORE_TYPE_DSK2, 20, 0, 20);
    append(want, make_block(VSTORE_TYPE_DIR, 2, 2, 0, 0));
    EXPECT_EQ(want, b);

    uint32_t a = add(Bytes{1, 2, 3});
    // 20 bytes of file header, 20 of block header and 2 of directory data put the next block at
    // 42.
    EXPECT_EQ(42u, a);
    b = synced_bytes();
    // A new block goes to the head of the used list, so it links on to the directory at 20 and the
    // file header's used head becomes 42. The root stays 20.
    Bytes blk = make_block(kTypeA, 3, 3, 20);
    blk[20] = 1, blk[21] = 2, blk[22] = 3;
    want = make_file_header(VSTORE_TYPE_DSK2, 42, 0, 20);
    append(want, make_block(VSTORE_TYPE_DIR, 2, 2, 0, 0));
    append(want, blk);
    EXPECT_EQ(want, b);
    EXPECT_EQ(2, vstore_version(s));
}

TEST_F(ContainerTest, UntypedAndEmptyData)
{
    create();
    // Starts as a nonzero value to prove that adding no data succeeds and sets the offset to 0,
    // which stands for no block.
    uint32_t off = 99;
    ASSERT_EQ(0, vstore_add_block(s, &off, kTypeA, nullptr, 0));
    EXPECT_EQ(0u, off);
    EXPECT_EQ(TAV_ERR_BAD_POINTER, vstore_add_block(s, &off, kTypeA, nullptr, 5));

    uint32_t u = add(Bytes{9}, nullptr);
    char type[4];
    uint16_t len;
    ASSERT_EQ(0, vstore_get_block_info(s, u, type, &len));
    // A type is four bytes without a terminator, so it is compared by memcmp, not as a string.
    EXPECT_EQ(0, std::memcmp(type, VSTORE_TYPE_UNTYPED, 4));
    EXPECT_EQ(1, len);

    // Putting no data under a block deletes it.
    ASSERT_EQ(0, vstore_put_block(s, &u, nullptr, nullptr, 0));
    EXPECT_EQ(0u, u);
    Bytes b = synced_bytes();
    // The used list is empty because a store created without a type gets no directory at sync,
    // unlike a DSK2 one. The deleted block at 20 is now the only entry on the free list.
    EXPECT_EQ(std::vector<uint32_t>{}, list_in_file(b, 8));
    EXPECT_EQ(std::vector<uint32_t>{20}, list_in_file(b, 12));
}

TEST_F(ContainerTest, FreeBlocksAreReusedByExactThenSmallestFit)
{
    create();
    // The three blocks start at 20, 140 and 460, each taking 20 bytes of header plus its data.
    uint32_t b100 = add(pattern(100, 1));
    uint32_t b300 = add(pattern(300, 2));
    uint32_t keep = add(pattern(10, 3));
    ASSERT_EQ(0, vstore_delete_block(s, b100));
    ASSERT_EQ(0, vstore_delete_block(s, b300));

    EXPECT_EQ(b100, add(pattern(100, 4)));
    // No free block holds exactly 200 bytes, so the 300-byte one is taken whole.
    uint32_t r = add(pattern(200, 5));
    EXPECT_EQ(b300, r);
    uint32_t appended = add(pattern(400, 6));
    // 400 bytes fit no free block, so the new one goes after the last: 460 + 20 + 10 = 490.
    EXPECT_EQ(keep + 20 + 10, appended);

    Bytes b = synced_bytes();
    RawBlock reused = block_at(b, b300);
    // Reuse does not split a block: the capacity stays 300 while the length drops to 200, so the
    // rest can serve a later, longer use.
    EXPECT_EQ(300u, reused.capacity);
    EXPECT_EQ(200u, reused.length);
    EXPECT_EQ(pattern(200, 5), get(b300));
    // Newest first, by when a block was last taken into use rather than by its offset in the file.
    EXPECT_EQ((std::vector<uint32_t>{appended, b300, b100, keep}), list_in_file(b, 8));
    EXPECT_EQ(std::vector<uint32_t>{}, list_in_file(b, 12));
}

TEST_F(ContainerTest, AmongEqualFitsTheFirstOnTheFreeListIsTaken)
{
    create();
    uint32_t x = add(pattern(50, 1));
    uint32_t y = add(pattern(50, 2));
    uint32_t big = add(pattern(80, 3));
    add(pattern(5, 4));
    for (uint32_t o : {x, y, big}) ASSERT_EQ(0, vstore_delete_block(s, o));
    // Free list: big, y, x.  An exact 50 takes y (met before x); 60 takes big.
    EXPECT_EQ(y, add(pattern(50, 5)));
    EXPECT_EQ(big, add(pattern(60, 6)));
    // Only x is left by now, and 40 bytes go into its 50.
    EXPECT_EQ(x, add(pattern(40, 7)));
    Bytes b = synced_bytes();
    EXPECT_EQ(std::vector<uint32_t>{}, list_in_file(b, 12));
}

TEST_F(ContainerTest, PutRewritesInPlaceOnlyForSameTypeAndNoLongerData)
{
    create();
    // Once deleted below, this is the one free block, with exactly the 48 bytes that the later put
    // needs.
    uint32_t spare = add(pattern(48, 9));
    uint32_t off = 0;
    Bytes d = pattern(64, 1);
    // An offset of 0 makes put add a new block and store its offset in off.
    ASSERT_EQ(0, vstore_put_block(s, &off, kTypeA, d.data(), 64));
    uint32_t first = off;
    ASSERT_EQ(0, vstore_delete_block(s, spare));

    Bytes shorter = pattern(32, 2);
    ASSERT_EQ(0, vstore_put_block(s, &off, kTypeA, shorter.data(), 32));
    EXPECT_EQ(first, off);
    EXPECT_EQ(shorter, get(off));

    // The test uses the stored length (32), not the capacity (64): 48
    // bytes move, into the exactly fitting free block.
    Bytes longer = pattern(48, 3);
    ASSERT_EQ(0, vstore_put_block(s, &off, kTypeA, longer.data(), 48));
    EXPECT_EQ(spare, off);
    EXPECT_EQ(longer, get(off));
    Bytes b = synced_bytes();
    EXPECT_EQ(std::vector<uint32_t>{first}, list_in_file(b, 12));

    // Another type moves too (here back into the block it just left).
    ASSERT_EQ(0, vstore_put_block(s, &off, kTypeB, longer.data(), 48));
    EXPECT_EQ(spare, off);
    b = synced_bytes();
    EXPECT_EQ("BBBB", block_at(b, spare).type);
    EXPECT_EQ(std::vector<uint32_t>{first}, list_in_file(b, 12));

    // A rewrite has no way to move the block, as off is passed by value, so 49 bytes for a 48-byte
    // block are refused where a put would have found another place.
    EXPECT_EQ(TAV_ERR_OVERRUN, vstore_rewrite_block(s, off, pattern(49, 0).data(), 49));
}

TEST_F(ContainerTest, SizeQueriesAndShortBuffers)
{
    create();
    Bytes d = pattern(10, 1);
    uint32_t off = add(d);
    uint16_t len = 0;
    uint8_t buf[16] = {};
    // Asking with no room is how a caller learns the size: the call reports an overrun, yet len
    // comes back as 10. A null buffer and a real one of length 0 act alike.
    EXPECT_EQ(TAV_ERR_OVERRUN, vstore_get_block(s, off, nullptr, nullptr, &len));
    EXPECT_EQ(10, len);
    len = 0;
    EXPECT_EQ(TAV_ERR_OVERRUN, vstore_get_block(s, off, nullptr, buf, &len));
    EXPECT_EQ(10, len);

    // One byte short: the 9 bytes that fit are still copied and len gives the full 10. The tenth
    // byte of the pattern is 64, so a 0 in buf[9] shows that nothing was written past the given
    // length.
    len = 9;
    EXPECT_EQ(TAV_ERR_OVERRUN, vstore_get_block(s, off, nullptr, buf, &len));
    EXPECT_EQ(10, len);
    EXPECT_EQ(0, std::memcmp(buf, d.data(), 9));
    EXPECT_EQ(0, buf[9]);

    void *p = nullptr;
    // The store allocates this buffer and the caller owns it, to be released with free.
    ASSERT_EQ(0, vstore_get_block_alloc(s, off, nullptr, &p, &len));
    EXPECT_EQ(0, std::memcmp(p, d.data(), 10));
    std::free(p);

    EXPECT_EQ(TAV_ERR_BAD_PARAMETER, vstore_get_block(s, 0, nullptr, buf, &len));
}

TEST_F(ContainerTest, DeleteUnlinksFromTheMiddleAndRefusesBlocksNotInUse)
{
    create();
    uint32_t a = add(pattern(5, 1)), b = add(pattern(6, 2)), c = add(pattern(7, 3));
    ASSERT_EQ(0, vstore_delete_block(s, b));
    Bytes f = synced_bytes();
    // The blocks were linked c, b, a. Taking b out has to make c point at a, or a would be lost
    // from the list.
    EXPECT_EQ((std::vector<uint32_t>{c, a}), list_in_file(f, 8));
    EXPECT_EQ(std::vector<uint32_t>{b}, list_in_file(f, 12));
    RawBlock freed = block_at(f, b);
    EXPECT_EQ(std::string(VSTORE_TYPE_FREE, 4), freed.type);
    // Freeing sets the length to 0 but keeps the capacity, which later searches for a fit depend
    // on.
    EXPECT_EQ(0u, freed.length);
    EXPECT_EQ(6u, freed.capacity);

    // A free block is never freed twice, nor a block that is not in use.
    EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_delete_block(s, b));
    // One byte past a real block there is no valid header, so the offset is refused as corrupt.
    // Offset 0 is a bad parameter instead, since it can never name a block.
    EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_delete_block(s, a + 1));
    EXPECT_EQ(TAV_ERR_BAD_PARAMETER, vstore_delete_block(s, 0));
    uint16_t len;
    EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_get_block_info(s, b, nullptr, &len));
    f = synced_bytes();
    // The refused deletes left the free list as it was, with b on it once.
    EXPECT_EQ(std::vector<uint32_t>{b}, list_in_file(f, 12));

    ASSERT_EQ(0, vstore_clear(s));
    f = synced_bytes();
    EXPECT_EQ(std::vector<uint32_t>{}, list_in_file(f, 8));
    // Clearing frees from the head of the used list, each block going to the head of the free
    // list: c goes before b, then a before c.
    EXPECT_EQ((std::vector<uint32_t>{a, c, b}), list_in_file(f, 12));
}

TEST_F(ContainerTest, SyncZeroFillsANamedStoreOnly)
{
    create();
    uint32_t a = add(pattern(40, 1));
    uint32_t b = add(pattern(40, 2));
    add(pattern(8, 3));
    ASSERT_EQ(0, vstore_delete_block(s, a));
    ASSERT_EQ(0, vstore_rewrite_block(s, b, pattern(10, 9).data(), 10));
    Bytes f = synced_bytes();
    for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(0, f[a + 20 + i]) << i;
    for (uint32_t i = 10; i < 40; ++i) EXPECT_EQ(0, f[b + 20 + i]) << i;
    EXPECT_EQ(pattern(10, 9), Bytes(f.begin() + b + 20, f.begin() + b + 30));

    // A reused block's unused tail is cleared too.
    uint32_t r = add(pattern(30, 4));
    EXPECT_EQ(a, r);
    f = synced_bytes();
    for (uint32_t i = 30; i < 40; ++i) EXPECT_EQ(0, f[a + 20 + i]) << i;

}

// Writes wait in a buffer until a sync, a read of their bytes or a full
// buffer sends them to the file.  When that fails, what the buffer held is
// lost, writes reported done among it: from then on every operation and
// the close answer the failure, with its errno, instead of carrying on
// with a file that lacks them.
TEST_F(ContainerTest, AFailedFlushOfPendingWritesSticks)
{
    create(VSTORE_TYPE_DSK2);
    const uint32_t a = add(pattern(100, 1));
    {
        tavtest::FileSizeLimit only_the_header(20);
        ASSERT_TRUE(only_the_header.ok());
        EXPECT_EQ(TAV_ERR_SYSTEM, vstore_sync(s));
    }
    // The file could take the writes again now; the store must not act as
    // if it had them.
    uint32_t b = 0;
    const Bytes more = pattern(10, 2);
    const Bytes before = read_file(name);
    struct Op {
        const char *what;
        std::function<int()> run;
    } ops[] = {
        {"sync", [&] { return vstore_sync(s); }},
        {"add", [&] { return vstore_add_block(s, &b, kTypeA, more.data(), 10); }},
        {"read", [&] {
             Bytes buf(100);
             uint16_t len = 100;
             return vstore_get_block(s, a, nullptr, buf.data(), &len);
         }},
        {"rewrite", [&] { return vstore_rewrite_block(s, a, more.data(), 10); }},
        {"delete", [&] { return vstore_delete_block(s, a); }},
        {"set root", [&] { return vstore_set_root(s, a); }},
        {"put keyed", [&] { return vstore_put_keyed_block(s, "KKKK", more.data(), 10); }},
    };
    for (const Op &op : ops) {
        errno = 0;
        EXPECT_EQ(TAV_ERR_SYSTEM, op.run()) << op.what;
        EXPECT_EQ(EFBIG, errno) << op.what;
    }
    EXPECT_EQ(before, read_file(name));
    errno = 0;
    EXPECT_EQ(TAV_ERR_SYSTEM, vstore_close(&s));
    EXPECT_EQ(EFBIG, errno);
    EXPECT_EQ(nullptr, s);
}

TEST_F(ContainerTest, TemporaryStoreHasNoNameAndIsGoneAtClose)
{
    BlockStore *t = nullptr;
    ASSERT_EQ(0, vstore_create(&t, nullptr, VSTORE_TYPE_DSK1));
    // Held in the process's memory: no file at all, so nothing in TMP that
    // a killed process could leave behind.
    EXPECT_STREQ("", vstore_name(t));
    EXPECT_TRUE(dir.entries().empty());
    EXPECT_EQ(1, vstore_version(t));
    uint32_t root = 1;
    ASSERT_EQ(0, vstore_get_root(t, &root));
    EXPECT_EQ(0u, root);
    ASSERT_EQ(0, vstore_close(&t));
    EXPECT_EQ(nullptr, t);
    EXPECT_TRUE(dir.entries().empty());

    create();
    ASSERT_EQ(0, vstore_close(&s));
    EXPECT_EQ(20u, read_file(name).size());
    EXPECT_EQ(TAV_ERR_BAD_POINTER, vstore_close(&s));
}

TEST_F(ContainerTest, ReopenKeepsBlocksTypeAndDirectory)
{
    create(VSTORE_TYPE_DSK2);
    uint32_t a = add(pattern(100, 1));
    uint32_t gone = add(pattern(8, 5));
    add(pattern(9, 6));
    ASSERT_EQ(0, vstore_put_comment(s, "hello"));
    // The directory holding the comment must not land in this block, or the check after reopening
    // would find it taken.
    ASSERT_EQ(0, vstore_delete_block(s, gone));  // too small for the directory
    ASSERT_EQ(0, vstore_close(&s));

    char type[4];
    int ro = 0;
    ASSERT_EQ(0, vstore_open(&s, name.c_str(), type, &ro));
    EXPECT_EQ(0, std::memcmp(type, VSTORE_TYPE_DSK2, 4));
    EXPECT_EQ(0, ro);
    EXPECT_EQ(pattern(100, 1), get(a));
    char *text = nullptr;
    ASSERT_EQ(0, vstore_get_comment(s, &text));
    EXPECT_STREQ("hello", text);
    std::free(text);

    // The free list comes back from the file; appends go after what the
    // file holds.
    EXPECT_EQ(gone, add(pattern(8, 7)));
    uint32_t b = add(pattern(3, 2));
    // The size is read after the add, so the two agree only while the new block has not reached
    // the file, which still ends where the block will start.
    EXPECT_EQ(read_file(name).size(), b);
}

TEST_F(ContainerTest, ReadOnlyStoreRefusesWritesAndCloseReportsIt)
{
    create();
    uint32_t a = add(pattern(10, 1));
    ASSERT_EQ(0, vstore_close(&s));
    Bytes before = read_file(name);

    // A nonzero value on entry asks for a read-only open. With 0, as in the reopening test, the
    // same variable comes back telling whether the store is read-only.
    int ro = 1;
    ASSERT_EQ(0, vstore_open(&s, name.c_str(), nullptr, &ro));
    EXPECT_EQ(pattern(10, 1), get(a));
    uint32_t off = 0;
    // Cleared first, so that a nonzero value afterwards comes from the failed add.
    errno = 0;
    EXPECT_EQ(TAV_ERR_SYSTEM, vstore_add_block(s, &off, kTypeA, "x", 1));
    EXPECT_NE(0, errno);
    EXPECT_EQ(0, vstore_sync(s));  // nothing to write
    EXPECT_EQ(TAV_ERR_SYSTEM, vstore_delete_block(s, a));

    // A header that cannot be written is a failed close, not a success.
    ASSERT_EQ(0, vstore_set_root(s, a));
    EXPECT_EQ(TAV_ERR_SYSTEM, vstore_close(&s));
    // A failed close still ends the store and clears the pointer, so it cannot be tried again.
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(before, read_file(name));
}

TEST_F(ContainerTest, OpenRejectsWhatIsNotAStore)
{
    int ro = 0;
    errno = 0;
    EXPECT_EQ(TAV_ERR_SYSTEM, vstore_open(&s, dir.file("missing").c_str(), nullptr, &ro));
    EXPECT_EQ(ENOENT, errno);

    struct Case {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"shorter than the header", make_file_header(VSTORE_TYPE_DSK2, 0, 0, 0)},
        {"other signature", make_file_header(kTypeA, 0, 0, 0)},
    };
    // One byte short of the 20-byte header.
    cases[1].bytes.resize(19);
    cases[2].bytes[3] = 2;
    for (const Case &c : cases) {
        write_file(name, c.bytes);
        EXPECT_EQ(TAV_ERR_DISC_REJECTED, vstore_open(&s, name.c_str(), nullptr, nullptr)) << c.what;
        EXPECT_EQ(nullptr, s);
    }

    // A disc-image store whose root is no directory.
    Bytes f = make_file_header(VSTORE_TYPE_DSK2, 20, 0, 20);
    append(f, make_block(kTypeA, 4, 4, 0));
    write_file(name, f);
    EXPECT_EQ(TAV_ERR_DISC_REJECTED, vstore_open(&s, name.c_str(), nullptr, nullptr));
    // ... or lies past the end of the file.
    vstore_put_le32(4000, f.data() + 16);
    write_file(name, f);
    EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_open(&s, name.c_str(), nullptr, nullptr));
}

// Damaged files: every operation that walks or sizes by what the file says
// ends with TAV_ERR_IMAGE_CORRUPT, never a hang or a huge write.
TEST_F(ContainerTest, DamagedFilesAreReportedAsCorrupt)
{
    // The second block follows 20 bytes of header and 8 of data, so it starts at 48.
    const uint32_t b1 = 20, b2 = 20 + 28;
    struct Case {
        const char *what;
        Bytes file;
    };
    // Builds two adjoining 8-byte blocks whose links, and the second one's length and capacity,
    // can be set to values that contradict each other.
    auto two_blocks = [&](uint32_t used, uint32_t free_head, uint32_t next1, uint32_t next2,
                          uint32_t len2 = 8, uint32_t cap2 = 8) {
        Bytes f = make_file_header(kTypeA, used, free_head, 0);
        append(f, make_block(kTypeA, 8, 8, next1));
        append(f, make_block(kTypeA, cap2, len2, next2));
        // Cuts the file back to 8 data bytes, so the header claims a capacity that the file does
        // not contain.
        if (cap2 > 8) f.resize(b2 + 20 + 8);
        return f;
    };
    Case cases[] = {
        {"used list loops on itself", two_blocks(b1, 0, b1, 0)},
        {"used list loops back", two_blocks(b1, 0, b2, b1)},
        {"free list loops", two_blocks(0, b2, 0, b2)},
        {"block on both lists", two_blocks(b1, b2, b2, 0)},
        {"next names no block", two_blocks(b1, 0, b2 + 3, 0)},
        {"next past the end", two_blocks(b1, 0, 100000, 0)},
        {"length above capacity", two_blocks(b2, 0, 0, b1, 9)},
        {"capacity past the end", two_blocks(b2, 0, 0, b1, 8, 4000000)},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(name, c.file);
        // Opening succeeds in each case, so the damage has to be caught by the operations that
        // follow.
        ASSERT_EQ(0, vstore_open(&s, name.c_str(), nullptr, nullptr));
        uint32_t off = 0;
        // Refused even where the free list is sound or empty: adding to a file with a broken used
        // list would build on the damage.
        EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_add_block(s, &off, kTypeA, "abc", 3));
        EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_clear(s));
        EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_sync(s));

        BlockStore *t = nullptr;
        ASSERT_EQ(0, vstore_create(&t, nullptr, nullptr));
        EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_copy(s, t));
        vstore_close(&t);
        EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_close(&s));
        // The file must not have grown, which rules out padding it to a false capacity such as
        // 4000000.
        EXPECT_LE(read_file(name).size(), c.file.size());
    }

    // Reads of a block that does not fit the file.
    write_file(name, two_blocks(b2, 0, 0, b1, 9));
    ASSERT_EQ(0, vstore_open(&s, name.c_str(), nullptr, nullptr));
    uint8_t buf[16];
    uint16_t len = 16;
    EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_get_block(s, b2, nullptr, buf, &len));
    // None of these three offsets names a block: 21 is inside a block header, 3 inside the file
    // header and 1000 past the end.
    EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_get_block(s, b1 + 1, nullptr, buf, &len));
    EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_get_block(s, 3, nullptr, buf, &len));
    EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_get_block(s, 1000, nullptr, buf, &len));
    // len is both input and output, so it is set again after the failed calls. The sound block
    // still reads although its neighbour is damaged.
    len = 16;
    EXPECT_EQ(0, vstore_get_block(s, b1, nullptr, buf, &len));
    vstore_close(&s);

    // A file cut short inside a block's data area.
    Bytes cut = two_blocks(b2, 0, 0, b1);
    // Keeps the second block's header and 4 of its 8 data bytes.
    cut.resize(b2 + 24);
    write_file(name, cut);
    ASSERT_EQ(0, vstore_open(&s, name.c_str(), nullptr, nullptr));
    len = 16;
    EXPECT_EQ(TAV_ERR_IMAGE_CORRUPT, vstore_get_block(s, b2, nullptr, buf, &len));
    vstore_close(&s);
}

TEST_F(ContainerTest, RebuildRecoversTheListsAndReportsWhatItFound)
{
    // Used block, two bytes of garbage, free block, DIR block; the header's
    // lists and root are nonsense.
    Bytes f = make_file_header(kTypeA, 12345, 20, 7);
    append(f, make_block(kTypeA, 4, 4, 20));
    f.push_back('x');
    f.push_back('y');
    append(f, make_block(VSTORE_TYPE_FREE, 6, 0, 46));
    append(f, make_block(VSTORE_TYPE_DIR, 2, 2, 0, 0));
    write_file(name, f);

    ASSERT_EQ(0, vstore_open(&s, name.c_str(), nullptr, nullptr));
    char report_buf[1024] = {};
    // One byte less than the array is offered, so the last stays 0 and the text is terminated even
    // if the report fills the stream.
    FILE *report = fmemopen(report_buf, sizeof report_buf - 1, "w");
    ASSERT_EQ(0, vstore_rebuild(s, report));
    // Closing flushes the stream, so it must come before the buffer is compared.
    std::fclose(report);
    // The scan moves on one byte at a time until a header fits, hence one resync line for each
    // garbage byte.
    EXPECT_STREQ("Block type AAAA at 0x00000014\n"
                 "Block header not found at 0x0000002c, attempting resync\n"
                 "Block header not found at 0x0000002d, attempting resync\n"
                 "Free block at 0x0000002e\n"
                 "Block type DIR\x01 at 0x00000048\n"
                 "Root pointer 0x00000007 is not valid, clearing.\n",
                 report_buf);

    ASSERT_EQ(0, vstore_sync(s));
    Bytes b = read_file(name);
    // Each block found goes to the head of its list, so the last in the file comes first.
    EXPECT_EQ((std::vector<uint32_t>{0x48, 0x14}), list_in_file(b, 8));
    EXPECT_EQ(std::vector<uint32_t>{0x2e}, list_in_file(b, 12));
    // The bad root becomes 0. The directory block that was found is kept in use but not made the
    // root.
    EXPECT_EQ(0u, le32_at(b, 16));

    // The rebuilt store works: the free block is reused.
    uint32_t off = 0;
    ASSERT_EQ(0, vstore_add_block(s, &off, kTypeB, "123456", 6));
    EXPECT_EQ(0x2eu, off);
    EXPECT_EQ(0, vstore_rebuild(s, nullptr));
}

}  // namespace

namespace {

// A plain model of the block operations, as the container format
// describes them: linear free-list searches, lists kept as vectors.
struct ModelStore {
    struct Block {
        std::string type;
        uint32_t capacity;
        Bytes data;
    };
    // Entries stay here after a block is freed, since the free list holds only offsets and its
    // capacities are looked up here.
    std::map<uint32_t, Block> blocks;
    std::vector<uint32_t> used, free_list;  // head first
    // Where the next appended block will start, so at first just after the file header.
    uint32_t eof = 20;

    uint32_t add(const std::string &type, const Bytes &data)
    {
        if (data.empty()) return 0;
        uint32_t len = uint32_t(data.size());
        // An exact fit wins wherever it stands on the list, so that search runs to its end before
        // any larger block is considered.
        int pick = -1;
        for (size_t i = 0; i < free_list.size(); ++i)
            if (blocks[free_list[i]].capacity == len) {
                pick = int(i);
                break;
            }
        if (pick < 0)
            for (size_t i = 0; i < free_list.size(); ++i) {
                uint32_t cap = blocks[free_list[i]].capacity;
                // The strict comparison keeps the first of equally large blocks: from free
                // capacities 80, 50, 50 in list order, 40 bytes take the first 50.
                if (cap >= len && (pick < 0 || cap < blocks[free_list[size_t(pick)]].capacity))
                    pick = int(i);
            }
        uint32_t off;
        if (pick >= 0) {
            off = free_list[size_t(pick)];
            free_list.erase(free_list.begin() + pick);
        } else {
            off = eof;
            eof += 20 + len;
            blocks[off].capacity = len;
        }
        blocks[off].type = type;
        blocks[off].data = data;
        used.insert(used.begin(), off);
        return off;
    }
    // off must be on the used list, as find would otherwise give end(), which may not be erased.
    // The capacity is left alone for later reuse.
    void remove(uint32_t off)
    {
        used.erase(std::find(used.begin(), used.end(), off));
        free_list.insert(free_list.begin(), off);
        blocks[off].data.clear();
    }
    uint32_t put(uint32_t off, const std::string &type, const Bytes &data)
    {
        if (!off) return add(type, data);
        Block &b = blocks[off];
        // Compares with the stored length, not the capacity: a 64-byte block now holding 32 bytes
        // does not take 48 in place.
        if (b.type == type && b.data.size() >= data.size() && !data.empty()) {
            b.data = data;
            return off;
        }
        // Freeing comes before adding, so the block just left is itself a candidate for the new
        // data. With empty data the add returns 0 and the put is a plain delete.
        remove(off);
        return add(type, data);
    }
};

TEST_F(ContainerTest, RandomOperationsMatchThePlainModel)
{
    create();
    ModelStore model;
    std::vector<uint32_t> live;  // offsets the caller holds
    // A fixed seed makes every run take the same steps, so the step number in a failure can be
    // reached again.
    uint32_t seed = 12345;
    auto rnd = [&](uint32_t n) {
        // Unsigned arithmetic wraps modulo 2^32, and the shift drops the low bits, which repeat
        // with short periods in such a generator.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const char *types[] = {"AAAA", "BBBB"};
    for (int step = 0; step < 3000; ++step) {
        uint32_t op = rnd(10);
        // Four draws in ten add, three delete and three put. With no live block there is nothing
        // to delete or put, so the step adds.
        if (op < 4 || live.empty()) {
            // Lengths come in clusters, such as 1 to 3 or 21 to 23 and up to 103, so exact fits,
            // near fits and appends all have a chance to occur.
            Bytes d = pattern(1 + rnd(6) * 20 + rnd(3), uint8_t(step));
            const char *type = types[rnd(2)];
            uint32_t off = 0;
            ASSERT_EQ(0, vstore_add_block(s, &off, type, d.data(), uint16_t(d.size())));
            ASSERT_EQ(model.add(type, d), off) << "step " << step;
            live.push_back(off);
        } else if (op < 7) {
            size_t i = rnd(uint32_t(live.size()));
            ASSERT_EQ(0, vstore_delete_block(s, live[i]));
            model.remove(live[i]);
            live.erase(live.begin() + long(i));
        } else {
            size_t i = rnd(uint32_t(live.size()));
            // About one put in four has no data and so deletes the block. The offset then comes
            // back as 0 and leaves the live list.
            Bytes d = pattern(rnd(4) ? 1 + rnd(6) * 20 : 0, uint8_t(step));
            const char *type = types[rnd(2)];
            uint32_t off = live[i];
            ASSERT_EQ(0, vstore_put_block(s, &off, type, d.data(), uint16_t(d.size())));
            ASSERT_EQ(model.put(live[i], type, d), off) << "step " << step;
            if (off) live[i] = off;
            else live.erase(live.begin() + long(i));
        }
        // Holds at steps 499, 999 and so on to 2999, so the last check comes after the final
        // operation.
        if (step % 500 == 499) {
            // The file holds exactly the model's lists and data; then the
            // store goes on from the file alone.
            ASSERT_EQ(0, vstore_close(&s));
            Bytes f = read_file(name);
            // Exact equality works because this store has no type, so closing adds no directory
            // block that the model would not know of.
            ASSERT_EQ(model.eof, f.size());
            ASSERT_EQ(model.used, list_in_file(f, 8));
            ASSERT_EQ(model.free_list, list_in_file(f, 12));
            for (uint32_t off : model.used) {
                RawBlock b = block_at(f, off);
                const ModelStore::Block &m = model.blocks[off];
                ASSERT_EQ(m.type, b.type);
                ASSERT_EQ(m.capacity, b.capacity);
                ASSERT_EQ(m.data, Bytes(f.begin() + off + 20, f.begin() + off + 20 + b.length));
                for (uint32_t k = b.length; k < b.capacity; ++k) ASSERT_EQ(0, f[off + 20 + k]);
            }
            // The model is not reset, so later steps match only if the reopened store kept the
            // order of both lists and the capacities.
            ASSERT_EQ(0, vstore_open(&s, name.c_str(), nullptr, nullptr));
        }
    }
}

}  // namespace
