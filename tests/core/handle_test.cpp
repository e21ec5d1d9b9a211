#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/handle_internal.h"
#include "core_fake_disc.h"
#include "tavrin/compress.h"
#include "tavrin/driver.h"

using namespace tavrin;

namespace {

// Classes whose open answers a result chosen by the test and logs its call.
std::vector<std::string> g_log;
int g_attempts = 0;
// Entry N is what logged_open<N> returns. The creatable and closable classes further down also use
// logged_open<0>, so tests outside the Detection fixture set entry 0 themselves.
int g_results[4];

// An open slot is a plain function pointer with no room for an index, so each class gets its own
// instantiation with the index built in.
template <int N>
int logged_open(DriverInstance *self, const char *name, DumpFn)
{
    // Asks the instance for its name, so the class must already be attached when the open slot
    // runs. The entry reads like "one:disc.img", with the first alias even when another was used
    // to find the class.
    g_log.push_back(std::string(tav_driver_name(self)) + ":" + name);
    return g_results[N];
}

int no_close(DriverInstance *) { return TAV_ERR_NONE; }

// The slots are filled in after fake::make_class has set the rest. Null slots are fine for a class
// that is never opened, as in the test that walks parents.
DriverClass make_class(const char *names, const char *desc,
                       int (*open)(DriverInstance *, const char *, DumpFn),
                       int (*close)(DriverInstance *), const DriverClass *parent = nullptr,
                       size_t size = sizeof(DriverInstance))
{
    DriverClass c = fake::make_class(size, parent, names, desc);
    c.open = open;
    c.close = close;
    return c;
}

#define LOGGED_CLASS(n, names) \
    const DriverClass logged_##n = make_class(names, "Logged " #n, logged_open<n>, no_close)

LOGGED_CLASS(0, "zero\0");
// Aliases lie end to end, each closed by a zero byte, and an empty string ends the list. The
// explicit \0 closes "uno", and the literal's own terminator supplies that empty string, so
// leaving out the last \0 would let a search run past the end.
LOGGED_CLASS(1, "one\0uno\0");
LOGGED_CLASS(2, "two\0");
LOGGED_CLASS(3, "three\0");
// The order of the entries is the order of detection, and the null pointer ends the list.
const DriverClass *const logged_list[] = {&logged_0, &logged_1, &logged_2, &logged_3, nullptr};

void count_attempt() { ++g_attempts; }

class Detection : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log.clear();
        g_attempts = 0;
        // Everything rejects by default, so a test sets just the classes that should answer
        // otherwise.
        for (int &r : g_results) r = TAV_ERR_DISC_REJECTED;
    }
    // The default "none" keeps the compression layer out, which is why disc.img need not exist.
    int open(const char *driver, const char *comp = "none")
    {
        return tav_open_list(logged_list, &inst, "disc.img", driver, comp, nullptr,
                             count_attempt);
    }
    void TearDown() override
    {
        // Closes what a test left open, also after a failed ASSERT. tav_close sets the pointer to
        // null, so an instance the test closed itself is not closed twice.
        if (inst) tav_close(&inst);
    }
    DriverInstance *inst = nullptr;
};

