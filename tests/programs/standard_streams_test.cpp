// The programs and their standard streams: a stream the program was started
// without never lets output reach a disc, a failed standard output is an
// error, a disc that is only read keeps its bytes and time, and a FIFO is
// refused without waiting for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "programs_files.h"
#include "run_program.h"
#include "tavrin/tavrin.h"

namespace {

using tavtest::ScratchDir;

struct Outcome {
    int exit_code = -1;  // -1: killed or did not exit normally
    bool timed_out = false;
    std::string err;
};

// How a run's standard streams are set up: closed names the one the
// program starts without (-1: none), out the file standard output goes to.
struct Streams {
    int closed = -1;
    std::string out = "/dev/null";
    std::string tavrin;  // what TAVRIN names; empty: not set
    std::string err;     // where standard error goes; empty: the outcome's err
};

// Runs a built program in dir with the streams given, killing it when it
// has not ended after the given time.
Outcome run_with(const char *program, const std::vector<std::string> &args,
                 const std::string &dir, const Streams &streams, int seconds = 20)
{
    Outcome outcome;
    const std::string err_name = dir + "/stderr.txt";
    const std::string path = tavtest::program_path(program);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(streams.out.c_str(), O_WRONLY | O_APPEND);
        const int err = streams.err.empty()
                            ? open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                            : open(streams.err.c_str(), O_WRONLY | O_APPEND);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd : {in, out, err})
            if (fd > 2) close(fd);
        if (streams.closed >= 0) close(streams.closed);
        setenv("HOME", dir.c_str(), 1);
        setenv("TMP", dir.c_str(), 1);
        if (streams.tavrin.empty())
            unsetenv("TAVRIN");
        else
            setenv("TAVRIN", streams.tavrin.c_str(), 1);
        if (chdir(dir.c_str()) != 0) _exit(126);
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            outcome.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!outcome.timed_out && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    if (streams.err.empty()) outcome.err = tavtest::slurp_file(err_name);
    return outcome;
}

class StandardStreams : public testing::Test {
protected:
    void SetUp() override
    {
        TAVTEST_REQUIRE_PROGRAMS("tavid", "tavlabel", "tavgotek", "tavconv");
        tavtest::write_file(dir_.file("disc.img"), tavtest::make_fat_image(tavtest::kFat1440));
        // A dump that tavid prints, and a file that the dump would grow.
        ASSERT_EQ(run_with("tavconv", {"-otype", "imd", "disc.img", "disc.imd"}, dir_.path(), {})
                      .exit_code,
                  0);
    }

    std::string at(const std::string &name) const { return dir_.file(name); }

    ScratchDir dir_;
};

// Each program with each standard stream closed: the disc it reads stays as
// it was, and the program still succeeds.  The runs give every stream some
// output while the disc is open: tavid's dump (standard output) and its
// warning about a driver without a dump (standard error), tavlabel's labels,
// tavgotek's rows and its message about a slot past the collection.
TEST_F(StandardStreams, ClosedStreamNeverReachesTheDisc)
{
    struct Case {
        const char *program;
        std::vector<std::string> args;
        const char *disc;
        int exit_code;
    };
    const Case cases[] = {
        {"tavid", {"disc.imd"}, "disc.imd", 0},
        {"tavid", {"disc.img"}, "disc.img", 0},
        {"tavlabel", {"disc.img"}, "disc.img", 0},
        {"tavgotek", {"-last", "1000", "disc.img"}, "disc.img", 1},
    };
    for (const Case &c : cases) {
        for (int closed = 0; closed <= 2; ++closed) {
            SCOPED_TRACE(std::string(c.program) + " " + c.args.back() + ", descriptor " +
                         std::to_string(closed) + " closed");
            const std::vector<uint8_t> before = tavtest::read_file(at(c.disc));
            Streams streams;
            streams.closed = closed;
            const Outcome r = run_with(c.program, c.args, dir_.path(), streams);
            EXPECT_EQ(r.exit_code, c.exit_code);
            EXPECT_EQ(tavtest::read_file(at(c.disc)), before);
        }
    }
}

// The library's own guard, for callers that are not these programs: an
// image never stays on a standard stream's descriptor.
TEST_F(StandardStreams, LibraryKeepsNoImageOnAStandardDescriptor)
{
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    for (const char *name : {"disc.img", "disc.imd"}) {
        SCOPED_TRACE(name);
        close(STDIN_FILENO);
        DriverInstance *disc = nullptr;
        const int rc = tav_open(&disc, at(name).c_str(), nullptr, nullptr);
        const bool zero_taken = fcntl(STDIN_FILENO, F_GETFD) >= 0;
        if (disc) tav_close(&disc);
        dup2(saved, STDIN_FILENO);
        EXPECT_EQ(rc, TAV_ERR_NONE);
        EXPECT_FALSE(zero_taken);
    }
    close(saved);
}

