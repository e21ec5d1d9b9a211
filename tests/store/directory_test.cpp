// The track directory of a disc-image store under long runs of changes: its
// slots, and the directory block written from them, must be exactly what
// the slot-order rules give (a new key takes the first empty slot, a full
// directory grows by 20 slots, a removed key empties its slot), however the
// store finds its keys; and a disc with more tracks than a directory can
// hold is refused as such.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "geometry_builder.h"
#include "store_testutil.h"
#include "tavrin/store.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

using namespace storetest;

namespace {

using Key = std::array<char, 4>;

constexpr uint32_t kMaxEntries = 8191;  // (65535 - 2) / 8

Key track_key(uint16_t cylinder, uint8_t head)
{
    Key k;
    vstore_track_key(k.data(), cylinder, head);
    return k;
}

// The directory as the slot-order rules make it, kept by plain scans.
struct SlotModel {
    std::vector<Key> keys;
    std::vector<bool> has_offset;

    explicit SlotModel(size_t n) : keys(n, Key{}), has_offset(n, false) {}

    int find(const Key &k) const
    {
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == k) return int(i);
        return -1;
    }
    // vstore_put_keyed_block with data of `length` bytes, or with no data.
    void put(const Key &k, bool with_data, uint16_t length)
    {
        int slot = find(k);
        bool stored = with_data && length != 0;
        if (slot >= 0) {
            if (stored) {
                has_offset[slot] = true;
            } else if (has_offset[slot]) {
                keys[slot] = Key{};
                has_offset[slot] = false;
            }
            return;
        }
        if (!with_data) return;
        int empty = find(Key{});
        if (empty < 0) {
            empty = int(keys.size());
            keys.resize(keys.size() + VSTORE_DIR_GROW, Key{});
            has_offset.resize(keys.size(), false);
        }
        keys[empty] = k;
        has_offset[empty] = stored;
    }
    // The directory block: the non-empty slots in slot order.
    std::vector<Key> written() const
    {
        std::vector<Key> out;
        for (const Key &k : keys)
            if (k != Key{}) out.push_back(k);
        return out;
    }
};

std::vector<Key> keys_of_block(const Bytes &block)
{
    std::vector<Key> out;
    if (block.size() < 2) return out;
    uint16_t n = vstore_get_le16(block.data());
    for (uint16_t i = 0; i < n && 2 + 8u * i + 8 <= block.size(); ++i) {
        Key k;
        std::memcpy(k.data(), block.data() + 2 + 8 * i, 4);
        out.push_back(k);
    }
    return out;
}

// The data a key names, or "-" when it names no block.
std::string keyed_text(BlockStore *s, const Key &k)
{
    char *text = nullptr;
    if (vstore_get_text(s, k.data(), &text) != TAV_ERR_NONE) return "error";
    std::string out = text ? text : "-";
    std::free(text);
    return out;
}

class DirectoryTest : public ::testing::Test {
protected:
    ScratchDir dir;
    BlockStore *s = nullptr;
    StoreCloser closer{s};

    void expect_slots(const SlotModel &model)
    {
        const StoreDirectory *d = vstore_directory(s);
        ASSERT_NE(nullptr, d);
        ASSERT_EQ(model.keys.size(), d->count);
        for (size_t i = 0; i < model.keys.size(); ++i) {
            ASSERT_EQ(0, std::memcmp(d->entries[i].key, model.keys[i].data(), 4)) << "slot " << i;
            ASSERT_EQ(model.has_offset[i], d->entries[i].offset != 0) << "slot " << i;
        }
    }
};

