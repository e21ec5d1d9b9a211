// Allocation failures while the configuration files are read: a file is
// taken whole or not at all, so that reading it again after a failure
// cannot give its formats twice (the format numbers follow the list).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config_env.h"
#include "failing_alloc.h"
#include "tavrin/tavrin.h"

namespace {

// The names of the user formats read so far, in the order of their
// numbers (read from the list: a format lookup would load the files).
std::vector<std::string> user_formats()
{
    std::vector<std::string> names;
    for (const FormatEntry *e = tavrin::cfg_user_formats(); e; e = e->next)
        names.push_back(e->name);
    return names;
}

TEST(ConfigAllocationFailure, AFileIsTakenWholeOrNotAtAll)
{
    ConfigEnv env;
    env.write_tavrin("[one]\ndescription=First\ncylinders=40\n"
                     "[two]\ndescription=Second\nheads=1\n");
    env.write_home("[three]\ndescription=Third\nsectors=10\n");
    tavrin::cfg_reset();
    ASSERT_EQ(cfg_load(), TAV_ERR_NONE);
    const std::vector<std::string> all = user_formats();
    ASSERT_EQ(all.size(), 3u);
    for (int64_t n = 0;; ++n) {
        tavrin::cfg_reset();
        failing_alloc::open_window(n);
        const int first = cfg_load();
        const failing_alloc::Outcome outcome = failing_alloc::close_window();
        const size_t read = user_formats().size();
        // Each format read is one block, which stays for the process.
        EXPECT_EQ(outcome.leaked, read) << "allocation " << n;
        if (!outcome.failed) {
            EXPECT_EQ(first, TAV_ERR_NONE);
            EXPECT_EQ(user_formats(), all);
            break;
        }
        // Either file may have failed: what was read stands whole (none,
        // or the first file's two), and the next load adds the rest.
        if (first == TAV_ERR_NONE) {
            EXPECT_EQ(read, 3u) << "allocation " << n;
        } else {
            EXPECT_EQ(first, TAV_ERR_OUT_OF_MEMORY) << "allocation " << n;
            EXPECT_TRUE(read == 0 || read == 2) << "allocation " << n << ": " << read;
        }
        EXPECT_EQ(cfg_load(), TAV_ERR_NONE);
        EXPECT_EQ(user_formats(), all) << "allocation " << n;
    }
    tavrin::cfg_reset();
}

}  // namespace
