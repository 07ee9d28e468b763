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

#include "tests/pcboard_images.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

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
class DoorRun {
   public:
    explicit DoorRun(const std::vector<std::string>& env) {
        char tmpl[] = "/tmp/tarnwell-e2e-XXXXXX";
        dir_ = mkdtemp(tmpl);
        fs::path examples = fs::path(TARNWELL_SOURCE_DIR) / "examples";
        fs::copy_file(examples / "DOORG.QRT", dir_ / "DOORG.QRT");
        fs::copy_file(examples / "DOOR.QRT", dir_ / "DOOR.QRT");
        pcb_test::CurrentLayout f;
        f.baud_rate = "38400";
        f.port = '1';
        f.graphics = 'Y';
        f.min_left = 60;
        f.event_active = " 0";
        std::ofstream(dir_ / "PCBOARD.SYS", std::ios::binary) << pcb_test::image(f);
        err_path_ = dir_ / "stderr.txt";

        std::string binary = std::string(TARNWELL_BINARY_DIR) + "/tarnwell";
        std::string drop = (dir_ / "PCBOARD.SYS").string();
        std::vector<std::string> envs = env;
        envs.push_back("TARNWELL_CONSOLE=none");
        // Ports the test does not name stay empty, whatever serial devices this machine has.
        for (const char* com : {"TARNWELL_COM2", "TARNWELL_COM3", "TARNWELL_COM4"}) {
            bool named = false;
            for (const std::string& e : env) named |= e.rfind(std::string(com) + "=", 0) == 0;
            if (!named) envs.push_back(std::string(com) + "=none");
        }
        envs.push_back("PATH=/usr/bin:/bin");
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(126);
            int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err, 2);
            std::vector<char*> argv{const_cast<char*>(binary.c_str()),
                                    const_cast<char*>(drop.c_str()), nullptr};
            std::vector<char*> envp;
            for (std::string& e : envs) envp.push_back(e.data());
            envp.push_back(nullptr);
            execve(binary.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        started_ = Clock::now();
    }
    ~DoorRun() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The exit code, or -1 when the door did not end within `seconds` (it is
    // then killed).
    int wait_exit(double seconds) {
        auto from = Clock::now();
        while (seconds_since(from) < seconds) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                elapsed_ = seconds_since(started_);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(20000);
        }
        return -1;
    }
    double elapsed() const { return elapsed_; }
    std::string stderr_text() const { return read_all(err_path_); }

   private:
    fs::path dir_;
    fs::path err_path_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    Clock::time_point started_;
    double elapsed_ = 0;
};

std::string doorg() {
    return read_all(fs::path(TARNWELL_SOURCE_DIR) / "examples" / "DOORG.QRT");
}

bool binary_present() {
    return fs::exists(fs::path(TARNWELL_BINARY_DIR) / "tarnwell");
}

TEST(E2eTcp, CallerSeesTheClosedDoorScreenAndTheWayBack) {
    ASSERT_TRUE(binary_present()) << "build the tarnwell target first";
    Listener caller;
    DoorRun door({"TARNWELL_COM1=tcp:127.0.0.1:" + std::to_string(caller.port())});
    ASSERT_TRUE(caller.accept_within(10)) << door.stderr_text();
    std::string got;
    caller.read_until(got, "", 40);  // to the door's hang-up
    EXPECT_EQ(door.wait_exit(10), 0) << door.stderr_text();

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
    EXPECT_GE(door.elapsed(), 12.0) << "the screen stays for 12 seconds";
}

TEST(E2eTcp, CallerHangingUpDuringTheWaitEndsTheSessionCleanly) {
    ASSERT_TRUE(binary_present()) << "build the tarnwell target first";
    Listener caller;
    DoorRun door({"TARNWELL_COM1=tcp:127.0.0.1:" + std::to_string(caller.port()) + ",bps=38400"});
    ASSERT_TRUE(caller.accept_within(10)) << door.stderr_text();
    std::string got;
    ASSERT_TRUE(caller.read_until(got, doorg(), 20)) << got.size() << " bytes";
    caller.hang_up();
    EXPECT_EQ(door.wait_exit(40), 0) << door.stderr_text();
    EXPECT_FALSE(caller.called_within(0.1)) << "the hang-up sequence calls no one back";
}

TEST(E2eTcp, MalformedSettingIsReportedBeforeAnythingIsSent) {
    ASSERT_TRUE(binary_present()) << "build the tarnwell target first";
    Listener caller;
    std::string port = std::to_string(caller.port());
    DoorRun door({"TARNWELL_COM1=tcp:127.0.0.1:" + port,
                  "TARNWELL_COM2=tcp:127.0.0.1:" + port + ",uart=16550,bps=9600"});
    EXPECT_EQ(door.wait_exit(20), 1);
    EXPECT_NE(door.stderr_text().find("TARNWELL_COM2"), std::string::npos) << door.stderr_text();
    EXPECT_NE(door.stderr_text().find("uart=16550"), std::string::npos) << door.stderr_text();
    EXPECT_FALSE(caller.called_within(0.1)) << "no port is dialed when any setting is wrong";
}

}  // namespace
