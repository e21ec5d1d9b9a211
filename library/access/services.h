/* Our stand-in for the PC firmware and DOS services that the drive drivers
 * and the serial link were designed around.  Each service is an interface
 * with one host backend (Linux block devices, image files, POSIX ttys);
 * tests install their own backends to play a drive, a DOS or a modem.
 *
 * Drive letters map to host paths through the environment: TAVRIN_DRIVE_A
 * ... TAVRIN_DRIVE_Z name the device or image file that plays the drive;
 * A: defaults to /dev/fd0 and B: to /dev/fd1.  A: and B: are the diskette
 * drives; the equipment list counts those whose file or device exists.
 * Serial port n (0 is the first) is the tty named by TAVRIN_SERIAL_<n>,
 * default /dev/ttyS<n>. */
#ifndef TAVRIN_ACCESS_SERVICES_H
#define TAVRIN_ACCESS_SERVICES_H

#include <stdint.h>

#include <string>

namespace tavrin {

/* The registers of one service call.  buffer stands for the far pointer
 * ES:BX or DS:BX/DS:DX; transfer is the data buffer that a disk I/O packet
 * names (a host address does not fit the packet's 4-byte far pointer). */
struct Regs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0;
    void *buffer = nullptr;
    void *transfer = nullptr;
    bool carry = false;

    uint8_t ah() const { return (uint8_t)(ax >> 8); }
    uint8_t al() const { return (uint8_t)ax; }
    uint8_t ch() const { return (uint8_t)(cx >> 8); }
    uint8_t cl() const { return (uint8_t)cx; }
    uint8_t dh() const { return (uint8_t)(dx >> 8); }
    uint8_t dl() const { return (uint8_t)dx; }
    void set_ah(uint8_t v) { ax = (uint16_t)((ax & 0x00FF) | (v << 8)); }
    void set_al(uint8_t v) { ax = (uint16_t)((ax & 0xFF00) | v); }
};

/* Host path of a drive letter, or empty when the letter plays no drive. */
std::string drive_device_path(char letter);
/* Whether the letter's path names an existing file or device. */
bool drive_present(char letter);

/* ---- PC BIOS ---- */
constexpr int DPT_SIZE = 11;  // the diskette parameter table

class BiosServices {
public:
    virtual ~BiosServices() = default;
    virtual uint16_t equipment_list() = 0;              // INT 11h: AX
    virtual void diskette(Regs &r) = 0;                 // INT 13h
    virtual uint8_t *diskette_parameter_table() = 0;    // target of the INT 1Eh vector
    virtual uint8_t data_area(uint16_t offset) = 0;     // byte at 0040:offset
};

BiosServices &bios_services();
/* Installs a backend (null: the host one); answers the previous one. */
BiosServices *bios_set_services(BiosServices *s);

/* ---- DOS ---- */
class DosServices {
public:
    virtual ~DosServices() = default;
    virtual void int21(Regs &r) = 0;       // 30h version, 440Dh IOCTL, 7305h
    virtual void abs_read(Regs &r) = 0;    // INT 25h
    virtual void abs_write(Regs &r) = 0;   // INT 26h
};

DosServices &dos_services();
DosServices *dos_set_services(DosServices *s);

/* ---- FOSSIL serial driver and the BIOS clock ---- */
class FossilServices {
public:
    virtual ~FossilServices() = default;
    /* The first bytes of the INT 14h handler (8 or more), or null. */
    virtual const uint8_t *int14_handler() = 0;
    virtual void int14(Regs &r) = 0;
    virtual uint32_t tick_count() = 0;     // INT 1Ah AH=00h, 18.2 per second
    /* Lets time pass while the caller polls: returns at once, or after at
     * most a millisecond, or earlier when the port's status meets mask. */
    virtual void idle(uint16_t port, uint8_t mask) = 0;
};

FossilServices &fossil_services();
FossilServices *fossil_set_services(FossilServices *s);

/* The host clock behind tick_count runs at 18.2 ticks a second, so that
 * the serial link's pause of 18 ticks lasts about one second.  Tests
 * shorten the pause by giving its length in microseconds (0 restores the
 * default); answers the previous length. */
uint32_t host_set_pause_us(uint32_t us);

/* The host FOSSIL over POSIX ttys; tests derive from it to speed the clock. */
class HostFossil : public FossilServices {
public:
    HostFossil();
    ~HostFossil() override;
    const uint8_t *int14_handler() override;
    void int14(Regs &r) override;
    uint32_t tick_count() override;
    void idle(uint16_t port, uint8_t mask) override;

private:
    struct Port;
    Port *find(uint16_t port);
    Port *ports_ = nullptr;
};

} // namespace tavrin

#endif
