// The sysop's shell from a real door on a real terminal: the wall door runs
// in a pseudo terminal that is its console and its controlling terminal,
// with no caller line. F5 opens the shell there with job control, Ctrl-C
// reaches the shell's job and not the door, and a termination request while
// the shell runs ends the shell, what it started and then the door, with
// the drop file written back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "testkit/harness.h"
#include "testkit/pcboard_images.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class SysopTerminal {
   public:
    explicit SysopTerminal(const fs::path& dir) {
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        std::string home = "HOME=" + dir.string();
        pid_ = forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            // A shell without the user's start-up files, on the sysop's terminal.
            const char* env[] = {"PATH=/usr/bin:/bin", "TERM=xterm",         home.c_str(),
                                 "COMSPEC=/bin/bash",  "TARNWELL_COM1=none", "TARNWELL_COM2=none",
                                 "TARNWELL_COM3=none", "TARNWELL_COM4=none", nullptr};
            execle(TARNWELL_WALL_BINARY, "wall", "PCBOARD.SYS", nullptr, env);
            _exit(127);
        }
    }
    ~SysopTerminal() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }

    // Reads until `text` has been shown, or gives up. What came before it
    // goes to `before`; what follows is kept for the next wait.
    bool wait_for(const std::string& text, double seconds = 10, std::string* before = nullptr) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            size_t at = seen_.find(text);
            if (at != std::string::npos) {
                if (before) *before = seen_.substr(0, at);
                seen_.erase(0, at + text.size());
                return true;
            }
            if (Clock::now() >= end || !read_some(20)) return false;
        }
    }
    // What has been shown and not yet waited for.
    const std::string& rest() const { return seen_; }

    // The door's exit code once it ends within `seconds`, else -1.
    int wait_exit(double seconds) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            read_some(10);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }

   private:
    bool read_some(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return true;
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        seen_.append(buf, size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    bool ended_ = false;
    std::string seen_;
};

bool running(pid_t pid) {
    std::string stat = testing_pc::VirtualPc::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return !stat.empty() && close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}

TEST(E2eShell, TheSysopsShellHasTheConsoleWithJobControlAndEndsWithTheDoor) {
    testing_pc::VirtualPc scratch;  // a directory of its own
    fs::path dir = scratch.dir();
    pcb_test::CurrentLayout f;
    f.baud_rate = "LOCAL";
    std::ofstream(dir / "PCBOARD.SYS", std::ios::binary) << pcb_test::image(f);
    fs::last_write_time(dir / "PCBOARD.SYS",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto written_before = fs::last_write_time(dir / "PCBOARD.SYS");

    SysopTerminal sysop(dir);
    ASSERT_TRUE(sysop.started());
    ASSERT_TRUE(sysop.wait_for("WALL Ver 1.0")) << sysop.rest();
    sysop.type("\x1b[15~");  // F5
    // The shell's line editor takes the terminal: it is interactive there.
    ASSERT_TRUE(sysop.wait_for("\x1b[?2004h")) << "no shell on the console: " << sysop.rest();
    // Answers are printed so that the echo of the typed line never matches them.
    sysop.type("case $- in *m*) printf 'JO%sBS-ON\\n' '';; esac\r");
    EXPECT_TRUE(sysop.wait_for("JOBS-ON")) << "no job control: " << sysop.rest();

    sysop.type("sleep 30\r");
    ASSERT_TRUE(sysop.wait_for("sleep 30\r\n"));
    usleep(300'000);
    auto ctrl_c = Clock::now();
    sysop.type("\x03");
    sysop.type("echo AFTER-$?-END\r");
    EXPECT_TRUE(sysop.wait_for("AFTER-130-END", 5)) << "Ctrl-C ended the job: " << sysop.rest();
    EXPECT_LT(Clock::now() - ctrl_c, std::chrono::seconds(5));
    EXPECT_TRUE(running(sysop.pid())) << "the door is not the one Ctrl-C ends";

    sysop.type("sleep 61 & printf 'B%sG-%s-END\\n' '' $!\r");
    std::string job;
    ASSERT_TRUE(sysop.wait_for("BG-", 5));
    ASSERT_TRUE(sysop.wait_for("-END", 5, &job));
    pid_t job_pid = pid_t(std::stol(job));
    usleep(200'000);

    // A termination request while the shell runs: the shell goes, with its
    // job, and the door ends the session the normal way.
    auto asked = Clock::now();
    kill(sysop.pid(), SIGTERM);
    EXPECT_EQ(sysop.wait_exit(10), 0);
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(3));
    EXPECT_GT(fs::last_write_time(dir / "PCBOARD.SYS"), written_before) << "written back";
    for (int i = 0; i < 100 && running(job_pid); ++i) usleep(10'000);
    EXPECT_FALSE(running(job_pid)) << "the shell's job ended with it";
}

}  // namespace
