/* Test helper: a remote disc server on the far side of a pseudo-terminal.
 * It speaks the serial framing (SOH request frames, STX reply frames, CRC,
 * ACK/NAK) and answers the remote calls from an in-memory disc of 80
 * cylinders, 2 heads and 9 sectors of 512 bytes.  Point TAVRIN_SERIAL_<n>
 * at slave_path() and open "serial:<n>,...". */
#ifndef TAVRIN_TESTS_ACCESS_SERVER_H
#define TAVRIN_TESTS_ACCESS_SERVER_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access_packet.h"
#include "tavrin/core/bytes.h"
#include "tavrin/driver.h"

using namespace tavrin;

namespace access_test {

// Plays the far end of a serial link in a thread of its own, on the master side of a
// pseudo-terminal. serve() picks request frames out of the byte stream, checks them and passes
// each payload to answer(), which decodes it, acts on the in-memory disc, comment or options, and
// builds the reply that serve() frames and sends until it is acknowledged. The behaviour fields
// bend single steps of this path and must be set before a client connects. The log, disc and
// comment are shared with the test's thread, whose accessors take the same mutex as answer() and
// return copies.
class RemoteServer {
public:
    using Bytes = std::vector<uint8_t>;
    // The packet is the whole payload, function number included, without the frame's header and
    // CRC.
    struct Request {
        uint16_t function;
        Bytes packet;
    };

    // Behaviour, set before the client connects.
    std::vector<uint16_t> funcs;          // RPC_PROPERTIES list; empty: all
    // With -30 the reply is the status alone; any other value is still followed by the list and
    // the server's name.
    int16_t properties_status = 0;
    // Non-zero is sent with handle 0 instead of 5.
    int16_t open_status = 0;
    std::string comment;                  // empty: none
    // Requests count from 0 and only with a good CRC, so 2 answers requests 0 and 1. Those ignored
    // are neither logged nor counted.
    int silent_after = -1;                // stop answering after this many requests
    int garble_reply_once_at = -1;        // send request k's first reply with a bad CRC
    int duplicate_reply_at = -1;          // send request k's reply frame twice over
    // Has no effect at 0, as there is no earlier reply yet.
    int stale_reply_at = -1;              // send request k-1's reply again before k's ACK
    bool status_only_reads = false;       // answer RPC_READ_SECTOR with the status alone
    int16_t close_status = 0;             // status of RPC_CLOSE
    int16_t set_comment_status = 0;       // status of RPC_SET_COMMENT; non-zero keeps the old comment

    static constexpr uint16_t CYLS = 80, HEADS = 2, SECS = 9, SIZE = 512;

    // An early return leaves hold_ at -1 and starts no thread; callers find out through ok().
    RemoteServer()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char *name = ptsname(master_);
        if (!name) return;
        slave_path_ = name;
        // Held open so that the master never sees a hang-up between clients.
        hold_ = ::open(name, O_RDWR | O_NOCTTY);
        disc_.assign((size_t)CYLS * HEADS * SECS * SIZE, 0);
        // Byte j of sector i is (i + j) mod 256, since 512 drops out of the low byte: sector 3
        // begins 3, 4, 5. Sectors 256 apart therefore hold the same bytes.
        for (size_t i = 0; i < disc_.size(); ++i) disc_[i] = (uint8_t)(i / SIZE + i);
        // Started last, because serve() uses master_ and answer() uses disc_ at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~RemoteServer()
    {
        // get() sees the flag within one poll timeout, about 20 ms. The descriptors may be closed
        // only after the join, as the thread still uses master_.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (hold_ >= 0) ::close(hold_);
        if (master_ >= 0) ::close(master_);
    }
    RemoteServer(const RemoteServer &) = delete;
    RemoteServer &operator=(const RemoteServer &) = delete;

    bool ok() const { return hold_ >= 0; }
    const std::string &slave_path() const { return slave_path_; }
    std::vector<Request> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    // Takes no lock itself: requests() does, and the mutex is not recursive.
    std::vector<uint16_t> functions()
    {
        std::vector<uint16_t> out;
        for (const Request &r : requests()) out.push_back(r.function);
        return out;
    }
    // Cylinder and head count from 0, sector from 1. Nothing is range-checked here, so the caller
    // must stay within the disc.
    Bytes sector(uint16_t c, uint16_t h, uint16_t s)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t at = offset(c, h, s);
        return Bytes(disc_.begin() + (long)at, disc_.begin() + (long)(at + SIZE));
    }
    std::string stored_comment()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return comment;
    }
    std::map<std::string, int32_t> options;

