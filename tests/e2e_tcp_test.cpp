// The built door program against a caller on a loopback TCP listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/pcboard_images.h"
#include "tests/door_process.h"

namespace {

namespace fs = std::filesystem;
using e2e::Clock;

using e2e::read_all;
using e2e::seconds_since;

// A listener on 127.0.0.1 at a free port.
class Listener {
   public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        if (conn_ >= 0) close(conn_);
        close(fd_);
    }
    uint16_t port() const { return port_; }
    // Accepts the door's call, waiting at most `seconds`.
    bool accept_within(double seconds) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(seconds * 1000)) != 1) return false;
        conn_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }
    // Whether anyone called at all within `seconds`.
    bool called_within(double seconds) {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, int(seconds * 1000)) == 1;
    }
    // Reads until the door hangs up, `until` is seen, or `seconds` pass.
    bool read_until(std::string& got, const std::string& until, double seconds) {
        auto start = Clock::now();
        while (seconds_since(start) < seconds) {
            if (!until.empty() && got.find(until) != std::string::npos) return true;
            pollfd p{conn_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char buf[4096];
            ssize_t n = recv(conn_, buf, sizeof buf, 0);
            if (n <= 0) return until.empty();
            got.append(buf, size_t(n));
        }
        return false;
    }
    void hang_up() {
        close(conn_);
        conn_ = -1;
    }

   private:
    int fd_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
};

// The door program in a directory of its own, with the environment given.
class DoorRun : public e2e::DoorProcess {
   public:
    // `local`: a session at the BBS machine itself, no caller on a port.
    explicit DoorRun(const std::vector<std::string>& env, bool local = false)
        : DoorProcess(process_options(env, local)) {}

   private:
    static DoorProcess::Options process_options(const std::vector<std::string>& env, bool local) {
        pcb_test::CurrentLayout f;
        f.baud_rate = local ? "Local" : "38400";
        f.port = local ? '0' : '1';
        f.graphics = 'Y';
        f.min_left = 60;
        f.event_active = " 0";
        DoorProcess::Options p;
        p.drop_image = pcb_test::image(f);
        p.env = env;
        p.env.push_back("TARNWELL_CONSOLE=none");
        return p;
    }
};

std::string doorg() {
    return read_all(fs::path(TARNWELL_SOURCE_DIR) / "examples" / "DOORG.QRT");
}

bool binary_present() {
    return e2e::tarnwell_built();
}

TEST(E2eTcp, CallerSeesTheClosedDoorScreenAndTheWayBack) {
    ASSERT_TRUE(binary_present()) << "build the tarnwell target first";
    Listener caller;
    DoorRun door({"TARNWELL_COM1=tcp:127.0.0.1:" + std::to_string(caller.port())});
    ASSERT_TRUE(caller.accept_within(10)) << door.log();
    std::string got;
    caller.read_until(got, "", 40);  // to the door's hang-up
    EXPECT_EQ(door.wait_exit(10), 0) << door.log();

    std::string screen = doorg();
    size_t at = got.find(screen);
    ASSERT_NE(at, std::string::npos) << "DOORG.QRT byte for byte; got " << got.size() << " bytes";
    std::string after = got.substr(at + screen.size());
    const std::string goodbye = "Now UNFORTUNATELY back to the BBS..";
    size_t g = after.rfind(goodbye);
    ASSERT_NE(g, std::string::npos) << after;
    std::string tail = after.substr(g + goodbye.size());
    EXPECT_EQ(tail.find_first_not_of("\r\n"), std::string::npos)
        << "nothing but a line end after the last text: " << tail;
    EXPECT_GE(door.run_time(), 12.0) << "the screen stays for 12 seconds";
}

TEST(E2eTcp, CallerHangingUpDuringTheWaitEndsTheSessionCleanly) {
    ASSERT_TRUE(binary_present()) << "build the tarnwell target first";
    Listener caller;
    DoorRun door({"TARNWELL_COM1=tcp:127.0.0.1:" + std::to_string(caller.port()) + ",bps=38400"});
    ASSERT_TRUE(caller.accept_within(10)) << door.log();
    std::string got;
    ASSERT_TRUE(caller.read_until(got, doorg(), 20)) << got.size() << " bytes";
    caller.hang_up();
    EXPECT_EQ(door.wait_exit(40), 0) << door.log();
    EXPECT_FALSE(caller.called_within(0.1)) << "the hang-up sequence calls no one back";
}

TEST(E2eTcp, TheCallIsMadeWhenTheDoorOpensThePortAndAFailureIsExplained) {
    ASSERT_TRUE(binary_present()) << "build the tarnwell target first";
    {
        Listener caller;
        // COM2: a setting of COM1 would put a local session's caller there.
        DoorRun door({"TARNWELL_COM2=tcp:127.0.0.1:" + std::to_string(caller.port())}, true);
        EXPECT_EQ(door.wait_exit(20), 0) << door.log();
        EXPECT_FALSE(caller.called_within(0.1)) << "a local session uses no port";
    }
    uint16_t nobody = 0;
    {
        Listener gone;
        nobody = gone.port();
    }
    DoorRun door({"TARNWELL_COM1=tcp:127.0.0.1:" + std::to_string(nobody)});
    EXPECT_EQ(door.wait_exit(20), 1) << "no carrier at open ends the session";
    EXPECT_NE(door.log().find("COM1: 127.0.0.1:" + std::to_string(nobody) + ": "),
              std::string::npos)
        << door.log();
}

TEST(E2eTcp, MalformedSettingIsReportedBeforeAnythingIsSent) {
    ASSERT_TRUE(binary_present()) << "build the tarnwell target first";
    Listener caller;
    std::string port = std::to_string(caller.port());
    DoorRun door({"TARNWELL_COM1=tcp:127.0.0.1:" + port,
                  "TARNWELL_COM2=tcp:127.0.0.1:" + port + ",uart=16550,bps=9600"});
    EXPECT_EQ(door.wait_exit(20), 1);
    EXPECT_NE(door.log().find("TARNWELL_COM2"), std::string::npos) << door.log();
    EXPECT_NE(door.log().find("uart=16550"), std::string::npos) << door.log();
    EXPECT_FALSE(caller.called_within(0.1)) << "no port is dialed when any setting is wrong";
}

}  // namespace
