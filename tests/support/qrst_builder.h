// Builds QRST image files for the QRST driver and QRST version 5 tests: the
// 796-byte header and the three kinds of track record.
#ifndef TAVRIN_TESTS_QRST_BUILDER_H
#define TAVRIN_TESTS_QRST_BUILDER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qrsttest {

using Bytes = std::vector<uint8_t>;

constexpr size_t kHeaderSize = 796;

struct Shape {
    uint16_t cylinders, heads, sectors;
};
// Capacities 1 to 7.
constexpr Shape kShapes[8] = {{0, 0, 0},  {40, 2, 9}, {80, 2, 15}, {80, 2, 9},
                              {80, 2, 18}, {40, 1, 8}, {40, 1, 9},  {40, 2, 8}};

inline Bytes header(uint8_t capacity, const std::string &title = "", const std::string &desc = "",
                    uint8_t volume = 1, uint8_t count = 1)
{
    Bytes h(kHeaderSize, 0);
    std::memcpy(h.data(), "QRST", 4);
    h[6] = 0x80;
    h[7] = 0x3F;
    h[12] = capacity;
    h[13] = volume;
    h[14] = count;
    std::memcpy(h.data() + 15, title.data(), std::min<size_t>(title.size(), 60));
    std::memcpy(h.data() + 75, desc.data(), std::min<size_t>(desc.size(), 721));
    return h;
}

inline void raw_record(Bytes &to, uint8_t c, uint8_t h, const Bytes &data)
{
    to.insert(to.end(), {c, h, 0});
    to.insert(to.end(), data.begin(), data.end());
}

inline void fill_record(Bytes &to, uint8_t c, uint8_t h, uint8_t value)
{
    to.insert(to.end(), {c, h, 1, value});
}

inline void packed_record(Bytes &to, uint8_t c, uint8_t h, const Bytes &packed)
{
    to.insert(to.end(), {c, h, 2, (uint8_t)packed.size(), (uint8_t)(packed.size() >> 8)});
    to.insert(to.end(), packed.begin(), packed.end());
}

// Bytes of one track that are never three alike in a row.
inline Bytes noise_track(unsigned seed, size_t size)
{
    Bytes b(size);
    uint32_t x = seed * 2654435761u + 7u;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = (uint8_t)(x >> 16);
        if (i >= 2 && b[i] == b[i - 1] && b[i] == b[i - 2]) b[i] ^= 0x55;
    }
    return b;
}

// The writer's checksum: each byte times its 1-based position, wrapping.
inline uint32_t checksum(const Bytes &disc)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < disc.size(); ++i) sum += disc[i] * (uint32_t)(i + 1);
    return sum;
}

}  // namespace qrsttest

#endif