// Standard output on a full device: the listing cannot be written, and
// each program says so and fails.
TEST_F(StandardStreams, FullStandardOutputIsAnError)
{
    if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    const std::string full = at("full");
    if (mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot make a device node here";
    const std::vector<std::pair<const char *, std::vector<std::string>>> runs = {
        {"tavid", {"disc.imd"}},
        {"tavlabel", {"disc.img"}},
        {"tavgotek", {"-last", "3", "disc.img"}},
        {"tavconv", {"--formats"}},
    };
    for (const auto &[program, args] : runs) {
        SCOPED_TRACE(program);
        Streams streams;
        streams.out = full;
        const Outcome r = run_with(program, args, dir_.path(), streams);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
    }
}

// Standard output that reaches the file-size limit: the same, without a
// device node.  The discs are only read, so the limit stops nothing else.
TEST_F(StandardStreams, StandardOutputOverTheFileSizeLimitIsAnError)
{
    tavtest::RunOptions options;
    options.cwd = dir_.path();
    options.capture_dir = dir_.path();
    options.env = {{"TAVRIN", std::nullopt}, {"HOME", dir_.path()}, {"TMP", dir_.path()}};
    options.file_size_limit = 100;
    // A VORN disc is dumped from its own file, with no temporary store
    // that the limit would stop first.
    ASSERT_EQ(run_with("tavconv", {"disc.img", "disc.vorn"}, dir_.path(), {}).exit_code, 0);
    const std::vector<std::pair<const char *, std::vector<std::string>>> runs = {
        {"tavid", {"disc.vorn"}},
        {"tavgotek", {"-last", "100", "disc.img"}},
        {"tavlabel", {"disc.img"}},
        {"tavconv", {"--formats"}},
    };
    // Started with the limit's signal ignored or at its default (which
    // would kill the program at the first write past the limit).
    for (const bool signal_default : {false, true}) {
        options.file_size_signal_default = signal_default;
        for (const auto &[program, args] : runs) {
            SCOPED_TRACE(std::string(program) +
                         (signal_default ? ", SIGXFSZ at its default" : ", SIGXFSZ ignored"));
            const tavtest::ProgramResult r =
                tavtest::run_program(tavtest::program_path(program), args, options);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, "Cannot write to standard output: File too large\n");
        }
    }
}

// A reader that went away: the program stops without a message and fails.
TEST_F(StandardStreams, ClosedPipeEndsTheProgramQuietly)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[0]);
    // The child opens the write end it inherits by its name.
    Streams streams;
    streams.out = "/dev/fd/" + std::to_string(pipe_fds[1]);
    std::vector<std::string> many(20, "disc.imd");
    const Outcome r = run_with("tavid", many, dir_.path(), streams);
    close(pipe_fds[1]);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
}

