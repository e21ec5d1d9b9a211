// The serial link: RPC packets over a FOSSIL serial port (INT 14h).
//
// Frame on the line, big-endian:
//   0    start byte: 01h (SOH) request, 02h (STX) reply
//   1    data length n (2)
//   3    the packet (n)
//   3+n  CRC-16/XMODEM of the packet bytes (2)
// The receiver answers 06h (ACK) for a whole frame, 15h (NAK) to have it
// sent again.  Every byte waits at most 30 rounds of status poll and
// one-second pause.  A peer that rejects or garbles frames for ever, or
// sends nothing but noise, is given up on after a bounded number of
// frames or bytes, so a call always ends.
#include "comms.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "services.h"

using tavrin::Regs;

namespace {

constexpr uint8_t SOH = 0x01, STX = 0x02, ACK = 0x06, NAK = 0x15;
constexpr uint8_t FOSSIL_SET_RATE = 0x00, FOSSIL_PUT = 0x01, FOSSIL_GET = 0x02,
                  FOSSIL_STATUS = 0x03, FOSSIL_INIT = 0x04, FOSSIL_DEINIT = 0x05,
                  FOSSIL_FLOW = 0x0F;
constexpr uint8_t STATUS_RX_READY = 0x01, STATUS_TX_ROOM = 0x20;
constexpr uint16_t FOSSIL_SIGNATURE = 0x1954;
constexpr int BYTE_ROUNDS = 30;
constexpr int TICKS_PER_PAUSE = 18;
constexpr const char PREFIX[] = "serial:";
constexpr size_t PREFIX_LEN = sizeof PREFIX - 1;

struct BaudCode {
    uint32_t baud;
    uint8_t code;
};
constexpr BaudCode BAUD_TABLE[] = {{300, 0x43},   {600, 0x63},   {1200, 0x83},  {2400, 0xA3},
                                   {4800, 0xC3},  {9600, 0xE3},  {19200, 0x03}, {38400, 0x23}};
constexpr uint8_t BAUD_9600 = 0xE3;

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

/* About one second: 18 ticks of the BIOS clock.  It ends early when the
 * port is ready for what the caller waits on, so a byte in flight is not
 * held back; the time-out is still counted in whole pauses. */
void serial_wait_second(uint16_t port, uint8_t mask)
{
    tavrin::FossilServices &f = tavrin::fossil_services();
    uint32_t last = f.tick_count();
    int changes = 0;
    while (changes < TICKS_PER_PAUSE) {
        f.idle(port, mask);
        if (fossil(FOSSIL_STATUS, port).ah() & mask) return;
        uint32_t now = f.tick_count();
        if (now != last) {
            last = now;
            ++changes;
        }
    }
}

int serial_put_byte(SerialInstance *link, uint8_t byte)
{
    for (int round = 0; round < BYTE_ROUNDS; ++round) {
        if (fossil(FOSSIL_STATUS, link->port).ah() & STATUS_TX_ROOM) {
            fossil(FOSSIL_PUT, link->port, byte);
            return TAV_ERR_NONE;
        }
        serial_wait_second(link->port, STATUS_TX_ROOM);
    }
    return TAV_ERR_TIMED_OUT;
}

int serial_get_byte(SerialInstance *link, uint8_t *byte)
{
    for (int round = 0; round < BYTE_ROUNDS; ++round) {
        if (fossil(FOSSIL_STATUS, link->port).ah() & STATUS_RX_READY) {
            *byte = fossil(FOSSIL_GET, link->port).al();
            return TAV_ERR_NONE;
        }
        serial_wait_second(link->port, STATUS_RX_READY);
    }
    return TAV_ERR_TIMED_OUT;
}

int serial_write(SerialInstance *link, size_t count, const uint8_t *data)
{
    for (size_t i = 0; i < count; ++i)
        if (int rc = serial_put_byte(link, data[i])) return rc;
    return TAV_ERR_NONE;
}

int serial_read(SerialInstance *link, size_t count, uint8_t *buffer)
{
    for (size_t i = 0; i < count; ++i)
        if (int rc = serial_get_byte(link, &buffer[i])) return rc;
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

    uint8_t code = 0;
    bool known = false;
    for (const BaudCode &b : BAUD_TABLE)
        if (b.baud == link->baud) {
            code = b.code;
            known = true;
        }
    if (!known) {
        fprintf(stderr, "Baud defaulting to 9600\n");
        code = BAUD_9600;
    }
    fossil(FOSSIL_SET_RATE, link->port, code);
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

struct FreeDeleter {
    void operator()(uint8_t *p) const { free(p); }
};

int serial_call(DriverInstance *inst, const uint8_t *request, uint16_t request_length,
                uint8_t *reply, uint16_t *reply_length)
{
    SerialInstance *link = link_of(inst);
    if (!link) return TAV_ERR_BAD_POINTER;
    if ((!request && request_length) || !reply_length || (!reply && *reply_length))
        return TAV_ERR_BAD_POINTER;
    if (!crc_in_use) crc16_make_table(crc_table);
    uint16_t crc = crc_of(request, request_length);
    uint8_t head[3] = {SOH, (uint8_t)(request_length >> 8), (uint8_t)request_length};
    uint8_t tail[2] = {(uint8_t)(crc >> 8), (uint8_t)crc};

    int rc;
    uint8_t b = 0;
    for (int sends = 0;; ++sends) {
        if (sends > SERIAL_MAX_RESENDS) return TAV_ERR_INVALID_RPC_PACKET;
        if ((rc = serial_write(link, sizeof head, head)) ||
            (rc = serial_write(link, request_length, request)) ||
            (rc = serial_write(link, sizeof tail, tail)))
            return rc;
        long noise = 0;
        do {
            if ((rc = serial_get_byte(link, &b))) return rc;
            if (++noise > SERIAL_MAX_NOISE) return TAV_ERR_INVALID_RPC_PACKET;
        } while (b != ACK && b != NAK);
        if (b == ACK) break;
    }

    for (int frames = 0;; ++frames) {
        if (frames > SERIAL_MAX_RESENDS) return TAV_ERR_INVALID_RPC_PACKET;
        long noise = 0;
        do {
            if ((rc = serial_get_byte(link, &b))) return rc;
            if (++noise > SERIAL_MAX_NOISE) return TAV_ERR_INVALID_RPC_PACKET;
        } while (b != STX);
        uint8_t len[2];
        if ((rc = serial_read(link, 2, len))) return rc;
        size_t n = (size_t)len[0] * 256 + len[1];
        std::unique_ptr<uint8_t, FreeDeleter> buf((uint8_t *)malloc(n + 2));
        if (!buf) return TAV_ERR_OUT_OF_MEMORY;
        if ((rc = serial_read(link, n + 2, buf.get()))) return rc;
        uint16_t got = (uint16_t)((buf.get()[n] << 8) | buf.get()[n + 1]);
        if (crc_of(buf.get(), n) == got) {
            if ((rc = serial_put_byte(link, ACK))) return rc;
            uint16_t keep = n < *reply_length ? (uint16_t)n : *reply_length;
            if (keep) memcpy(reply, buf.get(), keep);
            *reply_length = keep;
            return TAV_ERR_NONE;
        }
        if ((rc = serial_put_byte(link, NAK))) return rc;
    }
}

} // namespace

extern "C" void crc16_make_table(uint8_t *table)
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

extern "C" void crc16_reset(void) { crc_value = 0; }

extern "C" void crc16_update(uint8_t byte)
{
    if (!crc_in_use) crc16_make_table(crc_table);
    unsigned index = ((crc_value >> 8) ^ byte) & 0xFF;
    uint16_t entry = (uint16_t)((crc_in_use[index] << 8) | crc_in_use[256 + index]);
    crc_value = (uint16_t)((crc_value << 8) ^ entry);
}

extern "C" uint16_t crc16_get(void) { return crc_value; }

extern "C" const CommsClass comms_class_serial = {
    sizeof(SerialInstance), "serial", "DOS16 serial port (FOSSIL)", serial_open, serial_close,
    serial_call};

extern "C" const CommsClass *const comms_class_list[] = {&comms_class_serial, nullptr};
