#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/handle_internal.h"
#include "core_fake_disc.h"
#include "tavrin/cpm.h"
#include "tavrin/driver.h"

using namespace tavrin;

namespace {

// A driver with options of its own: "DRV:A" and "DRV:B" always answer;
// "FS:FAT:SECCLUS" answers only once it was set, like parameters a driver
// keeps for some discs and not others.  "DRV:B" takes no negative value.
const char *const kDriverOptions[] = {"DRV:A", "DRV:B", "FS:FAT:SECCLUS"};

// What the driver functions below find behind the DriverInstance pointer they are given. Both
// classes pass this struct's size to make_class, since an instance of either one is cast to it.
struct OptInstance {
    // Must stay the first member: opt_set and opt_get cast the DriverInstance pointer straight to
    // OptInstance.
    fake::Instance base;
    int16_t values[3];
    // Set by opt_set and never cleared here. The tests need it to be false on a newly opened disc,
    // because that is what makes opt_get report FS:FAT:SECCLUS as not set.
    bool secclus_set;
};

// The position in kDriverOptions is also the slot in values and the enumeration index, so
// reordering the names changes the meaning of the literal 1 and 2 tested in opt_set and opt_get.
int opt_index(const char *name)
{
    for (int i = 0; i < 3; ++i)
        if (std::strcmp(name, kDriverOptions[i]) == 0) return i;
    return -1;
}

int opt_enum(DriverInstance *, int index, const char **name)
{
    // Leaves the caller's name pointer untouched on a bad index, so the null that the enumeration
    // test sees at the end must come from tav_option_enum.
    if (index < 0 || index >= 3) return TAV_ERR_FEATURE_NOT_AVAILABLE;
    *name = kDriverOptions[index];
    return 0;
}

int opt_set(DriverInstance *self, const char *name, int16_t value)
{
    auto *o = reinterpret_cast<OptInstance *>(self);
    int i = opt_index(name);
    if (i < 0) return TAV_ERR_FEATURE_NOT_AVAILABLE;
    // Refused before the store, so the earlier value survives: after 5, an attempt at -1 still
    // reads back 5.
    if (i == 1 && value < 0) return TAV_ERR_BAD_FEATURE_VALUE;
    o->values[i] = value;
    if (i == 2) o->secclus_set = true;
    return 0;
}

int opt_get(DriverInstance *self, const char *name, int16_t *value)
{
    auto *o = reinterpret_cast<OptInstance *>(self);
    int i = opt_index(name);
    if (i < 0) return TAV_ERR_FEATURE_NOT_AVAILABLE;
    // A different code from the one for an unknown name. It lets a generic option of the same name
    // be stored and read until opt_set has run for this one.
    if (i == 2 && !o->secclus_set) return TAV_ERR_OPTION_NOT_SET;
    *value = o->values[i];
    return 0;
}

const DriverClass opt_class = [] {
    // The written \0 and the literal's own terminator leave two NULs after the name.
    DriverClass c = fake::make_class(sizeof(OptInstance), nullptr, "optdisc\0", "Options");
    c.open = fake::open;
    c.close = fake::close;
    c.option_enum = opt_enum;
    c.option_set = opt_set;
    c.option_get = opt_get;
    return c;
}();
// Options are found along the parent chain too.
const DriverClass opt_child = [] {
    // Names opt_class as parent and sets no option functions, so options on an "optchild" disc
    // work only if the lookup climbs the chain.
    DriverClass c = fake::make_class(sizeof(OptInstance), &opt_class, "optchild\0", "Child");
    c.open = fake::open;
    c.close = fake::close;
    return c;
}();
// Ends with a null pointer. opt_class itself is not listed; the tests reach it only as the parent
// of opt_child.
const DriverClass *const opt_list[] = {&opt_child, &fake::disc_class, nullptr};

// Holds one open disc per test and wraps the C calls so that results compare directly with
// expected values.
class Options : public ::testing::Test {
protected:
    void open(const char *driver)
    {
        // The fake disc is reset before the open, so that each open starts from the same contents.
        fake::current().reset(fake::geometry(1, 1, 9));
        // A failed ASSERT in a helper returns from the helper only; the calling test would go on
        // with whatever inst then holds.
        ASSERT_EQ(tav_open_list(opt_list, &inst, "mem", driver, "none", nullptr, nullptr), 0);
    }
    void TearDown() override
    {
        if (inst) tav_close(&inst);
    }
    // Any error becomes nullopt, so a test that cares about the particular code has to call
    // tav_option_get itself. Values are signed 16-bit: a stored 0xFFFF comes back as -1.
    std::optional<int> get(const char *name)
    {
        int16_t v = 0;
        if (tav_option_get(inst, name, &v) != 0) return std::nullopt;
        return v;
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        // The bound of 20 keeps a faulty enumeration from looping for ever. The list may end in
        // two ways, both handled here: an error code from the driver, or success with a null name
        // when the driver has no options.
        for (int i = 0; i < 20; ++i) {
            const char *n = nullptr;
            if (tav_option_enum(inst, i, &n) != 0 || !n) break;
            out.push_back(n);
        }
        return out;
    }
    DriverInstance *inst = nullptr;
};

TEST_F(Options, GenericOptionsServeNamesTheDriverDoesNotAnswer)
{
    open("optchild");
    // Not yet created: set cannot make it.
    EXPECT_EQ(tav_option_set(inst, "FS:FAT:RESERVED", 1), TAV_ERR_FEATURE_NOT_AVAILABLE);
    EXPECT_EQ(get("FS:FAT:RESERVED"), std::nullopt);
    // The last argument 1 allows the option to be created; with 0, as below, a missing name is
    // refused. Once it exists, tav_option_set can change it.
    ASSERT_EQ(tav_option_store(inst, "FS:FAT:RESERVED", 1, 1), 0);
    EXPECT_EQ(get("FS:FAT:RESERVED"), 1);
    EXPECT_EQ(tav_option_set(inst, "FS:FAT:RESERVED", -7), 0);
    EXPECT_EQ(get("FS:FAT:RESERVED"), -7);
    // Names are case-sensitive.
    EXPECT_EQ(get("fs:fat:reserved"), std::nullopt);
    EXPECT_EQ(tav_option_set(inst, "fs:fat:reserved", 1), TAV_ERR_FEATURE_NOT_AVAILABLE);
    // Store without create only updates.
    EXPECT_EQ(tav_option_store(inst, "FS:FAT:SECFAT", 3, 0), TAV_ERR_FEATURE_NOT_AVAILABLE);
    EXPECT_EQ(get("FS:FAT:SECFAT"), std::nullopt);
}

TEST_F(Options, TheDriverAnswersFirst)
{
    open("optchild");
    // Goes to opt_set through the parent class; no generic option of this name exists.
    EXPECT_EQ(tav_option_set(inst, "DRV:B", 5), 0);
    EXPECT_EQ(get("DRV:B"), 5);
    // The driver's own refusal is returned, not hidden by the generic list.
    EXPECT_EQ(tav_option_set(inst, "DRV:B", -1), TAV_ERR_BAD_FEATURE_VALUE);
    EXPECT_EQ(get("DRV:B"), 5);
    // A generic option never shadows a name the driver answers.
    EXPECT_EQ(tav_option_store(inst, "DRV:A", 9, 1), TAV_ERR_READ_ONLY);
    EXPECT_EQ(names(), (std::vector<std::string>{"DRV:A", "DRV:B", "FS:FAT:SECCLUS"}));

    // A name the driver knows but has no value for: the generic one serves
    // until the driver has a value, which then wins.
    ASSERT_EQ(tav_option_store(inst, "FS:FAT:SECCLUS", 2, 1), 0);
    EXPECT_EQ(get("FS:FAT:SECCLUS"), 2);
    // The set reaches the driver although a generic value of 2 exists, and turns secclus_set on,
    // so from here opt_get answers with 4.
    EXPECT_EQ(tav_option_set(inst, "FS:FAT:SECCLUS", 4), 0);
    EXPECT_EQ(get("FS:FAT:SECCLUS"), 4);
}

TEST_F(Options, EnumerationListsGenericOptionsThenTheDrivers)
{
    open("optchild");
    ASSERT_EQ(tav_option_store(inst, "FS:FAT:RESERVED", 1, 1), 0);
    ASSERT_EQ(tav_option_store(inst, "FS:FAT:FATCOPIES", 2, 1), 0);
    // Storing an existing name again changes its value and keeps its place, so the name stays
    // first in the list.
    ASSERT_EQ(tav_option_store(inst, "FS:FAT:RESERVED", 3, 1), 0);  // no duplicate
    EXPECT_EQ(names(), (std::vector<std::string>{"FS:FAT:RESERVED", "FS:FAT:FATCOPIES", "DRV:A",
                                                 "DRV:B", "FS:FAT:SECCLUS"}));
    // A non-null start value shows that the pointer is cleared on failure, not merely left alone.
    const char *n = "stale";
    // Two generic options take indexes 0 and 1, so index 5 becomes the driver's 3, one past its
    // last name, and opt_enum's error is passed on.
    EXPECT_EQ(tav_option_enum(inst, 5, &n), TAV_ERR_FEATURE_NOT_AVAILABLE);  // the driver's say
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(tav_option_enum(inst, -1, &n), TAV_ERR_BAD_PARAMETER);
    EXPECT_EQ(n, nullptr);
}

TEST_F(Options, WithoutDriverOptionsEnumerationEndsAfterTheGenericOnes)
{
    open("fakedisc");
    ASSERT_EQ(tav_option_store(inst, "FS:DFS:SECTORS", 800, 1), 0);
    ASSERT_EQ(tav_option_store(inst, "FS:FAT:SECCLUS", 2, 1), 0);
    const char *n = "stale";
    EXPECT_EQ(tav_option_enum(inst, 1, &n), 0);
    EXPECT_STREQ(n, "FS:FAT:SECCLUS");
    // Index 2 is one past the two generic options. With no driver enumeration behind them, the end
    // is success with a null name.
    EXPECT_EQ(tav_option_enum(inst, 2, &n), 0);
    EXPECT_EQ(n, nullptr);
    int16_t head;
    EXPECT_EQ(tav_set_forced_head(inst, 1), TAV_ERR_FEATURE_NOT_AVAILABLE);
    EXPECT_EQ(tav_get_forced_head(inst, &head), TAV_ERR_FEATURE_NOT_AVAILABLE);
}

TEST_F(Options, NullArguments)
{
    open("fakedisc");
    int16_t v;
    const char *n;
    EXPECT_EQ(tav_option_set(nullptr, "X", 1), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_option_set(inst, nullptr, 1), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_option_get(inst, "X", nullptr), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_option_get(nullptr, "X", &v), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_option_enum(inst, 0, nullptr), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_option_enum(nullptr, 0, &n), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_set_forced_head(nullptr, 0), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_get_forced_head(nullptr, &v), TAV_ERR_BAD_POINTER);
}

// Filesystem parameters.
class FsParams : public Options {
protected:
    // Uses the driver without options, so that everything listed or read back was put there by the
    // function under test.
    void SetUp() override { open("fakedisc"); }
    std::map<std::string, int> cpm()
    {
        std::map<std::string, int> out;
        for (const char *n : {"BSH", "BLM", "EXM", "DSM", "DRM", "AL0", "AL1", "CKS", "OFF"}) {
            // A missing parameter is left out of the map, so an empty map means that none of the
            // nine was set, and a parameter set to 0 still shows.
            auto v = get(("FS:CP/M:" + std::string(n)).c_str());
            if (v) out[n] = *v;
        }
        return out;
    }
};

using Cpm = std::map<std::string, int>;

TEST_F(FsParams, CpmParametersFromADiscSpecification)
{
    // Worked through: 80 tracks on 2 sides less 1 reserved give 159 tracks of 9 sectors of 512
    // bytes, or 715.5K. In 2K blocks (128 << 4) that is 357 whole blocks, so DSM, the highest
    // block number, is 356. Four directory blocks hold 256 entries of 32 bytes, giving DRM 255,
    // CKS 256 / 4 = 64 and four high bits in AL0.
    const uint8_t two_sided[10] = {0x03, 0x01, 80, 9, 2, 1, 4, 4, 0x2A, 0x52};
    // The same disc in 1K blocks: 715 whole blocks, so DSM is 714. The extent mask then comes out
    // as -1, and the test expects that value to be stored, not refused.
    const uint8_t many_small_blocks[10] = {0x00, 0x01, 80, 9, 2, 1, 3, 2, 0x2A, 0x52};
    struct Case {
        const uint8_t *spec;
        Cpm expect;
    };
    const Case cases[] = {
        {pcw_default_spec,
         {{"BSH", 3}, {"BLM", 7}, {"EXM", 0}, {"DSM", 174}, {"DRM", 63}, {"AL0", 0xC0},
          {"AL1", 0}, {"CKS", 16}, {"OFF", 1}}},
        {cpc_system_spec,
         {{"BSH", 3}, {"BLM", 7}, {"EXM", 0}, {"DSM", 170}, {"DRM", 63}, {"AL0", 0xC0},
          {"AL1", 0}, {"CKS", 16}, {"OFF", 2}}},
        {cpc_data_spec,
         {{"BSH", 3}, {"BLM", 7}, {"EXM", 0}, {"DSM", 179}, {"DRM", 63}, {"AL0", 0xC0},
          {"AL1", 0}, {"CKS", 16}, {"OFF", 0}}},
        {two_sided,
         {{"BSH", 4}, {"BLM", 15}, {"EXM", 0}, {"DSM", 356}, {"DRM", 255}, {"AL0", 0xF0},
          {"AL1", 0}, {"CKS", 64}, {"OFF", 1}}},
        // 1K blocks on a disc of more than 256 blocks.
        {many_small_blocks,
         {{"BSH", 3}, {"BLM", 7}, {"EXM", -1}, {"DSM", 714}, {"DRM", 63}, {"AL0", 0xC0},
          {"AL1", 0}, {"CKS", 16}, {"OFF", 1}}},
    };
    // All cases run on one open disc, so each call has to overwrite all nine values of the case
    // before.
    for (const Case &c : cases) {
        EXPECT_EQ(fsparam_cpm_spec(inst, nullptr, c.spec), 0);
        EXPECT_EQ(cpm(), c.expect);
    }
}

TEST_F(FsParams, DirectoryBlocksSetTheAllocationMask)
{
    // One bit per directory block, filled from the top of AL0 and on into AL1: 9 blocks give 0xFF
    // and 0x80. The mask has 16 bits; for 17 blocks the call still succeeds and both bytes are 0.
    const std::pair<uint8_t, std::pair<int, int>> cases[] = {
        {0, {0, 0}}, {1, {0x80, 0}}, {8, {0xFF, 0}}, {9, {0xFF, 0x80}}, {16, {0xFF, 0xFF}},
        {17, {0, 0}},
    };
    for (auto [blocks, mask] : cases) {
        uint8_t spec[10] = {0, 0, 80, 9, 2, 1, 4, blocks, 0x2A, 0x52};
        EXPECT_EQ(fsparam_cpm_spec(inst, nullptr, spec), 0);
        EXPECT_EQ(get("FS:CP/M:AL0"), mask.first) << int(blocks);
        EXPECT_EQ(get("FS:CP/M:AL1"), mask.second) << int(blocks);
    }
}

TEST_F(FsParams, DosCompatibleBootSectorCarriesBpbAndSpecification)
{
    uint8_t boot[512] = {};
    boot[0] = 0xE9;
    // Little-endian fields as they lie from offset 11 of a DOS boot sector: 512-byte sectors, 2
    // sectors per cluster, 1 reserved sector, 2 FATs, 0x70 = 112 root entries, 1440 sectors in
    // all, media byte 0xF9 and 3 sectors per FAT.
    const uint8_t bpb[13] = {0x00, 0x02, 2, 1, 0, 2, 0x70, 0, 0xA0, 0x05, 0xF9, 3, 0};
    std::memcpy(boot + 11, bpb, sizeof bpb);
    // In this layout the ten-byte specification is at offset 128 and not at the start of the
    // sector, so one call yields both the FAT and the CP/M options.
    std::memcpy(boot + 128, cpc_system_spec, 10);
    EXPECT_EQ(fsparam_cpm_spec(inst, nullptr, boot), 0);
    EXPECT_EQ(get("FS:FAT:SECCLUS"), 2);
    EXPECT_EQ(get("FS:FAT:RESERVED"), 1);
    EXPECT_EQ(get("FS:FAT:FATCOPIES"), 2);
    EXPECT_EQ(get("FS:FAT:DIRENTRIES"), 112);
    EXPECT_EQ(get("FS:FAT:MEDIABYTE"), 0xF9);
    EXPECT_EQ(get("FS:FAT:SECFAT"), 3);
    EXPECT_EQ(get("FS:CP/M:DSM"), 170);
    EXPECT_EQ(get("FS:CP/M:OFF"), 2);
}

TEST_F(FsParams, UnformattedDirectoryUsesTheDefaultSpecification)
{
    uint8_t blank[10];
    std::memset(blank, 0xE5, sizeof blank);
    EXPECT_EQ(fsparam_cpm_spec(inst, nullptr, blank), 0);
    // The same DSM and OFF as the pcw_default_spec case above.
    EXPECT_EQ(get("FS:CP/M:DSM"), 174);
    EXPECT_EQ(get("FS:CP/M:OFF"), 1);
}

// Format records from a damaged disc must not shift by arbitrary amounts or
// give negative or wrapped block counts.
TEST_F(FsParams, ImpossibleSpecificationsSetNothing)
{
    // Two rows with their numbers: 510 tracks of 255 sectors of 16K in 128-byte blocks make over
    // 16 million blocks, far beyond a 16-bit DSM. In the last row, 255 directory blocks of 32K
    // would hold 261120 entries, beyond a 16-bit DRM.
    const uint8_t cases[][10] = {
        {0, 0, 40, 9, 2, 1, 200, 2, 0x2A, 0x52},     // block shift far too large
        {0, 0, 40, 9, 2, 1, 9, 2, 0x2A, 0x52},       // beyond the largest block size
        {0, 0, 40, 9, 2, 50, 3, 2, 0x2A, 0x52},      // more reserved tracks than tracks
        {0, 0, 40, 9, 2, 40, 3, 2, 0x2A, 0x52},      // no track left for data
        {0, 0, 0, 9, 2, 0, 3, 2, 0x2A, 0x52},        // no tracks
        {0, 1, 255, 255, 7, 0, 0, 2, 0x2A, 0x52},    // more blocks than CP/M numbers
        {0, 0, 40, 9, 2, 1, 8, 255, 0x2A, 0x52},     // more directory entries than CP/M numbers
    };
    for (const auto &spec : cases) {
        EXPECT_EQ(fsparam_cpm_spec(inst, nullptr, spec), TAV_ERR_IMAGE_CORRUPT);
        // The disc is shared by all rows, so this also fails if an earlier row left a value behind
        // before being refused.
        EXPECT_TRUE(cpm().empty());
    }
}

TEST_F(FsParams, MacintoshVolumes)
{
    // The fields are big-endian. The block count is in bytes 18 and 19, 0x0640 = 1600; the block
    // size is in bytes 20 to 23, here 0x00010200, of which the low 16 bits, 512, become the
    // option.
    uint8_t hfs[64] = {0x42, 0x44};
    hfs[18] = 0x06;  // 1600 blocks
    hfs[19] = 0x40;
    hfs[22] = 0x02;  // of 512 bytes; the high half is dropped
    hfs[21] = 0x01;
    EXPECT_EQ(fsparam_macfs(inst, nullptr, hfs), 0);
    EXPECT_EQ(get("FS:HFS:BLOCKS"), 1600);
    EXPECT_EQ(get("FS:HFS:BLOCKSIZE"), 512);
    EXPECT_EQ(get("FS:MFS:BLOCKS"), std::nullopt);

    // The other signature reads the same offsets but publishes under FS:MFS: 0x00FF = 255 blocks
    // of 0x0400 = 1024 bytes.
    uint8_t mfs[64] = {0xD2, 0xD7};
    mfs[19] = 0xFF;
    mfs[22] = 0x04;
    EXPECT_EQ(fsparam_macfs(inst, nullptr, mfs), 0);
    EXPECT_EQ(get("FS:MFS:BLOCKS"), 255);
    EXPECT_EQ(get("FS:MFS:BLOCKSIZE"), 1024);

    // Reopened because the HFS and MFS options stored above would otherwise still be listed. The
    // HFS signature with its bytes swapped must then add nothing.
    tav_close(&inst);
    open("fakedisc");
    uint8_t other[64] = {0x44, 0x42};
    fsparam_macfs(inst, nullptr, other);
    EXPECT_TRUE(names().empty());
}

TEST_F(FsParams, DfsSectorCount)
{
    uint8_t cat1[256] = {};
    // 0xF3 & 3 is 3, the high part of a 10-bit count; with 0x20 from the next byte the total is
    // 800 sectors.
    cat1[6] = 0xF3;  // only the low two bits count
    cat1[7] = 0x20;
    EXPECT_EQ(fsparam_dfs(inst, nullptr, cat1), 0);
    EXPECT_EQ(get("FS:DFS:SECTORS"), 3 * 256 + 0x20);
}

TEST_F(FsParams, BuiltInParameterTables)
{
    uint8_t boot[512] = {};
    boot[511] = 0x90;
    EXPECT_EQ(fsparam_cpm86(inst, nullptr, boot), 0);
    EXPECT_EQ(cpm(), (Cpm{{"BSH", 5}, {"BLM", 31}, {"EXM", 1}, {"DSM", 354}, {"DRM", 255},
                          {"AL0", 0xC0}, {"AL1", 0}, {"CKS", 64}, {"OFF", 2}}));
    boot[511] = 0x00;
    EXPECT_EQ(fsparam_cpm86(inst, nullptr, boot), 0);
    EXPECT_EQ(get("FS:CP/M:DSM"), 155);

    EXPECT_EQ(fsparam_cpm_format(inst, 26), 0);
    EXPECT_EQ(cpm(), (Cpm{{"BSH", 4}, {"BLM", 15}, {"EXM", 0}, {"DSM", 394}, {"DRM", 255},
                          {"AL0", 0xF0}, {"AL1", 0}, {"CKS", 64}, {"OFF", 2}}));
    EXPECT_EQ(fsparam_cpm_format(inst, 24), 0);
    EXPECT_EQ(get("FS:CP/M:DSM"), 94);

    tav_close(&inst);
    open("fakedisc");
    boot[511] = 0x55;
    EXPECT_EQ(fsparam_cpm86(inst, nullptr, boot), TAV_ERR_BAD_FORMAT);
    EXPECT_EQ(fsparam_cpm_format(inst, 25), TAV_ERR_BAD_FORMAT);
    EXPECT_TRUE(names().empty());
}

// Every row of the CP/M-86 table, keyed by the format byte at the end of the
// boot sector.
TEST_F(FsParams, EveryCpm86FormatByteGivesItsRow)
{
    // The columns depend on each other, which helps when checking a row: BLM is (1 << BSH) - 1,
    // and CKS is (DRM + 1) / 4, so 63 goes with 16 and 255 with 64.
    const std::pair<uint8_t, Cpm> rows[] = {
        {0x00, {{"BSH", 3}, {"BLM", 7}, {"EXM", 0}, {"DSM", 155}, {"DRM", 63}, {"AL0", 0xC0},
                {"AL1", 0}, {"CKS", 16}, {"OFF", 1}}},
        {0x01, {{"BSH", 4}, {"BLM", 15}, {"EXM", 1}, {"DSM", 157}, {"DRM", 63}, {"AL0", 0x80},
                {"AL1", 0}, {"CKS", 16}, {"OFF", 1}}},
        {0x10, {{"BSH", 4}, {"BLM", 15}, {"EXM", 1}, {"DSM", 170}, {"DRM", 63}, {"AL0", 0x80},
                {"AL1", 0}, {"CKS", 16}, {"OFF", 4}}},
        {0x40, {{"BSH", 4}, {"BLM", 15}, {"EXM", 1}, {"DSM", 170}, {"DRM", 63}, {"AL0", 0x80},
                {"AL1", 0}, {"CKS", 16}, {"OFF", 4}}},
        {0x11, {{"BSH", 4}, {"BLM", 15}, {"EXM", 0}, {"DSM", 350}, {"DRM", 255}, {"AL0", 0xF0},
                {"AL1", 0}, {"CKS", 64}, {"OFF", 4}}},
        {0x48, {{"BSH", 4}, {"BLM", 15}, {"EXM", 0}, {"DSM", 354}, {"DRM", 255}, {"AL0", 0xF0},
                {"AL1", 0}, {"CKS", 64}, {"OFF", 2}}},
        {0x0C, {{"BSH", 5}, {"BLM", 31}, {"EXM", 1}, {"DSM", 295}, {"DRM", 255}, {"AL0", 0xC0},
                {"AL1", 0}, {"CKS", 64}, {"OFF", 2}}},
        {0x90, {{"BSH", 5}, {"BLM", 31}, {"EXM", 1}, {"DSM", 354}, {"DRM", 255}, {"AL0", 0xC0},
                {"AL1", 0}, {"CKS", 64}, {"OFF", 2}}},
    };
    for (const auto &[byte, want] : rows) {
        // A fresh disc each time, so that no value stays from the row before.
        tav_close(&inst);
        open("fakedisc");
        uint8_t boot[512] = {};
        boot[511] = byte;
        EXPECT_EQ(fsparam_cpm86(inst, nullptr, boot), 0) << std::hex << int{byte};
        EXPECT_EQ(cpm(), want) << "format byte 0x" << std::hex << int{byte};
    }
}

// A parameter block published as the nine options and read back: every
// field returns, in the order the options are listed, and the fields that
// are no option (records per track, sector shift and mask) stay as they are.
TEST_F(FsParams, CpmParametersGoToTheOptionsAndBack)
{
    // The second block fills bytes and words with high bits: a DSM of 0xFFFF travels as -1 in a
    // signed 16-bit option and must return unchanged. The third is mostly zeros, and all nine
    // options must still be created.
    const CpmParams blocks[] = {
        {0, 5, 31, 1, 0, 2047, 1023, 0xFF, 0, 0x8000, 0, 0, 0},
        {0, 0xFF, 0xFF, 0xFF, 0, 0xFFFF, 0x7FFF, 0x80, 0xFF, 0xFFFF, 0x1234, 0, 0},
        {0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0},
    };
    for (const CpmParams &p : blocks) {
        tav_close(&inst);
        open("fakedisc");
        ASSERT_EQ(tav_cpm_to_options(inst, &p), 0);
        EXPECT_EQ(names(), (std::vector<std::string>{"FS:CP/M:BSH", "FS:CP/M:BLM", "FS:CP/M:EXM",
                                                     "FS:CP/M:DSM", "FS:CP/M:DRM", "FS:CP/M:AL0",
                                                     "FS:CP/M:AL1", "FS:CP/M:CKS",
                                                     "FS:CP/M:OFF"}));
        // These three start with values that differ from the zeros in the blocks, so the
        // comparison fails if the read back touches them.
        CpmParams back{};
        back.spt = 72;
        back.psh = 2;
        back.phm = 3;
        ASSERT_EQ(tav_cpm_from_options(inst, &back), 0);
        CpmParams want = p;
        want.spt = 72;
        want.psh = 2;
        want.phm = 3;
        // Compares the whole struct byte by byte, so a change to any other member shows up as
        // well.
        EXPECT_EQ(std::memcmp(&back, &want, sizeof want), 0) << "DSM " << p.dsm;
    }
}

// Read back from options that were set by hand, a byte field keeps the low
// byte of its option and a word field all 16 bits; a missing option leaves
// its field alone.  The same rule holds one option at a time.
TEST_F(FsParams, CpmOptionsReadBackAsTheirFieldsHoldThem)
{
    // 0x101 does not fit a byte field, so EXM reads back as 1. The two stores of -1 show both
    // widths: 0xFF in BSH and 0xFFFF in DSM. DRM gets no option and keeps its 63.
    ASSERT_EQ(tav_option_store(inst, "FS:CP/M:EXM", 0x101, 1), 0);
    ASSERT_EQ(tav_option_store(inst, "FS:CP/M:BSH", -1, 1), 0);
    ASSERT_EQ(tav_option_store(inst, "FS:CP/M:DSM", -1, 1), 0);
    CpmParams p{};
    p.drm = 63;
    ASSERT_EQ(tav_cpm_from_options(inst, &p), 0);
    EXPECT_EQ(p.exm, 1);
    EXPECT_EQ(p.bsh, 0xFF);
    EXPECT_EQ(p.dsm, 0xFFFF);
    EXPECT_EQ(p.drm, 63);

    CpmParams q{};
    // 0x1C0 keeps only its low byte, 0xC0. OFF is a word, so -2 is held as 0xFFFE and reads back
    // as -2.
    EXPECT_EQ(tav_cpm_option_set(&q, "FS:CP/M:AL0", 0x1C0), 0);
    EXPECT_EQ(tav_cpm_option_set(&q, "FS:CP/M:OFF", -2), 0);
    int16_t v = 0;
    EXPECT_EQ(tav_cpm_option_get(&q, "FS:CP/M:AL0", &v), 0);
    EXPECT_EQ(v, 0xC0);
    EXPECT_EQ(tav_cpm_option_get(&q, "FS:CP/M:OFF", &v), 0);
    EXPECT_EQ(v, -2);
    // A null value pointer is accepted here, unlike in tav_option_get, so the call can serve to
    // ask whether a name is known.
    EXPECT_EQ(tav_cpm_option_get(&q, "FS:CP/M:OFF", nullptr), 0);
    // Two names that are not among the nine options, one in the wrong case and one from another
    // filesystem: the match is exact.
    for (const char *bad : {"FS:CP/M:SPT", "FS:CP/M:PSH", "fs:cp/m:bsh", "FS:FAT:SECCLUS"}) {
        EXPECT_EQ(tav_cpm_option_get(&q, bad, &v), TAV_ERR_FEATURE_NOT_AVAILABLE) << bad;
        EXPECT_EQ(tav_cpm_option_set(&q, bad, 1), TAV_ERR_FEATURE_NOT_AVAILABLE) << bad;
    }
    // Valid indexes are 0 to 8, one for each of the nine options; both neighbours give null.
    EXPECT_EQ(tav_cpm_option_name(9), nullptr);
    EXPECT_EQ(tav_cpm_option_name(-1), nullptr);
}

}  // namespace
