/* The link classes that carry remote procedure calls, and the serial link
 * with its frame CRC. */
#ifndef TAVRIN_ACCESS_COMMS_H
#define TAVRIN_ACCESS_COMMS_H

#include <stdint.h>


#include "tavrin/driver.h"

namespace tavrin {

typedef struct CommsClass CommsClass;

/* The common head of every open link. */
typedef struct CommsInstance {
    const CommsClass *cls;
    uint16_t handle;     /* the server's handle of the open image */
    uint16_t *funcs;     /* functions the server implements, 0-ended; null: all */
    char *server_desc;   /* heap, or null */
    uint16_t testing;    /* the option REMOTE:TESTING */
    /* The failure with which the last call lost the line (it timed out, or
     * the line dropped), 0 when it did not: the close then sends nothing
     * that would wait for the line again. */
    int16_t lost;
} CommsInstance;

/* Sends one request packet and stores the reply packet; *reply_length is
 * the capacity on entry and the bytes stored on return. */
typedef int (*CommsCallFn)(DriverInstance *inst, const uint8_t *request, uint16_t request_length,
                           uint8_t *reply, uint16_t *reply_length);

struct CommsClass {
    uint16_t inst_size = 0;   /* bytes of the link's instance record */
    const char *name = nullptr;
    const char *desc = nullptr;
    int (*open)(DriverInstance *inst, const char *name, char *rest) = nullptr;
    int (*close)(DriverInstance *inst) = nullptr;
    CommsCallFn call = nullptr;
};

/* The link classes, null-ended. */
extern const CommsClass *const comms_class_list[];
extern const CommsClass comms_class_serial;

typedef struct SerialInstance {
    CommsInstance head;
    char *params;      /* the port field of the disc name, heap */
    uint16_t port;     /* FOSSIL port, 0 is the first */
    uint32_t baud;
    uint16_t crtscts;
    uint16_t dropped;  /* the line hung up or failed: no call can succeed */
} SerialInstance;

/* CRC-16/XMODEM, table driven: a 512-byte table of the high bytes of the
 * 256 entries, then their low bytes. */
void crc16_make_table(uint8_t *table);
void crc16_reset(void);
void crc16_update(uint8_t byte);
uint16_t crc16_get(void);

/* Framing limits of the serial link against a peer that never settles. */
#define SERIAL_MAX_RESENDS 16
#define SERIAL_MAX_NOISE   70000L

/* The inst_size of the class record of a link whose instance record is
 * Inst, which begins with its CommsInstance head; the record keeps it in
 * 16 bits. */
template <typename Inst>
constexpr uint16_t comms_instance_size()
{
    constexpr size_t size = tav_headed_instance_size<Inst, CommsInstance>();
    static_assert(size <= UINT16_MAX, "an instance record's size fits its class record");
    return uint16_t(size);
}
}  // namespace tavrin

#endif
