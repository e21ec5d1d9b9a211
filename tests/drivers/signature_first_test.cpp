// Every driver that loads its image into a temporary store checks the
// file's signature before it makes anything for the disc, so that a file
// of another format passes on to the next driver whatever the state of
// the temporary directory or of the process's descriptors.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_bytes.h"
#include "scratch_dir.h"
#include "tavrin/tavrin.h"

namespace {

// Lets the process open exactly one more file (the image) while it lives.
class OneSpareDescriptor {
public:
    OneSpareDescriptor()
    {
        getrlimit(RLIMIT_NOFILE, &old_);
        const int first = dup(2), second = dup(2);
        close(first);
        close(second);
        ok_ = first >= 0 && second == first + 1;
        struct rlimit tight = old_;
        tight.rlim_cur = rlim_t(second);
        ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~OneSpareDescriptor() { setrlimit(RLIMIT_NOFILE, &old_); }
    bool ok() const { return ok_; }

private:
    struct rlimit old_;
    bool ok_ = false;
};

TEST(SignatureFirst, AFileOfAnotherFormatIsRejectedBeforeAnythingIsMade)
{
    scratch::ScratchDir dir("tavsig");
    // Too short to be any of these formats, and no signature of any of them.
    const std::string other = dir.file("other.img");
    tavtest::write_file(other, std::vector<uint8_t>(100, 0x5A));
    // (CFI files carry no signature at all: that driver is only ever named.)
    for (const char *driver : {"apridisk", "copyqm", "dc42", "dsk", "edsk", "imd", "jv3", "qrst",
                               "sap", "tele", "vornt"}) {
        SCOPED_TRACE(driver);
        DriverInstance *disc = nullptr;
        int err;
        {
            OneSpareDescriptor limit;
            ASSERT_TRUE(limit.ok());
            err = tav_open(&disc, other.c_str(), driver, "none");
        }
        EXPECT_EQ(err, TAV_ERR_DISC_REJECTED);
        EXPECT_EQ(disc, nullptr);
        if (disc) tav_close(&disc);
    }
    EXPECT_EQ(dir.temp_files(), 0u);
}

}  // namespace
