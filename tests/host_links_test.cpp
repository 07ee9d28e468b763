// The caller's line on real descriptors: sockets, pipes, pseudo terminals,
// a listening socket, and telnet on top. The links are driven the way their
// UART drives them (advance, then read/write), with the machine's time given
// by the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/descriptor_link.h"
#include "host/event_loop.h"
#include "host/fd_link.h"
#include "host/listen_link.h"
#include "host/tcp_link.h"
#include "host/telnet_link.h"
#include "host/tty_link.h"
#include "testkit/harness.h"

namespace {

using testing_pc::kMs;
using testing_pc::VirtualPc;

// The modem inputs the UART samples in one call are what the four say.
void expect_inputs_as_the_four(pc::Link& link) {
    EXPECT_EQ(link.modem_inputs(), link.pc::Link::modem_inputs());
}

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(char(b));
    return s;
}

std::string hex(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

// Reads what is there on `fd` within `ms`, stopping early once `want` bytes came.
std::string drain(int fd, int ms, size_t want = SIZE_MAX) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    return got;
}

void put(int fd, const std::string& s) {
    ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size()));
}

// Drives a link as a UART would: advance at a moving time, take what it offers.
class Driver {
   public:
    explicit Driver(pc::Link& link) : link_(link) {}
    VirtualPc& pc() { return pc_; }
    uint64_t now() const { return now_; }

    void step(uint64_t ns = kMs) {
        now_ += ns;
        link_.advance(pc_.machine(), now_);
        uint8_t buf[256];
        size_t n;
        while ((n = link_.read(buf, sizeof buf)) > 0) got_.append(reinterpret_cast<char*>(buf), n);
    }
    // Steps until `done` or about `ms` of real time has passed.
    bool until(const std::function<bool()>& done, int ms = 2000) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= give_up) return false;
            step();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    void send(const std::string& s) {
        link_.write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        step();  // past the gathering time
    }
    std::string take() {
        std::string s = got_;
        got_.clear();
        return s;
    }
    const std::string& got() const { return got_; }

   private:
    pc::Link& link_;
    VirtualPc pc_;
    uint64_t now_ = 0;
    std::string got_;
};

struct SocketPair {
    int ours = -1, theirs = -1;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            ours = fds[0];
            theirs = fds[1];
        }
    }
    ~SocketPair() {
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
    }
    void close_theirs() {
        close(theirs);
        theirs = -1;
    }
};

