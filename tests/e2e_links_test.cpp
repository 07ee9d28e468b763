// The built door program on every kind of line a board hands it: a pseudo
// terminal by path and as standard input and output (then also its
// controlling terminal), a loopback TCP caller with and without telnet, an
// inherited socket; callers who hang up, and the signals a board sends.
// Each door has a pseudo terminal of its own as its local console, so what
// the sysop is told can be read too. Doors of one table run side by side.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/pcboard_images.h"
#include "tests/door_process.h"
#include "tests/e2e_caller.h"
#include "tests/e2e_session.h"
#include "tests/loopback.h"

namespace {

using loopback_test::dial;
using loopback_test::free_port;

namespace fs = std::filesystem;
using e2e::Clock;

constexpr const char* kScreenEnd = "Thank you for calling!";
constexpr const char* kGoodbye = "Now UNFORTUNATELY back to the BBS..";
using e2e::IAC;

using e2e::Collector;
using e2e::plain;
using e2e::Pty;
using e2e::read_all;
using e2e::seconds_since;
using e2e::telnet_yes;
using e2e::untelnet;

// A caller waiting on loopback for the door to dial: the listening socket,
// its port in `port`.
int listen_loopback(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// The door's call, taken within `seconds`; -1 if none came.
int answer(int listener, double seconds) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, int(seconds * 1000)) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// The door on COM1 with the drop file above; the caller's line as the case has it.
class Door : public e2e::DoorProcess {
   public:
    struct Options {
        std::string com1;
        int stdio_fd = -1;         // the caller on 0, 1 and 2; else /dev/null and a log
        bool controlling = false;  // stdio_fd becomes the controlling terminal
        int pass_fd = -1;          // handed over as descriptor 3
        std::string console;       // TARNWELL_CONSOLE; empty: unset
    };
    explicit Door(const Options& o) : DoorProcess(process_options(o)) {}

   private:
    static DoorProcess::Options process_options(const Options& o) {
        DoorProcess::Options p;
        p.drop_image = e2e::line_session_image();
        p.env = {"TARNWELL_COM1=" + o.com1};
        if (!o.console.empty()) p.env.push_back("TARNWELL_CONSOLE=" + o.console);
        p.stdio_fd = o.stdio_fd;
        p.controlling = o.controlling;
        p.pass_fd = o.pass_fd;
        return p;
    }
};

class E2eLinks : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!e2e::tarnwell_built()) GTEST_SKIP() << "build the tarnwell target first";
        signal(SIGPIPE, SIG_IGN);
    }
};

// --- Every kind of line ----------------------------------------------------------

// own_tty: the caller on the door's controlling terminal, named as tty:/dev/tty.
enum class Kind { tty, stdio, own_tty, listen, listen_telnet, fd_socket, tcp };
enum class Ending { stays, hangs_up, sighup };

struct LineCase {
    const char* name;
    Kind kind;
    Ending ending;
    const char* options = "";  // appended to the port setting
};

// One door, its caller and its console.
struct Session {
    LineCase c;
    Pty console;
    Pty caller_pty;  // tty and stdio
    int sockets[2] = {-1, -1};
    int listener = -1;   // tcp: where the door calls
    int caller_fd = -1;  // the caller's end
    std::unique_ptr<Door> door;
    std::unique_ptr<Collector> caller, screen;
    termios modes_before{};
    Clock::time_point hung_up_at{};

    explicit Session(LineCase lc) : c(lc) {}
    ~Session() {
        caller.reset();
        screen.reset();
        if (caller_fd >= 0 && caller_fd != caller_pty.master) close(caller_fd);
        for (int fd : sockets)
            if (fd >= 0) close(fd);
        if (listener >= 0) close(listener);
    }

