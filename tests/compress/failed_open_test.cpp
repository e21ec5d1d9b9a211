// An open or create that fails after the compression layer has expanded (or
// prepared) its temporary file must remove that file again: a failed open of
// a compressed image leaves nothing behind, neither in TMP nor beside it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "compress_testutil.h"
#include "lzhuf_encoder.h"
#include "open_descriptors.h"
#include "tavrin/compress.h"
#include "tavrin/driver.h"
#include "tavrin/errors.h"

using namespace tavrin;

using comptest::Bytes;

namespace {

class FailedOpen : public ::testing::Test {
protected:
    comptest::ScratchDir dir;

    // A squeezed file holding the bytes, written through the method itself.
    std::string squeezed(const char *name, const std::string &text)
    {
        std::string path = dir.file(name);
        CompressInstance *ci = nullptr;
        EXPECT_EQ(comp_create(&ci, path.c_str(), "sq"), TAV_ERR_NONE);
        if (!ci) return path;
        comptest::write_file(ci->tmpname, Bytes(text.begin(), text.end()));
        EXPECT_EQ(comp_commit(&ci), TAV_ERR_NONE);
        return path;
    }

    std::vector<std::string> left_in_tmp() const { return scratch::file_names(dir.tmp()); }
};

}  // namespace

TEST_F(FailedOpen, ExpandedFileIsRemovedWhenNoDriverTakesIt)
{
    // An IMD signature line and a comment that never ends: the IMD driver
    // finds the file damaged, which ends the detection with that error.
    const std::string damaged_imd = "IMD 1.18: 01/02/2003 04:05:06\r\nno end of comment";
    const std::string squeezed_imd = squeezed("damaged.imd.sq", damaged_imd);
    const std::string squeezed_text = squeezed("text.sq", "neither IMD nor anything else");

    // The same damaged IMD file in Teledisk advanced compression, which
    // expands it into a plain Teledisk file with a broken body.
    const uint8_t header_tail[8] = {0x00, 0x0A, 0x15, 0x00, 0x01, 0x80, 0x00, 0x02};
    const std::string advanced = dir.file("damaged.td0");
    comptest::write_file(advanced, comptest::LzhufEncoder::teledisk_file(
                                       Bytes(damaged_imd.begin(), damaged_imd.end()), header_tail));

    struct Case {
        const char *what;
        std::string path;
        const char *driver, *compression;
        int want;
    } cases[] = {
        {"detected driver fails", squeezed_imd, nullptr, nullptr, TAV_ERR_IMAGE_CORRUPT},
        {"named driver fails", squeezed_imd, "imd", nullptr, TAV_ERR_IMAGE_CORRUPT},
        {"named method, named driver fails", squeezed_imd, "imd", "sq", TAV_ERR_IMAGE_CORRUPT},
        {"named driver rejects", squeezed_text, "imd", nullptr, TAV_ERR_DISC_REJECTED},
        {"no such driver", squeezed_text, "no-such-type", nullptr, TAV_ERR_DRIVER_NOT_FOUND},
        {"advanced Teledisk, detected", advanced, nullptr, nullptr, TAV_ERR_IMAGE_CORRUPT},
        {"advanced Teledisk, named", advanced, "tele", "tdlzh", TAV_ERR_IMAGE_CORRUPT},
    };
    for (const Case &c : cases) {
        // The expanded file may be nameless, so what is left shows as an
        // open descriptor rather than as a file.
        const int descriptors = tavtest::open_descriptors();
        DriverInstance *inst = nullptr;
        EXPECT_EQ(tav_open(&inst, c.path.c_str(), c.driver, c.compression), c.want) << c.what;
        EXPECT_EQ(inst, nullptr) << c.what;
        if (inst) tav_close(&inst);
        EXPECT_EQ(left_in_tmp(), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(tavtest::open_descriptors(), descriptors) << c.what;
    }
    EXPECT_EQ(scratch::file_names(dir.path()),
              (std::vector<std::string>{"damaged.imd.sq", "damaged.td0", "text.sq"}));
}

TEST_F(FailedOpen, PreparedFileIsRemovedWhenTheCreateFails)
{
    const std::string path = dir.file("new.imd.sq");
    // No such type, and a type whose create refuses the name it is given
    // (a Gotek collection is no plain file).
    const std::pair<const char *, int> cases[] = {{"no-such-type", TAV_ERR_DRIVER_NOT_FOUND},
                                                  {"gotek", TAV_ERR_DISC_REJECTED}};
    for (const auto &[driver, want] : cases) {
        const int descriptors = tavtest::open_descriptors();
        DriverInstance *inst = nullptr;
        EXPECT_EQ(tav_create(&inst, path.c_str(), driver, "sq"), want) << driver;
        EXPECT_EQ(inst, nullptr) << driver;
        if (inst) tav_close(&inst);
        EXPECT_EQ(left_in_tmp(), std::vector<std::string>{}) << driver;
        EXPECT_EQ(tavtest::open_descriptors(), descriptors) << driver;
        EXPECT_FALSE(comptest::exists(path)) << driver;
    }
}
