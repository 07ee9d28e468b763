#include "host/com_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host/event_loop.h"
#include "pc/pc.h"
#include "testkit/harness.h"

namespace {

using host::ComSetting;
using pc::Uart;

struct GoodCase {
    const char* text;
    const char* host;
    uint16_t port;
    uint32_t bps;
    Uart::Kind kind;
};

class ComPortsGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ComPortsGood, Parses) {
    const GoodCase& c = GetParam();
    ComSetting s;
    std::string error;
    ASSERT_TRUE(host::parse_com_setting(c.text, s, error)) << error;
    EXPECT_EQ(s.endpoint, ComSetting::Endpoint::tcp);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.bps, c.bps);
    EXPECT_EQ(s.kind, c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    ComPorts, ComPortsGood,
    ::testing::Values(
        GoodCase{"tcp:127.0.0.1:2323", "127.0.0.1", 2323, 0, Uart::k16550A},
        GoodCase{"tcp:bbs.example:23,bps=2400", "bbs.example", 23, 2400, Uart::k16550A},
        GoodCase{"TCP:localhost:1,uart=8250,bps=115200", "localhost", 1, 115200, Uart::k8250},
        GoodCase{"tcp:[::1]:65535,UART=16450", "::1", 65535, 0, Uart::k16450},
        GoodCase{"tcp:h:9,uart=16550A", "h", 9, 0, Uart::k16550A}));

struct BadCase {
    const char* text;
    const char* says;  // part of the message
};

class ComPortsBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(ComPortsBad, IsRejectedWithAReason) {
    ComSetting s;
    std::string error;
    EXPECT_FALSE(host::parse_com_setting(GetParam().text, s, error));
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    ComPorts, ComPortsBad,
    ::testing::Values(
        BadCase{"serial:/dev/ttyS0", "unknown endpoint"}, BadCase{"tcp", "tcp:HOST:PORT"},
        BadCase{"tcp:localhost", "no port"}, BadCase{"tcp::23", "no host"},
        BadCase{"tcp:h:0", "not a TCP port"}, BadCase{"tcp:h:65536", "not a TCP port"},
        BadCase{"tcp:h:23x", "not a TCP port"}, BadCase{"tcp:::1:23", "brackets"},
        BadCase{"tcp:[::1]23", "[IPv6"}, BadCase{"tcp:h:23,bps=0", "bps=0"},
        BadCase{"tcp:h:23,bps=230400", "50-115200"}, BadCase{"tcp:h:23,bps=fast", "bps=fast"},
        BadCase{"tcp:h:23,bps=2400,bps=9600", "twice"},
        BadCase{"tcp:h:23,uart=16550", "uart=16550"},
        BadCase{"tcp:h:23,parity=even", "unknown option"}, BadCase{"tcp:h:23,bps", "needs a value"},
        BadCase{"tcp:h:23,", "needs a value"}));

class ComPortsConfigure : public ::testing::Test {
   protected:
    void TearDown() override {
        for (int i = 1; i <= 4; ++i) unsetenv(("TARNWELL_COM" + std::to_string(i)).c_str());
    }
    testing_pc::VirtualPc vpc;
    host::EventLoop loop;
    host::ComPorts ports;
};

TEST_F(ComPortsConfigure, MalformedSettingSetsUpNothing) {
    setenv("TARNWELL_COM1", "tcp:127.0.0.1:9", 1);
    setenv("TARNWELL_COM3", "tcp:127.0.0.1:9,speed=9600", 1);
    std::string error = ports.configure(vpc.machine(), loop);
    EXPECT_EQ(error.rfind("TARNWELL_COM3=tcp:127.0.0.1:9,speed=9600: ", 0), 0u) << error;
    EXPECT_EQ(in8(0x3F8 + 3), 0xFF) << "no UART answers: nothing was set up";
}

TEST_F(ComPortsConfigure, EveryPortGetsItsUartAndTheSettingItsLine) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 1);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    // Left unset, COM1 would be this machine's /dev/ttyS0 if it has one.
    setenv("TARNWELL_COM1", "none", 1);
    setenv("TARNWELL_COM2",
           ("tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ",bps=2400,uart=16450").c_str(),
           1);
    EXPECT_EQ(ports.configure(vpc.machine(), loop), "");
    pollfd p{lfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0) << "no call before the door opens the port";
    EXPECT_EQ(in8(0x2F8 + 4) & 0x01, 0x00) << "DTR low: no call yet";
    EXPECT_EQ(in8(0x2F8 + 6) & 0x80, 0x00) << "and no carrier";
    out8(0x2F8 + 4, 0x0B);  // the door raises DTR: COM2 dials
    EXPECT_EQ(poll(&p, 1, 2000), 1) << "COM2 dialed when DTR rose";
    for (uint16_t base : {0x3F8, 0x2F8, 0x3E8, 0x2E8}) EXPECT_EQ(in8(base + 3), 0x03) << base;
    EXPECT_EQ(in8(0x3F8 + 6), 0x00) << "COM1 has nothing on its line";
    EXPECT_EQ(in8(0x2F8 + 6) & 0xB0, 0xB0) << "COM2: carrier, DSR, CTS";
    out8(0x2F8 + 2, 0xC1);
    EXPECT_EQ(in8(0x2F8 + 2), 0x01) << "a 16450 has no FIFO";
    out8(0x2F8 + 3, 0x83);
    EXPECT_EQ(in8(0x2F8), 48) << "divisor for 2400 bps";
    out8(0x2F8 + 3, 0x03);
    out8(0x2F8 + 4, 0x00);  // hang up before the machine goes
    close(lfd);
}

}  // namespace
