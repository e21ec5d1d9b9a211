// Temporary files, creating image files and rewrites: what is left at the
// name and in the file behind it for each kind of target, where temporary
// files go, and which file a disc name opens.
//
// Device nodes are made with mknod inside the scratch directory (root
// only); no test writes to a device of the system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "names/disc_names.h"
#include "file_attributes.h"
#include "file_bytes.h"
#include "file_size_limit.h"
#include "mount_namespace.h"
#include "scratch_dir.h"
#include "unprivileged.h"
#include "tavrin/errors.h"
#include "tavrin/store.h"
#include "tavrin/rewrite.h"
#include "tavrin/tempfile.h"

using namespace tavrin;

namespace {

using Bytes = std::vector<uint8_t>;
using tavtest::read_file;
using tavtest::write_file;

const Bytes kOld = {'o', 'l', 'd'};

Bytes new_content(size_t n = 10000)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

struct stat stat_of(const std::string &path, bool follow = true)
{
    struct stat st{};
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) st.st_mode = 0;
    return st;
}

// Writes content through a rewrite of target and commits it.
int rewrite(const std::string &target, const Bytes &content, unsigned flags = 0)
{
    TavRewrite *rw = nullptr;
    int err = tav_rewrite_begin(&rw, target.c_str(), "wb", flags);
    if (err) return err;
    FILE *fp = tav_rewrite_stream(rw);
    if (std::fwrite(content.data(), 1, content.size(), fp) != content.size()) {
        tav_rewrite_abort(&rw);
        return TAV_ERR_SYSTEM;
    }
    return tav_rewrite_commit(&rw);
}

std::string link_text(const std::string &path)
{
    char text[4096];
    ssize_t n = readlink(path.c_str(), text, sizeof text);
    return n > 0 ? std::string(text, size_t(n)) : std::string();
}

class Tempfile : public testing::Test {
protected:
    scratch::ScratchDir dir{"tavtemp"};
    std::string path(const std::string &name) const { return dir.file(name); }
    // Only the given names in the scratch directory, and nothing in TMP.
    void expect_only(std::vector<std::string> names) const
    {
        names.push_back("tmp");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(scratch::entry_names(dir.path()), names);
        EXPECT_EQ(dir.temp_files(), 0u);
    }
};

TEST_F(Tempfile, RewriteReplacesARegularFileKeepingItsOwnerAndMode)
{
    const std::string target = path("disc");
    write_file(target, kOld);
    ASSERT_EQ(chmod(target.c_str(), 0604), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(target.c_str(), tavtest::kUnprivilegedUser, tavtest::kUnprivilegedGroup), 0);
    }
    const struct stat before = stat_of(target);
    ASSERT_EQ(rewrite(target, new_content()), TAV_ERR_NONE);
    const struct stat after = stat_of(target);
    EXPECT_EQ(read_file(target), new_content());
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    expect_only({"disc"});

    // An abandoned rewrite leaves the file as it was and nothing else.
    TavRewrite *rw = nullptr;
    ASSERT_EQ(tav_rewrite_begin(&rw, target.c_str(), "wb", 0), TAV_ERR_NONE);
    std::fputs("half", tav_rewrite_stream(rw));
    errno = EIO;
    tav_rewrite_abort(&rw);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(rw, nullptr);
    EXPECT_EQ(read_file(target), new_content());
    expect_only({"disc"});
}

