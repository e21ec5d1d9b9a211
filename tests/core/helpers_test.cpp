// The library's small helpers: the errno keeper and first-failure record
// that keep a failure's system error through clean-up, the progress scope,
// and the whole-buffer transfers with their error codes.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/helpers.h"

using namespace tavrin;

namespace {

TEST(Helpers, TheFirstFailureKeepsItsErrnoThroughLaterSteps)
{
    errno = EIO;
    {
        tavrin::ErrnoKeeper keep;
        errno = ENOENT;
    }
    EXPECT_EQ(errno, EIO);

    tavrin::FirstFailure first;
    errno = ENOSPC;
    first.note(TAV_ERR_NONE);  // a step that went well records nothing
    EXPECT_FALSE(first.failed());
    errno = EIO;
    first.note(TAV_ERR_SYSTEM);
    errno = EBADF;
    first.note(TAV_ERR_OUT_OF_MEMORY);  // a later failure neither
    errno = 0;
    EXPECT_EQ(first.code(), TAV_ERR_SYSTEM);
    EXPECT_EQ(first.result(), TAV_ERR_SYSTEM);
    EXPECT_EQ(errno, EIO);

    // Without a failure the result leaves errno as it is.
    tavrin::FirstFailure none;
    errno = EBADF;
    none.note(TAV_ERR_NONE);
    EXPECT_EQ(none.result(), TAV_ERR_NONE);
    EXPECT_EQ(errno, EBADF);
}

std::vector<std::string> g_calls;

void record_report(const char *message) { g_calls.push_back(message ? message : "(null)"); }
void record_end()
{
    g_calls.push_back("end");
    errno = ENOTTY;  // as a program's terminal test may leave it
}

// A scope shows its message once and ends it once, however the step ends,
// without changing the errno the step left; a null message shows nothing.
TEST(Helpers, AProgressScopeEndsItsMessageAndKeepsErrno)
{
    ReportFn old_report = nullptr;
    ReportEndFn old_end = nullptr;
    tav_get_report_funcs(&old_report, &old_end);
    tav_set_report_funcs(record_report, record_end);
    g_calls.clear();
    {
        tavrin::ReportScope progress("Working...");
        errno = EIO;
    }
    EXPECT_EQ(errno, EIO);
    try {
        tavrin::ReportScope progress("Throwing...");
        throw 1;
    } catch (int) {
    }
    {
        tavrin::ReportScope nothing(nullptr);
    }
    tav_set_report_funcs(old_report, old_end);
    EXPECT_EQ(g_calls,
              (std::vector<std::string>{"Working...", "end", "Throwing...", "end"}));
}

TEST(Helpers, WholeBufferTransfersSayHowTheyFailed)
{
    char bytes[4] = {'a', 'b', 'c', 'd'};
    char back[8] = {};
    FILE *in = fmemopen(bytes, sizeof bytes, "r");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(tavrin::read_exact(in, back, 0), TAV_ERR_NONE);
    EXPECT_EQ(tavrin::read_exact(in, back, 3), TAV_ERR_NONE);
    EXPECT_EQ(std::string(back, 3), "abc");
    EXPECT_EQ(tavrin::read_exact(in, back, 2), TAV_ERR_IMAGE_CORRUPT);  // one byte left
    // A stream open for reading only cannot take a write.
    EXPECT_EQ(tavrin::write_exact(in, bytes, 1), TAV_ERR_SYSTEM);
    std::fclose(in);

    char room[4] = {};
    FILE *out = fmemopen(room, sizeof room, "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(tavrin::write_exact(out, "xy", 2), TAV_ERR_NONE);
    EXPECT_EQ(tavrin::write_exact(out, "", 0), TAV_ERR_NONE);
    // A stream open for writing only cannot give a read.
    EXPECT_EQ(tavrin::read_exact(out, back, 1), TAV_ERR_SYSTEM);
    std::fclose(out);
}

}  // namespace
