// The Teledisk CRC-16, table driven, eight bytes a step: table k gives
// the CRC of a byte followed by k zero bytes, so the eight bytes of a step
// each look up their contribution independently.
#include "tavrin/td_crc.h"

#include <array>

namespace tavrin {

namespace {

constexpr uint16_t kPolynomial = 0xA097;

using Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Tables make_tables()
{
    Tables t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ kPolynomial : crc << 1);
        t[0][i] = crc;
    }
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
    return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

uint16_t td_crc16(const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const auto &t = kTables;
    uint16_t crc = 0;
    for (; length >= 8; p += 8, length -= 8)
        crc = static_cast<uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^
                                    t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    for (; length; ++p, --length)
        crc = static_cast<uint16_t>((crc << 8) ^ t[0][((crc >> 8) ^ *p) & 0xFF]);
    return crc;
}

}  // namespace tavrin
