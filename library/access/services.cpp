// Host backends of the firmware and DOS services: drives are Linux block
// devices or image files, serial ports are POSIX ttys driven through termios.
#include "services.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "tavrin/core/bytes.h"
#include "tavrin/tempfile.h"

namespace tavrin {

std::string drive_device_path(char letter)
{
    if (letter >= 'a' && letter <= 'z') letter = (char)(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return {};
    char var[] = "TAVRIN_DRIVE_?";
    var[sizeof var - 2] = letter;
    if (const char *v = getenv(var)) return v;
    if (letter == 'A') return "/dev/fd0";
    if (letter == 'B') return "/dev/fd1";
    return {};
}

bool drive_present(char letter)
{
    std::string path = drive_device_path(letter);
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
}

namespace {

/* An open host file, closed on every path out. */
struct Fd {
    int fd = -1;
    bool writable = false;
    explicit Fd(const std::string &path, bool want_write = true)
    {
        if (path.empty()) return;
        if (want_write) {
            fd = tav_fd_above_std(::open(path.c_str(), O_RDWR | O_CLOEXEC));
            writable = fd >= 0;
        }
        if (fd < 0) fd = tav_fd_above_std(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

bool full_pread(int fd, void *buf, size_t n, off_t at)
{
    auto *p = (uint8_t *)buf;
    while (n) {
        ssize_t got = ::pread(fd, p, n, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got, n -= (size_t)got, at += got;
    }
    return true;
}

bool full_pwrite(int fd, const void *buf, size_t n, off_t at)
{
    auto *p = (const uint8_t *)buf;
    while (n) {
        ssize_t put = ::pwrite(fd, p, n, at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put, n -= (size_t)put, at += put;
    }
    return true;
}

/* The parameter block of a volume's boot sector: bytes per sector, sectors
 * per track, heads and total sectors, each plausible. */
struct Bpb {
    uint16_t bps = 0, spt = 0, heads = 0;
    uint32_t total = 0;
};

bool read_bpb(int fd, Bpb &b)
{
    uint8_t boot[512];
    if (!full_pread(fd, boot, sizeof boot, 0)) return false;
    b.bps = vstore_get_le16(boot + 11);
    b.spt = vstore_get_le16(boot + 24);
    b.heads = vstore_get_le16(boot + 26);
    b.total = vstore_get_le16(boot + 19);
    if (!b.total) b.total = vstore_get_le32(boot + 32);
    bool pow2 = b.bps >= 128 && b.bps <= 8192 && (b.bps & (b.bps - 1)) == 0;
    return pow2 && b.spt && b.heads && b.total;
}

/* ---- BIOS: diskette drives A: and B: ----
 * The disc in a drive lies in its file track after track, sides
 * alternating: sector (c, h, s) at (((c * heads + h) * sectors + s - 1) *
 * size).  The layout is the disc's own, known from the PC diskette sizes or
 * else from the boot sector; a sector outside it is not found, as on a
 * real disc, whatever geometry the caller put into the parameter table.
 * The table only has to name the disc's sector size, as a controller
 * finds no sector of another size. */
constexpr uint8_t ST_OK = 0x00, ST_BAD_COMMAND = 0x01, ST_WRITE_PROTECT = 0x03,
                  ST_NOT_FOUND = 0x04, ST_CRC = 0x10, ST_TIMEOUT = 0x80;

struct DriveLayout {
    uint16_t cylinders = 0, heads = 0, sectors = 0, size = 0;
    bool holds(uint8_t c, uint8_t h, uint8_t s) const
    {
        return c < cylinders && h < heads && s >= 1 && s <= sectors;
    }
    off_t offset(uint8_t c, uint8_t h, uint8_t s) const
    {
        return (((off_t)c * heads + h) * sectors + (s - 1)) * size;
    }
};

struct PcDiskette {
    off_t bytes;
    uint16_t cylinders, heads, sectors;
};
constexpr PcDiskette PC_DISKETTES[] = {
    {163840, 40, 1, 8},  {184320, 40, 1, 9},   {327680, 40, 2, 8},   {368640, 40, 2, 9},
    {737280, 80, 2, 9},  {1228800, 80, 2, 15}, {1474560, 80, 2, 18}, {2949120, 80, 2, 36}};

/* The disc a drive's file or device holds; no cylinders when neither its
 * size nor its boot sector tells. */
DriveLayout layout_of(int fd)
{
    DriveLayout l;
    off_t bytes = ::lseek(fd, 0, SEEK_END);
    if (bytes <= 0) return l;
    for (const PcDiskette &d : PC_DISKETTES)
        if (d.bytes == bytes) return {d.cylinders, d.heads, d.sectors, 512};
    // The BIOS addresses 256 cylinders, two heads and sectors 1 to 255.
    Bpb b;
    if (!read_bpb(fd, b) || b.heads > 2 || b.spt > 255) return l;
    if ((uint64_t)b.total * b.bps > (uint64_t)bytes) return l;  // more than the file holds
    uint32_t cylinders = b.total / ((uint32_t)b.spt * b.heads);
    if (cylinders == 0 || cylinders > 256) return l;
    return {(uint16_t)cylinders, b.heads, b.spt, b.bps};
}

class HostBios : public BiosServices {
public:
    HostBios()
    {
        static const uint8_t standard[DPT_SIZE] = {0xDF, 0x02, 0x25, 0x02, 0x12, 0x1B,
                                                   0xFF, 0x6C, 0xF6, 0x0F, 0x08};
        memcpy(dpt_, standard, sizeof dpt_);
    }
    /* Bit 0: diskette drives installed; bits 6-7: their number less one. */
    uint16_t equipment_list() override
    {
        int drives = 0;  // A: and B: are the diskette drives; C: on are DOS volumes
        for (char l = 'A'; l <= 'B'; ++l)
            if (drive_present(l)) drives = l - 'A' + 1;
        uint16_t ax = 0;
        if (drives) ax = (uint16_t)(0x0001 | ((drives - 1) << 6));
        return ax;
    }
    uint8_t *diskette_parameter_table() override { return dpt_; }
    uint8_t data_area(uint16_t) override { return 0; }

    void diskette(Regs &r) override
    {
        uint8_t fn = r.ah();
        uint8_t status = run(r);
        r.set_ah(status);
        r.carry = fn != 0x15 && status != ST_OK;  // 15h answers the drive type in AH
    }

private:
    uint8_t run(Regs &r)
    {
        uint8_t fn = r.ah();
        char letter = (char)('A' + r.dl());
        if (fn == 0x15)  // drive type: 02h, a drive that reports disc changes
            return drive_present(letter) ? 0x02 : 0x00;
        if (fn == 0x16) return drive_present(letter) ? ST_OK : ST_TIMEOUT;
        if (fn != 0x02 && fn != 0x03 && fn != 0x05) return ST_BAD_COMMAND;
        Fd f(drive_device_path(letter), fn != 0x02);
        if (f.fd < 0) return ST_TIMEOUT;
        if (fn != 0x02 && !f.writable) return ST_WRITE_PROTECT;
        const DriveLayout disc = layout_of(f.fd);
        const uint8_t code = dpt_[3];
        const bool size_matches = code <= 7 && (128u << code) == disc.size;
        if (fn == 0x05) return size_matches ? format(f.fd, disc, r, code) : ST_BAD_COMMAND;
        if (r.al() != 1 || !size_matches || !disc.holds(r.ch(), r.dh(), r.cl()))
            return ST_NOT_FOUND;
        off_t at = disc.offset(r.ch(), r.dh(), r.cl());
        if (fn == 0x02) return full_pread(f.fd, r.buffer, disc.size, at) ? ST_OK : ST_NOT_FOUND;
        return full_pwrite(f.fd, r.buffer, disc.size, at) ? ST_OK : ST_CRC;
    }

    /* Formats track (CH, DH) with the AL address fields at the buffer.  The
     * file can hold only the disc's own layout: a track or an address field
     * outside it is refused before anything is written. */
    uint8_t format(int fd, const DriveLayout &disc, const Regs &r, uint8_t code)
    {
        const uint8_t *fields = (const uint8_t *)r.buffer;
        if (!disc.holds(r.ch(), r.dh(), 1)) return ST_NOT_FOUND;
        for (int i = 0; i < r.al(); ++i) {
            const uint8_t *a = fields + 4 * i;
            if (a[0] != r.ch() || a[1] != r.dh() || a[3] != code || !disc.holds(a[0], a[1], a[2]))
                return ST_BAD_COMMAND;
        }
        std::vector<uint8_t> fill(disc.size, dpt_[8]);
        for (int i = 0; i < r.al(); ++i) {
            const uint8_t *a = fields + 4 * i;
            if (!full_pwrite(fd, fill.data(), disc.size, disc.offset(a[0], a[1], a[2])))
                return ST_CRC;
        }
        return ST_OK;
    }

    uint8_t dpt_[DPT_SIZE];
};

/* ---- DOS: drive letters as volumes with a FAT boot sector ----
 * The device parameters come from the volume's BIOS parameter block; the
 * logical-volume lock is an exclusive flock on the device. */
class HostDos : public DosServices {
public:
    ~HostDos() override
    {
        for (auto &l : locks_)
            if (l.fd >= 0) ::close(l.fd);
    }
    void int21(Regs &r) override
    {
        r.carry = false;
        if (r.ah() == 0x30) {  // DOS 7.10, OEM FFh
            r.ax = 0x0A07;
            r.bx = 0xFF00;
            return;
        }
        if (r.ax == 0x440D) {
            char letter = (char)('A' + (r.bx & 0xFF) - 1);
            switch (r.cx) {
            case 0x0860: return device_parameters(r, letter);
            case 0x084A: return lock(r, letter);
            case 0x086A: return unlock(r, letter);
            default: return fail(r, 0x0001);
            }
        }
        if (r.ax == 0x7305)
            return transfer(r, (char)('A' + r.dl() - 1), r.si & 1, true);
        fail(r, 0x0001);
    }
    void abs_read(Regs &r) override { transfer(r, (char)('A' + r.al()), false, false); }
    void abs_write(Regs &r) override { transfer(r, (char)('A' + r.al()), true, false); }

private:
    struct Lock {
        char letter;
        int fd;
    };
    static void fail(Regs &r, uint16_t code)
    {
        r.ax = code;
        r.carry = true;
    }
    void device_parameters(Regs &r, char letter)
    {
        Fd f(drive_device_path(letter), false);
        Bpb b;
        if (f.fd < 0 || !read_bpb(f.fd, b)) return fail(r, 0x0001);
        uint8_t *block = (uint8_t *)r.buffer;
        vstore_put_le16(b.bps, block + 7);
        vstore_put_le16(b.total <= 0xFFFF ? (uint16_t)b.total : 0, block + 15);
        vstore_put_le16(b.spt, block + 20);
        vstore_put_le16(b.heads, block + 22);
        vstore_put_le32(b.total <= 0xFFFF ? 0 : b.total, block + 28);
    }
    void lock(Regs &r, char letter)
    {
        int fd = tav_fd_above_std(::open(drive_device_path(letter).c_str(), O_RDONLY | O_CLOEXEC));
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (fd >= 0) ::close(fd);
            return fail(r, 0x0005);
        }
        locks_.push_back({letter, fd});
    }
    void unlock(Regs &r, char letter)
    {
        for (size_t i = 0; i < locks_.size(); ++i)
            if (locks_[i].letter == letter) {
                ::close(locks_[i].fd);
                locks_.erase(locks_.begin() + (long)i);
                return;
            }
        fail(r, 0x0001);
    }
    /* One sector: classic form (CX = count, DX = sector, buffer), or the
     * packet form (buffer = packet, transfer = data). */
    void transfer(Regs &r, char letter, bool write, bool extended)
    {
        Fd f(drive_device_path(letter), write);
        Bpb b;
        if (f.fd < 0) return fail(r, extended ? 0x000F : 0x8002);
        if (!read_bpb(f.fd, b)) return fail(r, 0x0207);
        const uint32_t total = b.total;
        const uint16_t bps = b.bps;
        uint32_t first;
        void *data;
        if (r.cx == 0xFFFF) {
            const uint8_t *packet = (const uint8_t *)r.buffer;
            first = vstore_get_le32(packet);
            if (vstore_get_le16(packet + 4) != 1) return fail(r, 0x0001);
            data = r.transfer;
        } else {
            if (total > 0xFFFF) return fail(r, 0x0207);  // needs the packet form
            first = r.dx;
            data = r.buffer;
        }
        if (first >= total) return fail(r, 0x0408);
        if (write && !f.writable) return fail(r, 0x0300);
        off_t at = (off_t)first * bps;
        bool ok = write ? full_pwrite(f.fd, data, bps, at) : full_pread(f.fd, data, bps, at);
        if (!ok) return fail(r, 0x0408);
        r.carry = false;
        r.ax = 0;
    }
    std::vector<Lock> locks_;
};

BiosServices *g_bios = nullptr;
DosServices *g_dos = nullptr;
FossilServices *g_fossil = nullptr;

// The service in force: the one a caller installed, else the host's own.
template <typename Service, typename Host> Service &service_in_force(Service *installed)
{
    static Host host;
    return installed ? *installed : host;
}

template <typename Service> Service *install_service(Service *&slot, Service *s)
{
    Service *old = slot;
    slot = s;
    return old;
}

} // namespace

BiosServices &bios_services() { return service_in_force<BiosServices, HostBios>(g_bios); }
BiosServices *bios_set_services(BiosServices *s) { return install_service(g_bios, s); }
DosServices &dos_services() { return service_in_force<DosServices, HostDos>(g_dos); }
DosServices *dos_set_services(DosServices *s) { return install_service(g_dos, s); }
FossilServices &fossil_services() { return service_in_force<FossilServices, HostFossil>(g_fossil); }
FossilServices *fossil_set_services(FossilServices *s) { return install_service(g_fossil, s); }

/* ---- FOSSIL over POSIX ttys ---- */
struct HostFossil::Port {
    uint16_t number;
    int fd;
    Port *next;
};

HostFossil::HostFossil() = default;

HostFossil::~HostFossil()
{
    while (ports_) {
        Port *p = ports_;
        ports_ = p->next;
        ::close(p->fd);
        delete p;
    }
}

const uint8_t *HostFossil::int14_handler()
{
    // The handler of a FOSSIL carries the signature word 1954h at offset 6.
    static const uint8_t handler[8] = {0xEB, 0x06, 0x90, 0x90, 0x90, 0x90, 0x54, 0x19};
    return handler;
}

HostFossil::Port *HostFossil::find(uint16_t port)
{
    for (Port *p = ports_; p; p = p->next)
        if (p->number == port) return p;
    return nullptr;
}

namespace {

std::string serial_device_path(uint16_t port)
{
    std::string var = "TAVRIN_SERIAL_" + std::to_string(port);
    if (const char *v = getenv(var.c_str())) return v;
    return "/dev/ttyS" + std::to_string(port);
}

speed_t speed_of(uint8_t code)
{
    static const speed_t speeds[8] = {B19200, B38400, B300, B600, B1200, B2400, B4800, B9600};
    return speeds[code >> 5];
}

uint8_t port_status(int fd)
{
    struct pollfd p = {fd, POLLIN | POLLOUT, 0};
    uint8_t ah = 0;
    if (::poll(&p, 1, 0) > 0) {
        // A line that hung up or failed has something to receive: the
        // news that nothing more will come.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) ah |= 0x01;
        if (p.revents & POLLOUT) ah |= 0x20;
    }
    return ah;
}

} // namespace

void HostFossil::int14(Regs &r)
{
    uint16_t number = r.dx;
    Port *p = find(number);
    switch (r.ah()) {
    case 0x04: {  // initialise: the tty in raw mode
        if (p) {
            r.ax = 0x1954;
            return;
        }
        // Opened without waiting for carrier; the line then ignores the
        // modem-control lines and reads and writes block as usual.
        int fd = tav_fd_above_std(::open(serial_device_path(number).c_str(),
                                         O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (fd < 0) {
            r.ax = 0;
            return;
        }
        struct termios t;
        if (::tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            t.c_cflag |= CLOCAL | CREAD;
            ::tcsetattr(fd, TCSANOW, &t);
        }
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        ports_ = new Port{number, fd, ports_};
        r.ax = 0x1954;
        return;
    }
    case 0x05:  // deinitialise
        for (Port **pp = &ports_; *pp; pp = &(*pp)->next)
            if (*pp == p) {
                *pp = p->next;
                ::close(p->fd);
                delete p;
                break;
            }
        return;
    default: break;
    }
    if (!p) {
        r.ax = 0;
        return;
    }
    struct termios t;
    switch (r.ah()) {
    case 0x00:
        if (::tcgetattr(p->fd, &t) == 0) {
            cfmakeraw(&t);
            t.c_cflag |= CLOCAL | CREAD;
            cfsetspeed(&t, speed_of(r.al()));
            ::tcsetattr(p->fd, TCSANOW, &t);
        }
        break;
    case 0x01: {
        uint8_t b = r.al();
        while (::write(p->fd, &b, 1) < 0 && errno == EINTR) {
        }
        break;
    }
    case 0x02: {
        // AH bit 7: no byte came, and none will (the line was hung up or
        // failed); the caller must not take AL for one.
        uint8_t b = 0;
        ssize_t got;
        while ((got = ::read(p->fd, &b, 1)) < 0 && errno == EINTR) {
        }
        r.set_al(b);
        r.set_ah(got == 1 ? 0x00 : 0x80);
        break;
    }
    case 0x03: r.set_ah(port_status(p->fd)); break;
    case 0x0A: ::tcflush(p->fd, TCIFLUSH); break;  // purge the input buffer
    case 0x0F:
        if (::tcgetattr(p->fd, &t) == 0) {
            if (r.al() & 0x02)
                t.c_cflag |= CRTSCTS;
            else
                t.c_cflag &= ~(tcflag_t)CRTSCTS;
            ::tcsetattr(p->fd, TCSANOW, &t);
        }
        break;
    default: break;
    }
}

namespace {

// 18 ticks of the BIOS clock at 1193182 / 65536 ticks a second.
constexpr uint32_t DEFAULT_PAUSE_US = 988658;
uint32_t g_pause_us = DEFAULT_PAUSE_US;

} // namespace

uint32_t host_set_pause_us(uint32_t us)
{
    uint32_t old = g_pause_us;
    g_pause_us = us ? us : DEFAULT_PAUSE_US;
    return old;
}

uint32_t HostFossil::tick_count()
{
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    return (uint32_t)((uint64_t)us * 18 / g_pause_us);
}

/* Waits for the port's readiness at most about one tick, so that a caller
 * counting ticks sees each of them. */
void HostFossil::idle(uint16_t port, uint8_t mask)
{
    uint32_t tick_us = g_pause_us / 18;
    if (tick_us > 1000) tick_us = 1000;
    if (tick_us == 0) tick_us = 1;
    const struct timespec wait = {0, (long)tick_us * 1000};
    Port *p = find(port);
    if (!p) {
        ::nanosleep(&wait, nullptr);
        return;
    }
    struct pollfd pf = {p->fd, (short)(((mask & 0x01) ? POLLIN : 0) | ((mask & 0x20) ? POLLOUT : 0)), 0};
    ::ppoll(&pf, 1, &wait, nullptr);
}

} // namespace tavrin
