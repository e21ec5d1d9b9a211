// Allocation failures while a VORN file is created: a create that fails
// removes the file when that create made it and it is a regular file, and
// never an existing file or a device node.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "failing_alloc.h"
#include "file_bytes.h"
#include "scratch_dir.h"
#include "tavrin/tavrin.h"

namespace {

mode_t kind_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST(CreateAllocationFailure, AFailedVornCreateRemovesOnlyAFileItMade)
{
    scratch::ScratchDir dir("tavcreate");
    tavtest::write_file(dir.file("old"), {'o', 'l', 'd'});
    struct Target {
        std::string name;
        mode_t kind_after_failure;  // 0: no file at all
        bool fresh;                 // removed before each try
    };
    std::vector<Target> targets = {{"old", S_IFREG, false}, {"new", 0, true}};
    if (geteuid() == 0) {
        // A private node of the device that takes every write.
        ASSERT_EQ(mknod(dir.file("node").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        targets.push_back({"node", S_IFCHR, false});
    } else {
        std::printf("Not root: the device node case is skipped.\n");
    }
    for (const Target &t : targets) {
        const std::string name = dir.file(t.name);
        int failures = 0;
        for (int64_t n = 0;; ++n) {
            DriverInstance *disc = nullptr;
            if (t.fresh) unlink(name.c_str());
            failing_alloc::open_window(n);
            const int err = tav_create(&disc, name.c_str(), "vorn", nullptr);
            const failing_alloc::Outcome outcome = failing_alloc::close_window();
            if (err == TAV_ERR_NONE) {
                ASSERT_EQ(tav_close(&disc), TAV_ERR_NONE);
            } else {
                ++failures;
                EXPECT_EQ(err, TAV_ERR_OUT_OF_MEMORY) << t.name << ", allocation " << n;
                EXPECT_EQ(kind_of(name), t.kind_after_failure) << t.name << ", allocation " << n << " at " << outcome.failed_site;
            }
            if (!outcome.failed) break;
        }
        EXPECT_GT(failures, 0) << t.name;
    }
}

}  // namespace
