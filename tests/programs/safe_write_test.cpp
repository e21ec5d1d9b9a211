// Writing never destroys what it does not own: the programs run end to end
// against device nodes, FIFOs, symbolic and hard links, files of another
// owner and directories that take no new file; converting a file onto
// itself under another name; the temporary directory chosen in turn; and a
// conversion killed part way.
//
// Device nodes are made with mknod inside the test's own scratch directory
// (root only); no test ever writes to a device of the system.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "file_attributes.h"
#include "gotek_collection.h"
#include "image_types.h"
#include "labels_fixtures.h"
#include "mount_namespace.h"
#include "programs_files.h"
#include "run_program.h"
#include "scratch_dir.h"
#include "unprivileged.h"
#include "tavrin/tavrin.h"

namespace {

using tavtest::ProgramResult;
using tavtest::program_path;
using tavtest::read_file;
using tavtest::RunOptions;
using tavtest::ScratchDir;
using tavtest::sectors_of;
using tavtest::write_file;
using Bytes = std::vector<uint8_t>;

// Every output type tavconv can write: whether its writer goes from the
// start of the file to its end (every other one seeks and cannot write to
// a FIFO), and whether its files record the time they were written.
struct OutputType {
    const char *type;
    bool streams;
    bool dated;
};
const OutputType kOutputTypes[] = {
    {"dsk", false, false},     {"edsk", false, false},  {"apridisk", true, false},
    {"copyqm", false, true},   {"tele", true, true},    {"vorn", false, false},
    {"vornt", true, false},    {"sap", true, false},    {"qrst", true, false},
    {"imd", true, true},       {"ydsk", false, false},  {"raw", false, false},
    {"rawoo", false, false},   {"rawob", false, false}, {"myz80", false, false},
    {"simh", false, false},    {"logical", false, false}, {"jv3", false, false},
    {"dc42", false, false},    {"cfi", true, false},
};

const OutputType &output_type(const std::string &type)
{
    for (const OutputType &t : kOutputTypes)
        if (type == t.type) return t;
    static const OutputType unknown{"", false, false};
    ADD_FAILURE() << "no row for " << type;
    return unknown;
}

bool streams(const std::string &type) { return output_type(type).streams; }
bool dated(const std::string &type) { return output_type(type).dated; }

TEST(SafeWriteTable, HasARowForEveryCreatedImageType)
{
    std::vector<std::string> types;
    for (const OutputType &t : kOutputTypes) types.push_back(t.type);
    EXPECT_EQ(tavtest::table_mismatch(types), "");
}

struct stat stat_of(const std::string &path, bool follow = true)
{
    struct stat st{};
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
        st.st_mode = 0;  // gone
    return st;
}

// Reads a FIFO while a program writes into it, so that nothing blocks.
class FifoReader {
public:
    explicit FifoReader(const std::string &path)
        : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK)), thread_([this] { run(); })
    {
    }
    ~FifoReader() { finish(); }
    // All that was written, once the writer is done.
    const Bytes &finish()
    {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return data_;
    }