// A VORN disc that is converted, dumped or shown keeps its bytes and its
// modification time.
TEST_F(StandardStreams, ReadingAVornDiscNeverWritesIt)
{
    ASSERT_EQ(run_with("tavconv", {"disc.img", "disc.vorn"}, dir_.path(), {}).exit_code, 0);
    const std::string vorn = at("disc.vorn");
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, vorn.c_str(), old_times, 0), 0);
    const std::vector<uint8_t> before = tavtest::read_file(vorn);

    const std::vector<std::pair<const char *, std::vector<std::string>>> runs = {
        {"tavconv", {"-otype", "raw", "disc.vorn", "back.img"}},
        {"tavid", {"disc.vorn"}},
        {"tavlabel", {"disc.vorn"}},
    };
    for (const auto &[program, args] : runs) {
        SCOPED_TRACE(program);
        EXPECT_EQ(run_with(program, args, dir_.path(), {}).exit_code, 0);
        struct stat st {};
        ASSERT_EQ(stat(vorn.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
        EXPECT_EQ(tavtest::read_file(vorn), before);
    }
    EXPECT_EQ(tavtest::read_file(at("back.img")), tavtest::read_file(at("disc.img")));
}

// A FIFO is refused at once, whether something writes to it or not.
TEST_F(StandardStreams, FifoIsRefusedInBoundedTime)
{
    const std::string fifo = at("disc.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<const char *, std::vector<std::string>>> runs = {
        {"tavid", {"disc.fifo"}},
        {"tavconv", {"disc.fifo", "out.img"}},
        {"tavlabel", {"disc.fifo"}},
        {"tavgotek", {"disc.fifo"}},
    };
    for (bool writer : {false, true}) {
        int held = -1;
        if (writer) {
            // Another process would feed the FIFO; here the test holds both
            // ends and gives it some bytes of a disc.
            held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            ASSERT_GE(held, 0);
            const std::vector<uint8_t> start(4096, 0xE5);
            ASSERT_EQ(write(held, start.data(), start.size()), 4096);
        }
        for (const auto &[program, args] : runs) {
            SCOPED_TRACE(std::string(program) + (writer ? " with a writer" : " without a writer"));
            const Outcome r = run_with(program, args, dir_.path(), {}, 10);
            EXPECT_FALSE(r.timed_out);
            EXPECT_NE(r.exit_code, 0);
            EXPECT_NE(r.err.find("disc.fifo is a FIFO"), std::string::npos) << r.err;
        }
        if (held >= 0) close(held);
    }
    EXPECT_FALSE(std::filesystem::exists(at("out.img")));

    // A socket that a server listens on is no disc either.
    const int server = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string socket_name = at("disc.sock");
    ASSERT_LT(socket_name.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_name.c_str(), socket_name.size() + 1);
    ASSERT_EQ(bind(server, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(server, 1), 0);
    const Outcome r = run_with("tavid", {"disc.sock"}, dir_.path(), {}, 10);
    close(server);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("disc.sock is a socket"), std::string::npos) << r.err;
}

// A disc whose file standard output or standard error goes to (appended,
// as `tavid a.img >> a.img` does): the program refuses it, the file keeps
// its bytes, and the refusal names it (where standard error is another
// file).  A hard link to the disc is the same file.
TEST_F(StandardStreams, DiscThatIsAStandardStreamIsRefused)
{
    ASSERT_EQ(link(at("disc.img").c_str(), at("link.img").c_str()), 0);
    tavtest::write_file(at("old.img"), std::vector<uint8_t>(4096, 0x5A));
    const struct {
        const char *program;
        std::vector<std::string> args;
        const char *disc;    // the file the stream goes to
        const char *shown;   // the name the refusal gives
    } cases[] = {
        {"tavid", {"disc.imd"}, "disc.imd", "disc.imd"},
        {"tavid", {"disc.img"}, "link.img", "disc.img"},
        {"tavlabel", {"disc.img"}, "disc.img", "disc.img"},
        {"tavlabel", {"-label", "NEW", "disc.img"}, "disc.img", "disc.img"},
        {"tavgotek", {"-last", "1", "disc.img"}, "disc.img", "disc.img"},
        {"tavconv", {"-otype", "raw", "disc.img", "out.img"}, "disc.img", "disc.img"},
        {"tavconv", {"-otype", "raw", "disc.img", "old.img"}, "old.img", "old.img"},
        {"tavconv", {"-otype", "raw", "gotek:disc.img,0", "out.img"}, "disc.img",
         "gotek:disc.img,0"},
        {"tavid", {"gotek:disc.img,0"}, "disc.img", "gotek:disc.img,0"},
        {"tavlabel", {"gotek:disc.img,0"}, "disc.img", "gotek:disc.img,0"},
        {"tavlabel", {"-label", "NEW", "gotek72:disc.img,0"}, "disc.img", "gotek72:disc.img,0"},
    };
    for (const auto &c : cases) {
        for (const bool to_error : {false, true}) {
            SCOPED_TRACE(std::string(c.program) + " " + c.args.back() +
                         (to_error ? ", standard error" : ", standard output") + " to " + c.disc);
            const std::vector<uint8_t> before = tavtest::read_file(at(c.disc));
            Streams streams;
            (to_error ? streams.err : streams.out) = at(c.disc);
            const Outcome r = run_with(c.program, c.args, dir_.path(), streams);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(tavtest::read_file(at(c.disc)), before);
            EXPECT_FALSE(std::filesystem::exists(at("out.img")));
            if (!to_error) {
                EXPECT_EQ(r.err, std::string(c.shown) +
                                     " is the file that standard output goes to: it is "
                                     "neither read nor written.\n");
            }
        }
    }
}

// A configuration file that is a FIFO (nobody writes it) is skipped with
// a line that says so; the program goes on as without it.
TEST_F(StandardStreams, ConfigurationFileThatIsAFifoIsSkipped)
{
    std::filesystem::create_directory(at("etc"));
    const struct {
        const char *file;
        const char *tavrin;
    } places[] = {{".tavrinrc", ""}, {"etc/tavrinrc", "etc"}};
    for (const auto &place : places) {
        SCOPED_TRACE(place.file);
        const std::string fifo = at(place.file);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        Streams streams;
        if (*place.tavrin) streams.tavrin = at(place.tavrin);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"tavid", "disc.img"}, {"tavconv", "--formats"},
              {"tavlabel", "disc.img"}}) {
            SCOPED_TRACE(args[0]);
            const Outcome r = run_with(args[0].c_str(), {args.begin() + 1, args.end()},
                                       dir_.path(), streams, 10);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_NE(r.err.find("Configuration file " + fifo + " is not a regular file: not "
                                 "read.\n"),
                      std::string::npos)
                << r.err;
        }
        ASSERT_EQ(unlink(fifo.c_str()), 0);
    }
}

}  // namespace

namespace {

// A raw image past 4 GiB that its boot sector does not cover: the message
// gives the file's own size.
TEST_F(StandardStreams, MessageGivesTheSizeOfAFilePastFourGigabytes)
{
    const std::string big = at("big.img");
    std::vector<uint8_t> boot = tavtest::make_fat_image(tavtest::kFat1440);
    boot.resize(512);
    tavtest::write_file(big, boot);
    const off_t size = (off_t{5} << 30) + 17;
    if (truncate(big.c_str(), size) != 0) GTEST_SKIP() << "no sparse file of 5 GiB here";
    const Outcome r = run_with("tavconv", {"-otype", "imd", "big.img", "big.imd"}, dir_.path(), {});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("holds " + std::to_string(size) + " bytes"), std::string::npos) << r.err;
}

}  // namespace
