#include "host/tcp_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "host/event_loop.h"
#include "pc/clock.h"
#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/uart.h"

namespace {

using Steady = std::chrono::steady_clock;

// A caller listening on loopback.
struct Caller {
    int listen_fd = -1;
    int fd = -1;
    uint16_t port = 0;
    Caller() {
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_fd, 4);
        socklen_t len = sizeof a;
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Caller() {
        if (fd >= 0) close(fd);
        if (listen_fd >= 0) close(listen_fd);
    }
    bool pending_call(int ms) {
        pollfd p{listen_fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
    bool answer() {
        if (!pending_call(2000)) return false;
        fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return fd >= 0;
    }
    // Bytes available within `ms`; "" at end of input.
    std::string take(int ms, bool* eof = nullptr) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return "";
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (eof) *eof = n == 0;
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
    void say(const std::string& s) {
        ASSERT_EQ(send(fd, s.data(), s.size(), 0), ssize_t(s.size()));
    }
};

// A machine on the host clock, waiting on a real event loop.
class TcpLinkTest : public ::testing::Test {
   protected:
    TcpLinkTest() {
        clock.set_waiter(&loop);
        machine = std::make_unique<pc::Machine>(clock);
        pc::set_machine(machine.get());
        machine->set_exit_throws(true);
    }
    ~TcpLinkTest() override {
        machine.reset();
        pc::set_machine(nullptr);
    }
    // Runs the machine's safe points until `done` or `ms` of real time.
    template <typename F>
    bool run_until(F done, int ms = 3000) {
        auto end = Steady::now() + std::chrono::milliseconds(ms);
        while (Steady::now() < end) {
            machine->safe_point();
            if (done()) return true;
            machine->idle_wait(clock.now_ns() + 1'000'000);
        }
        return done();
    }
    host::EventLoop loop;
    host::HostClock clock;
    std::unique_ptr<pc::Machine> machine;
};

TEST_F(TcpLinkTest, CallCarriesBytesBothWaysAndEndsAsCarrierLoss) {
    Caller caller;
    host::TcpLink link("127.0.0.1", caller.port, &loop);
    pc::Uart uart(*machine, 0x3F8, 4, pc::Uart::k16550A, &link);  // DTR on: dials
    ASSERT_TRUE(link.connected()) << link.last_error();
    ASSERT_TRUE(caller.answer());
    EXPECT_EQ(in8(0x3FE) & 0xB0, 0xB0) << "carrier, DSR, CTS";

    for (char c : std::string("hello, caller")) out8(0x3F8, uint8_t(c));
    std::string got;
    auto deadline = Steady::now() + std::chrono::seconds(3);
    while (got.size() < 13 && Steady::now() < deadline) {
        run_until([] { return false; }, 2);
        got += caller.take(1);
    }
    EXPECT_EQ(got, "hello, caller");

    caller.say("typed");
    std::string typed;
    EXPECT_TRUE(run_until([&] {
        while (in8(0x3FD) & 0x01) typed += char(in8(0x3F8));
        return typed.size() >= 5;
    }));
    EXPECT_EQ(typed, "typed");

    in8(0x3FE);
    close(caller.fd);
    caller.fd = -1;
    EXPECT_TRUE(run_until([&] { return !link.connected(); }));
    EXPECT_EQ(in8(0x3FE) & 0x88, 0x08) << "carrier gone, with its delta";
    out8(0x3FC, 0x00);
    out8(0x3FC, 0x0B);
    EXPECT_FALSE(link.connected());
    EXPECT_FALSE(caller.pending_call(100)) << "raising DTR again calls no one back";
}

TEST_F(TcpLinkTest, DtrLowHangsUp) {
    Caller caller;
    host::TcpLink link("127.0.0.1", caller.port, &loop);
    pc::Uart uart(*machine, 0x2F8, 3, pc::Uart::k16450, &link);
    ASSERT_TRUE(caller.answer());
    out8(0x2FC, 0x0A);  // DTR off, OUT2 kept
    EXPECT_FALSE(link.connected());
    bool eof = false;
    caller.take(2000, &eof);
    EXPECT_TRUE(eof) << "the caller sees the line drop";
    EXPECT_EQ(in8(0x2FE) & 0x80, 0);
}

TEST_F(TcpLinkTest, NoOneAnsweringMeansNoCarrier) {
    uint16_t port;
    {
        Caller gone;
        port = gone.port;
    }  // closed: the port refuses
    host::TcpLink link("127.0.0.1", port, &loop);
    link.set_dtr(true);
    EXPECT_FALSE(link.connected());
    EXPECT_FALSE(link.carrier());
    EXPECT_FALSE(link.last_error().empty());
    EXPECT_GT(link.writable(), 0u) << "bytes to a dead line go nowhere, the UART is not held";
}

TEST_F(TcpLinkTest, FullSocketDropsCtsAndLosesNothing) {
    Caller caller;
    host::TcpLink link("127.0.0.1", caller.port, &loop);
    link.set_dtr(true);
    ASSERT_TRUE(caller.answer());
    // The caller reads nothing until the link says it is full.
    std::string sent;
    uint8_t chunk[1024];
    size_t rounds = 0;
    while (link.cts() && rounds++ < 100000) {
        size_t n = std::min(sizeof chunk, link.writable());
        for (size_t i = 0; i < n; ++i) chunk[i] = uint8_t('a' + (sent.size() + i) % 26);
        link.write(chunk, n);
        sent.append(reinterpret_cast<char*>(chunk), n);
        link.advance(*machine, clock.now_ns() + 10'000'000);
    }
    ASSERT_FALSE(link.cts()) << "the socket never filled";
    EXPECT_TRUE(link.connected());
    std::string got;
    auto deadline = Steady::now() + std::chrono::seconds(10);
    while (got.size() < sent.size() && Steady::now() < deadline) {
        got += caller.take(10);
        link.advance(*machine, clock.now_ns() + 10'000'000);
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "every byte, in order";
    EXPECT_TRUE(link.cts()) << "ready again once the socket drained";
}

TEST_F(TcpLinkTest, FinishSendsWhatIsGatheredThenHangsUp) {
    Caller caller;
    host::TcpLink link("127.0.0.1", caller.port, &loop);
    link.set_dtr(true);
    ASSERT_TRUE(caller.answer());
    const std::string last = "Now UNFORTUNATELY back to the BBS..\r\n";
    link.write(reinterpret_cast<const uint8_t*>(last.data()), last.size());
    link.finish();
    std::string got;
    bool eof = false;
    while (!eof) got += caller.take(2000, &eof);
    EXPECT_EQ(got, last);
}

}  // namespace