private:
    static size_t offset(uint16_t c, uint16_t h, uint16_t s)
    {
        // For example, cylinder 1, head 1, sector 3 is ((1 * 2 + 1) * 9 + 2) * 512 = 14848.
        return (((size_t)c * HEADS + h) * SECS + (s - 1)) * SIZE;
    }

    /* One byte from the client, or nothing once stopped. */
    std::optional<uint8_t> get()
    {
        while (!stop_) {
            struct pollfd p = {master_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
                uint8_t b;
                if (::read(master_, &b, 1) == 1) return b;
            }
        }
        return std::nullopt;
    }
    void put(const Bytes &b)
    {
        size_t done = 0;
        while (done < b.size()) {
            // A write may take only part of the data, hence the loop; on an error the rest is
            // dropped.
            ssize_t n = ::write(master_, b.data() + done, b.size() - done);
            if (n <= 0) return;
            done += (size_t)n;
        }
    }
    static uint16_t crc(const Bytes &data)
    {
        uint16_t v = 0;  // bit by bit, independent of the library's table
        for (uint8_t b : data) {
            v ^= (uint16_t)(b << 8);
            // Polynomial 0x1021, high bit first, start value 0: the single byte 0x01 gives 0x1021.
            for (int i = 0; i < 8; ++i) v = (uint16_t)((v & 0x8000) ? (v << 1) ^ 0x1021 : v << 1);
        }
        return v;
    }
    static Bytes frame(const Bytes &data, bool garble)
    {
        Bytes f = {0x02, (uint8_t)(data.size() >> 8), (uint8_t)data.size()};
        f.insert(f.end(), data.begin(), data.end());
        // The CRC covers the data only, not the STX or length. Garbling flips just its lowest bit,
        // so the length stays right and the frame fails on the CRC alone.
        uint16_t c = (uint16_t)(crc(data) ^ (garble ? 1 : 0));
        f.push_back((uint8_t)(c >> 8));
        f.push_back((uint8_t)c);
        return f;
    }

    void serve()
    {
        int count = 0;
        Bytes last_reply;
        while (!stop_) {
            std::optional<uint8_t> b = get();
            if (!b) return;
            // Skips whatever lies between frames, such as a surplus ACK.
            if (*b != 0x01) continue;
            std::optional<uint8_t> h = get(), l = get();
            if (!h || !l) return;
            size_t n = (size_t)*h * 256 + *l;
            Bytes data;
            // Two more than the length, for the CRC: length bytes 1 and 4 mean 260 data bytes and
            // 262 reads.
            for (size_t i = 0; i < n + 2; ++i) {
                std::optional<uint8_t> x = get();
                if (!x) return;
                data.push_back(*x);
            }
            uint16_t got = (uint16_t)((data[n] << 8) | data[n + 1]);
            data.resize(n);
            if (crc(data) != got) {
                put({0x15});
                continue;
            }
            if (silent_after >= 0 && count >= silent_after) continue;  // no ACK, nothing
            // An earlier reply sent again goes out in one write with this
            // request's ACK and reply, so the client finds all of it on the
            // line at once however the two threads are scheduled.
            Bytes before;
            if (count == stale_reply_at && !last_reply.empty()) before = frame(last_reply, false);
            before.push_back(0x06);
            // Called once per accepted request, outside the resend loop, so a NAK repeats the same
            // reply without logging or writing twice.
            Bytes reply = answer(data);
            bool garble = count == garble_reply_once_at;
            bool twice = count == duplicate_reply_at;
            ++count;
            last_reply = reply;
            for (;;) {
                Bytes f = frame(reply, garble);
                if (twice) {
                    Bytes again = frame(reply, false);
                    f.insert(f.end(), again.begin(), again.end());  // in one write
                    twice = false;
                }
                if (!before.empty()) {
                    // On the line this gives the old reply, the ACK, then the new reply. Clearing
                    // it keeps a resend down to the frame alone.
                    f.insert(f.begin(), before.begin(), before.end());
                    before.clear();
                }
                put(f);
                garble = false;
                std::optional<uint8_t> ack;
                // Other bytes are discarded. A NAK goes round again with a good frame, and an
                // empty result means the server is stopping.
                do ack = get();
                while (ack && *ack != 0x06 && *ack != 0x15);
                if (!ack || *ack == 0x06) break;
            }
        }
    }

    // Reads never pass the end: a number cut short gives 0 and moves to the end, so later ones
    // give 0 too. It keeps a reference, so the packet must outlive it.
    struct Reader {
        const Bytes &b;
        size_t at = 0;
        uint16_t u16()
        {
            if (at + 2 > b.size()) return at = b.size(), 0;
            uint16_t v = tav_get_be16(&b[at]);
            at += 2;
            return v;
        }
        uint32_t u32()
        {
            if (at + 4 > b.size()) return at = b.size(), 0;
            uint32_t v = tav_get_be32(&b[at]);
            at += 4;
            return v;
        }
        Bytes block()
        {
            uint16_t n = u16();
            // A length beyond the packet is cut to what is left: 10 announced with 4 remaining
            // gives 4 bytes.
            if (at + n > b.size()) n = (uint16_t)(b.size() - at);
            Bytes out(b.begin() + (long)at, b.begin() + (long)(at + n));
            at += n;
            return out;
        }
        std::string text()
        {
            Bytes t = block();
            // Drops the last byte, taken to be the NUL that the sender counts in the block.
            return t.empty() ? std::string() : std::string(t.begin(), t.end() - 1);
        }
        void skip(size_t n) { at = at + n > b.size() ? b.size() : at + n; }
    };
    // The geometry record of the served disc.
    static Packet &geometry(Packet &w)
    {
        const uint16_t f[12] = {0, CYLS, HEADS, SECS, 1, SIZE, 1, 0x2A, 0x50, 0, 0, 0};
        for (uint16_t v : f) w.u16(v);
        return w;
    }
    static Bytes text_block(const std::string &s)
    {
        Bytes t(s.begin(), s.end());
        t.push_back(0);
        return t;
    }

    Bytes answer(const Bytes &packet)
    {
        Reader r{packet};
        uint16_t fn = r.u16();
        {
            // Needs its own scope: the lock is taken again below, and holding it twice would
            // deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back({fn, packet});
        }
        bool listed = funcs.empty();
        for (uint16_t f : funcs) listed = listed || f == fn;
        Packet w;
        if (fn != 101 && fn != 102) r.u32();  // the handle
        // Opening, closing, 139 and 140 work whatever funcs holds; any other unlisted function
        // gets -30.
        if (!listed && fn != 101 && fn != 102 && fn != 139 && fn != 140 && fn != 103)
            return w.u16((uint16_t)-30).b;
        std::lock_guard<std::mutex> lock(mutex_);
        switch (fn) {
        case 101:
        case 102:
            r.text();
            return w.u16((uint16_t)open_status).u32(open_status ? 0 : 5).b;
        case 103: return w.u16((uint16_t)close_status).b;
        case 139: {
            if (properties_status == -30) return w.u16((uint16_t)-30).b;
            w.u16((uint16_t)properties_status).u16((uint16_t)funcs.size());
            for (uint16_t f : funcs) w.u16(f);
            return w.block(text_block("test server")).b;
        }
        case 140:
            w.u16(0);
            // No comment goes out as a zero-length block, not as a block holding a lone NUL.
            if (comment.empty()) return w.u16(0).b;
            return w.block(text_block(comment)).b;
        case 141:
            if (set_comment_status) return w.u16((uint16_t)set_comment_status).b;
            comment = r.text();
            return w.u16(0).b;
        case 121: return geometry(w.u16(0)).b;
        case 105: {
            r.skip(24);
            uint16_t c = (uint16_t)r.u32(), h = (uint16_t)r.u32(), s = (uint16_t)r.u32();
            if (status_only_reads) return w.u16(0).b;
            // A truncated request reads as sector 0 and is refused here. The refusal still carries
            // an empty block.
            if (c >= CYLS || h >= HEADS || s < 1 || s > SECS)
                return w.u16((uint16_t)TAV_ERR_NO_DATA).u16(0).b;
            size_t at = offset(c, h, s);
            return w.u16(0).block(Bytes(disc_.begin() + (long)at, disc_.begin() + (long)(at + SIZE))).b;
        }
        case 108: {
            r.skip(24);
            // The data block comes before the address, so it must be read first.
            Bytes data = r.block();
            uint16_t c = (uint16_t)r.u32(), h = (uint16_t)r.u32(), s = (uint16_t)r.u32();
            if (c >= CYLS || h >= HEADS || s < 1 || s > SECS || data.size() != SIZE)
                return w.u16((uint16_t)TAV_ERR_NO_DATA).b;
            std::copy(data.begin(), data.end(), disc_.begin() + (long)offset(c, h, s));
            return w.u16(0).b;
        }
        case 122: {
            r.skip(24);
            uint16_t c = (uint16_t)r.u32(), h = (uint16_t)r.u32();
            return w.u16(0).u16(c).u16(h).u16(1).u16(SIZE).b;
        }
        case 135: {
            r.skip(24);
            uint16_t c = (uint16_t)r.u32(), h = (uint16_t)r.u32();
            // The count is 32 bits wide, followed by nine entries of four 16-bit values: 78 bytes
            // with the status.
            w.u16(0).u32(SECS);
            for (uint16_t s = 1; s <= SECS; ++s) w.u16(c).u16(h).u16(s).u16(SIZE);
            return w.b;
        }
        case 133: {
            std::string name = r.text();
            options[name] = (int32_t)r.u32();
            return w.u16(0).b;
        }
        case 134: {
            std::string name = r.text();
            auto it = options.find(name);
            // An option never set still gets a value field, holding 0, after its error status.
            if (it == options.end()) return w.u16((uint16_t)TAV_ERR_OPTION_NOT_SET).u32(0).b;
            return w.u16(0).u32((uint32_t)it->second).b;
        }
        // Reached even by a function named in funcs if no case handles it.
        default: return w.u16((uint16_t)-30).b;
        }
    }

    int master_ = -1, hold_ = -1;
    std::string slave_path_;
    Bytes disc_;
    std::thread thread_;
    // Atomic because the destructor sets it while the server thread polls it without the mutex.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Request> log_;
};

} // namespace access_test

#endif
