// Arbitrary bytes as the reply packet of every remote call, and as the
// byte stream of a serial line: every decoder must stay inside the bytes it
// was given and answer an error code, never crash, hang or leak.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <vector>

#include "../library/access/comms.h"
#include "../library/access/rpc.h"
#include "../library/access/services.h"
#include "fuzz_common.h"

namespace {

// Runs the remote-call code on one input in two ways. First, replay stands in for the transport,
// and each rpc_ call gets the bytes held in g_data and g_size as its reply. Then the same bytes
// are queued in a LineFossil, and the serial transport opens, makes one exchange and closes over
// that line. Nearly all results are ignored, since only the handling of the bytes matters here.
const uint8_t *g_data = nullptr;
size_t g_size = 0;

// On entry *reply_length is the room in reply, on return the bytes placed there: 300 input bytes
// against room for 200 give 200. The input is not used up, so each call sees it from its first
// byte.
int replay(DriverInstance *, const uint8_t *, uint16_t, uint8_t *reply, uint16_t *reply_length)
{
    size_t n = g_size < *reply_length ? g_size : *reply_length;
    if (n) memcpy(reply, g_data, n);
    *reply_length = (uint16_t)n;
    // Success is reported even for an empty reply, leaving it to the decoder to notice missing
    // bytes.
    return 0;
}

/* A FOSSIL whose line delivers the fuzz bytes and then falls silent. */
class LineFossil : public tavrin::FossilServices {
public:
    std::deque<uint8_t> input;
    uint32_t ticks = 0;
    const uint8_t *int14_handler() override
    {
        // Bytes 6 and 7 are the FOSSIL signature 0x1954, low byte first, the value that int14 also
        // returns in AX for function 4.
        static const uint8_t h[8] = {0, 0, 0, 0, 0, 0, 0x54, 0x19};
        return h;
    }
    void int14(tavrin::Regs &r) override
    {
        if (r.ah() == 0x02 && !input.empty()) {
            r.set_al(input.front());
            input.pop_front();
        } else if (r.ah() == 0x03) {
            // AH is 0x21 while bytes wait and 0x20 once the queue is empty; bit 0 tells the caller
            // that a read will deliver something.
            r.set_ah((uint8_t)(0x20 | (input.empty() ? 0 : 0x01)));
        } else if (r.ah() == 0x04) {
            r.ax = 0x1954;
        }
    }
    // Time moves on by one tick per call, so a wait measured in ticks runs out on a silent line
    // without real delay.
    uint32_t tick_count() override { return ++ticks; }
    void idle(uint16_t, uint8_t) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    if (size > 20000) return 0;
    g_data = data;
    g_size = size;
    SerialInstance link{};
    link.head.cls = &comms_class_serial;
    DriverInstance inst{};
    inst.link = &link;
    DiscGeometry g{};
    g.cylinders = 80, g.heads = 2, g.sectors = 18, g.secbase = 1, g.secsize = 512;
    std::vector<uint8_t> buf(65536);
    SectorId id{};
    // One entry for each of the 18 sectors in g, as the format call is given both.
    SectorId ids[18] = {};
    uint16_t handle = 0, count = 0;
    SectorId *list = nullptr;
    int deleted = 0, length = 0;
    int16_t value = 0;
    uint8_t status = 0;
    const char *text = nullptr;

    rpc_open(&inst, replay, &handle, "a", "b", nullptr);
    rpc_close(&inst, replay, 1);
    rpc_drive_status(&inst, replay, 1, &g, 0, &status);
    rpc_read_sector(&inst, replay, 1, &g, buf.data(), 0, 0, 1);
    rpc_read_sector_ext(&inst, replay, 1, &g, buf.data(), 0, 0, 0, 0, 1, 512, &deleted);
    rpc_write_sector(&inst, replay, 1, &g, buf.data(), 0, 0, 1);
    // Formatting works on a copy, so that a change to the geometry cannot reach the later calls
    // that share g.
    DiscGeometry fg = g;
    rpc_format_track(&inst, replay, 1, &fg, 0, 0, ids, 0xE5);
    rpc_read_track(&inst, replay, 1, &g, buf.data(), 0, 0);
    rpc_read_track_ext(&inst, replay, 1, &g, buf.data(), 0, 0, 0, 0);
    DiscGeometry pg{};
    rpc_probe_geometry(&inst, replay, 1, &pg);
    rpc_read_sector_id(&inst, replay, 1, &g, 0, 0, &id);
    rpc_seek_track(&inst, replay, 1, &g, 0, 0);
    // Walking the string to its terminator touches every byte of it, which exposes a text that is
    // unterminated or already released.
    if (rpc_option_enum(&inst, replay, 1, 0, &text) == 0 && text) (void)strlen(text);
    rpc_option_set(&inst, replay, 1, "HEAD", 1);
    rpc_option_get(&inst, replay, 1, "HEAD", &value);
    rpc_read_track_ids(&inst, replay, 1, &g, 0, 0, &count, &list);
    free(list);
    rpc_read_raw_track(&inst, replay, 1, &g, buf.data(), 0, 0, 0, &length);
    rpc_properties(&inst, replay, 1);
    if (link.head.server_desc) (void)strlen(link.head.server_desc);
    if (rpc_get_comment(&inst, replay, 1, &text) == 0 && text) (void)strlen(text);
    rpc_set_comment(&inst, replay, 1, "c");
    // link itself is on the stack, but these two buffers are on the heap and belong to this
    // function by now.
    free(link.head.funcs);
    free(link.head.server_desc);

    // The same bytes as a serial line answering one exchange.
    LineFossil line;
    line.input.assign(data, data + size);
    // line is a local object, so the previous services must be put back before it goes out of
    // scope.
    tavrin::FossilServices *old = tavrin::fossil_set_services(&line);
    SerialInstance s{};
    s.head.cls = &comms_class_serial;
    DriverInstance si{};
    si.link = &s;
    std::vector<char> rest(32);
    if (comms_class_serial.open(&si, "serial:0,9600,a", rest.data()) == 0) {
        uint8_t reply[200];
        uint16_t reply_length = sizeof reply;
        const uint8_t request[] = {0, 0x67, 0, 0, 0, 1};
        comms_class_serial.call(&si, request, sizeof request, reply, &reply_length);
        comms_class_serial.close(&si);
    }
    tavrin::fossil_set_services(old);
    return 0;
}
