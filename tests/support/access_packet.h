/* Test helper: builds packets of the remote-access protocol the way a peer
 * would: big-endian numbers, and blocks behind their 16-bit length. */
#ifndef TAVRIN_TESTS_ACCESS_PACKET_H
#define TAVRIN_TESTS_ACCESS_PACKET_H

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <vector>

namespace access_test {

struct Packet {
    std::vector<uint8_t> b;
    Packet &u16(uint16_t v)
    {
        b.push_back((uint8_t)(v >> 8));
        b.push_back((uint8_t)v);
        return *this;
    }
    Packet &u32(uint32_t v)
    {
        u16((uint16_t)(v >> 16));
        return u16((uint16_t)v);
    }
    Packet &block(const std::vector<uint8_t> &data)
    {
        u16((uint16_t)data.size());
        b.insert(b.end(), data.begin(), data.end());
        return *this;
    }
    /* A text as a block with its NUL; a null text as an empty block. */
    Packet &text(const char *s)
    {
        if (!s) return u16(0);
        return block(std::vector<uint8_t>(s, s + strlen(s) + 1));
    }
    Packet &raw(std::initializer_list<uint8_t> bytes)
    {
        b.insert(b.end(), bytes);
        return *this;
    }
};

} // namespace access_test

#endif