TEST_F(Detection, TriesClassesInOrderUntilOneAnswersOtherThanRejected)
{
    struct Case {
        int results[4];
        int expect;
        std::vector<std::string> tried;
        const char *opened;  // class name of the instance, or null
    };
    const int R = TAV_ERR_DISC_REJECTED;
    // In the first case zero and one reject and two accepts, so three is not tried although it
    // would accept as well.
    const Case cases[] = {
        {{R, R, 0, 0}, 0, {"zero", "one", "two"}, "two"},
        {{0, 0, 0, 0}, 0, {"zero"}, "zero"},
        // A failure other than rejection ends the search at once.
        {{R, TAV_ERR_SYSTEM, 0, 0}, TAV_ERR_SYSTEM, {"zero", "one"}, nullptr},
        {{R, R, TAV_ERR_IMAGE_CORRUPT, 0}, TAV_ERR_IMAGE_CORRUPT, {"zero", "one", "two"}, nullptr},
        {{R, R, R, R}, R, {"zero", "one", "two", "three"}, nullptr},
    };
    for (const Case &c : cases) {
        // Called by hand because the fixture resets the log and the attempt counter once per test,
        // not once per case.
        SetUp();
        std::memcpy(g_results, c.results, sizeof g_results);
        EXPECT_EQ(open(nullptr), c.expect);
        std::vector<std::string> tried;
        // Cuts "zero:disc.img" down to "zero" for the comparison.
        for (const std::string &entry : g_log) tried.push_back(entry.substr(0, entry.find(':')));
        EXPECT_EQ(tried, c.tried);
        // The callback passed to tav_open_list must run once for each class tried, whether or not
        // that class accepts.
        EXPECT_EQ(g_attempts, static_cast<int>(c.tried.size()));
        if (c.opened) {
            ASSERT_NE(inst, nullptr);
            EXPECT_STREQ(tav_driver_name(inst), c.opened);
            EXPECT_EQ(inst->retries, 1);
            EXPECT_EQ(inst->dirty, 0);
            // Leaves inst null for the next case, which may expect no instance.
            tav_close(&inst);
        } else {
            EXPECT_EQ(inst, nullptr);
        }
    }
}

TEST_F(Detection, NamedDriverIsFoundByAnyAliasIgnoringCase)
{
    g_results[1] = TAV_ERR_NONE;
    ASSERT_EQ(open("UNO"), TAV_ERR_NONE);
    EXPECT_STREQ(tav_driver_name(inst), "one");
    // The log shows "one" although the search was for "UNO", and no other class was asked.
    EXPECT_EQ(g_log, std::vector<std::string>{"one:disc.img"});
    EXPECT_EQ(g_attempts, 1);
}

TEST_F(Detection, NamedDriverThatRejectsIsNotFollowedByOthers)
{
    // Naming a driver turns detection off: the rejection is the final answer.
    EXPECT_EQ(open("one"), TAV_ERR_DISC_REJECTED);
    EXPECT_EQ(g_log.size(), 1u);
    EXPECT_EQ(inst, nullptr);
}

TEST_F(Detection, UnknownDriverNameTriesNothing)
{
    // "on" is a prefix of an alias and "ones" extends it, so a match must cover the whole name.
    EXPECT_EQ(open("on"), TAV_ERR_DRIVER_NOT_FOUND);
    EXPECT_EQ(open("ones"), TAV_ERR_DRIVER_NOT_FOUND);
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(g_attempts, 0);
    EXPECT_EQ(inst, nullptr);
}

TEST_F(Detection, NullArgumentsAreBadPointers)
{
    EXPECT_EQ(tav_open_list(logged_list, nullptr, "x", nullptr, nullptr, nullptr, nullptr),
              TAV_ERR_BAD_POINTER);
    // The value is no real instance. The call has to store null before it reports the bad name;
    // otherwise the caller, here TearDown, would go on to close a stray pointer.
    inst = reinterpret_cast<DriverInstance *>(&g_attempts);  // must be cleared
    EXPECT_EQ(tav_open_list(logged_list, &inst, nullptr, nullptr, nullptr, nullptr, nullptr),
              TAV_ERR_BAD_POINTER);
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(tav_open(&inst, nullptr, nullptr, nullptr), TAV_ERR_BAD_POINTER);
    // Creating cannot fall back on detection, so a missing driver name is an error here, while
    // opening accepts one.
    EXPECT_EQ(tav_create(&inst, "x", nullptr, nullptr), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_close(nullptr), TAV_ERR_BAD_POINTER);
    // The address is valid but inst is null after the calls above, and that is refused too.
    EXPECT_EQ(tav_close(&inst), TAV_ERR_BAD_POINTER);
}

