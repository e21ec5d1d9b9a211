/* Test helper: disc images whose every sector tells where it lies, so
 * that a sector read from or written to the wrong place shows in the
 * image file's bytes. */
#ifndef TAVRIN_TESTS_ACCESS_IMAGE_H
#define TAVRIN_TESTS_ACCESS_IMAGE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "access_env.h"
#include "tavrin/core/bytes.h"
#include "tavrin/driver.h"

using namespace tavrin;

namespace access_test {

/* count sectors of size bytes; sector i holds i (little-endian) in its
 * first two bytes and i's low byte, inverted, after them. */
inline std::vector<uint8_t> numbered_image(uint32_t count, uint16_t size = 512)
{
    std::vector<uint8_t> image((size_t)count * size);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t *s = &image[(size_t)i * size];
        for (uint16_t j = 0; j < size; ++j) s[j] = (uint8_t)~i;
        vstore_put_le16((uint16_t)i, s);
    }
    return image;
}

/* The fields of a FAT boot sector's parameter block that give a volume's
 * layout. */
inline void put_bpb(std::vector<uint8_t> &image, uint16_t bps, uint16_t spt, uint16_t heads,
                    uint32_t total)
{
    vstore_put_le16(bps, &image[11]);
    vstore_put_le16(total <= 0xFFFF ? (uint16_t)total : 0, &image[19]);
    vstore_put_le16(spt, &image[24]);
    vstore_put_le16(heads, &image[26]);
    vstore_put_le32(total <= 0xFFFF ? 0 : total, &image[32]);
}

/* The bytes of sector i of an image. */
inline std::vector<uint8_t> sector_of(const std::vector<uint8_t> &image, uint32_t i,
                                      uint16_t size = 512)
{
    auto at = image.begin() + (long)i * size;
    return std::vector<uint8_t>(at, at + size);
}

/* An image file playing a drive letter, opened with a driver that tries
 * each sector once; closed (when the test has not) and removed at the end. */
class ImageDrive {
public:
    ImageDrive(char letter, const char *driver, const std::vector<uint8_t> &image)
        : letter_(letter), driver_(driver), file_(image),
          env_((std::string("TAVRIN_DRIVE_") + letter).c_str(), file_.path())
    {
        reopen();
    }
    ~ImageDrive()
    {
        if (inst) tav_close(&inst);
    }
    ImageDrive(const ImageDrive &) = delete;
    ImageDrive &operator=(const ImageDrive &) = delete;

    /* Opens the drive again; open_rc holds the result. */
    void reopen()
    {
        if (inst) tav_close(&inst);
        const char name[] = {letter_, ':', 0};
        open_rc = file_.path().empty() ? TAV_ERR_SYSTEM : tav_open(&inst, name, driver_, "none");
        if (inst) inst->retries = 1;
    }
    const std::string &path() const { return file_.path(); }
    std::vector<uint8_t> bytes() const { return file_.read(); }

    DriverInstance *inst = nullptr;
    int open_rc = 0;

private:
    char letter_;
    const char *driver_;
    ScratchFile file_;
    ScopedEnv env_;
};

} // namespace access_test

#endif
