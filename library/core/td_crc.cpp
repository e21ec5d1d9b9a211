// The Teledisk CRC-16, table driven (one table entry per byte value).
#include "tavrin/td_crc.h"

#include <array>

namespace tavrin {

namespace {

constexpr uint16_t kPolynomial = 0xA097;

constexpr std::array<uint16_t, 256> make_table()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ kPolynomial : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kTable = make_table();

}  // namespace

uint16_t td_crc16(const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ p[i]) & 0xFF]);
    return crc;
}

}  // namespace tavrin