// Compression names on a real file: "none" skips the compression layer;
// any other text is a method name, matched exactly.
TEST_F(Detection, CompressionNameIsMatchedExactly)
{
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char path[] = "/tmp/tavrin-handle-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    g_results[0] = TAV_ERR_NONE;
    const char *name = path;

    // Unlike driver names, method names are case-sensitive, so "NONE" is taken for an unknown
    // method. The empty log shows that the lookup fails before any driver is opened.
    EXPECT_EQ(tav_open_list(logged_list, &inst, name, nullptr, "NONE", nullptr, nullptr),
              TAV_ERR_DRIVER_NOT_FOUND);
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(tav_open_list(logged_list, &inst, name, nullptr, "none", nullptr, nullptr), 0);
    // An open instance without compression has a null method name but a printable description, so
    // callers must check the name before printing it.
    EXPECT_EQ(tav_comp_name(inst), nullptr);
    EXPECT_STREQ(tav_comp_desc(inst), "Not compressed");
    tav_close(&inst);
    // A known method that does not recognise the file: opened uncompressed.
    for (const char *method : {"sq", "tdlzh", "qrst5", static_cast<const char *>(nullptr)}) {
        EXPECT_EQ(tav_open_list(logged_list, &inst, name, nullptr, method, nullptr, nullptr), 0);
        tav_close(&inst);
    }
    std::remove(path);
}

TEST(Open, RegistryNamesAreLookedUpByThePublicOpen)
{
    char path[] = "/tmp/tavrin-handle-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    DriverInstance *inst = nullptr;
    EXPECT_EQ(tav_open(&inst, path, "nosuch", nullptr), TAV_ERR_DRIVER_NOT_FOUND);
    // "rawalt" is a real alias in the registry, so this failure comes from the compression name.
    EXPECT_EQ(tav_open(&inst, path, "rawalt", "NONE"), TAV_ERR_DRIVER_NOT_FOUND);
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(tav_create(&inst, path, "nosuch", "none"), TAV_ERR_DRIVER_NOT_FOUND);
    EXPECT_EQ(inst, nullptr);
    std::remove(path);
}

// A driver that hangs options and a comment on its instance and then fails
// leaves nothing behind (the sanitizer build checks for leaks) and the
// system error text still names its failure.
int failing_open(DriverInstance *self, const char *, DumpFn)
{
    // The driver frees none of this itself: after a failed open, the options and the comment are
    // released by the code that called the slot.
    tav_option_store(self, "FS:FAT:SECCLUS", 2, 1);
    tav_option_store(self, "FS:FAT:RESERVED", 1, 1);
    tav_set_comment(self, "half-loaded");
    // Set last, because the calls above may change errno. The cleanup that follows the failure
    // must then preserve it.
    errno = ENOENT;
    return TAV_ERR_SYSTEM;
}
const DriverClass failing_class = make_class("failing\0", "Failing", failing_open, no_close);
const DriverClass *const failing_list[] = {&failing_class, nullptr};

