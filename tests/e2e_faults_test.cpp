// The built door against a caller and a board that do their worst: the ways a
// board ends a door (SIGHUP alone, SIGHUP then SIGTERM 5 s later, SIGTERM
// alone) at each point of a session, during a flood, while the caller holds
// output with XOFF, and while a caller who reads nothing leaves every buffer
// full; a flood that must not stretch the door's 12 seconds; a telnet caller
// who asks and never reads; a board that closed standard input. Each row is a
// test of its own, so ctest runs them side by side.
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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/pcboard_images.h"
#include "tests/door_process.h"
#include "tests/e2e_session.h"
#include "tests/loopback.h"

namespace {

using e2e::Clock;
using e2e::expect_written_back;
using e2e::seconds_since;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr uint8_t IAC = 255, WILL = 251, DO = 253;

std::string telnet_yes() {
    return std::string{char(IAC), char(DO), 1, char(IAC), char(DO),   3, char(IAC), char(WILL), 3,
                       char(IAC), char(DO), 0, char(IAC), char(WILL), 0};
}

// The caller's end of the line: what the door sent, and a caller who keeps
// sending (a flood of zeros, or a refused telnet option asked for again and
// again), all on threads that end with the caller.
class Caller {
   public:
    enum class Sends { nothing, zeros, asks };
    Caller(int fd, bool reads, Sends sends) : fd_(fd) {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        if (reads) reader_ = std::thread([this] { read_loop(); });
        if (sends != Sends::nothing) writer_ = std::thread([this, sends] { write_loop(sends); });
    }
    ~Caller() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (writer_.joinable()) writer_.join();
        close(fd_);
    }
    void send(const std::string& s) {
        std::lock_guard<std::mutex> g(write_lock_);
        size_t done = 0;
        auto from = Clock::now();
        while (done < s.size() && seconds_since(from) < 2) {
            ssize_t n = write(fd_, s.data() + done, s.size() - done);
            if (n > 0)
                done += size_t(n);
            else
                poll_for(POLLOUT, 10);
        }
    }
    std::string text() {
        std::lock_guard<std::mutex> g(lock_);
        return got_;
    }
    // When `what` was first seen (false when not within `seconds`).
    bool wait_for(const std::string& what, double seconds, Clock::time_point* at = nullptr) {
        auto from = Clock::now();
        while (seconds_since(from) < seconds) {
            if (text().find(what) != std::string::npos) {
                if (at) *at = Clock::now();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

   private:
    void poll_for(short events, int ms) {
        pollfd p{fd_, events, 0};
        poll(&p, 1, ms);
    }
    void read_loop() {
        char buf[4096];
        while (!stop_) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> g(lock_);
                got_.append(buf, size_t(n));
            } else if (n == 0) {
                return;
            } else {
                poll_for(POLLIN, 20);
            }
        }
    }
    void write_loop(Sends sends) {
        std::string block;
        if (sends == Sends::zeros) block.assign(4096, '\0');
        for (int i = 0; sends == Sends::asks && i < 1365; ++i)
            block += {char(IAC), char(DO), char(200)};
        while (!stop_) {
            ssize_t n;
            {
                std::lock_guard<std::mutex> g(write_lock_);
                n = write(fd_, block.data(), block.size());
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // the door has gone
            if (n <= 0) poll_for(POLLOUT, 20);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex lock_, write_lock_;
    std::string got_;
    std::thread reader_, writer_;
};

// A loopback listener whose queue is full: a call to it is never answered,
// so a door dialling it is held in the middle of opening its port.
class DeafListener {
   public:
    DeafListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~DeafListener() {
        close(filler_);
        close(fd_);
    }
    uint16_t port() const { return port_; }

   private:
    int fd_ = -1, filler_ = -1;
    uint16_t port_ = 0;
};

// --- Hang-ups and termination requests at each point -------------------------------

enum class Point {
    open,     // dialling a call that is never answered
    display,  // the screen going out at 300 bps
    wait,     // the 12 seconds
    drain,    // the close waiting for the screen's end at 300 bps
    flood,    // the caller sending zeros as fast as the line goes
    xoff,     // the caller held output with XOFF and never lets go
    full,     // the caller reads nothing: a long screen fills every buffer on the way
};
enum class Ending { sighup, board, sigterm };

struct FaultRow {
    const char* name;
    Point point;
    Ending ending;
    const char* options = "";  // on the port setting
    // A hang-up alone is a lost carrier, which on a line without a modem
    // ends the session at once.
    double hangup_within = 1.5;
    // Output nobody takes is given up with the lines at the end of the
    // grace; the last sends add nothing to it that the board would wait for.
    double sigterm_within = 1.0;
};

void PrintTo(const FaultRow& r, std::ostream* os) {
    *os << r.name;
}

class E2eFaults : public ::testing::TestWithParam<FaultRow> {
   protected:
    void SetUp() override {
        if (!e2e::tarnwell_built()) GTEST_SKIP() << "build the tarnwell target first";
        signal(SIGPIPE, SIG_IGN);
    }
};

TEST_P(E2eFaults, TheDoorEndsInTimeWithTheDropFileWrittenBack) {
    const FaultRow& row = GetParam();
    std::unique_ptr<DeafListener> deaf;
    int pair[2] = {-1, -1};
    e2e::DoorProcess::Options o;
    o.drop_image = e2e::line_session_image();
    if (row.point == Point::open) {
        deaf = std::make_unique<DeafListener>();
        o.env = {"TARNWELL_COM1=tcp:127.0.0.1:" + std::to_string(deaf->port()) + row.options};
    } else {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        o.env = {std::string("TARNWELL_COM1=fd:3") + row.options};
        o.pass_fd = pair[1];
        if (row.point == Point::full) {
            int least = 1;  // the kernel makes it its smallest
            setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
            for (int i = 0; i < 4000; ++i) o.screen += "\x1b[1;33mThe quick brown fox jumps.\r\n";
        }
    }
    e2e::DoorProcess door(o);
    std::unique_ptr<Caller> caller;
    if (pair[1] >= 0) {
        close(pair[1]);
        caller = std::make_unique<Caller>(
            pair[0], row.point != Point::full,
            row.point == Point::flood ? Caller::Sends::zeros : Caller::Sends::nothing);
        if (row.point == Point::xoff) caller->send("\x13");
    }

    // When the board acts.
    switch (row.point) {
        case Point::open:
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            break;
        case Point::display:
            ASSERT_TRUE(caller->wait_for("\x1b", 10)) << door.log();
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            break;
        case Point::wait:
            ASSERT_TRUE(caller->wait_for("Thank you for calling!", 10)) << door.log();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            break;
        case Point::drain:
            // The screen is queued at once and the 12 s run while it goes out;
            // at 300 bps most of it is still to go when the close begins.
            ASSERT_TRUE(caller->wait_for("\x1b", 10)) << door.log();
            std::this_thread::sleep_for(std::chrono::milliseconds(13000));
            ASSERT_EQ(caller->text().find("BBS.."), std::string::npos) << "not in the drain yet";
            break;
        case Point::flood:
        case Point::xoff:
        case Point::full:
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            break;
    }
    ASSERT_FALSE(door.poll_exit()) << "ended before the board acted; " << door.log();
    auto acted = Clock::now();
    door.send_signal(row.ending == Ending::sigterm ? SIGTERM : SIGHUP);
    bool termed = row.ending == Ending::sigterm;
    while (!door.poll_exit() && seconds_since(acted) < 18) {
        if (row.ending == Ending::board && !termed && seconds_since(acted) >= 5) {
            door.send_signal(SIGTERM);
            termed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(door.poll_exit()) << "still running 18 s after the board acted; " << door.log();
    double after = door.ended_after(acted);
    RecordProperty("ended_after_s", std::to_string(after));
    RecordProperty("run_time_s", std::to_string(door.run_time()));
    switch (row.ending) {
        case Ending::sigterm:
            EXPECT_LE(after, kSanitized ? 1.0 : row.sigterm_within) << "after the SIGTERM";
            break;
        case Ending::sighup:
            EXPECT_LE(after, row.hangup_within) << "after the SIGHUP";
            break;
        case Ending::board:
            EXPECT_LE(after, 6.0) << "within a second of the SIGTERM, if it came";
            break;
    }
    // The door found the session already being dropped before its screen only
    // when the call never came through.
    EXPECT_EQ(door.code(), row.point == Point::open ? 1 : 0) << door.log();
    expect_written_back(door);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eFaults,
    ::testing::Values(
        FaultRow{"open_sighup", Point::open, Ending::sighup},
        FaultRow{"open_board", Point::open, Ending::board},
        FaultRow{"open_sigterm", Point::open, Ending::sigterm},
        FaultRow{"display300_sighup", Point::display, Ending::sighup, ",bps=300"},
        FaultRow{"display300_board", Point::display, Ending::board, ",bps=300"},
        FaultRow{"display300_sigterm", Point::display, Ending::sigterm, ",bps=300"},
        FaultRow{"wait_sighup", Point::wait, Ending::sighup},
        FaultRow{"wait_board", Point::wait, Ending::board},
        FaultRow{"wait_sigterm", Point::wait, Ending::sigterm},
        FaultRow{"drain300_sighup", Point::drain, Ending::sighup, ",bps=300"},
        FaultRow{"drain300_board", Point::drain, Ending::board, ",bps=300"},
        FaultRow{"drain300_sigterm", Point::drain, Ending::sigterm, ",bps=300"},
        FaultRow{"flood_sighup", Point::flood, Ending::sighup},
        FaultRow{"flood_board", Point::flood, Ending::board},
        FaultRow{"flood_sigterm", Point::flood, Ending::sigterm},
        FaultRow{"flood_telnet_sigterm", Point::flood, Ending::sigterm, ",telnet"},
        FaultRow{"flood_38400_sigterm", Point::flood, Ending::sigterm, ",bps=38400"},
        FaultRow{"flood_telnet_38400_sigterm", Point::flood, Ending::sigterm, ",telnet,bps=38400"},
        FaultRow{"xoff_sighup", Point::xoff, Ending::sighup},
        FaultRow{"xoff_board", Point::xoff, Ending::board},
        FaultRow{"xoff_sigterm", Point::xoff, Ending::sigterm},
        FaultRow{"full_sighup", Point::full, Ending::sighup},
        FaultRow{"full_sigterm", Point::full, Ending::sigterm, "", 1.5, 0.8},
        FaultRow{"full38400_board", Point::full, Ending::board, ",bps=38400"},
        FaultRow{"full38400_sigterm", Point::full, Ending::sigterm, ",bps=38400", 1.5, 0.8}),
    [](const ::testing::TestParamInfo<FaultRow>& i) { return std::string(i.param.name); });

// --- A flood does not stretch the door ------------------------------------------------

class E2eFlood : public ::testing::TestWithParam<const char*> {
   protected:
    void SetUp() override {
        if (!e2e::tarnwell_built()) GTEST_SKIP() << "build the tarnwell target first";
        signal(SIGPIPE, SIG_IGN);
    }
};

TEST_P(E2eFlood, TheTwelveSecondsStayTwelve) {
    std::string options = GetParam();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    e2e::DoorProcess::Options o;
    o.drop_image = e2e::line_session_image();
    o.env = {"TARNWELL_COM1=fd:3" + options};
    o.pass_fd = pair[1];
    e2e::DoorProcess door(o);
    close(pair[1]);
    Caller caller(pair[0], true, Caller::Sends::zeros);
    if (options.find("telnet") != std::string::npos) caller.send(telnet_yes());
    Clock::time_point screen;
    ASSERT_TRUE(caller.wait_for("\x1b", 10, &screen)) << door.log();
    ASSERT_NE(door.wait_exit(20), -1) << "the flood held the door past 20 s";
    double shown = door.ended_after(screen);
    RecordProperty("after_screen_s", std::to_string(shown));
    EXPECT_GE(shown, 11.5);
    EXPECT_LE(shown, 13.0);
    EXPECT_EQ(door.code(), 0) << door.log();
    expect_written_back(door);
}

INSTANTIATE_TEST_SUITE_P(Lines, E2eFlood,
                         ::testing::Values("", ",telnet", ",bps=38400", ",telnet,bps=38400"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             std::string n = i.param;
                             if (n.empty()) return std::string("plain");
                             for (char& c : n)
                                 if (c == ',' || c == '=') c = '_';
                             return n.substr(1);
                         });

// --- A telnet caller who asks and never reads ------------------------------------------

TEST(E2eNeverReads, IsHungUpWithBoundedMemoryAndTheBoardsSequenceEndsTheDoor) {
    if (!e2e::tarnwell_built()) GTEST_SKIP() << "build the tarnwell target first";
    signal(SIGPIPE, SIG_IGN);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    e2e::DoorProcess::Options o;
    o.drop_image = e2e::line_session_image();
    o.env = {"TARNWELL_COM1=fd:3,telnet"};
    o.pass_fd = pair[1];
    e2e::DoorProcess door(o);
    close(pair[1]);
    auto started = Clock::now();
    {
        Caller caller(pair[0], false, Caller::Sends::asks);
        while (!door.poll_exit() && seconds_since(started) < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bool termed = false;
        if (!door.poll_exit()) {
            door.send_signal(SIGHUP);
            auto hup = Clock::now();
            while (!door.poll_exit() && seconds_since(hup) < 7) {
                if (!termed && seconds_since(hup) >= 5) {
                    door.send_signal(SIGTERM);
                    termed = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_TRUE(door.poll_exit()) << "still running a second after the SIGTERM";
        }
    }
    // Hung up as soon as the refusals pile up, which on a slow machine can be
    // before the screen (the door then ends with 1, as for any caller gone
    // before it).
    EXPECT_TRUE(door.code() == 0 || door.code() == 1) << door.code() << door.log();
    expect_written_back(door);
    RecordProperty("max_rss_kb", std::to_string(door.max_rss_kb()));
    // The sanitizers' shadow memory alone is more than that.
    if (!kSanitized) {
        EXPECT_LT(door.max_rss_kb(), 16 * 1024);
    }
}

// --- A board that closed standard input or output ------------------------------------

TEST(E2eClosedStandardDescriptor, IsASettingErrorAndNothingIsSent) {
    if (!e2e::tarnwell_built()) GTEST_SKIP() << "build the tarnwell target first";
    signal(SIGPIPE, SIG_IGN);
    for (int closed : {0, 1}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        e2e::DoorProcess::Options o;
        o.drop_image = e2e::line_session_image();
        o.env = {"TARNWELL_COM1=stdio"};
        o.stdio_fd = pair[1];
        o.stderr_to_log = true;
        o.closed = {closed};
        e2e::DoorProcess door(o);
        close(pair[1]);
        EXPECT_EQ(door.wait_exit(10), 1);
        EXPECT_NE(door.log().find("descriptor " + std::to_string(closed) + " is not open"),
                  std::string::npos)
            << door.log();
        EXPECT_FALSE(door.drop_file_rewritten()) << "no session was opened";
        char buf[256];
        ssize_t n = read(pair[0], buf, sizeof buf);
        EXPECT_EQ(n, 0) << "the door sent something";
        close(pair[0]);
    }
}

// --- A board that ends the door while it waits for a caller ----------------------------

TEST(E2eListenWait, AHangUpOrATerminationRequestGivesUpTheWait) {
    if (!e2e::tarnwell_built()) GTEST_SKIP() << "build the tarnwell target first";
    for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        e2e::DoorProcess::Options o;
        o.drop_image = e2e::line_session_image();
        o.env = {"TARNWELL_COM1=listen:127.0.0.1:" + std::to_string(loopback_test::free_port())};
        e2e::DoorProcess door(o);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_FALSE(door.poll_exit()) << door.log();
        auto acted = Clock::now();
        door.send_signal(sig);
        ASSERT_NE(door.wait_exit(5), -1) << "still waiting for a caller";
        EXPECT_LE(door.ended_after(acted), 1.0);
        EXPECT_EQ(door.code(), 1) << door.log();
        EXPECT_NE(door.log().find("no caller came"), std::string::npos) << door.log();
    }
}

// --- A drop file that is a named pipe ----------------------------------------------

TEST(E2eDropFileIsAPipe, IsRefusedAtOnceNotWaitedOn) {
    if (!e2e::tarnwell_built()) GTEST_SKIP() << "build the tarnwell target first";
    char dir_template[] = "/tmp/tarnwell-pipe-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    for (const char* name : {"DOOR.SYS", "DOOR32.SYS", "PCBOARD.SYS"}) {
        SCOPED_TRACE(name);
        std::string pipe = dir + "/" + name;
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        e2e::DoorProcess::Options o;
        o.drop_image = e2e::line_session_image();
        o.drop_name = "BOARD.DAT";  // not the one named
        o.args = {pipe};
        o.use_args = true;
        e2e::DoorProcess door(o);
        ASSERT_NE(door.wait_exit(3), -1) << "waiting on the pipe";
        EXPECT_EQ(door.code(), 1) << door.log();
        unlink(pipe.c_str());
    }
    rmdir(dir.c_str());
}

// --- A line on a descriptor the board left closed ------------------------------------

// The door's own descriptors (its wake-up pipe, the console's terminal) take
// the lowest free numbers, which may be the very one a careless board names.
TEST(E2eClosedDescriptor, ALineOnANumberTheBoardLeftClosedIsRefused) {
    if (!e2e::tarnwell_built()) GTEST_SKIP() << "build the tarnwell target first";
    int master = -1, slave = -1;
    char console[128];
    ASSERT_EQ(openpty(&master, &slave, console, nullptr, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    for (int fd = 3; fd <= 8; ++fd) {
        SCOPED_TRACE("fd:" + std::to_string(fd));
        e2e::DoorProcess::Options o;
        o.drop_image = e2e::line_session_image();
        o.env = {std::string("TARNWELL_CONSOLE=") + console,
                 "TARNWELL_COM1=fd:" + std::to_string(fd)};
        e2e::DoorProcess door(o);
        ASSERT_NE(door.wait_exit(5), -1) << "a session was run on the door's own descriptor";
        EXPECT_EQ(door.code(), 1) << door.log();
        EXPECT_NE(door.log().find("descriptor " + std::to_string(fd) + " is not open"),
                  std::string::npos)
            << door.log();
        EXPECT_FALSE(door.drop_file_rewritten());
    }
    close(master);
    close(slave);
}

// --- A write-back the disk does not take -----------------------------------------

// A limit on file sizes (ulimit -f) lets the first 100 bytes of the image
// through and refuses the rest with SIGXFSZ: the door is not killed, says
// why in one line, and ends with the write-back's exit code.
TEST(E2eWriteBack, AWriteBackThatFailsIsToldAndEndsWithItsCode) {
    if (!e2e::tarnwell_built()) GTEST_SKIP() << "build the tarnwell target first";
    pcb_test::CurrentLayout f;
    f.baud_rate = "LOCAL";
    f.min_left = e2e::kMinLeftInFile;
    e2e::DoorProcess::Options o;
    o.drop_image = pcb_test::image(f);
    o.env = {"TARNWELL_CONSOLE=none"};
    o.file_size_limit = 100;
    e2e::DoorProcess door(o);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    door.send_signal(SIGTERM);
    ASSERT_NE(door.wait_exit(5), -1);
    EXPECT_EQ(door.code(), 2) << door.log();
    std::string log = door.log();
    EXPECT_EQ(log.rfind("tarnwell: Error writing back: ", 0), 0u) << log;
    EXPECT_NE(log.find("PCBOARD.SYS (the disk is full)\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// --- Termination requests that come together ----------------------------------

std::string local_session_image() {
    pcb_test::CurrentLayout f;
    f.baud_rate = "LOCAL";
    f.min_left = e2e::kMinLeftInFile;
    return pcb_test::image(f);
}

// Ctrl-C reaching the process group and the board's SIGTERM right after it,
// in either order, or a burst of both: one request, the session written back,
// exit code 0. Only a request a second or more after the first ends the
// process at once.
TEST(E2eTogether, RequestsThatComeTogetherEndTheSessionOnce) {
    if (!e2e::tarnwell_built()) GTEST_SKIP() << "build the tarnwell target first";
    std::vector<std::vector<int>> bursts = {
        {SIGINT, SIGTERM}, {SIGTERM, SIGINT}, {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGINT}};
    for (int run = 0; run < 3; ++run)
        for (const auto& burst : bursts) {
            SCOPED_TRACE(std::to_string(burst.size()) + " requests, first " +
                         std::to_string(burst[0]) + ", run " + std::to_string(run));
            e2e::DoorProcess::Options o;
            o.drop_image = local_session_image();
            o.env = {"TARNWELL_CONSOLE=none"};
            e2e::DoorProcess door(o);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (int sig : burst) ::kill(door.pid(), sig);
            ASSERT_NE(door.wait_exit(5), -1);
            EXPECT_EQ(door.code(), 0) << door.log();
            EXPECT_TRUE(door.drop_file_rewritten());
        }
}

// --- A door sent to the background ---------------------------------------------

// A shell's job control: the door runs in its own process group on the
// terminal it draws on, is stopped with SIGTSTP and resumed with a bare
// SIGCONT (as bg does), so it runs on in the background; a SIGTERM then still
// ends it, written back, although putting the terminal back happens from the
// background. The shell is a process of its own: the terminal's session
// leader, as a login shell is.
TEST(E2eBackground, ADoorResumedInTheBackgroundStillEndsOnARequest) {
    if (!e2e::tarnwell_built()) GTEST_SKIP() << "build the tarnwell target first";
    char dir_template[] = "/tmp/tarnwell-bg-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template, drop = dir + "/PCBOARD.SYS";
    {
        std::string image = local_session_image();
        FILE* f = fopen(drop.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(image.data(), 1, image.size(), f);
        fclose(f);
    }
    timespec old_times[2] = {{1000, 0}, {1000, 0}};
    utimensat(AT_FDCWD, drop.c_str(), old_times, 0);
    int master = -1, slave = -1;
    char tty[128];
    ASSERT_EQ(openpty(&master, &slave, tty, nullptr, nullptr), 0);
    std::string bin = e2e::tarnwell_binary(), log = dir + "/stderr.txt";
    pid_t shell = fork();
    if (shell == 0) {
        // Exit codes: the door's, 200 it stayed stopped, 201 it did not end.
        setsid();
        if (ioctl(slave, TIOCSCTTY, 0) != 0) _exit(202);
        signal(SIGTTOU, SIG_IGN);
        pid_t door = fork();
        if (door == 0) {
            setpgid(0, 0);
            for (int i = 0; i < 500 && tcgetpgrp(slave) != getpgrp(); ++i) usleep(1000);
            int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            for (int fd = 0; fd <= 1; ++fd) dup2(slave, fd);
            dup2(err, 2);
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            signal(SIGTTOU, SIG_DFL);
            if (chdir(dir.c_str()) != 0) _exit(127);
            char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("PCBOARD.SYS"),
                            nullptr};
            char* envp[] = {const_cast<char*>("TERM=xterm"),
                            const_cast<char*>("TARNWELL_COM1=none"), nullptr};
            execve(bin.c_str(), argv, envp);
            _exit(127);
        }
        setpgid(door, door);
        tcsetpgrp(slave, door);
        usleep(800'000);  // the door is up and drawing
        tcsetpgrp(slave, getpgrp());
        kill(door, SIGTSTP);
        usleep(100'000);
        kill(door, SIGCONT);
        usleep(200'000);
        kill(door, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            pid_t got = waitpid(door, &status, WNOHANG | WUNTRACED);
            if (got == door && WIFSTOPPED(status)) {
                kill(door, SIGKILL);
                _exit(100 + WSTOPSIG(status));
            }
            if (got == door) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 203);
            usleep(10'000);
        }
        kill(door, SIGKILL);
        _exit(201);
    }
    close(slave);
    // What the door draws is read, so it never waits on a full terminal.
    fcntl(master, F_SETFL, O_NONBLOCK);
    int status = 0;
    for (int i = 0; i < 1000 && waitpid(shell, &status, WNOHANG) != shell; ++i) {
        char buf[4096];
        while (read(master, buf, sizeof buf) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the shell did not end";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "200: stopped again; 201: never ended; log: " << e2e::read_all(log);
    struct stat st {};
    ASSERT_EQ(stat(drop.c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1000) << "written back";
    close(master);
    std::filesystem::remove_all(dir);
}

}  // namespace