    void start() {
        Door::Options o;
        o.console = console.path;
        uint16_t port = 0;
        switch (c.kind) {
            case Kind::tty:
                // A line the board left cooked and echoing.
                tcgetattr(caller_pty.slave, &modes_before);
                o.com1 = "tty:" + caller_pty.path;
                break;
            case Kind::stdio:
            case Kind::own_tty:
                tcgetattr(caller_pty.slave, &modes_before);
                o.com1 = c.kind == Kind::stdio ? "stdio" : "tty:/dev/tty";
                o.stdio_fd = caller_pty.slave;
                o.controlling = true;
                // Unset, the console must not take the caller's line; where
                // the sysop is to be told something, it has its own.
                if (c.ending == Ending::stays) o.console.clear();
                break;
            case Kind::listen:
            case Kind::listen_telnet:
                port = free_port();
                o.com1 = "listen:127.0.0.1:" + std::to_string(port) +
                         (c.kind == Kind::listen_telnet ? ",telnet" : "");
                break;
            case Kind::fd_socket:
                socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets);
                o.com1 = "fd:3";
                o.pass_fd = sockets[1];
                break;
            case Kind::tcp:
                listener = listen_loopback(port);
                o.com1 = "tcp:127.0.0.1:" + std::to_string(port);
                break;
        }
        o.com1 += c.options;
        door = std::make_unique<Door>(o);
        screen = std::make_unique<Collector>(console.master);
        switch (c.kind) {
            case Kind::tty:
                // Kept open: a pty with no slave open reads as hung up.
                caller_fd = caller_pty.master;
                break;
            case Kind::stdio:
            case Kind::own_tty:
                caller_pty.close_slave();  // the door holds the line now
                caller_fd = caller_pty.master;
                break;
            case Kind::listen:
            case Kind::listen_telnet:
                caller_fd = dial(port, 10);
                if (c.kind == Kind::listen_telnet && caller_fd >= 0) {
                    std::string yes = telnet_yes();
                    (void)!write(caller_fd, yes.data(), yes.size());
                }
                break;
            case Kind::fd_socket:
                close(sockets[1]);
                sockets[1] = -1;
                caller_fd = sockets[0];
                sockets[0] = -1;
                break;
            case Kind::tcp:
                if (listener >= 0) caller_fd = answer(listener, 10);
                break;
        }
        if (caller_fd >= 0) caller = std::make_unique<Collector>(caller_fd);
    }

    void hang_up() {
        hung_up_at = Clock::now();
        caller.reset();
        if (c.kind == Kind::tty || c.kind == Kind::stdio || c.kind == Kind::own_tty) {
            caller_pty.close_master();
        } else {
            close(caller_fd);
        }
        caller_fd = -1;
    }
};