private:
    void run()
    {
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = fd_ < 0 ? -1 : read(fd_, buf, sizeof buf);
            if (n > 0) {
                data_.insert(data_.end(), buf, buf + n);
                continue;
            }
            if (done_) return;  // read once more after the writer ended
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    int fd_;
    Bytes data_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class SafeWriteTest : public testing::Test {
protected:
    void SetUp() override
    {
        image_ = tavtest::make_fat_image(tavtest::kFat720);
        write_file(dir_.file("in.img"), image_);
        // SAP holds tracks of 16 sectors only: an image of 80 cylinders of
        // two such tracks, kept out of the directory the tests look into.
        Bytes sixteen(80 * 2 * 16 * 256);
        for (size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = uint8_t(i * 13 + (i >> 8));
        write_file(sources_.file("in16.img"), sixteen);
    }

    RunOptions options(const std::string &cwd) const
    {
        return tavtest::own_environment(home_.path(), tmp_.path(), cwd);
    }
    ProgramResult run(const char *program, const std::vector<std::string> &args) const
    {
        return tavtest::run_program(program_path(program), args, options(dir_.path()));
    }
    // Converts in.img; logical images carry no geometry, so one is named.
    // The hard-disc formats hold none of a diskette's sectors: they convert
    // an image of their own type instead, and SAP one of 16 sectors a track.
    ProgramResult convert(const std::string &type, const std::string &output,
                          const std::vector<std::string> &extra = {}) const
    {
        std::vector<std::string> args = {"-otype", type};
        if (hard_disc(type)) {
            args.insert(args.end(), {"-itype", type});
        } else {
            args.insert(args.end(), {"-format", type == "sap" ? "trdos640" : "pcw720"});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {hard_disc(type) ? "in." + type
                                 : type == "sap"  ? sources_.file("in16.img")
                                                  : std::string("in.img"),
                                 output});
        return run("tavconv", args);
    }

    static bool hard_disc(const std::string &type) { return type == "myz80" || type == "simh"; }

    // An image of the type with a few sectors of its first two tracks written.
    void make_native(const std::string &type) const
    {
        const std::string name = dir_.file("in." + type);
        DriverInstance *disc = nullptr;
        ASSERT_EQ(tav_create(&disc, name.c_str(), type.c_str(), nullptr), 0) << type;
        DiscGeometry g{};
        ASSERT_EQ(tav_get_geometry(disc, &g), 0) << type;
        std::vector<uint8_t> data(g.secsize);
        for (uint16_t c = 0; c < 2; ++c) {
            for (uint16_t s = 0; s < 4 && s < g.sectors; ++s) {
                for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + c * 31 + s);
                ASSERT_EQ(tav_write_sector(disc, &g, data.data(), c, 0, uint16_t(g.secbase + s)), 0)
                    << type;
            }
        }
        ASSERT_EQ(tav_close(&disc), 0) << type;
    }

    std::string path(const std::string &name) const { return dir_.file(name); }

    ScratchDir dir_, tmp_, home_, sources_;
    Bytes image_;
};

// One case of the table: what a target is before the conversion.
enum class Target { null_device, full_device, fifo, symlink, hard_link, other_owner };

const char *target_name(Target t)
{
    switch (t) {
    case Target::null_device: return "device node that takes everything";
    case Target::full_device: return "device node that takes nothing";
    case Target::fifo: return "FIFO";
    case Target::symlink: return "symbolic link";
    case Target::hard_link: return "hard link";
    case Target::other_owner: return "file of another owner";
    }
    return "";
}

TEST_F(SafeWriteTest, EveryOutputTypeOnEveryKindOfTarget)
{
    const bool root = geteuid() == 0;
    if (!root) std::printf("Not root: the device node cases are skipped.\n");
    const Bytes old_content = {'o', 'l', 'd', ' ', 'd', 'i', 's', 'c'};
    std::filesystem::create_directory(path("real"));
    make_native("myz80");
    make_native("simh");

    struct Row {
        std::string type;
        std::vector<std::string> extra;
    };
    std::vector<Row> rows;
    for (const std::string &type : tavtest::created_image_types()) rows.push_back({type, {}});
    rows.push_back({"imd", {"-ocomp", "sq"}});   // written by the compression commit

    for (const Row &row : rows) {
        const std::string label = row.type + (row.extra.empty() ? "" : " squeezed");
        const bool squeezed = !row.extra.empty();
        // The conversion to a plain new file shows what each case must give.
        ProgramResult plain = convert(row.type, "plain.out", row.extra);
        ASSERT_EQ(plain.exit_code, 0) << label << plain.err;
        const Bytes want = read_file(path("plain.out"));
        const Bytes want_sectors = sectors_of(path("plain.out"), row.type.c_str());
        ASSERT_FALSE(want_sectors.empty()) << label;
        std::filesystem::remove(path("plain.out"));
        // The same bytes, but for the time of writing that some formats record.
        auto same_image = [&](const Bytes &got) {
            EXPECT_EQ(sectors_of(path("got"), row.type.c_str()), want_sectors);
            if (!dated(row.type) && !squeezed) {
                EXPECT_EQ(got, want);
            }
            if (!squeezed) {   // a squeezed file records its own name
                EXPECT_EQ(got.size(), want.size());
            }
        };

        for (Target t : {Target::null_device, Target::full_device, Target::fifo, Target::symlink,
                         Target::hard_link, Target::other_owner}) {
            SCOPED_TRACE(label + " onto a " + target_name(t));
            if (!root && (t == Target::null_device || t == Target::full_device ||
                          t == Target::other_owner))
                continue;
            const std::string out = path("out");
            const std::string behind =
                t == Target::symlink ? path("real/disc") : t == Target::hard_link ? path("twin") : out;
            switch (t) {
            case Target::null_device:
                ASSERT_EQ(mknod(out.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
                break;
            case Target::full_device:
                ASSERT_EQ(mknod(out.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
                break;
            case Target::fifo:
                ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
                break;
            case Target::symlink:
                write_file(behind, old_content);
                ASSERT_EQ(symlink("real/disc", out.c_str()), 0);
                break;
            case Target::hard_link:
                write_file(out, old_content);
                ASSERT_EQ(link(out.c_str(), behind.c_str()), 0);
                break;
            case Target::other_owner:
                write_file(out, old_content);
                ASSERT_EQ(chown(out.c_str(), tavtest::kUnprivilegedUser, tavtest::kUnprivilegedGroup), 0);
                ASSERT_EQ(chmod(out.c_str(), 0640), 0);
                break;
            }
            const struct stat before = stat_of(out, false);

            ProgramResult r;
            Bytes piped;
            if (t == Target::fifo) {
                FifoReader reader(out);
                r = convert(row.type, "out", row.extra);
                piped = reader.finish();
            } else {
                r = convert(row.type, "out", row.extra);
            }

            // The name is still what it was (a file of another owner may be
            // a new file, with the owner, group and mode of the old one).
            const struct stat after = stat_of(out, false);
            EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
            if (t != Target::other_owner) {
                EXPECT_EQ(after.st_ino, before.st_ino);
            }
            switch (t) {
            case Target::null_device:
            case Target::full_device:
                EXPECT_EQ(after.st_rdev, before.st_rdev);
                if (t == Target::full_device) {
                    EXPECT_EQ(r.exit_code, 1) << r.err;
                }
                break;
            case Target::fifo:
                if (streams(row.type) || squeezed) {
                    EXPECT_EQ(r.exit_code, 0) << r.err;
                    write_file(path("got"), piped);
                    same_image(piped);
                    std::filesystem::remove(path("got"));
                } else {
                    // Refused before anything was written, with the reason.
                    EXPECT_EQ(r.exit_code, 1);
                    EXPECT_NE(r.err.find("out: it cannot seek"), std::string::npos) << r.err;
                    EXPECT_EQ(piped.size(), 0u);
                }
                break;
            case Target::symlink:
            case Target::hard_link:
            case Target::other_owner: {
                EXPECT_EQ(r.exit_code, 0) << r.err;
                const struct stat file = stat_of(behind);
                EXPECT_TRUE(S_ISREG(file.st_mode));
                const Bytes got = read_file(behind);
                write_file(path("got"), got);
                same_image(got);
                std::filesystem::remove(path("got"));
                if (t == Target::hard_link) {
                    EXPECT_EQ(file.st_nlink, 2u);
                    EXPECT_EQ(stat_of(out).st_ino, file.st_ino);
                }
                if (t == Target::symlink) {
                    char text[64] = {};
                    ASSERT_GT(readlink(out.c_str(), text, sizeof text - 1), 0);
                    EXPECT_STREQ(text, "real/disc");
                }
                if (t == Target::other_owner) {
                    EXPECT_EQ(file.st_uid, tavtest::kUnprivilegedUser);
                    EXPECT_EQ(file.st_gid, tavtest::kUnprivilegedGroup);
                    EXPECT_EQ(file.st_mode & 07777, 0640u);
                }
                break;
            }
            }
            // Nothing else is left, beside the output or in TMP.
            std::vector<std::string> entries = dir_.entries();
            std::sort(entries.begin(), entries.end());
            std::vector<std::string> expected = {"in.img", "in.myz80", "in.simh", "out", "real"};
            if (t == Target::hard_link) expected.push_back("twin");
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(entries, expected);
            EXPECT_EQ(std::filesystem::is_empty(path("real")), t != Target::symlink);
            std::vector<std::string> temps = tmp_.entries();
            if (squeezed && t == Target::full_device && temps.size() == 1) {
                // The squeezed file could not be written: the disc is kept,
                // and the message says where.
                EXPECT_EQ(temps[0].rfind("out.tavrin-", 0), 0u) << temps[0];
                EXPECT_NE(r.err.find("kept in " + tmp_.file(temps[0])), std::string::npos) << r.err;
                std::filesystem::remove(tmp_.file(temps[0]));
                temps.clear();
            }
            EXPECT_TRUE(temps.empty());

            std::filesystem::remove(out);
            std::filesystem::remove(behind);
        }
    }
}

// A directory whose path is long is an ordinary place for an output: every
// type writes there what it writes anywhere else.
TEST_F(SafeWriteTest, EveryOutputTypeIntoADirectoryOfALongPath)
{
    const std::string deep = std::string(200, 'd');
    std::filesystem::create_directory(path(deep));
    make_native("myz80");
    make_native("simh");
    for (const OutputType &row : kOutputTypes) {
        const char *type = row.type;
        for (const std::vector<std::string> &extra :
             {std::vector<std::string>{}, std::vector<std::string>{"-ocomp", "sq"}}) {
            if (!extra.empty() && std::string(type) != "imd" && std::string(type) != "vorn")
                continue;
            SCOPED_TRACE(std::string(type) + (extra.empty() ? "" : " squeezed"));
            const std::string out = deep + "/out";
            ProgramResult r = convert(type, out, extra);
            ASSERT_EQ(r.exit_code, 0) << r.err;
            ASSERT_EQ(convert(type, "plain", extra).exit_code, 0);
            EXPECT_EQ(sectors_of(path(out), type), sectors_of(path("plain"), type));
            EXPECT_FALSE(sectors_of(path(out), type).empty());
            std::filesystem::remove(path(out));
            std::filesystem::remove(path("plain"));
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(path(deep)));
    EXPECT_TRUE(tmp_.entries().empty());
}

// Outputs that a plain rename cannot replace, or must not: what a
// conversion onto each leaves, for each way it can go wrong.  A row that
// needs root (mounts) or files the user may not write runs in a child.
TEST_F(SafeWriteTest, OutputsThatARenameCannotSimplyReplace)
{
    const Bytes old_content = {'o', 'l', 'd', ' ', 'd', 'i', 's', 'c'};
    ASSERT_EQ(convert("imd", "plain.imd").exit_code, 0);
    const uint64_t image_size = read_file(path("plain.imd")).size();
    ASSERT_EQ(run("tavconv", {"-otype", "imd", "-ocomp", "sq", "in.img", "in.imd.sq"}).exit_code, 0);
    const bool root = geteuid() == 0;

    enum class Runs { here, unprivileged, own_mounts };
    struct Row {
        const char *target;   // what the output is
        const char *fault;    // what goes wrong, or "none"
        const char *survives; // what must be there afterwards
        Runs runs;
        std::function<void()> check;
    };
    const std::string out = path("out");
    auto expect_unchanged_refusal = [&](const std::vector<std::string> &extra, const char *why) {
        const struct stat before = stat_of(out);
        ProgramResult r = convert("imd", "out", extra);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
        EXPECT_EQ(read_file(out), old_content);
        EXPECT_EQ(stat_of(out).st_ino, before.st_ino);
    };
    const std::vector<Row> rows = {
        {"read-only file", "none", "the file, unchanged", Runs::unprivileged,
         [&] {
             for (const std::vector<std::string> &extra :
                  {std::vector<std::string>{}, std::vector<std::string>{"-ocomp", "sq"}}) {
                 SCOPED_TRACE(extra.empty() ? "plain" : "squeezed");
                 expect_unchanged_refusal(extra, "Permission denied");
             }
             ProgramResult r = run("tavconv", {"in.img", "out"});  // VORN, the default
             EXPECT_EQ(r.exit_code, 1);
             EXPECT_EQ(read_file(out), old_content);
         }},
        {"file with a user attribute", "none", "the new image and the attribute", Runs::here,
         [&] {
             if (setxattr(out.c_str(), "user.origin", "scanned", 7, 0) != 0)
                 GTEST_SKIP() << "no user attributes here";
             ProgramResult r = convert("imd", "out");
             EXPECT_EQ(r.exit_code, 0) << r.err;
             EXPECT_EQ(sectors_of(out, "imd"), image_);
             EXPECT_EQ(tavtest::attribute(out, "user.origin"), Bytes({'s', 'c', 'a', 'n', 'n', 'e', 'd'}));
         }},
        {"file with an access ACL", "none", "the new image, the ACL and the mode", Runs::here,
         [&] {
             ASSERT_EQ(chmod(out.c_str(), 0660), 0);
             const Bytes acl = tavtest::access_acl(tavtest::kUnprivilegedUser);
             if (setxattr(out.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
                 GTEST_SKIP() << "no ACLs here";
             const mode_t mode = stat_of(out).st_mode;
             ProgramResult r = convert("imd", "out");
             EXPECT_EQ(r.exit_code, 0) << r.err;
             EXPECT_EQ(sectors_of(out, "imd"), image_);
             EXPECT_EQ(tavtest::attribute(out, "system.posix_acl_access"), acl);
             EXPECT_EQ(stat_of(out).st_mode, mode);
         }},
        {"hard-linked file on a file system with room for one new image", "no room for the copy",
         "the file, unchanged", Runs::own_mounts,
         [&] {
             const std::string small = path("small");
             std::filesystem::create_directory(small);
             const std::string size = "size=" + std::to_string(8192 + image_size * 3 / 2);
             if (mount("tavtest", small.c_str(), "tmpfs", 0, size.c_str()) != 0)
                 GTEST_SKIP() << "no tmpfs";
             write_file(small + "/disc", old_content);
             ASSERT_EQ(link((small + "/disc").c_str(), (small + "/twin").c_str()), 0);
             ProgramResult r = convert("imd", "small/disc");
             EXPECT_EQ(r.exit_code, 1);
             EXPECT_NE(r.err.find("small/disc was not written: there is no room for its new image"),
                       std::string::npos)
                 << r.err;
             EXPECT_EQ(read_file(small + "/twin"), old_content);
             std::vector<std::string> left = scratch::entry_names(small);
             EXPECT_EQ(left, (std::vector<std::string>{"disc", "twin"}));
         }},
        {"hard-linked file on a file system that cannot reserve room (ext2)", "none, then no room",
         "the new images in both links, then the file unchanged", Runs::own_mounts,
         [&] {
             const std::string fs = path("ext2.img"), mnt = path("ext2");
             std::filesystem::create_directory(mnt);
             write_file(fs, Bytes(4 << 20));
             if (std::system(("mkfs.ext2 -q -F -m 0 " + fs + " >/dev/null 2>&1").c_str()) != 0)
                 GTEST_SKIP() << "no mkfs.ext2";
             if (std::system(("mount -o loop " + fs + " " + mnt + " 2>/dev/null").c_str()) != 0)
                 GTEST_SKIP() << "no loop device";
             const std::string disc = mnt + "/disc", twin = mnt + "/twin";
             write_file(disc, Bytes(65536, 0x11));  // blocks to keep: the file is read
             ASSERT_EQ(link(disc.c_str(), twin.c_str()), 0);
             for (const std::vector<std::string> &extra :
                  {std::vector<std::string>{}, std::vector<std::string>{"-ocomp", "sq"}}) {
                 SCOPED_TRACE(extra.empty() ? "plain" : "squeezed");
                 ProgramResult r = convert("imd", "ext2/disc", extra);
                 EXPECT_EQ(r.exit_code, 0) << r.err;
                 EXPECT_EQ(sectors_of(twin, "imd"), image_);
             }
             ASSERT_EQ(convert("imd", "ext2/disc").exit_code, 0);
             ProgramResult r = run("tavlabel", {"-bootlabel", "CHANGED", "ext2/disc"});
             EXPECT_EQ(r.exit_code, 0) << r.err;
             EXPECT_NE(run("tavlabel", {"ext2/twin"}).out.find("Bootsector label: CHANGED"),
                       std::string::npos);

             // Room for the new image beside it, but not for its copy.
             write_file(disc, old_content);
             const std::string fill = mnt + "/fill";
             int fd = open(fill.c_str(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(fd, 0);
             const Bytes chunk(65536, 0x55);
             off_t size = 0;
             for (ssize_t n; (n = write(fd, chunk.data(), chunk.size())) > 0;) size += n;
             ASSERT_EQ(ftruncate(fd, size - off_t(image_size + 8192)), 0);
             ASSERT_EQ(fsync(fd), 0);
             close(fd);
             r = convert("imd", "ext2/disc");
             EXPECT_EQ(r.exit_code, 1);
             EXPECT_NE(r.err.find("ext2/disc was not written: there is no room for its new image"),
                       std::string::npos)
                 << r.err;
             // A squeezed one refused leaves nothing in TMP either.
             EXPECT_EQ(convert("imd", "ext2/disc", {"-ocomp", "sq"}).exit_code, 1);
             EXPECT_EQ(read_file(twin), old_content);
             EXPECT_EQ(scratch::entry_names(mnt),
                       (std::vector<std::string>{"disc", "fill", "lost+found", "twin"}));
             EXPECT_EQ(umount(mnt.c_str()), 0);
         }},
        {"file bound over the output's name", "the name takes no rename", "the new image in the bound file",
         Runs::own_mounts,
         [&] {
             write_file(path("bound"), {'b'});
             ASSERT_EQ(mount(path("bound").c_str(), out.c_str(), nullptr, MS_BIND, nullptr), 0);
             ProgramResult r = convert("imd", "out");
             EXPECT_EQ(r.exit_code, 0) << r.err;
             EXPECT_EQ(sectors_of(out, "imd"), image_);
             ASSERT_EQ(umount(out.c_str()), 0);
             EXPECT_EQ(sectors_of(path("bound"), "imd"), image_);
             EXPECT_EQ(read_file(out), old_content);
         }},
        {"file, with a full temporary directory", "the expanded input does not fit",
         "the file, unchanged, and a message that names the directory", Runs::own_mounts,
         [&] {
             if (mount("tavtest", tmp_.path().c_str(), "tmpfs", 0, "size=16k") != 0)
                 GTEST_SKIP() << "no tmpfs";
             ProgramResult r = run("tavconv", {"-otype", "imd", "in.imd.sq", "out"});
             EXPECT_EQ(r.exit_code, 1);
             EXPECT_NE(r.err.find("The temporary directory " + tmp_.path() +
                                  " is full: No space left on device.\n"),
                       std::string::npos)
                 << r.err;
             EXPECT_EQ(read_file(out), old_content);
         }},
        {"file in a directory that takes no new file, with a full temporary directory",
         "the staged output does not fit", "the file, unchanged, and a message that names the directory",
         Runs::own_mounts,
         [&] {
             ScratchDir locked;
             const std::string target = locked.file("out");
             write_file(target, old_content);
             ASSERT_EQ(chmod(target.c_str(), 0666), 0);
             ASSERT_EQ(chmod(locked.path().c_str(), 0755), 0);
             if (mount("tavtest", tmp_.path().c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0)
                 GTEST_SKIP() << "no tmpfs";
             ASSERT_TRUE(tavtest::hand_over(tmp_.path()));
             ASSERT_TRUE(tavtest::hand_over(dir_.path()));
             ASSERT_TRUE(tavtest::hand_over(home_.path()));
             auto expect_named = [&](const std::vector<const char *> &types) {
                 const tavtest::ChildChecks r = tavtest::check_unprivileged([&] {
                     for (const char *type : types) {
                         SCOPED_TRACE(type);
                         ProgramResult conv = convert(type, target);
                         EXPECT_EQ(conv.exit_code, 1);
                         EXPECT_NE(conv.err.find("The temporary directory " + tmp_.path() +
                                                 " is full: No space left on device.\n"),
                                   std::string::npos)
                             << conv.err;
                     }
                 });
                 EXPECT_EQ(r, tavtest::ChildChecks::passed);
                 EXPECT_EQ(read_file(target), old_content);
                 EXPECT_EQ(locked.entries(), std::vector<std::string>{"out"});
             };
             expect_named({"raw", "vorn", "imd", "dsk"});
             // No room at all: the first byte of the staged output fails.
             int fd = open((tmp_.path() + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(fd, 0);
             const Bytes chunk(4096, 0);
             while (write(fd, chunk.data(), chunk.size()) > 0) {
             }
             close(fd);
             expect_named({"raw", "vorn", "imd", "dsk"});
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.target) + ", " + row.fault + ": " + row.survives);
        write_file(out, old_content);
        if (row.runs == Runs::here) {
            row.check();
        } else if (row.runs == Runs::unprivileged) {
            ASSERT_EQ(chmod(out.c_str(), 0444), 0);
            ASSERT_TRUE(tavtest::hand_over(dir_.path()));
            ASSERT_TRUE(tavtest::hand_over(tmp_.path()));
            ASSERT_TRUE(tavtest::hand_over(home_.path()));
            const tavtest::ChildChecks r = tavtest::check_unprivileged(row.check);
            EXPECT_EQ(r, tavtest::ChildChecks::passed);
        } else if (!root) {
            std::printf("Not root: skipped: %s, %s.\n", row.target, row.fault);
        } else {
            const int status = tavtest::in_own_mount_namespace([&] {
                row.check();
                if (__lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0)
                    return 1;
                if (::testing::Test::HasFailure()) return 1;
                return ::testing::Test::IsSkipped() ? int(tavtest::kChildSkipped) : 0;
            });
            if (status == tavtest::kChildSkipped) std::printf("Skipped: %s, %s.\n", row.target, row.fault);
            else EXPECT_EQ(status, 0) << "see the child's messages above";
        }
        // Nothing else is left, beside the output or in TMP.
        EXPECT_TRUE(tmp_.entries().empty());
        for (const std::string &e : dir_.entries())
            EXPECT_EQ(e.find(".tavrin-"), std::string::npos) << e;
        ASSERT_EQ(chmod(out.c_str(), 0644), 0);
        std::filesystem::remove(out);
    }
}

// tavlabel writes a changed image back at close: through a link to the
// file behind it, keeping hard links together and the owner, for every
// type that loads its image into a store.
TEST_F(SafeWriteTest, WriteBackKeepsTheFileItsLinksAndItsOwner)
{
    write_file(path("fat.img"), labelfix::fat_image());
    std::filesystem::create_directory(path("real"));
    // Each type that detection finds (the ones after raw are found only by
    // naming them, which tavlabel does not do), and a squeezed image, which
    // the compression layer writes back.  (SAP holds tracks of 16 sectors
    // only, and so no FAT diskette.)
    const std::vector<std::vector<std::string>> kinds = {
        {"imd"}, {"dsk"},   {"edsk"}, {"apridisk"}, {"copyqm"},       {"tele"},
        {"vornt"}, {"qrst"}, {"imd", "-ocomp", "sq"}};
    for (const std::vector<std::string> &kind : kinds) {
        SCOPED_TRACE(kind.size() > 1 ? kind[0] + " squeezed" : kind[0]);
        std::vector<std::string> args = {"-otype"};
        args.insert(args.end(), kind.begin(), kind.end());
        args.insert(args.end(), {"fat.img", "disc"});
        ASSERT_EQ(run("tavconv", args).exit_code, 0);
        const Bytes original = read_file(path("disc"));

        std::filesystem::rename(path("disc"), path("real/disc"));
        ASSERT_EQ(symlink("real/disc", path("link").c_str()), 0);
        ASSERT_EQ(link(path("real/disc").c_str(), path("twin").c_str()), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(path("real/disc").c_str(), tavtest::kUnprivilegedUser,
                            tavtest::kUnprivilegedGroup),
                      0);
        }
        ASSERT_EQ(chmod(path("real/disc").c_str(), 0604), 0);
        const struct stat before = stat_of(path("real/disc"));

        ProgramResult r = run("tavlabel", {"-bootlabel", "CHANGED", "link"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ProgramResult shown = run("tavlabel", {"twin"});
        EXPECT_NE(shown.out.find("Bootsector label: CHANGED"), std::string::npos) << shown.out;

        const struct stat after = stat_of(path("real/disc"));
        EXPECT_TRUE(S_ISLNK(stat_of(path("link"), false).st_mode));
        EXPECT_EQ(after.st_ino, before.st_ino);   // the same file: twin saw the change
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode & 07777, 0604u);
        EXPECT_NE(read_file(path("real/disc")), original);

        std::vector<std::string> entries = dir_.entries();
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<std::string>{"fat.img", "in.img", "link", "real", "twin"}));
        EXPECT_TRUE(tmp_.entries().empty());
        for (const char *name : {"link", "twin", "real/disc"}) std::filesystem::remove(path(name));
    }
}

// The name of the input may be one that a driver turns into another file:
// a Gotek slot is read from the collection file, a drive from its device.
// What would replace that file, or write what the input reads, is refused
// before the output is made; another slot of the same collection is no
// conflict.
TEST_F(SafeWriteTest, RefusesToWriteTheFileThatADriverNameReads)
{
    std::vector<Bytes> slots;
    for (uint8_t i = 0; i < 4; ++i) {
        slots.push_back(tavtest::make_fat_image(tavtest::kFat1440));
        slots.back()[20000] = uint8_t('A' + i);  // each slot its own disc
    }
    const Bytes &one = slots[0];
    const Bytes collection = tavtest::make_collection(slots, tavtest::kGotekSlot1440);
    write_file(path("coll.img"), collection);
    const std::string drive = path("drive.img");
    write_file(drive, one);
    std::vector<std::vector<std::string>> refused = {
        {"-otype", "raw", "gotek1440:coll.img,0", "coll.img"},
        {"-otype", "raw", "gotek:coll.img,3", "./coll.img"},
        {"-otype", "imd", "-itype", "gotek144", "gotek144:coll.img,1", "coll.img"},
        {"-otype", "gotek", "coll.img", "gotek:coll.img,2"},
        {"-otype", "gotek", "gotek:coll.img,2", "gotek1440:coll.img,2"},   // the very slot
        {"-otype", "gotek72", "gotek:coll.img,1", "gotek72:coll.img,2"},   // overlapping slots
        {"-otype", "raw", "B:", "drive.img"},
    };
    if (geteuid() == 0) {
        // Two nodes of one device are one file.
        ASSERT_EQ(mknod(path("zero-a").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
        ASSERT_EQ(mknod(path("zero-b").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
        refused.push_back({"-otype", "raw", "-itype", "raw", "-format", "pcw720", "zero-a", "zero-b"});
    } else {
        std::printf("Not root: the case of two device nodes is skipped.\n");
    }
    for (const std::vector<std::string> &args : refused) {
        SCOPED_TRACE(args[args.size() - 2] + " to " + args.back());
        RunOptions o = options(dir_.path());
        o.env.push_back({"TAVRIN_DRIVE_B", drive});
        ProgramResult r = tavtest::run_program(program_path("tavconv"), args, o);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "\nOpening: Input and output are the same file.\n");
        EXPECT_NE(r.out.find("Output driver:(null)\n"), std::string::npos) << r.out;
        EXPECT_EQ(read_file(path("coll.img")), collection);
        EXPECT_EQ(read_file(drive), one);
    }
    // Another slot of another collection is no conflict.
    ProgramResult r = run("tavconv", {"-otype", "raw", "gotek:coll.img,1", "slot1.img"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(path("slot1.img")), slots[1]);

    // One slot into another of the same collection: the whole disc is read
    // before anything is written, and every other slot stays as it was.
    r = run("tavconv", {"-otype", "gotek", "gotek:coll.img,0", "gotek:coll.img,2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const Bytes after = read_file(path("coll.img"));
    ASSERT_EQ(after.size(), collection.size());
    auto slot = [](const Bytes &file, size_t n, size_t length) {
        const size_t at = n * tavtest::kGotekSlot1440;
        return Bytes(file.begin() + long(at), file.begin() + long(at + length));
    };
    EXPECT_EQ(slot(after, 2, one.size()), slots[0]);
    for (size_t n : {0u, 1u})
        EXPECT_EQ(slot(after, n, tavtest::kGotekSlot1440), slot(collection, n, tavtest::kGotekSlot1440))
            << "slot " << n;
    EXPECT_EQ(slot(after, 3, one.size()), slots[3]);

    // A conversion into a slot of a collection that does not exist yet,
    // refused: nothing is made.
    write_file(path("noise.img"), Bytes(1000, 0x5A));
    r = run("tavconv", {"-otype", "gotek", "noise.img", "gotek:new.img,1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(std::filesystem::exists(path("new.img")));
}

bool make_read_only(const std::string &dir)
{
    return mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// The temporary file of a compressed image goes to TMP, else TEMP, else
// TMPDIR, else /tmp, and to the current directory only when none of them
// can take it; a plain image needs none of them.
TEST_F(SafeWriteTest, TemporaryDirectoryIsTheFirstThatCanTakeAFile)
{
    ASSERT_EQ(run("tavconv", {"-otype", "imd", "-ocomp", "sq", "in.img", "disc.imd.sq"}).exit_code, 0);
    write_file(path("not-a-dir"), {1});
    const std::string usable = tmp_.path();
    const std::string missing = path("no-such-dir");
    const std::string file = path("not-a-dir");

    struct Case {
        const char *what;
        std::string tmp, temp, tmpdir;
    } cases[] = {
        {"TMP", usable, missing, file},
        {"TEMP", missing, usable, file},
        {"TMPDIR", file, missing, usable},
        {"/tmp", missing, file, missing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions o = options(dir_.path());
        o.env = {{"TAVRIN", std::nullopt}, {"HOME", home_.path()}, {"TMP", c.tmp},
                 {"TEMP", c.temp}, {"TMPDIR", c.tmpdir}};
        ProgramResult r = tavtest::run_program(program_path("tavid"), {"disc.imd.sq"}, o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("IMD"), std::string::npos);
    }

    // /tmp read-only as well: the current directory, and then nowhere.
    if (geteuid() != 0) GTEST_SKIP() << "a read-only /tmp needs a mount namespace, so root";
    for (const char *dir : {"cwd", "log"}) std::filesystem::create_directory(path(dir));
    const int status = tavtest::in_own_mount_namespace([&] {
        if (!make_read_only("/tmp") || !make_read_only(dir_.path()) ||
            mount("tavtest", path("cwd").c_str(), "tmpfs", 0, nullptr) != 0 ||
            mount("tavtest", path("log").c_str(), "tmpfs", 0, nullptr) != 0)
            return int(tavtest::kChildSkipped);
        RunOptions o;
        o.env = {{"TAVRIN", std::nullopt}, {"HOME", home_.path()}, {"TMP", missing},
                 {"TEMP", file}, {"TMPDIR", missing}};
        o.capture_dir = path("log");
        o.cwd = path("cwd");
        ProgramResult here = tavtest::run_program(program_path("tavid"), {path("disc.imd.sq")}, o);
        EXPECT_EQ(here.exit_code, 0) << here.err;

        o.cwd = dir_.path();
        ProgramResult nowhere = tavtest::run_program(program_path("tavid"), {"disc.imd.sq"}, o);
        EXPECT_EQ(nowhere.exit_code, 1);
        EXPECT_NE(nowhere.err.find("Cannot make a temporary file in TMP=" + missing +
                                        " (No such file or directory), TEMP=" + file +
                                        " (Not a directory), TMPDIR=" + missing +
                                        " (No such file or directory), /tmp (Read-only file "
                                        "system) or the current directory (Read-only file "
                                        "system).\n"),
                  std::string::npos)
            << nowhere.err;
        // A plain image needs no temporary file at all.
        ProgramResult plain = tavtest::run_program(program_path("tavid"), {"in.img"}, o);
        EXPECT_EQ(plain.exit_code, 0) << plain.err;
        if (__lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0) return 1;
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (status == tavtest::kChildSkipped) GTEST_SKIP() << "no mount namespace to be had";
    EXPECT_EQ(status, 0) << "see the child's messages above";
}

// The programs work in a directory they cannot write, with none of the
// temporary-directory variables set: detection makes nothing before a
// driver has seen its own signature, and then nothing with a name.
TEST_F(SafeWriteTest, ProgramsWorkInADirectoryTheyCannotWrite)
{
    write_file(path("disc.img"), labelfix::fat_image());
    ASSERT_EQ(run("tavconv", {"-otype", "imd", "disc.img", "disc.imd"}).exit_code, 0);
    ScratchDir out;
    ASSERT_TRUE(tavtest::hand_over(out.path()));
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const tavtest::ChildChecks r = tavtest::check_unprivileged([&] {
        ASSERT_NE(access(dir_.path().c_str(), W_OK), 0);
        RunOptions o;
        o.env = {{"TAVRIN", std::nullopt}, {"HOME", home_.path()}, {"TMP", std::nullopt},
                 {"TEMP", std::nullopt}, {"TMPDIR", std::nullopt}};
        o.cwd = dir_.path();
        for (const char *image : {"disc.img", "disc.imd"}) {
            SCOPED_TRACE(image);
            ProgramResult id = tavtest::run_program(program_path("tavid"), {image}, o);
            EXPECT_EQ(id.exit_code, 0) << id.err;
            ProgramResult label = tavtest::run_program(program_path("tavlabel"), {image}, o);
            EXPECT_EQ(label.exit_code, 0) << label.err;
            EXPECT_NE(label.out.find("FAT12"), std::string::npos) << label.out;
            ProgramResult conv =
                tavtest::run_program(program_path("tavconv"), {image, out.file("copy.vorn")}, o);
            EXPECT_EQ(conv.exit_code, 0) << conv.err;
        }
    });
    EXPECT_EQ(r, tavtest::ChildChecks::passed);
    EXPECT_EQ(out.entries(), std::vector<std::string>{"copy.vorn"});
}

// An existing output that the user may write, in a directory the user
// cannot write: it is replaced in place, and stays the owner's file.
TEST_F(SafeWriteTest, WritableOutputInADirectoryThatTakesNoNewFile)
{
    ScratchDir locked;
    const std::string output = locked.file("out.imd");
    write_file(output, {1, 2, 3});
    ASSERT_EQ(chmod(output.c_str(), 0666), 0);
    ASSERT_EQ(chmod(locked.path().c_str(), 0755), 0);
    ScratchDir tmp;
    ASSERT_TRUE(tavtest::hand_over(tmp.path()));
    ASSERT_TRUE(tavtest::hand_over(dir_.path()));
    const struct stat before = stat_of(output);
    const tavtest::ChildChecks r = tavtest::check_unprivileged([&] {
        if (access(locked.path().c_str(), W_OK) == 0) GTEST_SKIP() << "the directory is writable";
        RunOptions o;
        o.env = {{"TAVRIN", std::nullopt}, {"HOME", home_.path()}, {"TMP", tmp.path()}};
        o.cwd = dir_.path();
        ProgramResult conv =
            tavtest::run_program(program_path("tavconv"), {"-otype", "imd", "in.img", output}, o);
        EXPECT_EQ(conv.exit_code, 0) << conv.err;
    });
    EXPECT_EQ(r, tavtest::ChildChecks::passed);
    EXPECT_EQ(sectors_of(output, "imd"), image_);
    const struct stat after = stat_of(output);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(locked.entries(), std::vector<std::string>{"out.imd"});
    EXPECT_TRUE(tmp.entries().empty());
}

// Whether a process holds a file open under a name that starts with one
// of the prefixes (or is one of the library's memory files).
bool holds_temporary(pid_t pid, const std::vector<std::string> &prefixes)
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        char text[4096];
        ssize_t n = readlink(e.path().c_str(), text, sizeof text - 1);
        if (n <= 0) continue;
        const std::string target(text, size_t(n));
        if (target.find("memfd:tavrin") != std::string::npos) return true;
        for (const std::string &p : prefixes)
            if (target.rfind(p, 0) == 0) return true;
    }
    return false;
}

// A conversion killed while it works leaves the existing output as it was
// and no temporary file anywhere.
TEST_F(SafeWriteTest, KilledConversionLeavesNothingBehind)
{
    // A disc large enough to take a while: 255 cylinders of two 63-sector
    // tracks (16 MB).
    const Bytes big = tavtest::make_fat_image({255, 2, 63, 0xF8, 224, 32, 8});
    write_file(path("big.img"), big);
    const Bytes precious = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};
    write_file(path("out.imd"), precious);

    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(dir_.path().c_str()) != 0) _exit(126);
        setenv("TMP", tmp_.path().c_str(), 1);
        unsetenv("TEMP");
        unsetenv("TMPDIR");
        setenv("HOME", home_.path().c_str(), 1);
        unsetenv("TAVRIN");
        const std::string program = program_path("tavconv");
        execl(program.c_str(), program.c_str(), "-otype", "imd", "big.img", "out.imd", nullptr);
        _exit(127);
    }
    // Kill it as soon as it works on the disc: when it holds a temporary
    // file open (its temporary store past the memory limit, or the staged
    // output, which has no name in the output's directory).
    bool caught = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (std::chrono::steady_clock::now() < give_up) {
        if (holds_temporary(pid, {tmp_.path() + "/", dir_.path() + "/T", dir_.path() + "/#"})) {
            kill(pid, SIGKILL);
            caught = true;
            break;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) break;
    }
    if (caught) waitpid(pid, &status, 0);
    ASSERT_TRUE(caught) << "the conversion ended before it could be killed";
    EXPECT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(read_file(path("out.imd")), precious);
    EXPECT_TRUE(tmp_.entries().empty());
    std::vector<std::string> entries = dir_.entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"big.img", "in.img", "out.imd"}));
}

}  // namespace
