// Allocation failures while a temporary file is given a lasting name (what
// keeps a changed disc whose compressed file could not be written): either
// the caller learns the name, or no named file is left.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "compress_testutil.h"
#include "failing_alloc.h"
#include "file_bytes.h"
#include "scratch_dir.h"
#include "tavrin/errors.h"
#include "tavrin/tempfile.h"

using namespace tavrin;

namespace {

TEST(TempfileAllocationFailure, AKeptFileIsAlwaysNamedToTheCaller)
{
    scratch::ScratchDir dir("tavkeep");
    const std::string hint = dir.file("disc.img");
    for (int64_t n = 0;; ++n) {
        TavTemp *temp = nullptr;
        ASSERT_EQ(tav_temp_create(&temp, hint.c_str()), TAV_ERR_NONE);
        ASSERT_EQ(write(tav_temp_fd(temp), "disc", 4), 4);
        char *kept = nullptr;
        failing_alloc::open_window(n);
        const int err = tav_temp_keep(&temp, &kept);
        const failing_alloc::Outcome outcome = failing_alloc::close_window();
        EXPECT_EQ(temp, nullptr);
        const std::vector<std::string> files = scratch::file_names(dir.tmp());
        if (err == TAV_ERR_NONE) {
            ASSERT_NE(kept, nullptr) << "allocation " << n;
            EXPECT_EQ(tavtest::read_file(kept), std::vector<uint8_t>({'d', 'i', 's', 'c'}));
            EXPECT_EQ(files.size(), 1u) << "allocation " << n;
            std::free(kept);
            // The name handed out is the one block that stays.
            EXPECT_EQ(outcome.leaked, 1u) << "allocation " << n;
        } else {
            EXPECT_EQ(err, TAV_ERR_OUT_OF_MEMORY) << "allocation " << n;
            EXPECT_EQ(kept, nullptr);
            EXPECT_TRUE(files.empty()) << "allocation " << n << ": " << files.front();
            EXPECT_EQ(outcome.leaked, 0u) << "allocation " << n;
        }
        for (const std::string &f : files) std::filesystem::remove(dir.tmp() + "/" + f);
        if (!outcome.failed) break;
    }
}

}  // namespace
