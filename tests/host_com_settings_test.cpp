// The kinds of line a COM port setting names, what is the caller's line,
// and what configuring the ports takes, refuses and gives back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host/caller_line.h"
#include "host/com_ports.h"
#include "host/event_loop.h"
#include "pc/keyboard.h"
#include "pc/pc.h"
#include "testkit/harness.h"
#include "tests/loopback.h"

namespace {

using loopback_test::free_port;

using host::ComSetting;
using E = ComSetting::Endpoint;

struct Good {
    const char* text;
    E endpoint;
    const char* detail;  // host, path or fd number, as text
    uint16_t port;
    bool telnet;
    uint32_t bps;
};

class HostComSettingsGood : public ::testing::TestWithParam<Good> {};

TEST_P(HostComSettingsGood, Parses) {
    const Good& c = GetParam();
    ComSetting s;
    std::string error;
    ASSERT_TRUE(host::parse_com_setting(c.text, s, error)) << error;
    EXPECT_EQ(s.endpoint, c.endpoint);
    std::string detail = c.endpoint == E::tty  ? s.path
                         : c.endpoint == E::fd ? std::to_string(s.fd)
                                               : s.host;
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.telnet, c.telnet);
    EXPECT_EQ(s.bps, c.bps);
    EXPECT_FALSE(s.by_default);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HostComSettingsGood,
    ::testing::Values(Good{"stdio", E::stdio, "", 0, false, 0},
                      Good{"STDIO,telnet", E::stdio, "", 0, true, 0},
                      Good{"fd:3", E::fd, "3", 0, false, 0},
                      Good{"fd:7,telnet,bps=2400", E::fd, "7", 0, true, 2400},
                      Good{"tty:/dev/ttyS1,uart=16450", E::tty, "/dev/ttyS1", 0, false, 0},
                      Good{"listen:127.0.0.1:2323,telnet", E::listen, "127.0.0.1", 2323, true, 0},
                      Good{"listen:[::1]:23", E::listen, "::1", 23, false, 0},
                      Good{"tcp:bbs.example:23,Telnet", E::tcp, "bbs.example", 23, true, 0},
                      Good{"none", E::none, "", 0, false, 0},
                      Good{"None", E::none, "", 0, false, 0}, Good{"", E::none, "", 0, false, 0}));

struct Bad {
    const char* text;
    const char* says;
};

class HostComSettingsBad : public ::testing::TestWithParam<Bad> {};

TEST_P(HostComSettingsBad, IsRefusedWithAReason) {
    ComSetting s;
    std::string error;
    EXPECT_FALSE(host::parse_com_setting(GetParam().text, s, error));
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HostComSettingsBad,
    ::testing::Values(Bad{"stdio:0", "takes nothing"}, Bad{"none:x", "takes nothing"},
                      Bad{"fd", "fd:N"}, Bad{"fd:-1", "fd:N"}, Bad{"fd:three", "fd:N"},
                      Bad{"fd:99999999999", "fd:N"}, Bad{"tty", "tty:PATH"},
                      Bad{"tty:", "tty:PATH"}, Bad{"tty:/dev/ttyS0,telnet", "sockets"},
                      Bad{"none,telnet", "sockets"}, Bad{"listen:2323", "listen:HOST:PORT"},
                      Bad{"listen", "listen:HOST:PORT"}, Bad{"listen:h:0", "not a TCP port"},
                      Bad{"stdio,telnet=yes", "no value"}, Bad{"stdio,telnet,telnet", "twice"},
                      Bad{"serial:/dev/ttyS0", "unknown endpoint"},
                      Bad{"nonesuch", "unknown endpoint"}, Bad{"fd:3,bps=300,bps=300", "twice"},
                      Bad{"stdio,utf8=1", "no value"}, Bad{"stdio,utf8,charset=cp437", "twice"},
                      Bad{"stdio,charset=latin1", "not a character set"},
                      Bad{"tty:/dev/ttyS0,charset=auto", "telnet or stdio"},
                      Bad{"fd:3,charset=auto", "telnet or stdio"}));

TEST(HostComSettings, CharacterSets) {
    using C = host::ComSetting::Charset;
    struct Case {
        const char* text;
        C charset;
    } cases[] = {{"stdio", C::cp437},
                 {"listen:127.0.0.1:2323,telnet,utf8", C::utf8},
                 {"tty:/dev/ttyS0,UTF8", C::utf8},
                 {"fd:3,charset=utf-8", C::utf8},
                 {"fd:3,charset=CP437", C::cp437},
                 {"stdio,charset=auto", C::detect},
                 {"fd:3,charset=auto,telnet", C::detect},
                 {"tcp:127.0.0.1:23,telnet,charset=auto", C::detect}};
    for (const auto& c : cases) {
        host::ComSetting s;
        std::string error;
        ASSERT_TRUE(host::parse_com_setting(c.text, s, error)) << c.text << ": " << error;
        EXPECT_EQ(s.charset, c.charset) << c.text;
    }
}

