// The common open, create and close of the drivers that load their image
// into a temporary store, shown with a tiny format that exists only here:
//   "FAKE", one byte n, then n sectors of 128 bytes: track 0, sectors 1..n.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include "tavrin/tavrin.h"
#include "tavrin/vorn.h"
#include "vorn_testutil.h"
#include "unprivileged.h"

using namespace tavrin;

using namespace vorntest;

namespace {

constexpr uint16_t kFakeSize = 128;

// What the fake format is told to do, and what it saw.
struct FakeControl {
    bool fail_load = false;
    bool bad_dpb = false;     // the loader leaves a damaged "DPB " block
    bool fail_check = false;
    bool fail_save = false;   // writes part of the image, then fails
    // Counts calls of fake_save, failed ones included, so 0 proves that a close never got as far
    // as saving.
    int saves = 0;
};
// Global because the driver functions below get no test context. SetUp and the table loops assign
// a fresh FakeControl, so no setting carries over into the next case.
FakeControl control;

// Holds messages and "end" marks in the order they came, so a test can compare the whole sequence
// at once.
std::vector<std::string> reports;
void on_report(const char *message) { reports.emplace_back(message); }
void on_report_end() { reports.emplace_back("end"); }

// Looks at the signature alone. An image cut off after "FAKE" therefore passes here and is refused
// by fake_load as corrupt, while a file shorter than four bytes is rejected like a foreign one.
int fake_detect(FILE *fp)
{
    char sig[4];
    if (std::fread(sig, 1, 4, fp) != 4 || std::memcmp(sig, "FAKE", 4) != 0)
        return TAV_ERR_DISC_REJECTED;
    return TAV_ERR_NONE;
}

// Reads the signature again as part of its five-byte head, so it needs the stream at the start of
// the file, not where fake_detect left it.
int fake_load(VornInstance *self, FILE *fp, DumpFn)
{
    uint8_t head[5];
    if (std::fread(head, 1, 5, fp) != 5) return TAV_ERR_IMAGE_CORRUPT;
    std::vector<SectorSpec> t;
    for (uint8_t i = 0; i < head[4]; ++i) {
        Bytes data(kFakeSize);
        if (std::fread(data.data(), 1, kFakeSize, fp) != kFakeSize) return TAV_ERR_IMAGE_CORRUPT;
        t.push_back(SectorSpec{0, 0, (uint8_t)(i + 1), kFakeSize, data});
    }
    // With a count of 0 the vector is empty, and the track is still put into the store, without
    // sectors.
    int err = put_track(self->store, 0, 0, t);
    if (err) return err;
    if (control.bad_dpb) {
        Bytes junk(40, 1);
        err = vstore_put_keyed_block(self->store, VSTORE_KEY_DPB, junk.data(), 40);
        if (err) return err;
    }
    // Fails only after the store has been filled, so the open has to discard a store that already
    // holds blocks.
    return control.fail_load ? TAV_ERR_IMAGE_CORRUPT : TAV_ERR_NONE;
}

// The five bytes are the signature and a zero sector count, the smallest image fake_load accepts.
// The literal's own terminator is not written.
int fake_write_empty(VornInstance *, FILE *fp)
{
    return std::fwrite("FAKE\0", 1, 5, fp) == 5 ? TAV_ERR_NONE : TAV_ERR_SYSTEM;
}

// A nonzero answer ends the write-back before fake_save runs. The "check refuses" case relies on
// that when it expects no saves.
int fake_check(VornInstance *) { return control.fail_check ? TAV_ERR_DISC_UNSUITABLE : 0; }

// Turns the store back into an image: the count comes from the track header, the data from one
// gathered buffer. Four sectors give 5 + 4 * 128 = 517 bytes. A store without track 0 gives just
// the signature and a zero count.
int fake_save(VornInstance *self, FILE *fp)
{
    ++control.saves;
    TrackHeader *t = nullptr;
    int err = vstore_get_track_header(self->store, &t, 0, 0);
    if (err) return err;
    const uint8_t n = t ? (uint8_t)t->count : 0;
    void *data = nullptr;
    uint16_t length = 0;
    if (t)
        err = vstore_load_track_data(self->store, t, &data, &length, kFakeSize,
                                     VSTORE_GATHER_DATA);
    std::free(t);
    if (err) return err;
    std::fwrite("FAKE", 1, 4, fp);
    std::fwrite(&n, 1, 1, fp);
    // For four sectors the length is 512, so 256 data bytes go out before the failure. The buffer
    // is freed before errno is set, so that nothing here can change the value the test looks for
    // after the close.
    if (control.fail_save) {
        std::fwrite(data, 1, length / 2, fp);
        std::free(data);
        errno = ENOSPC;
        return TAV_ERR_SYSTEM;
    }
    if (length) std::fwrite(data, 1, length, fp);
    std::free(data);
    return TAV_ERR_NONE;
}

extern const DriverClass fake_class;
const VornFormat fake_format = {
    .cls = &fake_class,
    .load_message = "Loading FAKE file",
    .save_message = "Writing FAKE file",
    .detect = fake_detect,
    .load = fake_load,
    .write_empty = fake_write_empty,
    .check = fake_check,
    .save = fake_save,
};

int fake_open(DriverInstance *self, const char *name, DumpFn dump)
{
    return vorn_derived_open(self, &fake_format, name, dump);
}
int fake_create(DriverInstance *self, const char *name)
{
    return vorn_derived_create(self, &fake_format, name);
}
int fake_close(DriverInstance *self) { return vorn_derived_close(self, &fake_format); }

// Instances have the size of a VornInstance because the shared open, create and close work on that
// type. Slots left null are looked up in the parent, so TAV_SLOT for option_get gives
// tav_class_vorn.
const DriverClass fake_class = {
    sizeof(VornInstance), &tav_class_vorn, "fake\0", "Fake test format",
    fake_open, fake_create, fake_close,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Builds the image the loader and saver should agree on. Sector s starts at 5 + (s - 1) * 128, so
// sector 2 starts at byte 133.
Bytes fake_image(uint8_t sectors)
{
    Bytes b = {'F', 'A', 'K', 'E', sectors};
    for (uint8_t s = 1; s <= sectors; ++s) {
        Bytes p = pattern(0, 0, s, kFakeSize);
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// Opens or creates through the class's own slot, as the core does for a
// registered class; the core's close ends the disc.
struct FakeDisc {
    DriverInstance *d = nullptr;
    // Does by hand what the core's open would do around the slot. On failure it frees the instance
    // and clears d, so the destructor has nothing to close.
    int start(const std::string &path, bool create)
    {
        // Sized by the class and zeroed, so fields the slots do not set start as null or 0. A
        // plain DriverInstance would be too small for the VORN part.
        d = static_cast<DriverInstance *>(std::calloc(1, fake_class.inst_size));
        d->cls = &fake_class;
        d->retries = 1;
        int err = create ? fake_class.create(d, path.c_str()) : fake_class.open(d, path.c_str(), nullptr);
        if (err) {
            std::free(d);
            d = nullptr;
        }
        return err;
    }
    int close() { return tav_close(&d); }
    // Closes a disc that a failed ASSERT left open when it returned from the test early. The
    // result is dropped here, so tests that care call close() themselves.
    ~FakeDisc()
    {
        if (d) tav_close(&d);
    }
};

class DerivedTest : public ::testing::Test {
protected:
    // Must stay above path, whose initializer asks it for a file name; members are initialized in
    // the order of declaration.
    ScratchDir scratch;
    std::string path = scratch.file("disc.fake");
    const DiscGeometry g = make_geometry(1, 1, 4, kFakeSize);

    void SetUp() override
    {
        control = FakeControl{};
        reports.clear();
        // The report functions are set for the whole process, so TearDown has to remove them
        // again.
        tav_set_report_funcs(on_report, on_report_end);
        write_file(path, fake_image(4));
    }
    void TearDown() override { tav_set_report_funcs(nullptr, nullptr); }

    // Only the image in its directory, nothing in TMP.
    void expect_no_leftovers()
    {
        // Compares the full list of names, so a backup or a half-written file left beside the
        // image fails the test too.
        EXPECT_EQ(scratch::file_names(scratch.path()), std::vector<std::string>{"disc.fake"});
        EXPECT_TRUE(scratch::file_names(scratch.tmp()).empty());
    }
};

TEST_F(DerivedTest, UnchangedDiscIsNotWrittenBack)
{
    struct stat before{};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    FakeDisc disc;
    ASSERT_EQ(disc.start(path, false), 0);
    EXPECT_TRUE(scratch::file_names(scratch.tmp()).empty()) << "the temporary store has no name";
    EXPECT_EQ(reports, (std::vector<std::string>{"Loading FAKE file", "end"}));
    Bytes buf(kFakeSize);
    for (uint16_t s = 1; s <= 4; ++s) {
        ASSERT_EQ(tav_read_sector(disc.d, &g, buf.data(), 0, 0, s), 0);
        EXPECT_EQ(buf, pattern(0, 0, s, kFakeSize));
    }
    EXPECT_EQ(disc.close(), 0);
    EXPECT_EQ(control.saves, 0);
    EXPECT_EQ(read_file(path), fake_image(4));
    struct stat after{};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // Equal contents would not show that the file had been replaced by an identical copy; the
    // inode number does.
    EXPECT_EQ(before.st_ino, after.st_ino);
    expect_no_leftovers();
}

TEST_F(DerivedTest, ChangedDiscIsWrittenBackWhole)
{
    // A mode that a newly created file would not normally get, so a write-back that loses the
    // file's permissions shows up below.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    FakeDisc disc;
    ASSERT_EQ(disc.start(path, false), 0);
    Bytes fresh = pattern(7, 7, 7, kFakeSize);
    ASSERT_EQ(tav_write_sector(disc.d, &g, fresh.data(), 0, 0, 2), 0);
    reports.clear();
    EXPECT_EQ(disc.close(), 0);
    EXPECT_EQ(reports, (std::vector<std::string>{"Writing FAKE file", "end"}));
    Bytes want = fake_image(4);
    // Skips the five-byte head and sector 1, which puts the new data at byte 133, where sector 2
    // starts.
    std::copy(fresh.begin(), fresh.end(), want.begin() + 5 + kFakeSize);
    EXPECT_EQ(read_file(path), want);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    expect_no_leftovers();
}

// Makes the write-back fail at its two stages and expects the error from close and an untouched
// image. In the second case a signature, a count and half the data have already been written, and
// none of it may reach the image's path.
TEST_F(DerivedTest, FailedWriteBackLeavesTheOriginal)
{
    struct Case {
        const char *name;
        bool fail_check, fail_save;
        int result;
        int saves;
    } cases[] = {
        {"check refuses", true, false, TAV_ERR_DISC_UNSUITABLE, 0},
        {"save fails", false, true, TAV_ERR_SYSTEM, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        control = FakeControl{};
        control.fail_check = c.fail_check;
        control.fail_save = c.fail_save;
        FakeDisc disc;
        ASSERT_EQ(disc.start(path, false), 0);
        Bytes fresh = pattern(7, 7, 7, kFakeSize);
        ASSERT_EQ(tav_write_sector(disc.d, &g, fresh.data(), 0, 0, 1), 0);
        EXPECT_EQ(disc.close(), c.result);
        if (c.result == TAV_ERR_SYSTEM) {
            // The errno set in fake_save has to survive the clean-up that close does after the
            // failed save.
            EXPECT_EQ(errno, ENOSPC);
        }
        EXPECT_EQ(control.saves, c.saves);
        EXPECT_EQ(read_file(path), fake_image(4));
        expect_no_leftovers();
    }
}

TEST_F(DerivedTest, ChangedReadOnlyDiscIsRefusedAtClose)
{
    FakeDisc disc;
    ASSERT_EQ(disc.start(path, false), 0);
    // Set by hand, so the test does not depend on file permissions, which do not hold back a
    // privileged user.
    reinterpret_cast<VornInstance *>(disc.d)->read_only = 1;
    Bytes fresh = pattern(7, 7, 7, kFakeSize);
    EXPECT_EQ(tav_write_sector(disc.d, &g, fresh.data(), 0, 0, 1), TAV_ERR_READ_ONLY);
    // Sector writes are refused at once, but a comment is accepted and marks the disc changed, so
    // the refusal comes at close. The plain VORN driver closes such a disc without an error.
    ASSERT_EQ(tav_set_comment(disc.d, "changed"), 0);
    EXPECT_EQ(disc.close(), TAV_ERR_READ_ONLY);
    EXPECT_EQ(control.saves, 0);
    EXPECT_EQ(read_file(path), fake_image(4));
    expect_no_leftovers();
}

TEST_F(DerivedTest, ImageWithoutWritePermissionOpensReadOnly)
{
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ASSERT_TRUE(tavtest::hand_over(tavtest::directory_of(path)));
    // A privileged user can open a file for writing whatever its mode says, so the open has to
    // happen in an unprivileged child.
    const tavtest::ChildChecks r = tavtest::check_unprivileged([&] {
        FakeDisc disc;
        ASSERT_EQ(disc.start(path, false), 0);
        EXPECT_EQ(reinterpret_cast<VornInstance *>(disc.d)->read_only, 1);
        Bytes buf(kFakeSize);
        EXPECT_EQ(tav_read_sector(disc.d, &g, buf.data(), 0, 0, 1), 0);
        EXPECT_EQ(disc.close(), 0);
    });
    EXPECT_EQ(r, tavtest::ChildChecks::passed);
}

// Covers failures before, during and after loading. The truncated case promises 3 sectors but
// holds 2 data bytes; the damaged block is refused though the loader itself succeeded. A missing
// file counts as rejected here, where the plain VORN driver answers TAV_ERR_SYSTEM.
TEST_F(DerivedTest, FailedOpenLeavesNoInstanceAndNoTemporaryStore)
{
    struct Case {
        const char *name;
        Bytes file;
        bool missing, fail_load, bad_dpb;
        int result;
    } cases[] = {
        {"other format", Bytes{'N', 'O', 'P', 'E', 0}, false, false, false, TAV_ERR_DISC_REJECTED},
        {"missing file", {}, true, false, false, TAV_ERR_DISC_REJECTED},
        {"truncated", Bytes{'F', 'A', 'K', 'E', 3, 1, 2}, false, false, false,
         TAV_ERR_IMAGE_CORRUPT},
        {"loader fails", fake_image(2), false, true, false, TAV_ERR_IMAGE_CORRUPT},
        {"damaged parameter block", fake_image(2), false, false, true, TAV_ERR_OVERRUN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        control = FakeControl{};
        control.fail_load = c.fail_load;
        control.bad_dpb = c.bad_dpb;
        if (c.missing)
            std::remove(path.c_str());
        else
            write_file(path, c.file);
        FakeDisc disc;
        EXPECT_EQ(disc.start(path, false), c.result);
        EXPECT_EQ(disc.d, nullptr);
        EXPECT_TRUE(scratch::file_names(scratch.tmp()).empty());
        if (!c.missing) {
            EXPECT_EQ(read_file(path), c.file);
        }
    }
}

TEST_F(DerivedTest, CreatedDiscStartsEmptyAndIsWrittenOnlyWhenChanged)
{
    {
        FakeDisc disc;
        ASSERT_EQ(disc.start(path, true), 0);
        // Create replaces the four-sector file from SetUp with an empty image at once, before any
        // close.
        EXPECT_EQ(read_file(path), (Bytes{'F', 'A', 'K', 'E', 0}));
        EXPECT_EQ(disc.close(), 0);
        EXPECT_EQ(read_file(path), (Bytes{'F', 'A', 'K', 'E', 0}));
    }
    {
        FakeDisc disc;
        ASSERT_EQ(disc.start(path, true), 0);
        ASSERT_EQ(format_track(disc.d, g, 0, 0, 0xE5), 0);
        for (uint16_t s = 1; s <= 3; ++s) {
            Bytes p = pattern(0, 0, s, kFakeSize);
            ASSERT_EQ(tav_write_sector(disc.d, &g, p.data(), 0, 0, s), 0);
        }
        EXPECT_EQ(disc.close(), 0);
    }
    Bytes want = fake_image(3);
    // The format made four sectors and three were written, so the count is 4 and the last sector
    // holds the format's filler. The saver must therefore fill in sectors that have no data block.
    want[4] = 4;
    want.insert(want.end(), kFakeSize, 0xE5);
    EXPECT_EQ(read_file(path), want);
    expect_no_leftovers();

    EXPECT_EQ(FakeDisc{}.start(scratch.file("no/such/dir.fake"), true), TAV_ERR_SYSTEM);
}

TEST_F(DerivedTest, OptionsOfADerivedDiscAreTheGenericOnes)
{
    FakeDisc disc;
    ASSERT_EQ(disc.start(path, false), 0);
    // Finds the parent's functions, which then refuse a derived disc. Its options live in the
    // generic list, which tav_option_store and tav_option_get reach.
    const DriverClass *cls = TAV_SLOT(disc.d, option_get);
    ASSERT_EQ(cls, &tav_class_vorn);
    int16_t v = 0;
    EXPECT_EQ(cls->option_get(disc.d, "FS:CP/M:DSM", &v), TAV_ERR_FEATURE_NOT_AVAILABLE);
    EXPECT_EQ(cls->option_set(disc.d, "FS:CP/M:DSM", 1), TAV_ERR_FEATURE_NOT_AVAILABLE);
    // Starts as a non-null pointer, so the null found below proves that the failed call cleared
    // it.
    const char *name = "x";
    EXPECT_EQ(cls->option_enum(disc.d, 0, &name), TAV_ERR_FEATURE_NOT_AVAILABLE);
    EXPECT_EQ(name, nullptr);
    ASSERT_EQ(tav_option_store(disc.d, "FS:CP/M:DSM", 174, 1), 0);
    ASSERT_EQ(tav_option_get(disc.d, "FS:CP/M:DSM", &v), 0);
    EXPECT_EQ(v, 174);
    EXPECT_EQ(disc.close(), 0);
}

// A store exported from one derived disc and imported into a new one writes
// the same image.
TEST_F(DerivedTest, ImportMarksTheDiscChangedAndWritesTheImage)
{
    FakeDisc src;
    ASSERT_EQ(src.start(path, false), 0);
    BlockStore *store = nullptr;
    ASSERT_EQ(TAV_SLOT(src.d, export_to_store)->export_to_store(src.d, &store, nullptr), 0);
    // The source is closed before the import, so the exported store has to stand on its own.
    EXPECT_EQ(src.close(), 0);

    const std::string copy = scratch.file("copy.fake");
    FakeDisc dst;
    ASSERT_EQ(dst.start(copy, true), 0);
    ASSERT_EQ(TAV_SLOT(dst.d, import_from_store)->import_from_store(dst.d, store, nullptr), 0);
    EXPECT_EQ(dst.d->dirty, 1);
    // Closed before dst writes its image, so the import must have copied the blocks, not kept
    // references to this store.
    ASSERT_EQ(vstore_close(&store), 0);
    EXPECT_EQ(dst.close(), 0);
    EXPECT_EQ(read_file(copy), fake_image(4));
    // Checks TMP alone, since two images now stand in the scratch directory and
    // expect_no_leftovers allows one.
    EXPECT_TRUE(scratch::file_names(scratch.tmp()).empty());
}

}  // namespace