TEST_F(Tempfile, RewriteFollowsLinksAndKeepsHardLinksTogether)
{
    std::filesystem::create_directory(path("real"));
    write_file(path("real/disc"), kOld);
    ASSERT_EQ(symlink("real/disc", path("link").c_str()), 0);
    ASSERT_EQ(symlink("link", path("chain").c_str()), 0);

    // Through two links: the file behind them is replaced in its own
    // directory, and both links stay.
    ASSERT_EQ(rewrite(path("chain"), new_content(30)), TAV_ERR_NONE);
    EXPECT_EQ(link_text(path("chain")), "link");
    EXPECT_EQ(link_text(path("link")), "real/disc");
    EXPECT_EQ(read_file(path("real/disc")), new_content(30));
    EXPECT_EQ(scratch::entry_names(path("real")), std::vector<std::string>{"disc"});

    ASSERT_EQ(link(path("real/disc").c_str(), path("twin").c_str()), 0);
    const ino_t ino = stat_of(path("real/disc")).st_ino;

    ASSERT_EQ(rewrite(path("link"), new_content(100)), TAV_ERR_NONE);
    EXPECT_EQ(link_text(path("link")), "real/disc");
    EXPECT_EQ(read_file(path("twin")), new_content(100));
    EXPECT_EQ(stat_of(path("real/disc")).st_ino, ino);   // copied in place: links stay one file
    EXPECT_EQ(stat_of(path("real/disc")).st_nlink, 2u);

    ASSERT_EQ(rewrite(path("twin"), new_content(50)), TAV_ERR_NONE);
    EXPECT_EQ(read_file(path("real/disc")), new_content(50));   // shorter: cut to size
    EXPECT_EQ(stat_of(path("twin")).st_ino, ino);

    // A link that leads nowhere yet: the file behind it is made.
    ASSERT_EQ(symlink("real/new", path("dangling").c_str()), 0);
    ASSERT_EQ(rewrite(path("dangling"), kOld), TAV_ERR_NONE);
    EXPECT_EQ(link_text(path("dangling")), "real/new");
    EXPECT_EQ(read_file(path("real/new")), kOld);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(stat_of(path("real/new")).st_mode & 07777, 0666u & ~mask);
    EXPECT_EQ(scratch::entry_names(path("real")), (std::vector<std::string>{"disc", "new"}));
    expect_only({"chain", "dangling", "link", "real", "twin"});
}