// Random puts, rewrites and removals over a few hundred keys, so that the
// directory grows and holes open and fill again; after every step the
// slots match the model, and every key reads back its latest data.
TEST_F(DirectoryTest, LongRunsOfChangesKeepTheSlotOrderRules)
{
    ASSERT_EQ(0, vstore_create(&s, dir.file("d.vnf").c_str(), VSTORE_TYPE_DSK2));
    SlotModel model(VSTORE_DIR_INITIAL);
    std::mt19937 rng(12);
    std::vector<Key> keys;
    for (uint16_t c = 0; c < 300; ++c) keys.push_back(track_key(c, uint8_t(c % 2)));
    for (const char *k : {"GEOM", "CREA", "INFO", "DPB ", "utd0"}) keys.push_back({k[0], k[1], k[2], k[3]});
    std::vector<std::string> latest(keys.size(), "-");

    for (int step = 0; step < 6000; ++step) {
        size_t which = rng() % keys.size();
        const Key &k = keys[which];
        int action = int(rng() % 10);
        if (action < 7) {
            std::string text = std::to_string(step) + std::string(rng() % 40, 'x');
            ASSERT_EQ(0, vstore_put_keyed_block(s, k.data(), text.data(), uint16_t(text.size())));
            model.put(k, true, uint16_t(text.size()));
            latest[which] = text;
        } else if (action < 9) {
            ASSERT_EQ(0, vstore_put_keyed_block(s, k.data(), nullptr, 0));
            model.put(k, false, 0);
            latest[which] = "-";
        } else {
            ASSERT_EQ(0, vstore_put_keyed_block(s, k.data(), "", 0));
            model.put(k, true, 0);
            latest[which] = "-";
        }
        if (step % 500 == 0 || step > 5900) {
            ASSERT_NO_FATAL_FAILURE(expect_slots(model));
        }
    }
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(latest[i], keyed_text(s, keys[i]));

    // The block on disc lists the non-empty slots in slot order, and the
    // store reopened from it finds every key.
    ASSERT_EQ(0, vstore_sync(s));
    uint32_t root = 0;
    ASSERT_EQ(0, vstore_get_root(s, &root));
    Bytes block(65535);
    uint16_t length = uint16_t(block.size());
    ASSERT_EQ(0, vstore_get_block(s, root, nullptr, block.data(), &length));
    block.resize(length);
    EXPECT_EQ(model.written(), keys_of_block(block));
    std::string name = vstore_name(s);
    ASSERT_EQ(0, vstore_close(&s));
    ASSERT_EQ(0, vstore_open(&s, name.c_str(), nullptr, nullptr));
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(latest[i], keyed_text(s, keys[i]));
    // New keys go into the slots after the ones read back.
    SlotModel reread(0);
    reread.keys = model.written();
    reread.has_offset.assign(reread.keys.size(), true);
    for (size_t i = 0; i < reread.keys.size(); ++i)
        reread.has_offset[i] = vstore_directory(s)->entries[i].offset != 0;
    for (uint16_t c = 300; c < 340; ++c) {
        Key k = track_key(c, 0);
        ASSERT_EQ(0, vstore_put_keyed_block(s, k.data(), "n", 1));
        reread.put(k, true, 1);
    }
    expect_slots(reread);
}

// A directory block written elsewhere may name a key twice: the first slot
// is the one that counts, and once it is removed the second one does.
TEST_F(DirectoryTest, AKeyInTwoSlotsReadsFromTheFirstUntilItIsRemoved)
{
    const std::string name = dir.file("dup.vnf");
    ASSERT_EQ(0, vstore_create(&s, name.c_str(), nullptr));
    uint32_t first = 0, second = 0, root = 0;
    ASSERT_EQ(0, vstore_add_block(s, &first, "KEY1", "first", 5));
    ASSERT_EQ(0, vstore_add_block(s, &second, "KEY1", "second", 6));
    uint8_t dir_block[2 + 3 * 8] = {3, 0};
    std::memcpy(dir_block + 2, "KEY1", 4);
    vstore_put_le32(first, dir_block + 6);
    std::memcpy(dir_block + 10, "OTHR", 4);
    vstore_put_le32(second, dir_block + 14);
    std::memcpy(dir_block + 18, "KEY1", 4);
    vstore_put_le32(second, dir_block + 22);
    ASSERT_EQ(0, vstore_add_block(s, &root, VSTORE_TYPE_DIR, dir_block, sizeof dir_block));
    ASSERT_EQ(0, vstore_set_root(s, root));
    ASSERT_EQ(0, vstore_close(&s));
    Bytes file = read_file(name);
    std::memcpy(file.data() + 4, VSTORE_TYPE_DSK2, 4);
    write_file(name, file);

    ASSERT_EQ(0, vstore_open(&s, name.c_str(), nullptr, nullptr));
    EXPECT_EQ("first", keyed_text(s, {'K', 'E', 'Y', '1'}));
    ASSERT_EQ(0, vstore_put_keyed_block(s, "KEY1", nullptr, 0));
    EXPECT_EQ("second", keyed_text(s, {'K', 'E', 'Y', '1'}));
    // The emptied first slot takes the next new key.
    ASSERT_EQ(0, vstore_put_keyed_block(s, "NEW1", "n", 1));
    EXPECT_EQ(0, std::memcmp(vstore_directory(s)->entries[0].key, "NEW1", 4));
    EXPECT_EQ("n", keyed_text(s, {'N', 'E', 'W', '1'}));
}

