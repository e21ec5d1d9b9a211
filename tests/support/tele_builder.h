// Builds Teledisk files byte by byte for the tests: header, comment, track
// and sector records in any encoding, with their CRCs.
#ifndef TAVRIN_TESTS_TELE_BUILDER_H
#define TAVRIN_TESTS_TELE_BUILDER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tavrin/td_crc.h"
#include "tavrin/core/bytes.h"

using namespace tavrin;

namespace comptest {

class TeleBuilder {
public:
    using Bytes = std::vector<uint8_t>;

    // Header bytes 2 to 9: volume sequence, check byte, version, data rate,
    // drive type, stepping, DOS mode, sides.
    explicit TeleBuilder(uint8_t rate = 0, uint8_t sides = 1, bool comment = false,
                         char s0 = 'T', char s1 = 'D')
    {
        file_ = {static_cast<uint8_t>(s0), static_cast<uint8_t>(s1), 0, 0x5A, 21, rate, 3,
                 static_cast<uint8_t>(comment ? 0x80 : 0), 0, sides, 0, 0};
        vstore_put_le16(td_crc16(file_.data(), 10), &file_[10]);
    }

    TeleBuilder &comment(const uint8_t date[6], const Bytes &text)
    {
        Bytes block(10);
        vstore_put_le16(static_cast<uint16_t>(text.size()), &block[2]);
        std::memcpy(&block[4], date, 6);
        block.insert(block.end(), text.begin(), text.end());
        vstore_put_le16(td_crc16(&block[2], block.size() - 2), &block[0]);
        return raw(block);
    }

    TeleBuilder &track(uint8_t count, uint8_t cylinder, uint8_t head)
    {
        Bytes t = {count, cylinder, head, 0};
        t[3] = static_cast<uint8_t>(td_crc16(t.data(), 3));
        return raw(t);
    }

    // A sector header; data (already encoded: encoding byte first) follows
    // unless it is empty.
    TeleBuilder &sector(uint8_t c, uint8_t h, uint8_t s, uint8_t n, uint8_t flags,
                        const Bytes &encoded = {})
    {
        Bytes sh = {c, h, s, n, flags, 0};
        raw(sh);
        if (!encoded.empty()) {
            Bytes len(2);
            vstore_put_le16(static_cast<uint16_t>(encoded.size()), len.data());
            raw(len);
            raw(encoded);
        }
        return *this;
    }

    TeleBuilder &end() { return raw(Bytes{0xFF, 0xFF, 0xFF, 0x34}); }
    TeleBuilder &raw(const Bytes &b)
    {
        file_.insert(file_.end(), b.begin(), b.end());
        return *this;
    }
    const Bytes &bytes() const { return file_; }

    // Encodings of sector data.
    static Bytes enc_raw(const Bytes &data)
    {
        Bytes e = {0};
        e.insert(e.end(), data.begin(), data.end());
        return e;
    }
    static Bytes enc_pattern(uint16_t repeats, uint8_t a, uint8_t b)
    {
        return Bytes{1, static_cast<uint8_t>(repeats), static_cast<uint8_t>(repeats >> 8), a, b};
    }
    // Run-length blocks given as they are written: type, count, bytes.
    static Bytes enc_rle(const Bytes &blocks)
    {
        Bytes e = {2};
        e.insert(e.end(), blocks.begin(), blocks.end());
        return e;
    }

private:
    Bytes file_;
};

}  // namespace comptest

#endif
