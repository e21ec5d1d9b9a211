// A pseudo-terminal for the tests of what programs show only on a
// terminal: the slave end is a terminal to whoever writes to it, and what
// was written is read back from the master end.  The terminal is raw, so
// that the text comes back as it was written (no "\n" made "\r\n").
#ifndef TAVRIN_TESTS_TERMINAL_H
#define TAVRIN_TESTS_TERMINAL_H

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace tavtest {

class PseudoTerminal {
public:
    PseudoTerminal()
    {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            master_ = slave_ = -1;
            return;
        }
        // A program run with it gets only the end it is given.
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        struct termios raw;
        if (tcgetattr(slave_, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(slave_, TCSANOW, &raw);
        }
    }
    ~PseudoTerminal()
    {
        close_slave();
        if (master_ >= 0) ::close(master_);
    }
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    bool ok() const { return master_ >= 0; }
    int slave() const { return slave_; }
    // The parent closes its slave end once a child has it, so that the
    // master reads the end of the text when the child is gone.
    void close_slave()
    {
        if (slave_ >= 0) ::close(slave_);
        slave_ = -1;
    }

    // Everything written, up to the moment the last slave end closes (the
    // slave end here is closed first).  Reading as it comes, a writer never
    // blocks on a full terminal.
    std::string read_all()
    {
        close_slave();
        std::string text;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;   // EIO: every slave end is closed
            text.append(buf, size_t(n));
        }
        return text;
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

// What write puts on stream (standard output or error) while the stream's
// descriptor is fd.
inline void written_with(FILE *stream, int fd, const std::function<void()> &write)
{
    std::fflush(stream);
    const int target = fileno(stream);
    const int saved = dup(target);
    if (saved < 0) return;
    dup2(fd, target);
    write();
    std::fflush(stream);
    dup2(saved, target);
    ::close(saved);
}

// What write puts on stream when the stream is a terminal.
inline std::string shown_on_terminal(FILE *stream, const std::function<void()> &write)
{
    PseudoTerminal terminal;
    if (!terminal.ok()) return "(no terminal)";
    written_with(stream, terminal.slave(), write);
    return terminal.read_all();
}

// What write puts on stream when the stream is a file.
inline std::string written_to_file(FILE *stream, const std::function<void()> &write)
{
    FILE *sink = std::tmpfile();
    if (!sink) return "(no file)";
    written_with(stream, fileno(sink), write);
    std::string text;
    std::rewind(sink);
    for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(sink);
    return text;
}

}  // namespace tavtest

#endif