TEST(Open, FailedOpenFreesWhatTheDriverStoredAndKeepsErrno)
{
    DriverInstance *inst = nullptr;
    EXPECT_EQ(tav_open_list(failing_list, &inst, "x", nullptr, "none", nullptr, nullptr),
              TAV_ERR_SYSTEM);
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// Create.
int counting_create(DriverInstance *, const char *name)
{
    // The prefix tells a create from an open, which logs the class name instead.
    g_log.push_back(std::string("create:") + name);
    return TAV_ERR_NONE;
}
// Built by a lambda so that the object can be const although its create slot is filled in after
// make_class. Its size is 64 bytes more than the base instance, as for a driver with fields of its
// own.
const DriverClass creatable = [] {
    DriverClass c = make_class("make\0", "Creatable", logged_open<0>, no_close, nullptr,
                               sizeof(DriverInstance) + 64);
    c.create = counting_create;
    return c;
}();
const DriverClass *const create_list[] = {&logged_0, &creatable, nullptr};

TEST(Create, NeedsANamedClassWithACreateSlot)
{
    DriverInstance *inst = nullptr;
    // The log may still hold entries from an earlier test, since this one has no fixture to empty
    // it.
    g_log.clear();
    EXPECT_EQ(tav_create_list(create_list, &inst, "new.img", "zero", nullptr),
              TAV_ERR_NOT_SUPPORTED);
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(tav_create_list(create_list, &inst, "new.img", "nosuch", nullptr),
              TAV_ERR_DRIVER_NOT_FOUND);
    EXPECT_EQ(tav_create_list(create_list, &inst, "new.img", nullptr, nullptr),
              TAV_ERR_BAD_POINTER);
    ASSERT_EQ(tav_create_list(create_list, &inst, "new.img", "MAKE", "none"), TAV_ERR_NONE);
    // The create slot alone ran; an open slot would have added a second entry.
    EXPECT_EQ(g_log, std::vector<std::string>{"create:new.img"});
    EXPECT_EQ(inst->retries, 1);
    EXPECT_EQ(tav_close(&inst), TAV_ERR_NONE);
    EXPECT_EQ(inst, nullptr);
}

TEST(Create, ADiscMadeUnderAStandInNameIsNamedAsTheUserGaveIt)
{
    // A staged output: the driver creates the stand-in, messages name the output.
    DriverInstance *inst = nullptr;
    g_log.clear();
    ASSERT_EQ(tav_create_list_as(create_list, &inst, "/tmp/staged", "out.img", "make", "none"),
              TAV_ERR_NONE);
    EXPECT_EQ(g_log, std::vector<std::string>{"create:/tmp/staged"});
    EXPECT_STREQ(tav_disc_name(inst), "out.img");
    EXPECT_EQ(tav_close(&inst), TAV_ERR_NONE);
    EXPECT_EQ(tav_create_list_as(create_list, &inst, "/tmp/staged", nullptr, "make", "none"),
              TAV_ERR_BAD_POINTER);
    EXPECT_EQ(inst, nullptr);

    // Without a stand-in the disc keeps its own name.
    ASSERT_EQ(tav_create_list(create_list, &inst, "new.img", "make", "none"), TAV_ERR_NONE);
    EXPECT_STREQ(tav_disc_name(inst), "new.img");
    EXPECT_EQ(tav_close(&inst), TAV_ERR_NONE);
}

TEST(Create, CompressionMethodsThatCannotWriteAreRefused)
{
    DriverInstance *inst = nullptr;
    g_log.clear();
    EXPECT_EQ(tav_create_list(create_list, &inst, "new.img", "make", "tdlzh"), TAV_ERR_READ_ONLY);
    EXPECT_EQ(tav_create_list(create_list, &inst, "new.img", "make", "qrst5"), TAV_ERR_READ_ONLY);
    EXPECT_EQ(tav_create_list(create_list, &inst, "new.img", "make", "SQ"),
              TAV_ERR_DRIVER_NOT_FOUND);
    EXPECT_EQ(inst, nullptr);
    EXPECT_TRUE(g_log.empty());
}

// Close with a compression instance: commit only a changed disc whose close
// slot succeeded.
int g_commits, g_aborts;
int fake_commit(CompressInstance *) { return ++g_commits, TAV_ERR_NONE; }
int fake_abort(CompressInstance *) { return ++g_aborts, TAV_ERR_NONE; }
const CompressClass fake_method = {
    .inst_size = sizeof(CompressInstance),
    .name = "fake",
    .desc = "Fake method",
    .commit = fake_commit,
    .abort = fake_abort,
};

int g_close_result;
// Returns whatever the current case scripted, standing in for a driver whose final write succeeds
// or fails.
int scripted_close(DriverInstance *) { return g_close_result; }
const DriverClass closable = make_class("closable\0", "Closable", logged_open<0>, scripted_close);
const DriverClass *const closable_list[] = {&closable, nullptr};

TEST(Close, CommitsOnlyAChangedDiscThatClosedCleanly)
{
    struct Case {
        int dirty, close_result;
        int commits, aborts, result;
    };
    // Each case ends in exactly one commit or one abort. A changed disc whose close slot failed is
    // aborted, so an incomplete image does not replace the compressed file, and the slot's error
    // is what tav_close returns.
    const Case cases[] = {
        {1, TAV_ERR_NONE, 1, 0, TAV_ERR_NONE},
        {0, TAV_ERR_NONE, 0, 1, TAV_ERR_NONE},
        {1, TAV_ERR_SYSTEM, 0, 1, TAV_ERR_SYSTEM},
        {0, TAV_ERR_IMAGE_CORRUPT, 0, 1, TAV_ERR_IMAGE_CORRUPT},
    };
    g_results[0] = TAV_ERR_NONE;
    for (const Case &c : cases) {
        DriverInstance *inst = nullptr;
        ASSERT_EQ(tav_open_list(closable_list, &inst, "x", nullptr, "none", nullptr, nullptr), 0);
        // Taken from the C heap because the driver instance owns both this block and its name from
        // here on; the test frees neither. calloc leaves the members not set below at zero.
        auto *ci = static_cast<CompressInstance *>(std::calloc(1, sizeof(CompressInstance)));
        ci->name = strdup("x.sqz");
        ci->cls = &fake_method;
        inst->compression = ci;
        tav_option_store(inst, "FS:FAT:SECCLUS", 1, 1);
        tav_set_comment(inst, "comment");
        // Must follow tav_set_comment, which marks the disc as changed; set any earlier, the
        // unchanged cases would be committed.
        inst->dirty = static_cast<uint16_t>(c.dirty);
        EXPECT_STREQ(tav_comp_name(inst), "fake");
        EXPECT_STREQ(tav_comp_desc(inst), "Fake method");
        g_commits = g_aborts = 0;
        g_close_result = c.close_result;
        // Stands for the cause of a failed close slot. The abort and the freeing that follow must
        // not disturb it, or the caller would report the wrong system error.
        errno = EACCES;
        EXPECT_EQ(tav_close(&inst), c.result);
        EXPECT_EQ(inst, nullptr);
        EXPECT_EQ(g_commits, c.commits);
        EXPECT_EQ(g_aborts, c.aborts);
        if (c.result == TAV_ERR_SYSTEM) {
            EXPECT_EQ(errno, EACCES);
        }
    }
}

// The registry.
TEST(Registry, HoldsTheClassesInDetectionOrder)
{
    // Aliases are joined with '|' so that the whole list can be compared as one string; the real
    // list contains zero bytes, where a C string comparison would stop.
    struct Entry {
        const char *names;  // aliases separated by '|'
        const char *desc;
        bool derived;
    };
    // A row's position is the index that the type queries use, so inserting a driver moves those
    // after it. Trailing spaces in descriptions are expected text, and so are aliases that differ
    // in case alone.
    const Entry table[] = {
        {"floppy", "PC BIOS floppy driver", false},
        {"int25", "DOS INT 25/26 driver", false},
        {"gotek|gotek144|gotek1440", "Gotek 1440k disc image collection ", false},
        {"gotek72|gotek720", "Gotek 720k disc image collection ", false},
        {"remote", "Remote Tavrin instance", false},
        {"dsk", "CPCEMU .DSK driver", true},
        {"edsk|cpcemu", "Extended .DSK driver", true},
        {"apridisk", "APRIDISK file driver", true},
        {"copyqm|qm", "CopyQM file driver", true},
        {"tele|teledisk|TD0|td0", "TeleDisk file driver", true},
        {"vorn|VORN", "Tavrin block store", false},
        {"vornt|vorntxt", "VORN (text form)", true},
        {"sap|SAP", "SAP file driver", true},
        {"qrst|QRST", "Quick Release Sector Transfer", true},
        {"imd|IMD", "IMD file driver", true},
        {"ydsk|YDSK", "YAZE YDSK driver", false},
        {"raw|rawalt", "Raw file driver (alternate sides) ", false},
        {"rawoo", "Raw file driver (out and out) ", false},
        {"rawob", "Raw file driver (out and back) ", false},
        {"myz80|MYZ80", "MYZ80 hard drive driver", false},
        {"simh|SIMH", "SIMH disc image driver", false},
        {"logical", "Raw file logical sector order", false},
        {"jv3|JV3", "JV3 file driver", true},
        {"dc42|DC42", "Disk Copy 4.2", true},
        {"cfi|CFI", "CFI file driver", true},
    };
    constexpr int kCount = sizeof table / sizeof table[0];
    // A new driver needs a change here, and in the indexes 16, 25 and 26 of the next test if it
    // shifts them.
    ASSERT_EQ(kCount, 25);
    for (int i = 0; i < kCount; ++i) {
        const DriverClass *cls = tav_driver_list[i];
        ASSERT_NE(cls, nullptr) << i;
        std::string names;
        // Steps over each alias and its zero byte: for raw and rawalt the pointer moves from 0 to
        // 4 to 11, where an empty string ends the walk.
        for (const char *a = cls->names; *a; a += std::strlen(a) + 1)
            names += (names.empty() ? "" : "|") + std::string(a);
        EXPECT_EQ(names, table[i].names) << i;
        EXPECT_STREQ(cls->desc, table[i].desc) << i;
        // Means a direct child of tav_class_vorn, so the row for vorn itself holds false.
        EXPECT_EQ(cls->parent == &tav_class_vorn, table[i].derived) << i;
        // Looks up the first alias, or the whole string when there is no '|'. Getting i back shows
        // that no earlier driver claims the same name.
        EXPECT_EQ(driver_find(tav_driver_list, std::string(names, 0, names.find('|')).c_str()), i);

        const char *text = nullptr;
        EXPECT_EQ(tav_type_name(i, &text), 0);
        EXPECT_STREQ(text, cls->names);
        EXPECT_EQ(tav_type_desc(i, &text), 0);
        EXPECT_STREQ(text, table[i].desc);
    }
    // Searches rely on this null entry to stop, so it must directly follow the last class.
    EXPECT_EQ(tav_driver_list[kCount], nullptr);
}

TEST(Registry, TypeQueriesOutsideTheTable)
{
    const char *text = "stale";
    EXPECT_EQ(tav_type_name(16, &text), 0);
    EXPECT_STREQ(text, "raw");
    for (int index : {25, 26, -1}) {
        // Refilled before each call, so the null check proves that a failed query clears the
        // pointer instead of leaving old text in it.
        text = "stale";
        EXPECT_EQ(tav_type_name(index, &text), TAV_ERR_DRIVER_NOT_FOUND);
        EXPECT_EQ(text, nullptr);
        text = "stale";
        EXPECT_EQ(tav_type_desc(index, &text), TAV_ERR_DRIVER_NOT_FOUND);
        EXPECT_EQ(text, nullptr);
    }
    EXPECT_EQ(tav_type_name(0, nullptr), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_type_desc(0, nullptr), TAV_ERR_BAD_POINTER);
}

TEST(Registry, CompressionMethodNames)
{
    // As with drivers, the position is the index, and 3 is the first one past the end.
    const char *expected[] = {"sq", "tdlzh", "qrst5"};
    for (int i = 0; i < 3; ++i) {
        const char *name = nullptr;
        EXPECT_EQ(tav_comp_type_name(i, &name), 0);
        EXPECT_STREQ(name, expected[i]);
    }
    const char *name = "stale";
    EXPECT_EQ(tav_comp_type_name(3, &name), TAV_ERR_DRIVER_NOT_FOUND);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(tav_comp_type_name(0, nullptr), TAV_ERR_BAD_POINTER);
}

TEST(Names, NullInstancesAndClasses)
{
    EXPECT_STREQ(tav_driver_name(nullptr), "(null)");
    EXPECT_STREQ(tav_driver_desc(nullptr), "(null)");
    EXPECT_STREQ(tav_comp_name(nullptr), "(null)");
    EXPECT_STREQ(tav_comp_desc(nullptr), "(null)");
    // An instance without a class yet is treated like no instance: the queries return printable
    // text and not a null pointer.
    DriverInstance bare{};
    EXPECT_STREQ(tav_driver_name(&bare), "(null)");
    EXPECT_STREQ(tav_driver_desc(&bare), "(null)");
}

TEST(Names, IsClassWalksTheParents)
{
    // The chain runs from leaf through mid to base. Membership holds upwards, so a leaf counts as
    // a base, but further down an instance of base does not count as a leaf.
    const DriverClass base = make_class("base\0", "Base", nullptr, nullptr);
    const DriverClass mid = make_class("mid\0", "Mid", nullptr, nullptr, &base);
    const DriverClass leaf = make_class("leaf\0", "Leaf", nullptr, nullptr, &mid);
    DriverInstance inst{};
    inst.cls = &leaf;
    EXPECT_EQ(tav_is_class(&inst, &leaf), 1);
    EXPECT_EQ(tav_is_class(&inst, &mid), 1);
    EXPECT_EQ(tav_is_class(&inst, &base), 1);
    EXPECT_EQ(tav_is_class(&inst, &tav_class_vorn), 0);
    inst.cls = &base;
    EXPECT_EQ(tav_is_class(&inst, &leaf), 0);
    EXPECT_EQ(tav_is_class(nullptr, &base), 0);
}

TEST(Comment, SetGetAndClear)
{
    g_results[0] = TAV_ERR_NONE;
    DriverInstance *inst = nullptr;
    ASSERT_EQ(tav_open_list(closable_list, &inst, "x", nullptr, "none", nullptr, nullptr), 0);
    // The last case of the close test leaves an error in this global, so it is set again for the
    // final tav_close to succeed.
    g_close_result = TAV_ERR_NONE;
    const char *text = "stale";
    EXPECT_EQ(tav_get_comment(inst, &text), 0);
    EXPECT_EQ(text, nullptr);

    // The three escaped bytes are one UTF-8 character and must come back unchanged.
    EXPECT_EQ(tav_set_comment(inst, "Side A \xE2\x80\x94 backup"), 0);
    EXPECT_EQ(inst->dirty, 1);
    EXPECT_EQ(tav_get_comment(inst, &text), 0);
    EXPECT_STREQ(text, "Side A \xE2\x80\x94 backup");

    // Setting the comment from the text the instance itself holds.
    EXPECT_EQ(tav_set_comment(inst, text), 0);
    // Fetched again because the old pointer may no longer be valid after the set.
    EXPECT_EQ(tav_get_comment(inst, &text), 0);
    EXPECT_STREQ(text, "Side A \xE2\x80\x94 backup");

    // Cleared so that the next check shows that removing a comment also counts as a change.
    inst->dirty = 0;
    EXPECT_EQ(tav_set_comment(inst, nullptr), 0);
    EXPECT_EQ(inst->dirty, 1);
    EXPECT_EQ(tav_get_comment(inst, &text), 0);
    EXPECT_EQ(text, nullptr);

    EXPECT_EQ(tav_set_comment(nullptr, "x"), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_get_comment(nullptr, &text), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_get_comment(inst, nullptr), TAV_ERR_BAD_POINTER);
    EXPECT_EQ(tav_close(&inst), 0);
}

TEST(Strdup, CopiesText)
{
    char *copy = tav_strdup("gotek:disc.img,3");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "gotek:disc.img,3");
    // The copy belongs to the caller and is released with free. A null argument gives null back,
    // where the C library's strdup does not accept one.
    std::free(copy);
    EXPECT_EQ(tav_strdup(nullptr), nullptr);
}

}  // namespace
