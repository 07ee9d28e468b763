// The wall door built as a program, on two nodes at once: two doors waiting
// on listen: ports, two TCP callers who add a line at the same moment, round
// after round. The shared wall must end with every line, each whole.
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
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/harness.h"
#include "testkit/pcboard_images.h"
#include "tests/loopback.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 20;
constexpr const char* kQuestion = "Add a line to the wall? ";

// One node: the door on a listen: port, and its caller once connected.
class WallNode {
   public:
    WallNode(const fs::path& dir, int node) : node_(node) {
        pcb_test::CurrentLayout f;
        f.baud_rate = "28800";
        f.bps_open = "38400";
        f.port = '1';
        f.node = uint8_t(node);
        f.fullname = "CALLER " + std::to_string(node);
        f.firstname = "CALLER";
        std::string drop = "node" + std::to_string(node);
        fs::create_directories(dir / drop);
        std::ofstream(dir / drop / "PCBOARD.SYS", std::ios::binary) << pcb_test::image(f);
        port_ = loopback_test::free_port();
        std::string com1 = "TARNWELL_COM1=listen:127.0.0.1:" + std::to_string(port_);
        std::string log = (dir / (drop + ".log")).string();
        std::string drop_path = drop + "/PCBOARD.SYS";

        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            int null_fd = open("/dev/null", O_RDONLY);
            int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null_fd, 0);
            dup2(log_fd, 1);
            dup2(log_fd, 2);
            putenv(const_cast<char*>(com1.c_str()));
            putenv(const_cast<char*>("TARNWELL_CONSOLE=none"));
            execl(TARNWELL_WALL_BINARY, "wall", drop_path.c_str(), nullptr);
            _exit(127);
        }
    }
    ~WallNode() {
        if (sock_ >= 0) close(sock_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool connect_within(double seconds) {
        sock_ = loopback_test::dial(port_, seconds);
        return sock_ >= 0;
    }

    // Takes what the door sent so far; false once it hung up.
    bool pump(int wait_ms) { return loopback_test::take_arrived(sock_, received_, wait_ms); }
    int questions() const {
        int n = 0;
        for (size_t at = received_.find(kQuestion); at != std::string::npos;
             at = received_.find(kQuestion, at + 1))
            ++n;
        return n;
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(write(sock_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    // The door's exit code, or -1 when it did not end within `seconds`.
    int wait_exit(double seconds) {
        auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            pump(10);
        }
        return -1;
    }

    std::string line_for(int round) const {
        char text[64];
        std::snprintf(text, sizeof text, "round %02d from node %d", round, node_);
        return text;
    }
    const std::string& received() const { return received_; }

   private:
    int node_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int sock_ = -1;
    std::string received_;
};

// Waits until every node has asked `n` questions (the door is at its prompt).
bool all_asked(std::vector<WallNode*>& nodes, int n, double seconds) {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        bool all = true;
        for (WallNode* w : nodes) {
            if (w->questions() < n) {
                all = false;
                if (!w->pump(5)) return false;
            }
        }
        if (all) return true;
    }
    return false;
}

TEST(E2eWall, TwoNodesAddingAtTheSameMomentKeepEveryLineWhole) {
    char tmpl[] = "/tmp/tarnwell-wall-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    {
        WallNode one(dir, 1), two(dir, 2);
        std::vector<WallNode*> nodes = {&one, &two};
        ASSERT_TRUE(one.connect_within(10));
        ASSERT_TRUE(two.connect_within(10));

        for (int round = 1; round <= kRounds; ++round) {
            ASSERT_TRUE(all_asked(nodes, round, 10)) << "round " << round;
            // Both answers and both lines leave together.
            one.send("Y\r" + one.line_for(round) + "\r");
            two.send("Y\r" + two.line_for(round) + "\r");
        }
        ASSERT_TRUE(all_asked(nodes, kRounds + 1, 10));
        one.send("\r");
        two.send("\r");
        EXPECT_EQ(one.wait_exit(10), 0);
        EXPECT_EQ(two.wait_exit(10), 0);
        EXPECT_EQ(one.received().find("busy"), std::string::npos);
        EXPECT_EQ(two.received().find("busy"), std::string::npos);
    }

    std::string wall = testing_pc::VirtualPc::read_file(dir / "WALL.TXT");
    std::vector<std::string> lines;
    std::istringstream in(wall);
    for (std::string l; std::getline(in, l);) {
        EXPECT_FALSE(l.empty() || l.back() != '\r') << "a line without its CR LF: " << l;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    std::set<std::string> expected;
    for (int round = 1; round <= kRounds; ++round) {
        for (int node = 1; node <= 2; ++node) {
            char text[64];
            std::snprintf(text, sizeof text, "CALLER %d: round %02d from node %d", node, round,
                          node);
            expected.insert(text);
        }
    }
    EXPECT_EQ(lines.size(), size_t(2 * kRounds)) << wall;
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected) << wall;
    if (getenv("TARNWELL_SHOW_WALL")) std::cout << wall;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Every door gets --help and --version from the kit, in its own words.
TEST(E2eWall, HelpAndVersionAreTheWallsOwn) {
    auto output_of = [](const char* argument) {
        std::string out;
        FILE* p = popen((std::string(TARNWELL_WALL_BINARY) + " " + argument).c_str(), "r");
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        EXPECT_EQ(p ? pclose(p) : -1, 0) << argument;
        return out;
    };
    std::string help = output_of("--help");
    EXPECT_EQ(help.rfind("Usage: wall DROPFILE\n       wall attach [--read-only] [NODE|PATH]\n"
                         "       wall nodes\n       wall -h | --help | -V | --version\n\n"
                         "A one-liner wall for every node",
                         0),
              0u)
        << help;
    EXPECT_NE(help.find("TARNWELL_COM1"), std::string::npos);
    EXPECT_EQ(help.find("DOOR.QRT"), std::string::npos) << "the closed door's paragraph is its own";
    EXPECT_EQ(output_of("--version"), "WALL Ver 1.0\n");
}

}  // namespace