TEST_F(Tempfile, RewriteWritesDevicesAndFifosInPlace)
{
    // A FIFO: the stream goes to its reader; a writer that seeks is refused
    // before anything is opened.
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    TavRewrite *rw = nullptr;
    EXPECT_EQ(tav_rewrite_begin(&rw, fifo.c_str(), "wb", TAV_REWRITE_SEEKS), TAV_ERR_SYSTEM);
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot write " + fifo +
                  ": it cannot seek, and this image type must seek while it is written.\n");
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(rewrite(fifo, kOld), TAV_ERR_NONE);
    uint8_t got[16] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 3);
    EXPECT_EQ(Bytes(got, got + 3), kOld);
    close(reader);
    EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));

    if (geteuid() != 0) GTEST_SKIP() << "device nodes need root";
    const std::string null = path("null"), full = path("full");
    ASSERT_EQ(mknod(null.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
    EXPECT_EQ(rewrite(null, new_content()), TAV_ERR_NONE);
    EXPECT_EQ(rewrite(null, new_content(), TAV_REWRITE_SEEKS), TAV_ERR_NONE);
    EXPECT_EQ(rewrite(full, new_content()), TAV_ERR_SYSTEM);
    EXPECT_EQ(errno, ENOSPC);
    for (const std::string &node : {null, full}) {
        const struct stat st = stat_of(node, false);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << node;
        EXPECT_EQ(major(st.st_rdev), 1u);
    }
    expect_only({"fifo", "full", "null"});
}

TEST_F(Tempfile, FreshTargetsAndUnnamedFilesAreWrittenInPlace)
{
    const std::string target = path("made");
    write_file(target, kOld);
    const ino_t ino = stat_of(target).st_ino;
    ASSERT_EQ(rewrite(target, new_content(), TAV_REWRITE_FRESH), TAV_ERR_NONE);
    EXPECT_EQ(stat_of(target).st_ino, ino);
    EXPECT_EQ(read_file(target), new_content());

    // A temporary file reached through /proc: it has no name to rename to.
    TavTemp *temp = nullptr;
    ASSERT_EQ(tav_temp_create(&temp, target.c_str()), TAV_ERR_NONE);
    const std::string name = tav_temp_name(temp);
    ASSERT_EQ(rewrite(name, kOld), TAV_ERR_NONE);
    EXPECT_EQ(read_file(name), kOld);
    tav_temp_discard(&temp);
    expect_only({"made"});
}

// Without root's privileges a rename cannot keep another user's ownership,
// and a directory of another user takes no new file: the new content is
// then copied over the file, which stays the owner's.
TEST_F(Tempfile, RewriteCopiesInPlaceWhereARenameCannotKeepTheFile)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs files of two users";
    const std::string mine = path("mine"), theirs = path("mine/theirs");
    const std::string locked = path("locked"), inside = path("locked/disc");
    std::filesystem::create_directory(mine);
    std::filesystem::create_directory(locked);
    write_file(theirs, kOld);
    write_file(inside, kOld);
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    ASSERT_EQ(chmod(inside.c_str(), 0666), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
    ASSERT_EQ(chown(mine.c_str(), tavtest::kUnprivilegedUser, tavtest::kUnprivilegedGroup), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(tavtest::hand_over(dir.tmp()));
    const ino_t theirs_ino = stat_of(theirs).st_ino, inside_ino = stat_of(inside).st_ino;

    const tavtest::ChildChecks r = tavtest::check_unprivileged([&] {
        EXPECT_EQ(rewrite(theirs, new_content()), TAV_ERR_NONE);
        EXPECT_EQ(rewrite(inside, new_content(20)), TAV_ERR_NONE);
    });
    EXPECT_EQ(r, tavtest::ChildChecks::passed);
    for (const auto &[file, ino, content] :
         {std::tuple{theirs, theirs_ino, new_content()}, std::tuple{inside, inside_ino, new_content(20)}}) {
        SCOPED_TRACE(file);
        const struct stat st = stat_of(file);
        EXPECT_EQ(st.st_ino, ino);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(read_file(file), content);
    }
    EXPECT_EQ(scratch::entry_names(mine), std::vector<std::string>{"theirs"});
    EXPECT_EQ(scratch::entry_names(locked), std::vector<std::string>{"disc"});
    EXPECT_EQ(dir.temp_files(), 0u);
}

// A copy over the file that fails may have damaged it: the new content is
// kept beside it, and a message says where.
TEST_F(Tempfile, FailedCopyKeepsTheNewContent)
{
    const std::string target = path("disc");
    write_file(target, kOld);
    ASSERT_EQ(link(target.c_str(), path("twin").c_str()), 0);
    TavRewrite *rw = nullptr;
    ASSERT_EQ(tav_rewrite_begin(&rw, target.c_str(), "wb", 0), TAV_ERR_NONE);
    const Bytes content = new_content(20000);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), tav_rewrite_stream(rw)), content.size());
    ASSERT_EQ(std::fflush(tav_rewrite_stream(rw)), 0);

    // No file may grow past 4096 bytes while the copy runs.
    int err, saved;
    std::string note;
    {
        tavtest::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        testing::internal::CaptureStderr();
        err = tav_rewrite_commit(&rw);
        saved = errno;
        note = testing::internal::GetCapturedStderr();
    }

    EXPECT_EQ(err, TAV_ERR_SYSTEM);
    EXPECT_EQ(saved, EFBIG);
    std::vector<std::string> names = scratch::entry_names(dir.path());
    ASSERT_EQ(names.size(), 4u) << note;   // disc, its kept content, tmp, twin
    const std::string kept = path(names[1]);
    EXPECT_EQ(names[1].rfind("disc.tavrin-", 0), 0u) << names[1];
    EXPECT_EQ(read_file(kept), content);
    EXPECT_EQ(note, target + " was not written completely; the new image is kept in " + kept + "\n");
}

// Begins a rewrite of target with content written and flushed, ready for
// its commit; null when that fails.
TavRewrite *rewrite_ready(const std::string &target, const Bytes &content)
{
    TavRewrite *rw = nullptr;
    if (tav_rewrite_begin(&rw, target.c_str(), "wb", 0) != TAV_ERR_NONE) return nullptr;
    FILE *fp = tav_rewrite_stream(rw);
    if (std::fwrite(content.data(), 1, content.size(), fp) != content.size() || std::fflush(fp) != 0)
        tav_rewrite_abort(&rw);
    return rw;
}

