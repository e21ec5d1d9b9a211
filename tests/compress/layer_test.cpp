// The compression layer: detection, the method table, temporary files and
// the commit that must never lose the compressed file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compress/layer.h"
#include "compress_testutil.h"
#include "file_size_limit.h"
#include "unprivileged.h"
#include "tavrin/compress.h"
#include "tavrin/errors.h"
#include "tavrin/report.h"

using namespace tavrin;

using comptest::Bytes;

namespace {

// The report functions take no context argument, so what they record goes into file-level
// variables shared by the tests; SetUp empties them before each one.
std::vector<std::string> messages;
int ends = 0;
void record(const char *m) { messages.push_back(m); }
void record_end() { ++ends; }

// Each test runs with the recording report functions installed and the records empty. TearDown
// takes the functions out again, so that reports from later tests don't land in these records.
class Layer : public ::testing::Test {
protected:
    comptest::ScratchDir dir;
    void SetUp() override
    {
        messages.clear();
        ends = 0;
        tav_set_report_funcs(record, record_end);
    }
    void TearDown() override { tav_set_report_funcs(nullptr, nullptr); }

    // 4096 bytes of one value, which sq, tdlzh and qrst5 all reject; the tests on rejection depend
    // on that.
    std::string plain_file()
    {
        std::string path = dir.file("plain.img");
        comptest::write_file(path, Bytes(4096, 0xE5));
        return path;
    }

    // A squeezed file made through the layer itself.
    std::string squeezed_file(const Bytes &data)
    {
        std::string path = dir.file("disc.sq");
        CompressInstance *ci = nullptr;
        EXPECT_EQ(comp_create(&ci, path.c_str(), "sq"), TAV_ERR_NONE);
        // The uncompressed bytes go in through tmpname, and the commit then squeezes them into
        // path.
        comptest::write_file(ci->tmpname, data);
        EXPECT_EQ(comp_commit(&ci), TAV_ERR_NONE);
        // Whatever was reported while making the file is dropped, so a test sees only the messages
        // of its own calls.
        messages.clear();
        ends = 0;
        return path;
    }
};

}  // namespace

TEST(LayerTable, MethodsInDetectionOrder)
{
    const char *name = "x";
    const char *expected[] = {"sq", "tdlzh", "qrst5"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(comp_type_enum(i, &name), TAV_ERR_NONE);
        EXPECT_STREQ(name, expected[i]);
        // Wrapping one side in std::string compares the text rather than two pointers.
        EXPECT_EQ(comp_class_list[i]->name, std::string(expected[i]));
    }
    // The table has three entries and a null at index 3, and comp_type_enum must stop at the same
    // index.
    EXPECT_EQ(comp_class_list[3], nullptr);
    // The loop left name pointing at "qrst5", so a null here shows that the failing call cleared
    // it.
    EXPECT_EQ(comp_type_enum(3, &name), TAV_ERR_DRIVER_NOT_FOUND);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(comp_type_enum(-1, &name), TAV_ERR_DRIVER_NOT_FOUND);
    EXPECT_EQ(comp_type_enum(0, nullptr), TAV_ERR_BAD_POINTER);

    EXPECT_STREQ(comp_get_name(nullptr), "(null)");
    EXPECT_STREQ(comp_get_desc(nullptr), "(null)");
    EXPECT_EQ(comp_commit(nullptr), TAV_ERR_BAD_POINTER);
    CompressInstance *none = nullptr;
    EXPECT_EQ(comp_abort(&none), TAV_ERR_BAD_POINTER);
}

TEST_F(Layer, PlainFileIsOfferedToEveryMethodInTurn)
{
    std::string path = plain_file();
    // A junk value that is not null: only if comp_open sets the pointer itself, even when it
    // rejects the file, can the check for null pass.
    CompressInstance *ci = reinterpret_cast<CompressInstance *>(1);
    EXPECT_EQ(comp_open(&ci, path.c_str(), nullptr), TAV_ERR_DISC_REJECTED);
    EXPECT_EQ(ci, nullptr);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Checking compression: Squeeze (Huffman coding)...",
                            "Checking compression: TeleDisk advanced compression...",
                            "Checking compression: QRST (v5) compression..."}));
    // One end call for each of the three messages, also when the method turns the file down.
    EXPECT_EQ(ends, 3);
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
}

TEST_F(Layer, NamesThatAreNoFilesAreNotExamined)
{
    for (const std::string &name :
         {std::string("A:"), std::string("serial:1,9600,disc"), std::string("gotek:x.img,3"),
          dir.file("missing.img"), dir.path()}) {
        CompressInstance *ci = nullptr;
        EXPECT_EQ(comp_open(&ci, name.c_str(), nullptr), TAV_ERR_DISC_REJECTED) << name;
        EXPECT_EQ(ci, nullptr);
    }
    // The messages pile up over all five names, so one check after the loop shows that no method
    // was tried on any of them.
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(comp_open(nullptr, "x", nullptr), TAV_ERR_BAD_POINTER);
}

