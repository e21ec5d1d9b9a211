// The library's diagnostic messages: standard error by default, or the
// routine an embedding program sets, each message whole and with its text
// unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "scratch_dir.h"
#include "tavrin/boundary.h"
#include "tavrin/store/limits.h"
#include "tavrin/tavrin.h"
#include "terminal.h"

using namespace tavrin;

namespace {

std::vector<std::string> taken;
void take(const char *text) { taken.push_back(text); }

class Messages : public testing::Test {
protected:
    void SetUp() override { taken.clear(); }
    void TearDown() override { tav_set_message_func(nullptr); }
};

TEST_F(Messages, GoToTheRoutineSetInPlaceOfStandardError)
{
    EXPECT_EQ(tav_get_message_func(), nullptr);
    tav_set_message_func(take);
    EXPECT_EQ(tav_get_message_func(), &take);
    const std::string long_text(3000, 'z');
    const std::string err = tavtest::written_to_file(stderr, [&] {
        // A refusal is formatted in pieces and arrives as one message.
        EXPECT_EQ(vstore_refuse("IMD", "a.imd", "cylinder %u has %u sectors", 3u, 10u),
                  TAV_ERR_DISC_UNSUITABLE);
        tav_message("%s\n", long_text.c_str());
    });
    EXPECT_EQ(err, "");
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], "Cannot write IMD file a.imd: cylinder 3 has 10 sectors.\n");
    EXPECT_EQ(taken[1], long_text + "\n");

    // Without a routine the same text goes to standard error.
    tav_set_message_func(nullptr);
    EXPECT_EQ(tavtest::written_to_file(stderr, [] {
                  vstore_refuse("IMD", "a.imd", "cylinder %u has %u sectors", 3u, 10u);
              }),
              "Cannot write IMD file a.imd: cylinder 3 has 10 sectors.\n");
    EXPECT_EQ(taken.size(), 2u);
}

// A driver's message about a damaged image reaches the routine too.
TEST_F(Messages, ADriversMessageAboutADamagedImage)
{
    scratch::ScratchDir dir("tavmsg");
    const std::string name = dir.file("bad.imd");
    // One track of one sector whose status byte no IMD version defines.
    std::string file = "IMD 1.18: 24/12/1999 10:20:30\r\n\x1A";
    file += std::string("\x00\x00\x00\x01\x01\x01\x09", 7);
    tavtest::write_file(name, std::vector<uint8_t>(file.begin(), file.end()));
    tav_set_message_func(take);
    DriverInstance *disc = nullptr;
    const std::string err = tavtest::written_to_file(stderr, [&] {
        EXPECT_EQ(tav_open(&disc, name.c_str(), "imd", nullptr), TAV_ERR_IMAGE_CORRUPT);
    });
    EXPECT_EQ(disc, nullptr);
    EXPECT_EQ(err, "");
    EXPECT_EQ(taken, std::vector<std::string>{"Unsupported IMD status 0x09\n"});
}

}  // namespace