// The names in dir that start with prefix.
std::vector<std::string> names_starting(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> found;
    for (const std::string &n : scratch::entry_names(dir))
        if (n.rfind(prefix, 0) == 0) found.push_back(n);
    return found;
}

// A copy over a hard-linked file that grows, stopped part way: by a kill
// (the process dies at the first write past a file-size limit, in the
// middle of the copy) and by a file system without room for the new
// length.  Either the file is as it was, or the complete new image has a
// name beside it.
TEST_F(Tempfile, CopyOverLosesNeitherTheOldNorTheNewImage)
{
    const std::string target = path("disc");
    Bytes old_image = new_content(8192);
    std::reverse(old_image.begin(), old_image.end());
    const Bytes image = new_content(300000);

    // Killed while the copy runs.
    write_file(target, old_image);
    ASSERT_EQ(link(target.c_str(), path("twin").c_str()), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        TavRewrite *rw = rewrite_ready(target, image);
        if (!rw) _exit(2);
        std::signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit = {65536, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        tav_rewrite_commit(&rw);
        _exit(4);  // the copy went past the limit: never reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    std::vector<std::string> kept = names_starting(dir.path(), "disc.tavrin-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(path(kept[0])), image);
    EXPECT_EQ(read_file(path("twin")).size(), 65536u);  // the copy had begun
    std::filesystem::remove(path(kept[0]));
    std::filesystem::remove(path("twin"));
    std::filesystem::remove(target);

    // No room for the new length: refused before the file changes.
    if (geteuid() != 0) GTEST_SKIP() << "a small file system needs a mount namespace, so root";
    const std::string small = path("small");
    std::filesystem::create_directory(small);
    const int result = tavtest::in_own_mount_namespace([&] {
        if (mount("tavtest", small.c_str(), "tmpfs", 0, "size=480k") != 0)
            return int(tavtest::kChildSkipped);
        const std::string disc = small + "/disc";
        write_file(disc, old_image);
        if (link(disc.c_str(), (small + "/twin").c_str()) != 0) return 10;
        TavRewrite *rw = rewrite_ready(disc, image);  // fits once, not twice
        if (!rw) return 11;
        testing::internal::CaptureStderr();
        const int err = tav_rewrite_commit(&rw);
        const int saved = errno;
        const std::string note = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, TAV_ERR_SYSTEM);
        EXPECT_EQ(saved, ENOSPC);
        EXPECT_EQ(read_file(small + "/twin"), old_image);
        EXPECT_EQ(scratch::entry_names(small), (std::vector<std::string>{"disc", "twin"}));
        EXPECT_EQ(note, disc + " was not written: there is no room for its new image of 300000 "
                               "bytes (No space left on device)\n");
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (result == tavtest::kChildSkipped) GTEST_SKIP() << "no mount namespace or tmpfs to be had";
    EXPECT_EQ(result, 0) << "see the child's messages above";
}

// A change in place whose way back fails too keeps the old bytes under the
// name that the message gives; the caller's error and errno stand.
TEST_F(Tempfile, PatchThatCannotBePutBackKeepsTheOldBytes)
{
    const std::string target = path("coll");
    const Bytes old = new_content(200000);
    write_file(target, old);
    int fd = open(target.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TavPatch *patch = nullptr;
    ASSERT_EQ(tav_patch_begin(&patch, target.c_str(), fd, 70000, 100000), TAV_ERR_NONE);
    const Bytes junk(150000, 0xE5);
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 70000), ssize_t(junk.size()));
    // The descriptor can no longer write.
    int reading = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(dup2(reading, fd), fd);
    close(reading);
    testing::internal::CaptureStderr();
    errno = EFBIG;
    EXPECT_EQ(tav_patch_end(&patch, TAV_ERR_SYSTEM), TAV_ERR_SYSTEM);
    EXPECT_EQ(errno, EFBIG);
    const std::string note = testing::internal::GetCapturedStderr();
    close(fd);
    const std::vector<std::string> names = scratch::entry_names(dir.path());
    ASSERT_EQ(names.size(), 3u) << note;  // coll, its old bytes, tmp
    const std::string kept = path(names[1]);
    EXPECT_EQ(names[1].rfind("coll.tavrin-", 0), 0u) << names[1];
    EXPECT_TRUE(read_file(kept) == Bytes(old.begin() + 70000, old.begin() + 170000));
    EXPECT_EQ(note, target + " could not be put back as it was (Bad file descriptor): its old "
                             "100000 bytes from offset 70000 are kept in " + kept + "\n");
}

// A file that the caller could not open for writing is not replaced.
TEST_F(Tempfile, RewriteRefusesAFileTheCallerMayNotWrite)
{
    const std::string target = path("disc");
    write_file(target, kOld);
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    ASSERT_TRUE(tavtest::hand_over(dir.path()));
    const ino_t ino = stat_of(target).st_ino;
    const tavtest::ChildChecks r = tavtest::check_unprivileged([&] {
        EXPECT_EQ(tav_rewrite_check(target.c_str()), TAV_ERR_SYSTEM);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(rewrite(target, new_content()), TAV_ERR_SYSTEM);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(tav_rewrite_check(path("new").c_str()), TAV_ERR_NONE);
    });
    EXPECT_EQ(r, tavtest::ChildChecks::passed);
    EXPECT_EQ(read_file(target), kOld);
    EXPECT_EQ(stat_of(target).st_ino, ino);
    expect_only({"disc"});
}

// A replaced file keeps its extended attributes, its ACL and its inode
// flags.
TEST_F(Tempfile, RewriteKeepsAttributesAclAndInodeFlags)
{
    const std::string target = path("disc");
    write_file(target, kOld);
    if (setxattr(target.c_str(), "user.origin", "scanned", 7, 0) != 0)
        GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    ASSERT_EQ(chmod(target.c_str(), 0660), 0);
    const Bytes acl = tavtest::access_acl(tavtest::kUnprivilegedUser);
    ASSERT_EQ(setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
        << std::strerror(errno);
    int flags = 0;
    bool has_flags = false;
    {
        int fd = open(target.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_NOATIME_FL;
            has_flags = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
    }
    const struct stat before = stat_of(target);

    ASSERT_EQ(rewrite(target, new_content()), TAV_ERR_NONE);
    EXPECT_EQ(read_file(target), new_content());
    EXPECT_EQ(tavtest::attribute(target, "user.origin"), Bytes({'s', 'c', 'a', 'n', 'n', 'e', 'd'}));
    EXPECT_EQ(tavtest::attribute(target, "system.posix_acl_access"), acl);
    EXPECT_EQ(stat_of(target).st_mode, before.st_mode);
    if (has_flags) {
        int fd = open(target.c_str(), O_RDONLY);
        int now = 0;
        EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &now), 0);
        EXPECT_EQ(now, flags);
        close(fd);
    }
    expect_only({"disc"});

    // An attribute that the user cannot give a new file (a file
    // capability): the content is copied over the file instead.
    if (geteuid() != 0) GTEST_SKIP() << "a file capability needs root";
    const std::string capable = path("capable");
    write_file(capable, kOld);
    ASSERT_TRUE(tavtest::hand_over(dir.path()));
    const uint8_t capability[20] = {0, 0, 0, 2, 0, 4, 0, 0};  // revision 2, CAP_NET_BIND_SERVICE
    ASSERT_EQ(setxattr(capable.c_str(), "security.capability", capability, sizeof capability, 0), 0)
        << std::strerror(errno);
    const ino_t ino = stat_of(capable).st_ino;
    const tavtest::ChildChecks r = tavtest::check_unprivileged([&] {
        EXPECT_EQ(rewrite(capable, new_content(40)), TAV_ERR_NONE);
    });
    EXPECT_EQ(r, tavtest::ChildChecks::passed);
    EXPECT_EQ(stat_of(capable).st_ino, ino);
    EXPECT_EQ(read_file(capable), new_content(40));
    expect_only({"capable", "disc"});
}

TEST_F(Tempfile, CreatingAnImageRemovesOnlyWhatItMade)
{
    struct Made {
        int fd = -1;
        unsigned what = 0;
    };
    auto create = [](const std::string &name, unsigned flags, Made *m) {
        return tav_create_open(name.c_str(), flags, &m->fd, &m->what);
    };

    // A new file goes again after a failure; an existing one stays, emptied.
    Made m;
    ASSERT_EQ(create(path("new"), 0, &m), TAV_ERR_NONE);
    EXPECT_EQ(m.what, TAV_CREATED_NEW);
    tav_create_undo(path("new").c_str(), m.fd, m.what);
    EXPECT_EQ(stat_of(path("new")).st_mode, 0u);

    write_file(path("old"), kOld);
    ASSERT_EQ(create(path("old"), TAV_CREATE_SEEKS, &m), TAV_ERR_NONE);
    EXPECT_EQ(m.what, 0u);
    tav_create_undo(path("old").c_str(), m.fd, m.what);
    EXPECT_EQ(read_file(path("old")).size(), 0u);

    // A FIFO is neither opened nor truncated; a type that seeks is refused.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(create(path("fifo"), 0, &m), TAV_ERR_NONE);
    EXPECT_EQ(m.fd, -1);
    EXPECT_EQ(m.what, TAV_CREATED_SPECIAL);
    testing::internal::CaptureStderr();
    EXPECT_EQ(create(path("fifo"), TAV_CREATE_SEEKS, &m), TAV_ERR_SYSTEM);
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(path("fifo") + ": it cannot seek"),
              std::string::npos);
    EXPECT_EQ(create(dir.path(), 0, &m), TAV_ERR_SYSTEM);
    EXPECT_EQ(errno, EISDIR);

    if (geteuid() == 0) {
        ASSERT_EQ(mknod(path("null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        ASSERT_EQ(create(path("null"), TAV_CREATE_SEEKS, &m), TAV_ERR_NONE);
        EXPECT_EQ(m.what, TAV_CREATED_SPECIAL);
        EXPECT_GE(m.fd, 0);
        tav_create_undo(path("null").c_str(), m.fd, m.what | TAV_CREATED_NEW);
        EXPECT_TRUE(S_ISCHR(stat_of(path("null")).st_mode));
    }
    EXPECT_EQ(dir.temp_files(), 0u);
}

// The three variables that name the temporary directory, set by each test
// itself and put back as they were at the end.
class TempDirs : public Tempfile {
protected:
    tavtest::ScopedEnv tmp_{"TMP", std::nullopt}, temp_{"TEMP", std::nullopt},
        tmpdir_{"TMPDIR", std::nullopt};
};

TEST_F(TempDirs, TheFirstDirectoryThatTakesAFileIsUsed)
{
    write_file(path("file"), kOld);
    const std::string good = dir.tmp(), missing = path("none"), file = path("file");
    struct Case {
        const char *what;
        const char *tmp, *temp, *tmpdir;
        std::string expected;
    } cases[] = {
        {"TMP", good.c_str(), missing.c_str(), nullptr, good},
        {"TEMP", missing.c_str(), good.c_str(), file.c_str(), good},
        {"TMPDIR", file.c_str(), nullptr, good.c_str(), good},
        {"/tmp", missing.c_str(), file.c_str(), missing.c_str(), "/tmp"},
        {"/tmp, none set", nullptr, nullptr, nullptr, "/tmp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &[var, value] :
             {std::pair{"TMP", c.tmp}, std::pair{"TEMP", c.temp}, std::pair{"TMPDIR", c.tmpdir}}) {
            if (value)
                setenv(var, value, 1);
            else
                unsetenv(var);
        }
        TavTemp *temp = nullptr;
        ASSERT_EQ(tav_temp_create(&temp, "disc.imd"), TAV_ERR_NONE);
        // Unnamed where the system allows it: /proc shows where it lives.
        const std::string where = link_text(tav_temp_name(temp));
        EXPECT_EQ(where.rfind(c.expected + "/", 0), 0u) << where;
        EXPECT_EQ(dir.temp_files(), 0u);
        char *kept = nullptr;
        ASSERT_EQ(tav_temp_keep(&temp, &kept), TAV_ERR_NONE);
        EXPECT_EQ(std::string(kept).rfind(c.expected + "/disc.imd.tavrin-", 0), 0u) << kept;
        std::remove(kept);
        std::free(kept);
    }
}

// A temporary store lives in the process's memory until it grows past the
// limit, then in the temporary directory, still without a name.
TEST_F(TempDirs, LargeTemporaryStoreMovesToTheTemporaryDirectory)
{
    setenv("TMP", dir.tmp().c_str(), 1);
    BlockStore *s = nullptr;
    ASSERT_EQ(vstore_create(&s, nullptr, VSTORE_TYPE_DSK2), TAV_ERR_NONE);
    EXPECT_STREQ(vstore_name(s), "");
    Bytes block(65535);
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; uint64_t(i) * block.size() <= TAV_TEMP_MEMORY_LIMIT + (1u << 20); ++i) {
        block[0] = static_cast<uint8_t>(i);
        uint32_t off = 0;
        ASSERT_EQ(vstore_add_block(s, &off, nullptr, block.data(), uint16_t(block.size())), 0);
        offsets.push_back(off);
    }
    ASSERT_EQ(vstore_sync(s), 0);
    const std::string name = vstore_name(s);
    EXPECT_EQ(link_text(name).rfind(dir.tmp() + "/", 0), 0u) << link_text(name);
    EXPECT_EQ(dir.temp_files(), 0u);
    // Everything written before the move is still there.
    Bytes got(block.size());
    for (size_t i : {size_t(0), offsets.size() / 2, offsets.size() - 1}) {
        uint16_t length = uint16_t(got.size());
        ASSERT_EQ(vstore_get_block(s, offsets[i], nullptr, got.data(), &length), 0);
        EXPECT_EQ(got[0], uint8_t(i));
    }
    ASSERT_EQ(vstore_close(&s), 0);
    EXPECT_EQ(dir.temp_files(), 0u);
}

TEST(DiscNames, TheFileThatANameOpens)
{
    const tavtest::ScopedEnv drive_b("TAVRIN_DRIVE_B", "/tmp/drive-b.img");
    struct Case {
        const char *name, *driver, *expected;
    } cases[] = {
        {"disc.img", nullptr, "disc.img"},
        {"disc.img", "imd", "disc.img"},
        {"gotek:coll.img,3", nullptr, "coll.img"},
        {"gotek1440:dir/coll.img,12abc", "gotek", "dir/coll.img"},
        {"gotek72:coll.img,0", nullptr, "coll.img"},
        {"gotek720:coll.img,0", "gotek720", "coll.img"},
        {"gotek72:coll.img,0", "gotek", ""},         // the wrong class takes no such name
        {"gotek:coll.img", nullptr, "gotek:coll.img"},   // no slot: a file of that name
        {"gotek:coll.img,1000", nullptr, "gotek:coll.img,1000"},
        {"gotek:coll.img,3", "raw", "gotek:coll.img,3"},
        {"B:", "floppy", "/tmp/drive-b.img"},
        {"b:", "int25", "/tmp/drive-b.img"},
        {"Q:", "int25", ""},
        {"Q:", nullptr, "Q:"},                       // no drive: the file drivers try the name
        {"disc.img", "floppy", ""},
        {"serial:0,9600,disc.img", nullptr, ""},
        {"serial:0,9600,disc.img", "remote", ""},
        {"disc.img", "nosuch", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tavrin::disc_file_path(c.name, c.driver), c.expected)
            << c.name << " " << (c.driver ? c.driver : "(detect)");
    // A drive that is there is found by detection too.
    scratch::ScratchDir dir("tavdrive");
    write_file(dir.file("b.img"), kOld);
    const tavtest::ScopedEnv found_b("TAVRIN_DRIVE_B", dir.file("b.img"));
    EXPECT_EQ(tavrin::disc_file_path("B:", nullptr), dir.file("b.img"));
}

}  // namespace