class HostComSettingsEnvironment : public ::testing::Test {
   protected:
    void SetUp() override {
        for (int i = 1; i <= 4; ++i) setenv(name(i).c_str(), "none", 1);
    }
    void TearDown() override {
        for (int i = 1; i <= 4; ++i) unsetenv(name(i).c_str());
    }
    static std::string name(int com) { return "TARNWELL_COM" + std::to_string(com); }
};

TEST_F(HostComSettingsEnvironment, UnsetIsTheUsualSerialDeviceWhenThereIsOne) {
    for (int com = 1; com <= 4; ++com) {
        SCOPED_TRACE(com);
        unsetenv(name(com).c_str());
        ComSetting s;
        std::string error;
        ASSERT_TRUE(host::com_setting_from_environment(com, s, error)) << error;
        std::string device = "/dev/ttyS" + std::to_string(com - 1);
        struct stat st {};
        if (stat(device.c_str(), &st) == 0) {
            EXPECT_EQ(s.endpoint, E::tty);
            EXPECT_EQ(s.path, device);
            EXPECT_TRUE(s.by_default);
        } else {
            EXPECT_EQ(s.endpoint, E::none);
        }
        // Set but empty: nothing, on any machine.
        setenv(name(com).c_str(), "", 1);
        ASSERT_TRUE(host::com_setting_from_environment(com, s, error)) << error;
        EXPECT_EQ(s.endpoint, E::none);
    }
    setenv(name(2).c_str(), "fd:x", 1);
    ComSetting s;
    std::string error;
    EXPECT_FALSE(host::com_setting_from_environment(2, s, error));
    EXPECT_EQ(error.rfind("TARNWELL_COM2=fd:x: ", 0), 0u) << error;
}

