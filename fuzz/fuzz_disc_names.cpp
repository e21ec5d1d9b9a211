// Disc names that carry parameters, taken apart by the drivers: a remote
// disc "serial:<port>,<baud>[+-crtscts],<file>[,<type>[,<compression>]]"
// and an image of a Gotek collection "<prefix><file>,<number>".  The input
// is the text after the prefix; the first byte chooses the prefix.  Any name
// must give a result or an error code, never a crash, a hang or a read
// outside the name.
//
// The serial port is a FOSSIL of the target's own that takes every byte and
// answers nothing, so each remote call ends in its time-out (the clock runs
// a tick a poll).  A Gotek name starts with the name of an empty collection
// file in the private temporary directory; whatever the input adds to it
// cannot leave that directory, since it continues the name of a file, not
// of a directory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../library/access/services.h"
#include "fuzz_common.h"
#include "tavrin/tavrin.h"
#include "tavrin/tempfile.h"

using namespace tavrin;

namespace {

class SilentFossil : public tavrin::FossilServices {
public:
    const uint8_t *int14_handler() override
    {
        static const uint8_t handler[8] = {0, 0, 0, 0, 0, 0, 0x54, 0x19};
        return handler;
    }
    void int14(tavrin::Regs &r) override
    {
        if (r.ah() == 0x03) r.set_ah(0x20);   // room to send, nothing received
        else if (r.ah() == 0x04) r.ax = 0x1954;
    }
    uint32_t tick_count() override { return ++ticks_; }
    void idle(uint16_t, uint8_t) override {}

private:
    uint32_t ticks_ = 0;
};

constexpr const char *kGotekPrefixes[] = {"gotek:", "gotek144:", "gotek1440:", "gotek72:",
                                          "gotek720:"};

void try_remote(const std::string &name)
{
    static SilentFossil line;
    tavrin::FossilServices *old = tavrin::fossil_set_services(&line);
    DriverInstance *disc = nullptr;
    if (tav_open(&disc, name.c_str(), "remote", "none") == TAV_ERR_NONE) tav_close(&disc);
    if (tav_create(&disc, name.c_str(), "remote", "none") == TAV_ERR_NONE) tav_close(&disc);
    tavrin::fossil_set_services(old);
}

void try_gotek(const std::string &prefix, const std::string &tail)
{
    char *file = nullptr;
    if (tav_make_temp("TV", "wb", &file, nullptr) != TAV_ERR_NONE) return;
    const std::string name = prefix + file + tail;
    const char *driver = prefix.rfind("gotek72", 0) == 0 || prefix.rfind("gotek720", 0) == 0
                             ? "gotek72"
                             : "gotek";
    DriverInstance *disc = nullptr;
    if (tav_open(&disc, name.c_str(), driver, "none") == TAV_ERR_NONE) {
        int16_t slot = 0;
        tav_option_get(disc, "GOTEK:PARTITION", &slot);
        tav_option_set(disc, "GOTEK:PARTITION", static_cast<int16_t>(slot + 1));
        tav_close(&disc);
    }
    std::remove(file);
    std::free(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    if (size < 1 || size > 4096) return 0;
    // The name is text: it ends at the first zero byte.
    std::string tail(reinterpret_cast<const char *>(data + 1), size - 1);
    tail = tail.substr(0, tail.find('\0'));
    const unsigned choice = data[0] % 6;
    if (choice == 5)
        try_remote("serial:" + tail);
    else
        try_gotek(kGotekPrefixes[choice], tail);
    return 0;
}
