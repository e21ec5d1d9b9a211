// The serial link: RPC packets over a FOSSIL serial port (INT 14h).
//
// Frame on the line, big-endian:
//   0    start byte: 01h (SOH) request, 02h (STX) reply
//   1    data length n (2)
//   3    the packet (n)
//   3+n  CRC-16/XMODEM of the packet bytes (2)
// The receiver answers 06h (ACK) for a whole frame, 15h (NAK) to have it
// sent again.
//
// The frames carry no sequence number, so the link keeps each exchange to
// itself: input still pending from an earlier exchange is discarded before
// a request is sent, and a whole reply frame that arrives before the
// request was acknowledged answers some earlier request; it is
// acknowledged, so that the peer stops sending it, and the call fails.
//
// Every call is bounded.  A byte waits at most 30 rounds of status poll and
// one-second pause, and all the waiting of one call together may last no
// longer than those 30 pauses plus the time that its request and the
// largest reply it takes need at the line's bit rate.  A peer that rejects
// or garbles frames for ever, or sends nothing but noise, is also given up
// on after a bounded number of frames or bytes.
#include "comms.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "services.h"
#include "tavrin/boundary.h"
#include "tavrin/helpers.h"

namespace tavrin {

using tavrin::Regs;

namespace {

constexpr uint8_t SOH = 0x01, STX = 0x02, ACK = 0x06, NAK = 0x15;
constexpr uint8_t FOSSIL_SET_RATE = 0x00, FOSSIL_PUT = 0x01, FOSSIL_GET = 0x02,
                  FOSSIL_STATUS = 0x03, FOSSIL_INIT = 0x04, FOSSIL_DEINIT = 0x05,
                  FOSSIL_PURGE_INPUT = 0x0A, FOSSIL_FLOW = 0x0F;
constexpr uint8_t STATUS_RX_READY = 0x01, STATUS_TX_ROOM = 0x20;
constexpr uint8_t RECEIVE_FAILED = 0x80;  // AH of a receive that got no byte
constexpr uint16_t FOSSIL_SIGNATURE = 0x1954;
constexpr int BYTE_ROUNDS = 30;
constexpr uint32_t TICKS_PER_PAUSE = 18;
// The BIOS clock: 1193182 / 65536 ticks a second, in ten-thousandths.
constexpr uint64_t TICKS_PER_10000_SECONDS = 182065;
// Start byte, two length bytes, two CRC bytes, and the answering ACK.
constexpr uint32_t FRAME_OVERHEAD = 6;
constexpr const char PREFIX[] = "serial:";
constexpr size_t PREFIX_LEN = sizeof PREFIX - 1;

struct BaudCode {
    uint32_t baud;
    uint8_t code;
};
constexpr BaudCode BAUD_TABLE[] = {{300, 0x43},   {600, 0x63},   {1200, 0x83},  {2400, 0xA3},
                                   {4800, 0xC3},  {9600, 0xE3},  {19200, 0x03}, {38400, 0x23}};
constexpr uint8_t BAUD_9600 = 0xE3;

/* The table's entry for a bit rate, or null when it has none. */
const BaudCode *baud_entry(uint32_t baud)
{
    for (const BaudCode &b : BAUD_TABLE)
        if (b.baud == baud) return &b;
    return nullptr;
}

uint8_t crc_table[512];
const uint8_t *crc_in_use = nullptr;
uint16_t crc_value = 0;

SerialInstance *link_of(DriverInstance *inst)
{
    if (!inst || !inst->link) return nullptr;
    CommsInstance *ci = (CommsInstance *)inst->link;
    return ci->cls == &comms_class_serial ? (SerialInstance *)ci : nullptr;
}

Regs fossil(uint8_t fn, uint16_t port, uint8_t al = 0)
{
    Regs r;
    r.ax = (uint16_t)((fn << 8) | al);
    r.dx = port;
    tavrin::fossil_services().int14(r);
    return r;
}

int serial_fossil_present()
{
    const uint8_t *h = tavrin::fossil_services().int14_handler();
    return h && h[6] == 0x54 && h[7] == 0x19 ? TAV_ERR_NONE : TAV_ERR_DISC_REJECTED;
}

/* How long one call may last, in ticks of the BIOS clock from its start. */
struct Budget {
    uint32_t start;
    uint32_t ticks;
    bool spent(uint32_t now) const { return now - start >= ticks; }
};

/* What one call may take in all: the 30 pauses after which a silent line
 * is given up on, and the time that its request frame and a reply frame
 * of the caller's capacity take at the line's bit rate (the rate that is
 * programmed: 9600 when the one asked for is not in the table). */
Budget call_budget(const SerialInstance *link, uint16_t request_length, uint16_t reply_capacity)
{
    const BaudCode *entry = baud_entry(link->baud);
    uint64_t baud = entry ? entry->baud : 9600;
    uint64_t bits = 10ull * (request_length + reply_capacity + 2 * FRAME_OVERHEAD);
    uint64_t line = (bits * TICKS_PER_10000_SECONDS + baud * 10000 - 1) / (baud * 10000);
    return {tavrin::fossil_services().tick_count(), (uint32_t)(BYTE_ROUNDS * TICKS_PER_PAUSE + line)};
}

/* About one second: 18 ticks of the BIOS clock.  It ends early when the
 * port is ready for what the caller waits on, so a byte in flight is not
 * held back.  False when the call's time is up. */
bool serial_wait_second(uint16_t port, uint8_t mask, const Budget &budget)
{
    tavrin::FossilServices &f = tavrin::fossil_services();
    const uint32_t start = f.tick_count();
    if (budget.spent(start)) return false;
    for (;;) {
        f.idle(port, mask);
        if (fossil(FOSSIL_STATUS, port).ah() & mask) return true;
        uint32_t now = f.tick_count();
        if (budget.spent(now)) return false;
        if (now - start >= TICKS_PER_PAUSE) return true;
    }
}

int serial_put_byte(SerialInstance *link, uint8_t byte, const Budget &budget)
{
    for (int round = 0; round < BYTE_ROUNDS; ++round) {
        if (fossil(FOSSIL_STATUS, link->port).ah() & STATUS_TX_ROOM) {
            fossil(FOSSIL_PUT, link->port, byte);
            return TAV_ERR_NONE;
        }
        if (!serial_wait_second(link->port, STATUS_TX_ROOM, budget)) break;
    }
    return TAV_ERR_TIMED_OUT;
}

/* A line that hung up gives no more bytes: every call fails at once. */
int line_dropped(SerialInstance *link)
{
    if (!link->dropped)
        tav_message("Serial port %u: the line was dropped.\n", (unsigned)link->port);
    link->dropped = 1;
    return TAV_ERR_NOT_READY;
}

int serial_get_byte(SerialInstance *link, uint8_t *byte, const Budget &budget)
{
    for (int round = 0; round < BYTE_ROUNDS; ++round) {
        if (fossil(FOSSIL_STATUS, link->port).ah() & STATUS_RX_READY) {
            const Regs r = fossil(FOSSIL_GET, link->port);
            if (r.ah() & RECEIVE_FAILED) return line_dropped(link);
            *byte = r.al();
            return TAV_ERR_NONE;
        }
        if (!serial_wait_second(link->port, STATUS_RX_READY, budget)) break;
    }
    return TAV_ERR_TIMED_OUT;
}

int serial_write(SerialInstance *link, size_t count, const uint8_t *data, const Budget &budget)
{
    for (size_t i = 0; i < count; ++i)
        if (int rc = serial_put_byte(link, data[i], budget)) return rc;
    return TAV_ERR_NONE;
}

int serial_read(SerialInstance *link, size_t count, uint8_t *buffer, const Budget &budget)
{
    for (size_t i = 0; i < count; ++i)
        if (int rc = serial_get_byte(link, &buffer[i], budget)) return rc;
    return TAV_ERR_NONE;
}

uint16_t crc_of(const uint8_t *data, size_t n)
{
    crc16_reset();
    for (size_t i = 0; i < n; ++i) crc16_update(data[i]);
    return crc16_get();
}

int serial_open(DriverInstance *inst, const char *name, char *rest)
{
    if (serial_fossil_present() != 0) return TAV_ERR_DISC_REJECTED;
    SerialInstance *link = link_of(inst);
    if (!link) return TAV_ERR_BAD_POINTER;
    if (!name || !rest) return TAV_ERR_BAD_POINTER;
    if (strncmp(name, PREFIX, PREFIX_LEN) != 0) return TAV_ERR_DISC_REJECTED;
    const char *after = name + PREFIX_LEN;
    link->params = tav_strdup(after);
    if (!link->params) return TAV_ERR_OUT_OF_MEMORY;
    if (char *comma = strchr(link->params, ',')) *comma = '\0';
    link->port = (uint16_t)atoi(link->params);

    if (fossil(FOSSIL_INIT, link->port).ax != FOSSIL_SIGNATURE) {
        free(link->params);
        link->params = nullptr;
        return TAV_ERR_DISC_REJECTED;
    }

    link->baud = 9600;
    const char *remainder = "";
    if (const char *comma = strchr(after, ',')) {
        const char *field = comma + 1;
        const char *end = strchr(field, ',');
        size_t len = end ? (size_t)(end - field) : strlen(field);
        auto inside = [&](const char *what) {
            size_t wl = strlen(what);
            for (size_t i = 0; i + wl <= len; ++i)
                if (memcmp(field + i, what, wl) == 0) return true;
            return false;
        };
        link->crtscts = inside("+crtscts") ? 1 : inside("-crtscts") ? 0 : 1;
        link->baud = (uint32_t)atol(field);
        remainder = end ? end + 1 : "";
    }

    const BaudCode *entry = baud_entry(link->baud);
    if (!entry) tav_message("Baud defaulting to 9600\n");
    fossil(FOSSIL_SET_RATE, link->port, entry ? entry->code : BAUD_9600);
    fossil(FOSSIL_FLOW, link->port, link->crtscts == 1 ? 0x02 : 0x00);
    memmove(rest, remainder, strlen(remainder) + 1);
    crc16_make_table(crc_table);
    return TAV_ERR_NONE;
}

int serial_close(DriverInstance *inst)
{
    SerialInstance *link = link_of(inst);
    if (!link) return TAV_ERR_BAD_POINTER;
    fossil(FOSSIL_DEINIT, link->port);
    free(link->params);
    link->params = nullptr;
    return TAV_ERR_NONE;
}

/* One frame after its start byte: length, data and CRC.  data holds the
 * n data bytes (and the two CRC bytes after them); whole says whether the
 * CRC matched. */
struct Frame {
    tavrin::MallocPtr<uint8_t> data;
    size_t n = 0;
    bool whole = false;
};

int serial_read_frame(SerialInstance *link, Frame &f, const Budget &budget)
{
    uint8_t len[2];
    if (int rc = serial_read(link, 2, len, budget)) return rc;
    f.n = (size_t)len[0] * 256 + len[1];
    f.data.reset((uint8_t *)malloc(f.n + 2));
    if (!f.data) return TAV_ERR_OUT_OF_MEMORY;
    uint8_t *d = f.data.get();
    if (int rc = serial_read(link, f.n + 2, d, budget)) return rc;
    f.whole = crc_of(d, f.n) == (uint16_t)((d[f.n] << 8) | d[f.n + 1]);
    return TAV_ERR_NONE;
}

/* Waits for the answer to a request frame: ACK or NAK, or the error that
 * ends the call. */
int serial_await_ack(SerialInstance *link, uint8_t *answer, const Budget &budget)
{
    long noise = 0;
    for (;;) {
        uint8_t b = 0;
        if (int rc = serial_get_byte(link, &b, budget)) return rc;
        if (b == ACK || b == NAK) {
            *answer = b;
            return TAV_ERR_NONE;
        }
        ++noise;
        if (b == STX) {
            // A reply before the request is acknowledged: one that the peer
            // sends again for an earlier request, or noise.
            Frame stale;
            if (int rc = serial_read_frame(link, stale, budget)) return rc;
            if (stale.whole) {
                int rc = serial_put_byte(link, ACK, budget);
                return rc ? rc : TAV_ERR_INVALID_RPC_PACKET;
            }
            noise += (long)stale.n + 4;
        }
        if (noise > SERIAL_MAX_NOISE) return TAV_ERR_INVALID_RPC_PACKET;
    }
}

int serial_exchange(SerialInstance *link, const uint8_t *request, uint16_t request_length,
                    uint8_t *reply, uint16_t *reply_length);

int serial_call(DriverInstance *inst, const uint8_t *request, uint16_t request_length,
                uint8_t *reply, uint16_t *reply_length)
{
    SerialInstance *link = link_of(inst);
    if (!link) return TAV_ERR_BAD_POINTER;
    if ((!request && request_length) || !reply_length || (!reply && *reply_length))
        return TAV_ERR_BAD_POINTER;
    if (link->dropped) return TAV_ERR_NOT_READY;
    int rc = serial_exchange(link, request, request_length, reply, reply_length);
    if (rc) *reply_length = 0;  // a failed call hands back no data
    link->head.lost = (int16_t)(rc == TAV_ERR_TIMED_OUT || link->dropped ? rc : 0);
    return rc;
}

int serial_exchange(SerialInstance *link, const uint8_t *request, uint16_t request_length,
                    uint8_t *reply, uint16_t *reply_length)
{
    if (!crc_in_use) crc16_make_table(crc_table);
    Budget budget = call_budget(link, request_length, *reply_length);
    uint16_t crc = crc_of(request, request_length);
    uint8_t head[3] = {SOH, (uint8_t)(request_length >> 8), (uint8_t)request_length};
    uint8_t tail[2] = {(uint8_t)(crc >> 8), (uint8_t)crc};

    int rc;
    for (int sends = 0;; ++sends) {
        if (sends > SERIAL_MAX_RESENDS) return TAV_ERR_INVALID_RPC_PACKET;
        // Whatever is still on the line belongs to an earlier exchange.
        fossil(FOSSIL_PURGE_INPUT, link->port);
        if ((rc = serial_write(link, sizeof head, head, budget)) ||
            (rc = serial_write(link, request_length, request, budget)) ||
            (rc = serial_write(link, sizeof tail, tail, budget)))
            return rc;
        uint8_t answer = 0;
        if ((rc = serial_await_ack(link, &answer, budget))) return rc;
        if (answer == ACK) break;
    }

    for (int frames = 0;; ++frames) {
        if (frames > SERIAL_MAX_RESENDS) return TAV_ERR_INVALID_RPC_PACKET;
        long noise = 0;
        uint8_t b = 0;
        do {
            if ((rc = serial_get_byte(link, &b, budget))) return rc;
            if (++noise > SERIAL_MAX_NOISE) return TAV_ERR_INVALID_RPC_PACKET;
        } while (b != STX);
        Frame f;
        if ((rc = serial_read_frame(link, f, budget))) return rc;
        if (f.whole) {
            if ((rc = serial_put_byte(link, ACK, budget))) return rc;
            uint16_t keep = f.n < *reply_length ? (uint16_t)f.n : *reply_length;
            if (keep) memcpy(reply, f.data.get(), keep);
            *reply_length = keep;
            return TAV_ERR_NONE;
        }
        if ((rc = serial_put_byte(link, NAK, budget))) return rc;
    }
}

} // namespace

void crc16_make_table(uint8_t *table)
{
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t v = (uint16_t)(i << 8);
        for (int step = 0; step < 8; ++step)
            v = (uint16_t)((v & 0x8000) ? (v << 1) ^ 0x1021 : v << 1);
        table[i] = (uint8_t)(v >> 8);
        table[256 + i] = (uint8_t)v;
    }
    crc_in_use = table;
}

void crc16_reset(void) { crc_value = 0; }

void crc16_update(uint8_t byte)
{
    if (!crc_in_use) crc16_make_table(crc_table);
    unsigned index = ((crc_value >> 8) ^ byte) & 0xFF;
    uint16_t entry = (uint16_t)((crc_in_use[index] << 8) | crc_in_use[256 + index]);
    crc_value = (uint16_t)((crc_value << 8) ^ entry);
}

uint16_t crc16_get(void) { return crc_value; }

const CommsClass comms_class_serial = {
    .inst_size = comms_instance_size<SerialInstance>(),
    .name = "serial",
    .desc = "DOS16 serial port (FOSSIL)",
    .open = serial_open,
    .close = serial_close,
    .call = serial_call,
};

const CommsClass *const comms_class_list[] = {&comms_class_serial, nullptr};

}  // namespace tavrin
