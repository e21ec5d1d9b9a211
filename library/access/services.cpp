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
#include <unistd.h>

#include <chrono>
#include <vector>

#include "tavrin/bytes.h"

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

namespace {

/* An open host file, closed on every path out. */
struct Fd {
    int fd = -1;
    bool writable = false;
    explicit Fd(const std::string &path, bool want_write = true)
    {
        if (path.empty()) return;
        if (want_write) {
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            writable = fd >= 0;
        }
        if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

bool path_exists(const std::string &path)
{
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

/* ---- BIOS: a two-headed diskette drive for A: and B: ----
 * Sector (c, h, s) of a drive lies at ((c * 2 + h) * EOT + s - 1) * size,
 * where EOT and the size code come from the diskette parameter table, as a
 * controller would find the sectors on a PC-formatted disc. */
constexpr uint8_t ST_OK = 0x00, ST_BAD_COMMAND = 0x01, ST_WRITE_PROTECT = 0x03,
                  ST_NOT_FOUND = 0x04, ST_CRC = 0x10, ST_TIMEOUT = 0x80;

class HostBios : public BiosServices {
public:
    HostBios()
    {
        static const uint8_t standard[DPT_SIZE] = {0xDF, 0x02, 0x25, 0x02, 0x12, 0x1B,
                                                   0xFF, 0x6C, 0xF6, 0x0F, 0x08};
        memcpy(dpt_, standard, sizeof dpt_);
    }
    uint16_t equipment_list() override
    {
        int drives = 0;  // A: and B: are the diskette drives; C: on are DOS volumes
        for (char l = 'A'; l <= 'B'; ++l)
            if (path_exists(drive_device_path(l))) drives = l - 'A' + 1;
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
        std::string path = drive_device_path((char)('A' + r.dl()));
        if (fn == 0x15)  // drive type: 02h, a drive that reports disc changes
            return path_exists(path) ? 0x02 : 0x00;
        if (fn == 0x16) return path_exists(path) ? ST_OK : ST_TIMEOUT;
        if (fn != 0x02 && fn != 0x03 && fn != 0x05) return ST_BAD_COMMAND;
        Fd f(path, fn != 0x02);
        if (f.fd < 0) return ST_TIMEOUT;
        if (fn != 0x02 && !f.writable) return ST_WRITE_PROTECT;
        uint8_t eot = dpt_[4];
        uint32_t size = 128u << (dpt_[3] & 7);
        auto offset = [&](uint8_t c, uint8_t h, uint8_t s) -> off_t {
            return ((off_t)(c * 2 + h) * eot + (s - 1)) * size;
        };
        auto in_track = [&](uint8_t h, uint8_t s) { return h < 2 && s >= 1 && s <= eot; };
        if (fn == 0x05) {
            const uint8_t *fields = (const uint8_t *)r.buffer;
            std::vector<uint8_t> fill(size, dpt_[8]);
            for (int i = 0; i < r.al(); ++i) {
                const uint8_t *a = fields + 4 * i;
                if (!in_track(r.dh(), a[2])) continue;
                if (!full_pwrite(f.fd, fill.data(), size, offset(r.ch(), r.dh(), a[2])))
                    return ST_CRC;
            }
            return ST_OK;
        }
        if (r.al() != 1 || !in_track(r.dh(), r.cl())) return ST_NOT_FOUND;
        off_t at = offset(r.ch(), r.dh(), r.cl());
        // An image file is a disc of its size: sectors beyond it are not found.
        struct stat st;
        if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && at + (off_t)size > st.st_size)
            return ST_NOT_FOUND;
        if (fn == 0x02) return full_pread(f.fd, r.buffer, size, at) ? ST_OK : ST_NOT_FOUND;
        return full_pwrite(f.fd, r.buffer, size, at) ? ST_OK : ST_CRC;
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
    /* The volume's parameter block: bytes per sector, total sectors. */
    static bool read_bpb(int fd, uint16_t &bps, uint32_t &total, uint16_t &spt, uint16_t &heads)
    {
        uint8_t boot[512];
        if (!full_pread(fd, boot, sizeof boot, 0)) return false;
        bps = vstore_get_le16(boot + 11);
        spt = vstore_get_le16(boot + 24);
        heads = vstore_get_le16(boot + 26);
        total = vstore_get_le16(boot + 19);
        if (!total) total = vstore_get_le32(boot + 32);
        bool pow2 = bps >= 128 && bps <= 8192 && (bps & (bps - 1)) == 0;
        return pow2 && spt && heads && total;
    }
    void device_parameters(Regs &r, char letter)
    {
        Fd f(drive_device_path(letter), false);
        uint16_t bps, spt, heads;
        uint32_t total;
        if (f.fd < 0 || !read_bpb(f.fd, bps, total, spt, heads)) return fail(r, 0x0001);
        uint8_t *block = (uint8_t *)r.buffer;
        vstore_put_le16(bps, block + 7);
        vstore_put_le16(total <= 0xFFFF ? (uint16_t)total : 0, block + 15);
        vstore_put_le16(spt, block + 20);
        vstore_put_le16(heads, block + 22);
        vstore_put_le32(total <= 0xFFFF ? 0 : total, block + 28);
    }
    void lock(Regs &r, char letter)
    {
        int fd = ::open(drive_device_path(letter).c_str(), O_RDONLY | O_CLOEXEC);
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
        uint16_t bps, spt, heads;
        uint32_t total;
        if (f.fd < 0) return fail(r, extended ? 0x000F : 0x8002);
        if (!read_bpb(f.fd, bps, total, spt, heads)) return fail(r, 0x0207);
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
        if (p.revents & POLLIN) ah |= 0x01;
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
        int fd = ::open(serial_device_path(number).c_str(),
                        O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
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
        uint8_t b = 0;
        while (::read(p->fd, &b, 1) < 0 && errno == EINTR) {
        }
        r.set_al(b);
        break;
    }
    case 0x03: r.set_ah(port_status(p->fd)); break;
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

uint32_t HostFossil::tick_count()
{
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return (uint32_t)((uint64_t)ms * 182 / 10000);
}

void HostFossil::idle(uint16_t port, uint8_t mask)
{
    Port *p = find(port);
    if (!p) {
        ::usleep(1000);
        return;
    }
    struct pollfd pf = {p->fd, (short)(((mask & 0x01) ? POLLIN : 0) | ((mask & 0x20) ? POLLOUT : 0)), 0};
    ::poll(&pf, 1, 1);
}

} // namespace tavrin