class HostLinkTest : public ::testing::Test {
   protected:
    void SetUp() override { old_pipe_ = signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { signal(SIGPIPE, old_pipe_); }

   private:
    sighandler_t old_pipe_ = SIG_DFL;
};

// --- Descriptors: sockets and pipes -------------------------------------------

using HostDescriptorLink = HostLinkTest;

TEST_F(HostDescriptorLink, BytesBothWaysAndOutputGatheredIntoOneWrite) {
    SocketPair sp;
    host::FdLink link(nullptr);
    std::string error;
    ASSERT_TRUE(link.open(sp.ours, error)) << error;
    Driver d(link);
    EXPECT_TRUE(link.carrier());
    EXPECT_TRUE(link.cts());

    put(sp.theirs, "hello");
    ASSERT_TRUE(d.until([&] { return d.got() == "hello"; }));

    // A run of characters written one by one inside the gathering time.
    for (char c : std::string("abc")) {
        uint8_t b = uint8_t(c);
        link.write(&b, 1);
    }
    EXPECT_EQ(drain(sp.theirs, 20), "");  // still gathering
    EXPECT_NE(link.due().wake_ns, pc::kNever);
    d.step(host::DescriptorLink::kGatherNs);
    EXPECT_EQ(drain(sp.theirs, 500, 3), "abc");
}

TEST_F(HostDescriptorLink, APacedRunLeavesWithinMillisecondsAndGathersLongerAsItGoesOn) {
    // A modeled line of 38400 bps that sends without pause: the UART hands
    // over each character when its frame is done and never runs empty.
    SocketPair sp;
    host::FdLink link(nullptr);
    std::string error;
    ASSERT_TRUE(link.open(sp.ours, error)) << error;
    fcntl(sp.theirs, F_SETFL, fcntl(sp.theirs, F_GETFL) | O_NONBLOCK);
    VirtualPc pc;
    const uint64_t ct = 260'417;
    link.set_char_time(ct);
    struct Run {
        uint64_t first_out = 0;         // after the run's start
        uint64_t longest_late_gap = 0;  // between writes in its last second
    };
    auto send_for = [&](uint64_t start, uint64_t length) {
        Run r;
        uint64_t last_out = 0;
        for (uint64_t t = start; t < start + length; t += ct) {
            link.advance(pc.machine(), t);
            uint8_t b = 'x';
            link.write_at(&b, 1, t);
            char buf[4096];
            while (::read(sp.theirs, buf, sizeof buf) > 0) {
                if (!r.first_out) r.first_out = t - start;
                if (last_out && t > start + length - 1'000 * kMs)
                    r.longest_late_gap = std::max(r.longest_late_gap, t - last_out);
                last_out = t;
            }
        }
        return r;
    };
    // The second screen comes after the caller read the first for a while.
    for (uint64_t start : {10 * kMs, 5'000 * kMs}) {
        SCOPED_TRACE("a run from " + std::to_string(start / kMs) + " ms");
        Run r = send_for(start, 3'000 * kMs);
        ASSERT_GT(r.first_out, 0u);
        // The caller sees the first characters as soon as a few have gone,
        // not after the longest gathering: a screen starts at once.
        EXPECT_LE(r.first_out, 5 * kMs);
        // Well into the run the line is written seldom, and never later
        // than the longest gathering.
        EXPECT_GT(r.longest_late_gap, 30 * kMs);
        EXPECT_LE(r.longest_late_gap, host::DescriptorLink::kPacedMaxGatherNs + ct);
    }
}

TEST_F(HostDescriptorLink, AFifoHandedOverAtOnceIsTheSameAsEachCharacterAtItsTime) {
    // Two lines fed the same paced characters: one a FIFO's worth at a time
    // with each character's time, the other character by character. The
    // caller stops reading for a while, so the held output crosses the
    // high-water mark both ways, and the line pauses between screens. At
    // 300 bps a FIFO's characters span more than the shortest gathering.
    for (uint64_t ct : {uint64_t(86'806), uint64_t(33'333'333)}) {
        SCOPED_TRACE("character time " + std::to_string(ct) + " ns");
        struct Side {
            SocketPair sp;
            host::FdLink link{nullptr};
        } batched, single;
        int small = 4096;
        for (Side* side : {&batched, &single}) {
            setsockopt(side->sp.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            setsockopt(side->sp.theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            std::string error;
            ASSERT_TRUE(side->link.open(side->sp.ours, error)) << error;
            fcntl(side->sp.theirs, F_SETFL, fcntl(side->sp.theirs, F_GETFL) | O_NONBLOCK);
            side->link.set_char_time(ct);
        }
        VirtualPc pc;
        struct Seen {
            uint64_t next_event, advance_due;
            bool cts;
            size_t writable, arrived;
        };
        auto look = [&](Side& side, bool reading, size_t& arrived) {
            char buf[8192];
            ssize_t got;
            while (reading && (got = ::read(side.sp.theirs, buf, sizeof buf)) > 0)
                arrived += size_t(got);
            return Seen{side.link.due().wake_ns, side.link.due().advance_ns, side.link.cts(),
                        side.link.writable(), arrived};
        };
        size_t arrived_batched = 0, arrived_single = 0;
        bool held = false;
        uint64_t t = 10 * kMs;
        for (int step = 0; step < 3000; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            if (step == 1500) t += 2'000 * kMs;  // a pause between screens
            bool reading = step < 400 || step > 900;
            batched.link.advance(pc.machine(), t);
            single.link.advance(pc.machine(), t);
            // Some moves hand over two characters at one time, as a stepped
            // line's catch-up does; now and then one waits a little longer.
            uint8_t fifo[16];
            uint64_t times[16];
            uint64_t at = t;
            for (int i = 0; i < 16; ++i) {
                fifo[i] = uint8_t('a' + (step + i) % 26);
                at += i % 5 == 1 ? 0 : (step + i) % 37 == 0 ? 3 * ct : ct;
                times[i] = at;
            }
            size_t n = std::min<size_t>(16, batched.link.writable());
            ASSERT_EQ(n, std::min<size_t>(16, single.link.writable()));
            batched.link.write_timed(fifo, times, n);
            for (size_t i = 0; i < n; ++i) single.link.write_at(fifo + i, 1, times[i]);
            t = at;
            Seen a = look(batched, reading, arrived_batched);
            Seen b = look(single, reading, arrived_single);
            ASSERT_EQ(a.next_event, b.next_event);
            ASSERT_EQ(a.advance_due, b.advance_due);
            ASSERT_EQ(a.cts, b.cts);
            ASSERT_EQ(a.writable, b.writable);
            ASSERT_EQ(a.arrived, b.arrived);
            held = held || !a.cts;
        }
        EXPECT_TRUE(held) << "the caller who stopped reading held the line";
        EXPECT_GT(arrived_batched, 40'000u);
    }
}

TEST_F(HostDescriptorLink, TheCallerClosingIsCarrierLossAndWhatCameStaysReadable) {
    SocketPair sp;
    host::FdLink link(nullptr);
    std::string error;
    ASSERT_TRUE(link.open(sp.ours, error)) << error;
    Driver d(link);
    put(sp.theirs, "bye");
    sp.close_theirs();
    ASSERT_TRUE(d.until([&] { return !link.carrier(); }));
    EXPECT_EQ(d.got(), "bye");
    EXPECT_EQ(link.why_down(), "the caller hung up");
    // Output to a gone caller goes nowhere and never holds the transmitter.
    EXPECT_EQ(link.writable(), host::DescriptorLink::kOutCapacity);
    EXPECT_TRUE(link.cts());
    expect_inputs_as_the_four(link);
}

TEST_F(HostDescriptorLink, DtrLowHangsUpASocketForGood) {
    SocketPair sp;
    host::FdLink link(nullptr);
    std::string error;
    ASSERT_TRUE(link.open(sp.ours, error)) << error;
    Driver d(link);
    link.set_dtr(true);
    EXPECT_TRUE(link.carrier());
    link.set_dtr(false);
    EXPECT_FALSE(link.carrier());
    char c;
    EXPECT_EQ(recv(sp.theirs, &c, 1, 0), 0);  // the caller sees the end of the call
    link.set_dtr(true);
    d.step();
    EXPECT_FALSE(link.carrier());  // nobody is called back
}

TEST_F(HostDescriptorLink, ACallerWhoDoesNotReadHoldsOutputBackAndNothingIsLost) {
    SocketPair sp;
    int small = 4096;
    setsockopt(sp.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sp.theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    host::FdLink link(nullptr);
    std::string error;
    ASSERT_TRUE(link.open(sp.ours, error)) << error;
    Driver d(link);

    std::string sent;
    int rounds = 0;
    while (link.writable() > 0 && rounds++ < 200000) {
        uint8_t b = uint8_t('a' + sent.size() % 26);
        link.write(&b, 1);
        sent.push_back(char(b));
        if (sent.size() % 64 == 0) d.step(host::DescriptorLink::kGatherNs);
    }
    EXPECT_EQ(link.writable(), 0u);
    EXPECT_FALSE(link.cts());
    EXPECT_TRUE(link.carrier());
    expect_inputs_as_the_four(link);

    std::string got;
    ASSERT_TRUE(d.until(
        [&] {
            got += drain(sp.theirs, 5);
            return got.size() >= sent.size();
        },
        5000));
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(link.cts());
}

TEST_F(HostDescriptorLink, AnEndingProcessNeverWaitsForACallerWhoDoesNotRead) {
    SocketPair sp;
    int small = 4096;
    setsockopt(sp.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    host::FdLink link(nullptr);
    std::string error;
    ASSERT_TRUE(link.open(sp.ours, error)) << error;
    Driver d(link);
    d.pc().machine().request_hurry();
    d.step();
    std::vector<uint8_t> block(1000, 'x');
    for (int i = 0; i < 200; ++i) {
        ASSERT_GT(link.writable(), 0u) << "after " << i << " blocks";
        link.write(block.data(), block.size());
        EXPECT_TRUE(link.cts());
    }
    auto t0 = std::chrono::steady_clock::now();
    link.finish(200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(HostDescriptorLink, PipesEndOfInputAndNoReaderAreCarrierLoss) {
    struct Case {
        const char* what;
        bool close_input;  // else the reader of our output goes away
    };
    for (Case c : {Case{"end of input", true}, Case{"no reader for output", false}}) {
        SCOPED_TRACE(c.what);
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        {
            host::DescriptorLink link(nullptr);
            std::string error;
            ASSERT_TRUE(link.adopt(in[0], out[1], false, error)) << error;
            Driver d(link);
            put(in[1], "k");
            ASSERT_TRUE(d.until([&] { return d.got() == "k"; }));
            d.send("echo");
            EXPECT_EQ(drain(out[0], 500, 4), "echo");
            if (c.close_input) {
                close(in[1]);
                in[1] = -1;
                ASSERT_TRUE(d.until([&] { return !link.carrier(); }));
            } else {
                close(out[0]);
                out[0] = -1;
                ASSERT_TRUE(d.until([&] {
                    d.send("x");
                    return !link.carrier();
                }));
            }
        }
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0) close(fd);
    }
}

TEST_F(HostDescriptorLink, TheBoardsDescriptorsKeepTheirModeAndStayOpen) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    int in_flags = fcntl(in[0], F_GETFL), out_flags = fcntl(out[1], F_GETFL);
    {
        host::DescriptorLink link(nullptr);
        std::string error;
        ASSERT_TRUE(link.adopt(in[0], out[1], false, error)) << error;
        EXPECT_EQ(fcntl(in[0], F_GETFL), in_flags);  // not switched to non-blocking
        EXPECT_EQ(fcntl(out[1], F_GETFL), out_flags);
        link.finish();
    }
    EXPECT_EQ(fcntl(in[0], F_GETFL), in_flags);
    EXPECT_EQ(fcntl(out[1], F_GETFL), out_flags);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

TEST_F(HostDescriptorLink, UnusableDescriptorsAreRefusedWithAReason) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int closed = dup(p[0]);
    close(closed);
    struct Case {
        const char* what;
        int in, out;
        const char* says;
    };
    for (Case c : {Case{"closed", closed, closed, "is not open"},
                   Case{"write end as input", p[1], p[1], "not open for reading"},
                   Case{"read end as output", p[0], p[0], "writing"}}) {
        SCOPED_TRACE(c.what);
        host::DescriptorLink link(nullptr);
        std::string error;
        EXPECT_FALSE(link.adopt(c.in, c.out, false, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_FALSE(link.carrier());
    }
    close(p[0]);
    close(p[1]);
}

TEST_F(HostDescriptorLink, AnIdleLineCostsNoWakeUpsAndAByteEndsTheWaitAtOnce) {
    SocketPair sp;
    host::EventLoop loop;
    host::FdLink link(&loop);
    std::string error;
    ASSERT_TRUE(link.open(sp.ours, error)) << error;
    Driver d(link);
    d.step();
    EXPECT_EQ(link.due().wake_ns, pc::kNever);  // nothing of its own to do

    auto t0 = std::chrono::steady_clock::now();
    loop.wait_for_events(50 * kMs);  // nothing arrives: the wait runs its course
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));

    std::thread caller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        put(sp.theirs, "k");
    });
    t0 = std::chrono::steady_clock::now();
    loop.wait_for_events(5000 * kMs);
    auto waited = std::chrono::steady_clock::now() - t0;
    caller.join();
    EXPECT_LT(waited, std::chrono::seconds(2));
    d.step(0);
    EXPECT_EQ(d.got(), "k");
}

// --- Terminals ----------------------------------------------------------------

struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

using HostTtyLink = HostLinkTest;

TEST_F(HostTtyLink, RawWhileHeldSpeedKeptModesGivenBackAtTheEnd) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    cfsetispeed(&before, B2400);
    cfsetospeed(&before, B2400);
    before.c_lflag |= ICANON | ECHO | ISIG;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    {
        host::TtyLink link(nullptr);
        std::string error;
        ASSERT_TRUE(link.open(pty.path, error)) << error;
        EXPECT_TRUE(link.is_terminal());
        EXPECT_FALSE(link.has_modem_lines());  // a pseudo terminal has none
        termios during{};
        ASSERT_EQ(tcgetattr(pty.slave, &during), 0);
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(during.c_oflag & OPOST, 0u);
        EXPECT_EQ(during.c_iflag & (ICRNL | IXON), 0u);
        EXPECT_EQ(during.c_cflag, before.c_cflag);  // speed and format as the board set them
        EXPECT_EQ(cfgetospeed(&during), speed_t(B2400));

        Driver d(link);
        EXPECT_TRUE(link.carrier());
        // Ctrl-C and CR reach the door as bytes; nothing is echoed by the line.
        put(pty.master, "\x03\r");
        ASSERT_TRUE(d.until([&] { return d.got().size() >= 2; }));
        EXPECT_EQ(d.got(), "\x03\r");
        d.send("A\nB");
        EXPECT_EQ(drain(pty.master, 500, 3), "A\nB");  // no output processing
        link.finish();
    }
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST_F(HostTtyLink, TheFarSideClosingIsCarrierLoss) {
    Pty pty;
    host::TtyLink link(nullptr);
    std::string error;
    ASSERT_TRUE(link.open(pty.path, error)) << error;
    Driver d(link);
    close(pty.slave);  // only our own descriptor of the line is left
    pty.slave = -1;
    close(pty.master);
    pty.master = -1;
    ASSERT_TRUE(d.until([&] { return !link.carrier(); }));
}

TEST_F(HostTtyLink, DevicesThatCannotBeTheLineAreRefused) {
    struct Case {
        const char* path;
        const char* says;
    };
    for (Case c :
         {Case{"/nonexistent/ttyS9", "No such file"}, Case{"/dev/null", "not a terminal"}}) {
        SCOPED_TRACE(c.path);
        host::TtyLink link(nullptr);
        std::string error;
        EXPECT_FALSE(link.open(c.path, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
    }
}

// --- Listening for one caller ------------------------------------------------------

using HostListenLink = HostLinkTest;

int dial(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(HostListenLink, OneCallerIsTakenAndTheEndOfTheSessionClosesTheCall) {
    host::ListenLink link(nullptr);
    std::string error;
    ASSERT_TRUE(link.listen("127.0.0.1", 0, error)) << error;
    ASSERT_NE(link.bound_port(), 0);
    EXPECT_EQ(link.address(), "127.0.0.1:" + std::to_string(link.bound_port()));
    EXPECT_FALSE(link.carrier());  // nobody yet

    int caller = -1;
    std::thread t([&] { caller = dial(link.bound_port()); });
    int asked = 0;
    ASSERT_TRUE(link.wait_for_caller([&] { return ++asked > 100; }, error)) << error;
    t.join();
    ASSERT_GE(caller, 0);
    EXPECT_TRUE(link.carrier());
    EXPECT_LT(dial(link.bound_port()), 0);  // the door takes one caller

    Driver d(link);
    d.send("bye\r\n");
    link.finish();
    EXPECT_EQ(drain(caller, 1000), "bye\r\n");  // then the end of the call
    close(caller);
}

TEST_F(HostListenLink, GivingUpEndsTheWaitAndBadAddressesAreRefused) {
    host::ListenLink link(nullptr);
    std::string error;
    ASSERT_TRUE(link.listen("127.0.0.1", 0, error)) << error;
    auto t0 = std::chrono::steady_clock::now();
    int asked = 0;
    EXPECT_FALSE(link.wait_for_caller([&] { return ++asked >= 3; }, error));
    EXPECT_EQ(error, "no caller came");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

    host::ListenLink bad(nullptr);
    EXPECT_FALSE(bad.listen("no-such-host.invalid", 2323, error));
    EXPECT_NE(error.find("no-such-host.invalid"), std::string::npos) << error;

    // The address is taken already.
    host::ListenLink first(nullptr), second(nullptr);
    ASSERT_TRUE(first.listen("127.0.0.1", 0, error)) << error;
    EXPECT_FALSE(second.listen("127.0.0.1", first.bound_port(), error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
}

// --- Telnet ---------------------------------------------------------------------

constexpr int IAC = 255, WILL = 251, WONT = 252, DO = 253, DONT = 254;
constexpr int BINARY = 0, ECHO_ = 1, SGA = 3;

class HostTelnetLink : public HostLinkTest {
   protected:
    void SetUp() override {
        HostLinkTest::SetUp();
        auto fd_link = std::make_unique<host::FdLink>(nullptr);
        std::string error;
        ASSERT_TRUE(fd_link->open(sp.ours, error)) << error;
        link = std::make_unique<host::TelnetLink>(std::move(fd_link));
        d = std::make_unique<Driver>(*link);
        d->step();
    }
    // The caller answers our offers as a full-featured client does.
    void agree_to_everything() {
        put(sp.theirs, bytes({IAC, DO, ECHO_, IAC, DO, SGA, IAC, WILL, SGA, IAC, DO, BINARY, IAC,
                              WILL, BINARY}));
        ASSERT_TRUE(d->until([&] { return link->sending_binary() && link->receiving_binary(); }));
        d->step(host::DescriptorLink::kGatherNs);
        drain(sp.theirs, 50);
    }
    SocketPair sp;
    std::unique_ptr<host::TelnetLink> link;
    std::unique_ptr<Driver> d;
};

TEST_F(HostTelnetLink, OffersEchoSuppressGoAheadAndBinaryAsABoardDoes) {
    d->step(host::DescriptorLink::kGatherNs);
    std::string offer = drain(sp.theirs, 500, 15);
    EXPECT_EQ(hex(offer), hex(bytes({IAC, WILL, ECHO_, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL,
                                     BINARY, IAC, DO, BINARY})));
    // A client that wants to echo itself is told no; the door echoes.
    put(sp.theirs, bytes({IAC, WILL, ECHO_}));
    std::string reply;
    d->until([&] {
        reply += drain(sp.theirs, 1);
        return reply.size() >= 3;
    });
    EXPECT_EQ(hex(reply), hex(bytes({IAC, DONT, ECHO_})));
    EXPECT_EQ(d->got(), "");
}

TEST_F(HostTelnetLink, CommandsNeverReachTheDoorAndOurFFIsDoubled) {
    agree_to_everything();
    // Data with commands in the middle: NOP, a subnegotiation, AYT, an escaped FF.
    put(sp.theirs, "a" + bytes({IAC, 241}) + "b" + bytes({IAC, 250, 24, 0, 'x', 't', IAC, 240}) +
                       "c" + bytes({IAC, 246}) + bytes({IAC, IAC}) + "d");
    ASSERT_TRUE(d->until([&] { return d->got().size() >= 5; }));
    EXPECT_EQ(hex(d->got()), hex("abc" + bytes({0xFF}) + "d"));

    d->send(bytes({'x', 0xFF, 'y', '\r', 'z'}));
    EXPECT_EQ(hex(drain(sp.theirs, 500, 6)), hex(bytes({'x', IAC, IAC, 'y', '\r', 'z'})));
}

TEST_F(HostTelnetLink, WithoutBinaryReturnIsOneCrBothWays) {
    d->step(host::DescriptorLink::kGatherNs);
    drain(sp.theirs, 50);
    // A plain client: no binary either way.
    put(sp.theirs, bytes({IAC, DONT, BINARY, IAC, WONT, BINARY, IAC, DO, ECHO_, IAC, DO, SGA}));
    ASSERT_TRUE(d->until([&] { return link->readable() == 0 && d->got().empty(); }));
    d->step(host::DescriptorLink::kGatherNs);
    drain(sp.theirs, 50);
    EXPECT_FALSE(link->sending_binary());
    EXPECT_FALSE(link->receiving_binary());

    put(sp.theirs, bytes({'y', '\r', 0, 'n', '\r', '\n', 'q'}));
    ASSERT_TRUE(d->until([&] { return d->got().size() >= 5; }));
    EXPECT_EQ(hex(d->got()), hex("y\rn\rq"));

    d->send("ab\rcd\r\n");
    EXPECT_EQ(hex(drain(sp.theirs, 500, 9)), hex(bytes({'a', 'b', '\r', 0, 'c', 'd', '\r', '\n'})));
}

TEST_F(HostTelnetLink, InBinaryTheCallersBytesPassUntouched) {
    agree_to_everything();
    put(sp.theirs, bytes({'\r', 0, '\r', '\n', 0x80}));
    ASSERT_TRUE(d->until([&] { return d->got().size() >= 5; }));
    EXPECT_EQ(hex(d->got()), hex(bytes({'\r', 0, '\r', '\n', 0x80})));
}

TEST_F(HostTelnetLink, ACallerWhoAsksAndNeverReadsIsHungUpNotBuffered) {
    // Small socket buffers so the refusals back up at once.
    int small = 4096;
    setsockopt(sp.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sp.theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fcntl(sp.theirs, F_SETFL, fcntl(sp.theirs, F_GETFL) | O_NONBLOCK);
    std::string asks;
    for (int i = 0; i < 1000; ++i) asks += bytes({IAC, DO, 200});  // refused every time
    size_t most = 0;
    bool gone = d->until(
        [&] {
            (void)::write(sp.theirs, asks.data(), asks.size());
            most = std::max(most, link->pending());
            return !link->carrier();
        },
        5000);
    EXPECT_TRUE(gone) << "still up with " << link->pending() << " bytes of replies held";
    EXPECT_LE(most, host::TelnetLink::kPendingLimit);
    EXPECT_TRUE(link->hung_up());
    EXPECT_EQ(d->got(), "");
    // The socket itself is let go of: the caller sees the end.
    char c;
    fcntl(sp.theirs, F_SETFL, fcntl(sp.theirs, F_GETFL) & ~O_NONBLOCK);
    ssize_t n;
    do n = ::read(sp.theirs, &c, 1);
    while (n > 0);
    EXPECT_EQ(n, 0);
}

TEST_F(HostTelnetLink, CarrierDtrAndFlowComeFromTheSocket) {
    EXPECT_TRUE(link->carrier());
    EXPECT_TRUE(link->cts());
    link->set_dtr(false);
    EXPECT_FALSE(link->carrier());
    char c;
    // The offers may still be in the socket; after them, the end of the call.
    ssize_t n;
    while ((n = recv(sp.theirs, &c, 1, 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
}

using HostTelnetCall = HostLinkTest;

TEST_F(HostTelnetCall, OffersStartOnceTheCallIsUp) {
    // The door calls out (tcp:HOST:PORT,telnet): nothing is offered before
    // DTR has dialed, and the offers lead the call.
    host::ListenLink far(nullptr);  // stands for the far end's listener
    std::string error;
    ASSERT_TRUE(far.listen("127.0.0.1", 0, error)) << error;
    int lfd = far.listen_fd();
    host::TelnetLink link(std::make_unique<host::TcpLink>("127.0.0.1", far.bound_port(), nullptr));
    Driver d(link);
    d.step();
    EXPECT_FALSE(link.carrier());
    link.set_dtr(true);  // as the UART does at power-on
    ASSERT_TRUE(link.carrier()) << static_cast<host::TcpLink&>(link.line()).last_error();
    int conn = accept(lfd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    d.send("hi");
    d.step(2 * host::DescriptorLink::kMaxGatherNs);
    std::string got = drain(conn, 1000, 17);
    EXPECT_EQ(hex(got), hex(bytes({IAC, WILL, ECHO_, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL,
                                   BINARY, IAC, DO, BINARY, 'h', 'i'})));
    close(conn);
}

}  // namespace