TEST_F(HostComSettingsEnvironment, TheCallersLineIsKnownByItsDevice) {
    int master = -1, slave = -1;
    char path[128];
    ASSERT_EQ(openpty(&master, &slave, path, nullptr, nullptr), 0);
    int other_master = -1, other_slave = -1;
    ASSERT_EQ(openpty(&other_master, &other_slave, nullptr, nullptr, nullptr), 0);

    EXPECT_FALSE(host::is_caller_line(slave));
    setenv(name(3).c_str(), (std::string("tty:") + path + ",bps=9600").c_str(), 1);
    EXPECT_TRUE(host::is_caller_line(slave));
    EXPECT_TRUE(host::is_caller_line(std::string(path)));
    EXPECT_FALSE(host::is_caller_line(other_slave));

    // fd:N: the same open file, through any descriptor of it.
    setenv(name(3).c_str(), ("fd:" + std::to_string(other_slave)).c_str(), 1);
    int copy = dup(other_slave);
    EXPECT_TRUE(host::is_caller_line(copy));
    EXPECT_FALSE(host::is_caller_line(slave));

    // stdio: standard input and output, even where the rest does not parse.
    setenv(name(3).c_str(), "stdio,bogus", 1);
    EXPECT_TRUE(host::is_caller_line(STDIN_FILENO));
    EXPECT_TRUE(host::is_caller_line(STDOUT_FILENO));
    setenv(name(3).c_str(), "listen:127.0.0.1:2323", 1);
    EXPECT_FALSE(host::is_caller_line(STDIN_FILENO));

    // /dev/tty is whatever the controlling terminal is: a process whose
    // controlling terminal is the caller's pty must not take it as a console.
    setenv(name(3).c_str(), (std::string("tty:") + path).c_str(), 1);
    pid_t child = fork();
    if (child == 0) {
        setsid();
        if (ioctl(slave, TIOCSCTTY, 0) != 0) _exit(2);
        bool caller = host::is_caller_line(std::string("/dev/tty"));
        setenv(name(3).c_str(), "none", 1);
        bool other = host::is_caller_line(std::string("/dev/tty"));
        _exit(caller && !other ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    for (int fd : {master, slave, other_master, other_slave, copy}) close(fd);
}

class HostComSettingsConfigure : public HostComSettingsEnvironment {
   protected:
    testing_pc::VirtualPc vpc;
    host::EventLoop loop;
    host::ComPorts ports;
};

// A port's line is taken when the door first touches its UART, and only
// then: the other settings' devices keep their modes and what is typed on
// them (one of them is often the system's console).
TEST_F(HostComSettingsConfigure, OnlyThePortTheDoorTouchesTakesItsLine) {
    int master[2], slave[2];
    char path[2][128];
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(openpty(&master[i], &slave[i], path[i], nullptr, nullptr), 0);
    termios before{};
    tcgetattr(slave[0], &before);
    setenv(name(1).c_str(), (std::string("tty:") + path[0]).c_str(), 1);
    setenv(name(2).c_str(), (std::string("tty:") + path[1]).c_str(), 1);
    ASSERT_EQ(ports.configure(vpc.machine(), loop), "");
    ASSERT_EQ(write(master[0], "typed\n", 6), 6);
    termios untouched{};
    tcgetattr(slave[0], &untouched);
    EXPECT_EQ(untouched.c_lflag, before.c_lflag) << "configuring took no line";

    out8(0x2F8 + 4, 0x0B);  // the door opens COM2
    EXPECT_EQ(in8(0x2F8 + 6) & 0x80, 0x80) << "COM2's line is up";
    termios com2{};
    tcgetattr(slave[1], &com2);
    EXPECT_EQ(com2.c_lflag & ICANON, 0u) << "COM2's terminal is in raw mode";
    termios com1{};
    tcgetattr(slave[0], &com1);
    EXPECT_EQ(com1.c_lflag, before.c_lflag) << "COM1's terminal keeps its modes";
    for (int i = 0; i < 1000; ++i) in8(0x2F8 + 5);  // the machine moves bytes
    char buf[16] = {};
    fcntl(slave[0], F_SETFL, O_NONBLOCK);
    EXPECT_EQ(read(slave[0], buf, sizeof buf), 6) << "what was typed on COM1 is still there";
    out8(0x2F8 + 4, 0x00);
    for (int i = 0; i < 2; ++i) {
        close(master[i]);
        close(slave[i]);
    }
}

struct UnusableLine {
    int com;
    const char* setting;  // "@" stands for a terminal's descriptor
    const char* says;
};

class HostComSettingsUnusable : public HostComSettingsConfigure,
                                public ::testing::WithParamInterface<UnusableLine> {};

// A line that cannot be had is found when the door opens its port: the door
// ends with exit code 1 and the reason on the local screen.
TEST_P(HostComSettingsUnusable, EndsTheDoorWhenItsPortIsOpened) {
    const UnusableLine& c = GetParam();
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string setting = c.setting;
    if (size_t at = setting.find('@'); at != std::string::npos)
        setting.replace(at, 1, std::to_string(slave));
    setenv(name(c.com).c_str(), setting.c_str(), 1);
    std::string address = "127.0.0.1:" + std::to_string(free_port());
    if (setting == "listen:") setenv(name(c.com).c_str(), ("listen:" + address).c_str(), 1);
    vpc.machine().keyboard().push_key(0x011B);  // Esc gives up a wait
    ASSERT_EQ(ports.configure(vpc.machine(), loop), "") << "all settings are well formed";
    uint16_t base = host::com_address(c.com).base;
    EXPECT_EQ(vpc.run([&] { in8(uint16_t(base + 6)); }), 1);
    std::string screen = vpc.screen_text();
    EXPECT_NE(screen.find("Serial port setting: " + name(c.com) + "="), std::string::npos)
        << screen;
    EXPECT_NE(screen.find(c.says), std::string::npos) << screen;
    close(master);
    close(slave);
}

INSTANTIATE_TEST_SUITE_P(Lines, HostComSettingsUnusable,
                         ::testing::Values(UnusableLine{2, "tty:/nonexistent/ttyS7",
                                                        "/nonexistent/ttyS7: "},
                                           UnusableLine{4, "fd:@,telnet", "telnet needs a socket"},
                                           UnusableLine{1, "listen:", "no caller came"}));

TEST_F(HostComSettingsConfigure, TheSysopGivesUpWaitingForACaller) {
    std::string address = "127.0.0.1:" + std::to_string(free_port());
    setenv(name(1).c_str(), ("listen:" + address).c_str(), 1);
    vpc.machine().keyboard().push_key(0x011B);  // Esc
    ASSERT_EQ(ports.configure(vpc.machine(), loop), "");
    EXPECT_EQ(vpc.run([] { out8(0x3F8 + 4, 0x0B); }), 1);
    EXPECT_NE(vpc.screen_text().find("Waiting for a caller on " + address), std::string::npos)
        << vpc.screen_text();
}

}  // namespace