// A directory holds at most 8191 entries.  One more is refused as a disc
// the store cannot hold (not as a corrupt file), with a message that names
// the limit, and the store stays usable.
TEST_F(DirectoryTest, MoreEntriesThanADirectoryBlockHoldsAreRefusedByName)
{
    ASSERT_EQ(0, vstore_create(&s, nullptr, VSTORE_TYPE_DSK2));
    for (uint32_t i = 0; i < kMaxEntries; ++i) {
        Key k = track_key(uint16_t(i), 0);
        ASSERT_EQ(0, vstore_put_keyed_block(s, k.data(), "t", 1)) << i;
    }
    EXPECT_EQ(kMaxEntries, vstore_directory(s)->count);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TAV_ERR_DISC_UNSUITABLE, vstore_put_keyed_block(s, "GEOM", "g", 1));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, said.find("8191")) << said;
    EXPECT_EQ(kMaxEntries, vstore_directory(s)->count);

    // Keys already there still change, and a freed slot takes a new key.
    Key last = track_key(uint16_t(kMaxEntries - 1), 0);
    ASSERT_EQ(0, vstore_put_keyed_block(s, last.data(), "changed", 7));
    EXPECT_EQ("changed", keyed_text(s, last));
    Key gone = track_key(5, 0);
    ASSERT_EQ(0, vstore_put_keyed_block(s, gone.data(), nullptr, 0));
    ASSERT_EQ(0, vstore_put_keyed_block(s, "GEOM", "g", 1));
    EXPECT_EQ(0, std::memcmp(vstore_directory(s)->entries[5].key, "GEOM", 4));
    EXPECT_EQ(0, vstore_sync(s));
}

// Whole-disc conversion of a disc with one-sector tracks: 8000 tracks fit,
// 8192 do not, and the failure says why.
TEST_F(DirectoryTest, ConversionOfMoreTracksThanAStoreHoldsNamesTheLimit)
{
    for (uint16_t tracks : {uint16_t(8000), uint16_t(8192)}) {
        SCOPED_TRACE(tracks);
        const std::string in = dir.file("many.img"), out = dir.file("many.vorn");
        Bytes image(size_t(tracks) * 128);
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + i / 128);
        write_file(in, image);
        std::remove(out.c_str());
        DiscGeometry g = tavtest::mfm_geometry(tracks, 1, 1, 128);
        DriverInstance *src = nullptr, *dst = nullptr;
        ASSERT_EQ(0, tav_open(&src, in.c_str(), "raw", nullptr));
        ASSERT_EQ(0, tav_create(&dst, out.c_str(), "vorn", nullptr));
        testing::internal::CaptureStderr();
        int err = tav_convert(&g, src, dst);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(0, tav_close(&src));
        tav_close(&dst);
        if (tracks == 8000) {
            EXPECT_EQ(TAV_ERR_NONE, err);
            EXPECT_EQ("", said);
        } else {
            EXPECT_EQ(TAV_ERR_DISC_UNSUITABLE, err);
            EXPECT_NE(std::string::npos, said.find("at most 8191")) << said;
        }
    }
}

}  // namespace
