// The sysop's chat on the real door: the wall door in a pseudo terminal that
// is its console, a telnet caller on a loopback listen: port. Alt-C is typed
// as a terminal sends it (Esc and the letter) and Esc alone ends the chat,
// which only the console's key decoder can tell apart; the caller's Return
// arrives as telnet's CR LF. Both sides see both sides' text, and after Esc
// the caller's screen holds the question again and the answer goes on.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testkit/harness.h"
#include "testkit/pcboard_images.h"
#include "tests/e2e_caller.h"
#include "tests/loopback.h"

namespace {

namespace fs = std::filesystem;
using e2e::Clock;

constexpr const char* kQuestion = "Add a line to the wall? ";

// What a terminal shows after the last clear of the screen.
std::string since_last_clear(const std::string& t) {
    size_t at = t.rfind("\x1b[2J");
    return e2e::plain(at == std::string::npos ? t : t.substr(at));
}

struct ClosedAtEnd {
    int fd;
    ~ClosedAtEnd() {
        if (fd >= 0) close(fd);
    }
};

TEST(E2eChat, SysopAndTelnetCallerChatAndTheDoorGoesOn) {
    testing_pc::VirtualPc scratch;  // a directory of its own
    fs::path dir = scratch.dir();
    pcb_test::CurrentLayout f;
    f.baud_rate = "28800";
    f.port = '1';
    f.min_left = 45;
    std::ofstream(dir / "PCBOARD.SYS", std::ios::binary) << pcb_test::image(f);
    uint16_t port = loopback_test::free_port();
    std::string com1 = "TARNWELL_COM1=listen:127.0.0.1:" + std::to_string(port) + ",telnet";

    int master = -1;
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        const char* env[] = {"PATH=/usr/bin:/bin", "TERM=xterm",           "LANG=C.UTF-8",
                             com1.c_str(),         "TARNWELL_COM2=none",   "TARNWELL_COM3=none",
                             "TARNWELL_COM4=none", "TARNWELL_ATTACH=none", nullptr};
        execle(TARNWELL_WALL_BINARY, "wall", "PCBOARD.SYS", nullptr, env);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    struct Reap {
        pid_t pid;
        bool done = false;
        ~Reap() {
            if (!done) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{pid};
    ClosedAtEnd master_closed{master};
    e2e::Collector sysop(master);

    int sock = loopback_test::dial(port, 10);
    ASSERT_GE(sock, 0);
    ClosedAtEnd sock_closed{sock};
    e2e::Collector caller(sock);
    auto send = [&](const std::string& bytes) {
        ASSERT_EQ(write(sock, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    };
    auto type = [&](const std::string& keys) {
        ASSERT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size()));
    };
    send(e2e::telnet_yes());
    ASSERT_TRUE(caller.wait_for_shown(kQuestion, 10)) << caller.text();
    send("Y");
    ASSERT_TRUE(caller.wait_for_shown(std::string(kQuestion) + "Enter=no Y", 5));

    type(
        "\x1b"
        "c");  // Alt-C as the terminal sends it
    ASSERT_TRUE(caller.wait_for_shown("Chat with the sysop", 5)) << caller.text();
    ASSERT_TRUE(sysop.wait_for_shown("(Esc ends the chat)", 5));
    send("hi sysop\r\n");
    EXPECT_TRUE(sysop.wait_for_shown("hi sysop", 5)) << e2e::plain(sysop.text());
    type("hello caller");
    EXPECT_TRUE(caller.wait_for_shown("hello caller", 5));
    // A pause longer than the decoder's wait for the rest of a sequence: Esc
    // alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    type("\x1b");

    // The caller's screen is the door's again, the typed Y included.
    auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until &&
           since_last_clear(caller.text()).find(std::string(kQuestion) + "Enter=no Y") ==
               std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string repainted = since_last_clear(caller.text());
    EXPECT_NE(repainted.find(std::string(kQuestion) + "Enter=no Y"), std::string::npos)
        << repainted;
    EXPECT_EQ(repainted.find("hello caller"), std::string::npos) << "the chat is gone";
    EXPECT_EQ(repainted.find("Esc ends"), std::string::npos);

    // The input goes on: Return ends the "Y" typed before the chat.
    send("\r\n");
    ASSERT_TRUE(caller.wait_for_shown("Your line: ", 5)) << since_last_clear(caller.text());
    send("after the chat\r\n");
    EXPECT_TRUE(caller.wait_for_shown("Your line is on the wall.", 5));
    // Asked again; Enter is no, and the door ends.
    until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until && e2e::plain(caller.text()).rfind(kQuestion) <
                                       e2e::plain(caller.text()).find("Your line is on the wall."))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send("\r\n");
    int status = 0;
    auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end && waitpid(pid, &status, WNOHANG) != pid)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reap.done = WIFEXITED(status) || WIFSIGNALED(status);
    ASSERT_TRUE(reap.done) << "the door did not end";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string wall = testing_pc::VirtualPc::read_file(dir / "WALL.TXT");
    EXPECT_NE(wall.find("after the chat"), std::string::npos) << wall;
}

}  // namespace
