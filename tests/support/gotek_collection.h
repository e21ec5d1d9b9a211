// Gotek collections for the lister's tests: disc images laid one after
// another in slots of fixed size.
#ifndef TAVRIN_TESTS_GOTEK_COLLECTION_H
#define TAVRIN_TESTS_GOTEK_COLLECTION_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavtest {

constexpr size_t kGotekSlot1440 = 0x180000;  // 1536K slots of 1440K images
constexpr size_t kGotekSlot720 = 0x100000;   // 1024K slots of 720K images

// The images one after another, each but the last padded with fill to the
// slot size, so the file ends where the last image ends.
inline std::vector<uint8_t> make_collection(const std::vector<std::vector<uint8_t>> &images,
                                            size_t slot_size, uint8_t fill = 0)
{
    std::vector<uint8_t> file;
    for (size_t i = 0; i < images.size(); ++i) {
        file.insert(file.end(), images[i].begin(), images[i].end());
        if (i + 1 < images.size()) file.resize((i + 1) * slot_size, fill);
    }
    return file;
}

}  // namespace tavtest

#endif
