#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "host/event_loop.h"
#include "host/headless_console.h"
#include "host/signals.h"
#include "host/terminal_console.h"
#include "pc/keyboard.h"
#include "pc/video.h"
#include "testkit/harness.h"

namespace {

using testing_pc::kMs;
using testing_pc::VirtualPc;

// --- The event loop ---------------------------------------------------------

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe(fds) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
};

double seconds_of(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(HostEventLoop, AReadyDescriptorEndsTheWaitAndIsReported) {
    host::EventLoop loop;
    Pipe p;
    int calls = 0;
    short seen = 0;
    loop.add_fd(p.r, POLLIN, [&](short rev) {
        ++calls;
        seen = rev;
    });
    ASSERT_EQ(write(p.w, "x", 1), 1);
    double s = seconds_of([&] { loop.wait_for_events(20'000 * kMs); });
    EXPECT_LT(s, 10.0);  // did not sit out the timeout
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(seen & POLLIN);
    EXPECT_TRUE(loop.take_ready(p.r) & POLLIN);
    EXPECT_EQ(loop.take_ready(p.r), 0);  // taken once
}

TEST(HostEventLoop, PausedAndRemovedDescriptorsDoNotWakeTheWait) {
    host::EventLoop loop;
    Pipe p;
    ASSERT_EQ(write(p.w, "x", 1), 1);
    loop.add_fd(p.r, POLLIN);
    loop.set_events(p.r, 0);
    loop.wait_for_events(5 * kMs);
    EXPECT_EQ(loop.take_ready(p.r), 0);
    loop.set_events(p.r, POLLIN);
    loop.wait_for_events(5 * kMs);
    EXPECT_TRUE(loop.take_ready(p.r) & POLLIN);
    loop.remove_fd(p.r);
    EXPECT_FALSE(loop.watching(p.r));
    loop.wait_for_events(5 * kMs);
    EXPECT_EQ(loop.take_ready(p.r), 0);
}

TEST(HostEventLoop, WakeEndsAWaitFromAnotherContext) {
    host::EventLoop loop;
    loop.wake();  // before the wait: the next wait returns at once
    EXPECT_LT(seconds_of([&] { loop.wait_for_events(20'000 * kMs); }), 10.0);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.wake();
    });
    EXPECT_LT(seconds_of([&] { loop.wait_for_events(20'000 * kMs); }), 10.0);
    t.join();
}

TEST(HostEventLoop, AHandlerMayRemoveWatchesDuringTheWait) {
    host::EventLoop loop;
    Pipe a, b;
    ASSERT_EQ(write(a.w, "x", 1), 1);
    ASSERT_EQ(write(b.w, "x", 1), 1);
    int b_calls = 0;
    loop.add_fd(a.r, POLLIN, [&](short) {
        loop.remove_fd(a.r);
        loop.remove_fd(b.r);
    });
    loop.add_fd(b.r, POLLIN, [&](short) { ++b_calls; });
    loop.wait_for_events(5 * kMs);
    EXPECT_FALSE(loop.watching(a.r));
    EXPECT_EQ(b_calls, 0);  // removed before its turn
}

TEST(HostEventLoop, AClosedDescriptorIsDropped) {
    host::EventLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    loop.add_fd(fds[0], POLLIN);
    close(fds[0]);
    loop.wait_for_events(5 * kMs);
    EXPECT_FALSE(loop.watching(fds[0]));
}

// --- The headless console ---------------------------------------------------

TEST(HostHeadlessConsole, KeepsThePageInMemoryAndEndsQuietly) {
    VirtualPc pc;
    host::HeadlessConsole console;
    pc.machine().set_console(&console);
    int code = pc.run([&] {
        Regs r;
        r.ah = 0x0E;
        r.al = 'H';
        int86(0x10, r);
        for (int i = 0; i < 20; ++i) pc.machine().keyboard().push_key(0x1E61);  // ring overflows
        delay(100);
        exit_process(3);
    });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(pc.ch(0, 0), 'H');
    EXPECT_EQ(console.presented_generation(), pc.machine().video().generation());
    EXPECT_EQ(console.bells(), 5);  // 15 keys fit in the ring
    EXPECT_TRUE(console.shut_down());
    pc.machine().set_console(nullptr);
}

// --- The terminal console on a pseudo-terminal --------------------------------

// The terminal side of a pty: what the console draws is collected, keys are
// typed into it.
class Pty {
   public:
    // A pty for a death test collects nothing: a fork taken while the reader
    // holds a lock (the allocator's among them) would hang the child.
    explicit Pty(bool collect = true) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        name_ = ptsname(master_);
        // Held open so the terminal's modes outlive the console.
        slave_ = open(name_.c_str(), O_RDWR | O_NOCTTY);
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        ioctl(master_, TIOCSWINSZ, &ws);
        tcgetattr(slave_, &original_);
        if (!collect) return;
        reader_ = std::thread([this] {
            while (!stop_) {
                pollfd p{master_, POLLIN, 0};
                if (poll(&p, 1, 10) <= 0) continue;
                char buf[4096];
                ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard<std::mutex> lock(mu_);
                screen_.append(buf, size_t(n));
            }
        });
    }
    ~Pty() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    const std::string& name() const { return name_; }
    void type(const std::string& s) {
        ASSERT_EQ(write(master_, s.data(), s.size()), ssize_t(s.size()));
    }
    // Waits (bounded) until the terminal has received `text` since the last clear.
    bool received(const std::string& text) {
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (screen_.find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        screen_.clear();
    }
    termios modes() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }
    const termios& original() const { return original_; }

   private:
    int master_ = -1, slave_ = -1;
    std::string name_;
    termios original_{};
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string screen_;
};

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

class HostTerminalConsole : public ::testing::Test {
   protected:
    void SetUp() override {
        const char* t = getenv("TERM");
        saved_term_ = t ? t : "";
        had_term_ = t != nullptr;
        setenv("TERM", "xterm-256color", 1);
    }
    void TearDown() override {
        if (had_term_)
            setenv("TERM", saved_term_.c_str(), 1);
        else
            unsetenv("TERM");
    }
    // Lets the loop see the keys, then the console read them at `now`.
    void pump(host::TerminalConsole& c, pc::Machine& m, host::EventLoop& loop, uint64_t now) {
        loop.wait_for_events(2000 * kMs);
        c.advance(m, now);
    }
    std::string saved_term_;
    bool had_term_ = false;
};

std::vector<uint16_t> drain_keys(pc::Machine& m) {
    std::vector<uint16_t> v;
    while (m.keyboard().peek()) v.push_back(m.keyboard().pop());
    return v;
}

TEST_F(HostTerminalConsole, DrawsThePageAndTurnsTypedBytesIntoKeyWords) {
    Pty pty;
    ASSERT_FALSE(pty.name().empty());
    VirtualPc pc;
    host::EventLoop loop;
    std::string error;
    auto console = host::TerminalConsole::open_device(pty.name(), &loop, &error);
    ASSERT_TRUE(console) << error;
    EXPECT_EQ(console->colours(), 16);
    pc::Machine& m = pc.machine();

    // Raw: nothing echoed, nothing interpreted, no signals from the keyboard.
    termios raw = pty.modes();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);

    m.video().set_cursor(3, 10);
    m.video().write_char_attr(0xC9, 0x1E, 1);  // yellow on blue
    m.video().set_cursor(3, 11);
    m.video().write_char_attr(0x01, 0x8C, 1);  // blinking light red
    console->present(m.video());
    EXPECT_TRUE(pty.received("\u2554"));  // ╔
    EXPECT_TRUE(pty.received("\u263A"));  // ☺

    // Nothing changed: nothing is sent.
    pty.clear();
    console->present(m.video());
    m.video().set_cursor(4, 0);
    m.video().write_char_attr(0xDB, 0x07, 1);
    console->present(m.video());
    EXPECT_TRUE(pty.received("\u2588"));  // █

    pty.type(
        "\x1bOR"
        "a\x03\x1b[1;5D");
    pump(*console, m, loop, 10 * kMs);
    EXPECT_EQ(drain_keys(m), (std::vector<uint16_t>{0x3D00, 0x1E61, 0x2E03, 0x7300}));

    // A lone Esc comes out once its pause has passed, without more bytes.
    pty.type("\x1b");
    pump(*console, m, loop, 20 * kMs);
    EXPECT_TRUE(drain_keys(m).empty());
    EXPECT_NE(console->due().wake_ns, pc::kNever);
    console->advance(m, console->due().wake_ns);
    EXPECT_EQ(drain_keys(m), (std::vector<uint16_t>{0x011B}));

    console->shutdown();
    EXPECT_TRUE(same_modes(pty.modes(), pty.original()));
    EXPECT_FALSE(loop.watching(console->input_fd()));
}

TEST_F(HostTerminalConsole, APasteLongerThanTheRingArrivesWhole) {
    Pty pty;
    VirtualPc pc;
    host::EventLoop loop;
    std::string error;
    auto console = host::TerminalConsole::open_device(pty.name(), &loop, &error);
    ASSERT_TRUE(console) << error;
    pc::Machine& m = pc.machine();
    const std::string text = "The quick brown fox jumps over the lazy dog";
    pty.type(text);
    pump(*console, m, loop, 10 * kMs);
    std::string got;
    // The program takes keys as it can; the rest come in as the ring has room.
    for (int round = 0; round < 10 && got.size() < text.size(); ++round) {
        for (uint16_t k : drain_keys(m)) got += char(k & 0xFF);
        EXPECT_EQ(console->due().wake_ns, got.size() < text.size() ? 0u : pc::kNever);
        console->advance(m, (11 + round) * kMs);
    }
    EXPECT_EQ(got, text);
    EXPECT_FALSE(pty.received("\a")) << "no key was refused";
    console->shutdown();
}

TEST_F(HostTerminalConsole, HandsTheTerminalToAChildAndTakesItBack) {
    Pty pty;
    VirtualPc pc;
    host::EventLoop loop;
    std::string error;
    auto console = host::TerminalConsole::open_device(pty.name(), &loop, &error);
    ASSERT_TRUE(console) << error;
    pc::Machine& m = pc.machine();
    m.video().write_char_attr(0xB3, 0x07, 1);
    console->present(m.video());
    ASSERT_TRUE(pty.received("\u2502"));  // │

    console->suspend();
    EXPECT_FALSE(console->active());
    EXPECT_TRUE(same_modes(pty.modes(), pty.original()));  // cooked, as the child expects
    pty.type("ls\r");                                      // the child's input, not ours
    console->advance(m, 50 * kMs);
    EXPECT_TRUE(drain_keys(m).empty());

    pty.clear();
    console->resume();
    EXPECT_TRUE(console->active());
    EXPECT_EQ(pty.modes().c_lflag & (ICANON | ECHO), 0u);
    EXPECT_TRUE(pty.received("\u2502"));  // everything drawn again

    console.reset();  // the destructor shuts down
    EXPECT_TRUE(same_modes(pty.modes(), pty.original()));
}

TEST_F(HostTerminalConsole, AFatalSignalGivesTheTerminalBackBeforeTheProcessDies) {
    // A fault, and signals whose default action ends the process: sent, or
    // from the kernel (a timer).
    for (int sig : {SIGABRT, SIGQUIT, SIGUSR1, SIGALRM}) {
        SCOPED_TRACE(sig);
        Pty pty(false);
        ASSERT_FALSE(pty.name().empty());
        EXPECT_EXIT(
            {
                host::install_signal_handlers(nullptr);
                std::string error;
                auto console = host::TerminalConsole::open_device(pty.name(), nullptr, &error);
                if (!console) _exit(2);
                if (sig == SIGABRT) abort();
                if (sig == SIGALRM) {
                    alarm(1);
                    for (int i = 0; i < 50; ++i) usleep(100'000);
                    _exit(4);  // the alarm was swallowed
                }
                kill(getpid(), sig);
                _exit(3);
            },
            ::testing::KilledBySignal(sig), "");
        EXPECT_TRUE(same_modes(pty.modes(), pty.original()));
    }
}

TEST(HostSignals, ATerminationRequestHurriesTheMachineAndReleasesTheConsole) {
    EXPECT_EXIT(
        {
            VirtualPc pc;
            host::HeadlessConsole console;
            pc.machine().set_console(&console);
            host::SignalWatch watch;
            pc.machine().add_source(&watch);
            host::install_signal_handlers(nullptr);
            raise(SIGTERM);
            bool ok = host::termination_signal() == SIGTERM && pc.machine().hurry();
            pc.machine().safe_point();
            ok = ok && console.shut_down();
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Requests that come together (of either kind) are one: the door goes on to
// end its session. One that comes a second or more later ends it at once.
TEST(HostSignals, RequestsTogetherAreOneAndALateOneEndsTheProcess) {
    EXPECT_EXIT(
        {
            host::install_signal_handlers(nullptr);
            raise(SIGINT);
            raise(SIGTERM);
            raise(SIGINT);
            _exit(host::termination_signal() == SIGINT ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            host::install_signal_handlers(nullptr);
            raise(SIGINT);
            usleep(useconds_t(host::kSecondRequestNs / 1000 + 100'000));
            raise(SIGTERM);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST(HostSignals, ASignalTheBoardHadIgnoredStaysIgnored) {
    EXPECT_EXIT(
        {
            signal(SIGQUIT, SIG_IGN);
            host::install_signal_handlers(nullptr);
            raise(SIGQUIT);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HostSignals, ABrokenPipeIsNotFatal) {
    EXPECT_EXIT(
        {
            host::install_signal_handlers(nullptr);
            int fds[2];
            if (pipe(fds) != 0) _exit(2);
            close(fds[0]);
            bool failed = write(fds[1], "x", 1) < 0 && errno == EPIPE;
            _exit(failed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