TEST_F(Layer, NamedMethods)
{
    std::string path = plain_file();
    CompressInstance *ci = nullptr;
    EXPECT_EQ(comp_open(&ci, path.c_str(), "sq"), TAV_ERR_DISC_REJECTED);
    // Naming a method limits the check to that one: a single message, where detection gives three.
    EXPECT_EQ(messages.size(), 1u);
    // Method names are matched by case, so "SQ" does not find "sq".
    EXPECT_EQ(comp_open(&ci, path.c_str(), "SQ"), TAV_ERR_DRIVER_NOT_FOUND);
    EXPECT_EQ(comp_create(&ci, path.c_str(), "none-such"), TAV_ERR_DRIVER_NOT_FOUND);

    ci = reinterpret_cast<CompressInstance *>(1);
    // Without a method the create succeeds but yields no instance, so a caller must look at the
    // pointer as well as the result.
    EXPECT_EQ(comp_create(&ci, path.c_str(), nullptr), TAV_ERR_NONE);
    EXPECT_EQ(ci, nullptr);
    for (const char *method : {"tdlzh", "qrst5"}) {
        EXPECT_EQ(comp_create(&ci, path.c_str(), method), TAV_ERR_READ_ONLY) << method;
        EXPECT_EQ(ci, nullptr);
    }
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
}

TEST_F(Layer, TemporaryFileHasNoNameInTheDirectory)
{
    std::string path = dir.file("new.sq");
    CompressInstance *ci = nullptr;
    ASSERT_EQ(comp_create(&ci, path.c_str(), "sq"), TAV_ERR_NONE);
    // Reached by name while the instance lives, yet no entry in TMP: a
    // killed process leaves nothing behind.
    const std::string tmp = ci->tmpname;
    EXPECT_TRUE(comptest::exists(tmp)) << tmp;
    EXPECT_EQ(comptest::read_file(tmp).size(), 0u);
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
    comptest::write_file(tmp, Bytes(100, 7));
    EXPECT_EQ(comptest::read_file(tmp), Bytes(100, 7));
    EXPECT_EQ(comp_abort(&ci), TAV_ERR_NONE);
    EXPECT_TRUE(scratch::file_names(dir.tmp()).empty());
    EXPECT_FALSE(comptest::exists(path));  // nothing was committed
}

TEST_F(Layer, FailedCommitKeepsTheCompressedFileAndTheChanges)
{
    // Seeds 3 and 4 give the old and the new contents, so the kept file can be told from the
    // original.
    Bytes original = comptest::mixed_data(40000, 3);
    std::string path = squeezed_file(original);
    Bytes before = comptest::read_file(path);

    CompressInstance *ci = nullptr;
    ASSERT_EQ(comp_open(&ci, path.c_str(), nullptr), TAV_ERR_NONE);
    Bytes changed = comptest::mixed_data(40000, 4);
    // The changes must be written before the limit applies, as these 40000 bytes would themselves
    // exceed 1000.
    comptest::write_file(ci->tmpname, changed);

    // No file may grow past 1000 bytes: the squeezed output cannot be written.
    int err;
    std::string note;
    {
        // The block confines the limit to the commit; err and note are declared outside it to be
        // checked afterwards.
        tavtest::FileSizeLimit limit(1000);
        ASSERT_TRUE(limit.ok());
        testing::internal::CaptureStderr();
        err = comp_commit(&ci);
        note = testing::internal::GetCapturedStderr();
    }

    EXPECT_EQ(err, TAV_ERR_SYSTEM);
    // A failed commit uses up the instance too, so there is nothing left to abort.
    EXPECT_EQ(ci, nullptr);
    // The old file must be unchanged byte for byte, with no partly written output beside it.
    EXPECT_EQ(comptest::read_file(path), before);
    EXPECT_EQ(scratch::file_names(dir.path()), (std::vector<std::string>{"disc.sq"}));
    // The changed disc is still there, under a name in TMP that tells what
    // it is, and the message says where.
    const std::vector<std::string> left = scratch::file_names(dir.tmp());
    ASSERT_EQ(left.size(), 1u);
    // rfind with position 0 tests for a prefix: it gives 0 only if the name starts with this text.
    EXPECT_EQ(left[0].rfind("disc.sq.tavrin-", 0), 0u) << left[0];
    const std::string kept = dir.tmp() + "/" + left[0];
    EXPECT_EQ(comptest::read_file(kept), changed);
    EXPECT_NE(note.find(kept), std::string::npos) << note;
    // The instance is gone and no longer owns the kept file, so the test deletes it.
    std::remove(kept.c_str());
}

TEST_F(Layer, CommitOfAReadOnlyCompressedFileIsRefused)
{
    std::string path = squeezed_file(Bytes(1000, 1));
    Bytes before = comptest::read_file(path);
    CompressInstance *ci = nullptr;
    ASSERT_EQ(comp_open(&ci, path.c_str(), nullptr), TAV_ERR_NONE);
    ci->read_only = 1;  // as when the file could only be opened for reading
    testing::internal::CaptureStderr();
    EXPECT_EQ(comp_commit(&ci), TAV_ERR_READ_ONLY);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(comptest::read_file(path), before);
    // The refused commit may have kept the contents in TMP under a name; the loop deletes whatever
    // is there and does not require a file.
    for (const std::string &kept : scratch::file_names(dir.tmp()))
        std::remove((dir.tmp() + "/" + kept).c_str());
}

TEST_F(Layer, ReadOnlyMediumOpensReadOnly)
{
    std::string path = squeezed_file(Bytes(1000, 1));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ASSERT_TRUE(tavtest::hand_over(tavtest::directory_of(path)));
    // Root may write to a file despite mode 0444, so the open has to be tried without privileges.
    // The outcome of the checks inside comes back in r.
    const tavtest::ChildChecks r = tavtest::check_unprivileged([&] {
        CompressInstance *ci = nullptr;
        ASSERT_EQ(comp_open(&ci, path.c_str(), nullptr), TAV_ERR_NONE);
        EXPECT_EQ(ci->read_only, 1);
        // Only the flag was of interest, so the instance is dropped without a commit.
        comp_abort(&ci);
    });
    EXPECT_EQ(r, tavtest::ChildChecks::passed);
}