TEST_F(E2eLinks, EveryKindOfLineCarriesTheSessionAndLosingTheCallerIsCarrierLoss) {
    const LineCase cases[] = {
        {"tty, caller stays", Kind::tty, Ending::stays},
        {"tty, caller hangs up", Kind::tty, Ending::hangs_up},
        {"stdio, caller stays", Kind::stdio, Ending::stays},
        {"stdio, caller hangs up", Kind::stdio, Ending::hangs_up},
        {"tty:/dev/tty, caller stays", Kind::own_tty, Ending::stays},
        {"listen, caller stays", Kind::listen, Ending::stays},
        {"listen, caller hangs up", Kind::listen, Ending::hangs_up},
        {"listen telnet, caller stays", Kind::listen_telnet, Ending::stays},
        {"listen telnet, caller hangs up", Kind::listen_telnet, Ending::hangs_up},
        {"fd socket, caller hangs up", Kind::fd_socket, Ending::hangs_up},
        {"tcp, caller stays", Kind::tcp, Ending::stays},
        {"tcp, caller hangs up", Kind::tcp, Ending::hangs_up},
        {"tcp, SIGHUP", Kind::tcp, Ending::sighup},
        {"listen telnet, SIGHUP", Kind::listen_telnet, Ending::sighup},
    };
    std::vector<std::unique_ptr<Session>> sessions;
    for (const LineCase& c : cases) {
        sessions.push_back(std::make_unique<Session>(c));
        sessions.back()->start();
    }
    std::vector<std::string> seen(sessions.size());
    for (size_t i = 0; i < sessions.size(); ++i) {
        Session& s = *sessions[i];
        SCOPED_TRACE(s.c.name);
        ASSERT_TRUE(s.caller) << "no caller got through; " << s.door->log();
        ASSERT_TRUE(s.caller->wait_for(kScreenEnd, 10))
            << "the screen did not arrive; got " << s.caller->text().size() << " bytes; "
            << s.door->log();
        seen[i] = s.caller->text();
        if (s.c.ending == Ending::hangs_up) s.hang_up();
        if (s.c.ending == Ending::sighup) {
            s.hung_up_at = Clock::now();
            s.door->send_signal(SIGHUP);
        }
    }
    // The 12 s on screen for a caller who stays; a caller who goes ends the
    // session at once, or on a serial line after the carrier's debounce and
    // the modem's hang-up. Every door is watched, so each end is seen when
    // it comes.
    auto from = Clock::now();
    for (bool all = false; !all && seconds_since(from) < 25;) {
        all = true;
        for (auto& s : sessions) all = s->door->poll_exit() && all;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    for (size_t i = 0; i < sessions.size(); ++i) {
        Session& s = *sessions[i];
        SCOPED_TRACE(s.c.name);
        ASSERT_TRUE(s.door->poll_exit()) << "the door did not end";
        EXPECT_EQ(s.door->code(), 0);
        expect_written_back(*s.door);
        if (s.c.ending == Ending::stays) {
            EXPECT_GE(s.door->run_time(), 12.0) << "the screen stays its 12 seconds";
        } else if (s.c.kind == Kind::tty) {
            // Ten samples half a second apart, DTR low 2 s, then 1 s to the command.
            EXPECT_GE(s.door->ended_after(s.hung_up_at), 7.0) << "debounced and hung up";
            EXPECT_LT(s.door->run_time(), 12.0) << "not the rest of the showing time";
        } else {
            EXPECT_LT(s.door->ended_after(s.hung_up_at), 2.0) << "a caller gone is gone at once";
        }
        printf("[ figures  ] %s: ran %.3f s\n", s.c.name, s.door->run_time());

        std::string got = s.caller ? s.caller->text() : seen[i];
        std::string data;
        if (s.c.kind == Kind::listen_telnet) {
            std::string why;
            EXPECT_TRUE(untelnet(got, data, why)) << why;
        } else {
            data = got;
            EXPECT_EQ(got.find(char(IAC)), std::string::npos) << "no telnet on a plain line";
        }
        EXPECT_NE(data.find(kScreenEnd), std::string::npos);
        bool on_own_terminal = s.c.kind == Kind::stdio || s.c.kind == Kind::own_tty;
        if (on_own_terminal) {
            // Nothing of the local console and no message on the caller's line.
            EXPECT_EQ(got.find("\x1b[?1049h"), std::string::npos);
            EXPECT_EQ(got.find("tarnwell"), std::string::npos);
        }

        std::string local = plain(s.screen->text());
        if (s.c.ending == Ending::stays) {
            if (on_own_terminal) {
                EXPECT_EQ(local, "") << "the console stayed off";
            }
            EXPECT_NE(data.find(kGoodbye), std::string::npos) << "the way back reaches the caller";
            EXPECT_EQ(local.find("CARRIER LOST"), std::string::npos);
            // A socket call ends with the door; a terminal line stays the board's.
            if (s.caller && s.c.kind != Kind::tty) {
                EXPECT_TRUE(s.caller->wait_for_end(3)) << "the call ends with the door";
            }
        } else {
            EXPECT_NE(local.find("CARRIER LOST!!"), std::string::npos)
                << "the sysop is told; console got " << local.size() << " bytes";
        }
        if (s.c.ending == Ending::sighup) {
            EXPECT_EQ(data.find(kGoodbye), std::string::npos) << "nothing more after the hang-up";
            EXPECT_TRUE(s.caller->wait_for_end(3)) << "the door lets go of the call";
        }
        if ((s.c.kind == Kind::tty || on_own_terminal) && s.c.ending == Ending::stays) {
            // The line is given back as the board set it.
            int fd = open(s.caller_pty.path.c_str(), O_RDWR | O_NOCTTY);
            termios after{};
            ASSERT_EQ(tcgetattr(fd, &after), 0);
            close(fd);
            EXPECT_EQ(after.c_lflag, s.modes_before.c_lflag);
            EXPECT_EQ(after.c_iflag, s.modes_before.c_iflag);
            EXPECT_EQ(after.c_oflag, s.modes_before.c_oflag);
        }
    }
}

// --- Signals ------------------------------------------------------------------------

TEST_F(E2eLinks, ATerminationRequestEndsTheSessionWithinASecondWithTheWriteBack) {
    struct Case {
        const char* name;
        int sig;
        Kind kind;
        const char* options;
        const char* wait_for;  // what the caller has seen when the signal comes
    };
    const Case cases[] = {
        {"SIGTERM, telnet caller", SIGTERM, Kind::listen_telnet, "", kScreenEnd},
        {"SIGINT, tty caller", SIGINT, Kind::tty, "", kScreenEnd},
        {"SIGTERM, stdio caller", SIGTERM, Kind::stdio, "", kScreenEnd},
        // A slow line in the middle of the screen: the rest is not sent at 300 bps.
        {"SIGTERM, tcp caller at 300 bps", SIGTERM, Kind::tcp, ",bps=300", "\x1b"},
    };
    std::vector<std::unique_ptr<Session>> sessions;
    for (const Case& c : cases) {
        sessions.push_back(
            std::make_unique<Session>(LineCase{c.name, c.kind, Ending::stays, c.options}));
        sessions.back()->start();
    }
    std::vector<Clock::time_point> sent(sessions.size());
    for (size_t i = 0; i < sessions.size(); ++i) {
        Session& s = *sessions[i];
        SCOPED_TRACE(s.c.name);
        ASSERT_TRUE(s.caller && s.caller->wait_for(cases[i].wait_for, 10)) << s.door->log();
        sent[i] = Clock::now();
        s.door->send_signal(cases[i].sig);
    }
    // Each end is seen within 10 ms of its coming.
    auto from = Clock::now();
    for (bool all = false; !all && seconds_since(from) < 10;) {
        all = true;
        for (auto& s : sessions) all = s->door->poll_exit() && all;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (size_t i = 0; i < sessions.size(); ++i) {
        Session& s = *sessions[i];
        SCOPED_TRACE(s.c.name);
        ASSERT_TRUE(s.door->poll_exit()) << "the door did not end";
        EXPECT_EQ(s.door->code(), 0);
        EXPECT_LT(s.door->ended_after(sent[i]), 1.5) << "not the rest of the 12 s";
        printf("[ figures  ] %s: ended %.3f s after the signal\n", s.c.name,
               s.door->ended_after(sent[i]));
        expect_written_back(*s.door);
        // The caller is told the way back, then the call ends (no carrier was lost).
        EXPECT_TRUE(s.caller->wait_for(kGoodbye, 2));
        EXPECT_EQ(plain(s.screen->text()).find("CARRIER LOST"), std::string::npos);
    }
}

TEST_F(E2eLinks, ABoardsHangUpThenTerminationEndsTheDoorBeforeTheKill) {
    // As boards do it: SIGHUP, SIGTERM 5 s later, SIGKILL 5 s after that.
    struct Case {
        const char* name;
        Kind kind;
        double after_screen;  // seconds from the screen to the hang-up
    };
    const Case cases[] = {{"stdio, at once", Kind::stdio, 0.0},
                          {"telnet, after 3 s", Kind::listen_telnet, 3.0},
                          {"tty, after 6 s", Kind::tty, 6.0}};
    std::vector<std::unique_ptr<Session>> sessions;
    for (const Case& c : cases) {
        sessions.push_back(std::make_unique<Session>(LineCase{c.name, c.kind, Ending::sighup}));
        sessions.back()->start();
    }
    std::vector<Clock::time_point> screen_at(sessions.size()), hup_at(sessions.size());
    std::vector<bool> hup(sessions.size()), term(sessions.size());
    for (size_t i = 0; i < sessions.size(); ++i) {
        SCOPED_TRACE(sessions[i]->c.name);
        ASSERT_TRUE(sessions[i]->caller && sessions[i]->caller->wait_for(kScreenEnd, 10))
            << sessions[i]->door->log();
        screen_at[i] = Clock::now();
    }
    auto from = Clock::now();
    while (seconds_since(from) < 25) {
        bool all = true;
        for (size_t i = 0; i < sessions.size(); ++i) {
            Door& d = *sessions[i]->door;
            if (d.poll_exit()) continue;
            all = false;
            if (!hup[i] && seconds_since(screen_at[i]) >= cases[i].after_screen) {
                d.send_signal(SIGHUP);
                hup[i] = true;
                hup_at[i] = Clock::now();
            }
            if (hup[i] && !term[i] && seconds_since(hup_at[i]) >= 5.0) {
                d.send_signal(SIGTERM);
                term[i] = true;
            }
            if (hup[i] && seconds_since(hup_at[i]) >= 10.0) d.send_signal(SIGKILL);
        }
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (size_t i = 0; i < sessions.size(); ++i) {
        Session& s = *sessions[i];
        SCOPED_TRACE(s.c.name);
        ASSERT_TRUE(s.door->poll_exit());
        EXPECT_EQ(s.door->code(), 0) << "ended by itself, not by the kill";
        EXPECT_LT(s.door->ended_after(hup_at[i]), 10.0);
        printf("[ figures  ] %s: ended %.3f s after SIGHUP\n", s.c.name,
               s.door->ended_after(hup_at[i]));
        expect_written_back(*s.door);
    }
}

// --- Settings that cannot work -------------------------------------------------------

TEST_F(E2eLinks, AMalformedSettingEndsTheRunBeforeAnythingIsSent) {
    int in_use = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(in_use, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(in_use, 1);
    getsockname(in_use, reinterpret_cast<sockaddr*>(&a), &len);
    std::string taken = "listen:127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    struct Case {
        std::string setting;
        const char* says;
        bool on_stdio;  // the caller is on standard input and output
    };
    const Case cases[] = {
        {"stdio,bps=fast", "bps=fast is not a line speed", true},
        {"stdio,telnet", "telnet needs a socket", true},
        {"tty:/nonexistent/ttyS9", "/nonexistent/ttyS9: No such file", false},
        {"fd:57", "descriptor 57 is not open", false},
        {taken, "in use", false},
        {"modem:/dev/ttyS0", "unknown endpoint", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        Pty console, caller;
        Door::Options o;
        o.com1 = c.setting;
        o.console = console.path;
        if (c.on_stdio) {
            o.stdio_fd = caller.slave;
            o.controlling = true;
        }
        Door door(o);
        Collector screen(console.master);
        caller.close_slave();
        std::unique_ptr<Collector> line;
        if (c.on_stdio) line = std::make_unique<Collector>(caller.master);
        EXPECT_EQ(door.wait_exit(10), 1);
        std::string want = "Serial port setting: TARNWELL_COM1=" + c.setting + ": ";
        screen.wait_for_shown(c.says, 3);
        std::string shown = plain(screen.text());
        EXPECT_NE(shown.find(want), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.says), std::string::npos) << shown;
        if (line) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(line->text(), "") << "nothing reaches the caller";
        } else {
            EXPECT_NE(door.log().find(c.says), std::string::npos) << "said on standard error too";
        }
        EXPECT_FALSE(door.drop_file_rewritten()) << "the session never opened";
    }
    close(in_use);
}

}  // namespace
