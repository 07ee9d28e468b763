// What idling costs on the real host clock, and how soon a key is seen.
//  (a) a main line polling INT 16h 01h for five seconds with a headless
//      console: CPU time (user + system) over wall time; the goal is well
//      under 1% of one core.
//  (b) a byte written into a pipe that a key source watches through the
//      event loop, to the INT 16h 01h poll that sees the key: median and
//      maximum over 200 keys; the goal is under 1 ms.
//  (c) the same through the terminal console on a pseudo-terminal: the real
//      path from a typed byte to the key word, beside a bare reader of a
//      pseudo-terminal for comparison (the kernel hands pty bytes over in a
//      worker thread, which on a loaded host alone can take milliseconds).
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/event_loop.h"
#include "host/headless_console.h"
#include "host/terminal_console.h"
#include "pc/keyboard.h"
#include "pc/machine.h"

namespace {

uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

double cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool key_waiting(uint16_t* word) {
    Regs r;
    r.ah = 0x01;
    int86(0x16, r);
    if (r.zero) return false;
    *word = r.ax;
    Regs t;
    t.ah = 0x00;
    int86(0x16, t);
    return true;
}

// Keys from a pipe, the way a host endpoint feeds the machine.
class PipeKeys : public pc::EventSource {
   public:
    PipeKeys(host::EventLoop& loop, int fd) : loop_(loop), fd_(fd) { loop_.add_fd(fd_, POLLIN); }
    ~PipeKeys() override { loop_.remove_fd(fd_); }
    void advance(pc::Machine& m, uint64_t now_ns) override {
        bool woken = loop_.take_ready(fd_) != 0;
        if (!woken && now_ns - last_ns_ < 1'000'000) return;
        last_ns_ = now_ns;
        uint8_t buf[64];
        ssize_t n = read(fd_, buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) m.keyboard().push_key(uint16_t(0x1E00 | buf[i]));
    }
    Due due() const override { return {}; }

   private:
    host::EventLoop& loop_;
    int fd_;
    uint64_t last_ns_ = 0;
};

struct Latency {
    double median_us = 0, p99_us = 0, max_us = 0;
    int keys = 0;
    int over_1ms = 0;
};

Latency summarize(std::vector<double> us) {
    Latency l;
    l.keys = int(us.size());
    if (us.empty()) return l;
    std::sort(us.begin(), us.end());
    l.median_us = us[us.size() / 2];
    l.p99_us = us[us.size() * 99 / 100];
    l.max_us = us.back();
    l.over_1ms = int(std::count_if(us.begin(), us.end(), [](double v) { return v >= 1000.0; }));
    return l;
}

bool print_latency(const char* what, const Latency& l, bool goal) {
    bool ok = l.keys == 200 && l.max_us < 1000.0;
    printf(
        "key latency, %s: %d keys, median %.1f us, p99 %.1f us, max %.1f us, %d at 1 ms or "
        "more%s%s\n",
        what, l.keys, l.median_us, l.p99_us, l.max_us, l.over_1ms,
        goal ? " (goal: under 1000 us) " : "", goal ? (ok ? "OK" : "MISSED") : "");
    return ok;
}

// A writer thread sends one byte at a time at random moments; the main line
// polls and notes when each key shows up.
Latency measure_keys(int write_fd, int count) {
    std::vector<std::atomic<uint64_t>> sent(static_cast<size_t>(count));
    std::atomic<int> seen{0};
    std::thread writer([&] {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> pause_us(1000, 6000);
        for (int i = 0; i < count; ++i) {
            while (seen.load() < i) std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
            uint8_t b = uint8_t('a' + i % 26);
            sent[size_t(i)].store(mono_ns());
            if (write(write_fd, &b, 1) != 1) return;
        }
    });
    std::vector<double> us;
    uint64_t give_up = mono_ns() + uint64_t(count) * 50'000'000u;
    while (int(us.size()) < count && mono_ns() < give_up) {
        uint16_t w;
        if (!key_waiting(&w)) continue;
        uint64_t t = mono_ns();
        us.push_back(double(t - sent[us.size()].load()) / 1000.0);
        seen.store(int(us.size()));
    }
    seen.store(count);
    writer.join();
    return summarize(us);
}

// A reader blocked in poll(2) on the terminal side of a pty, nothing else.
Latency bare_pty(int master, int slave, int count) {
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    std::atomic<uint64_t> sent{0};
    std::atomic<int> seen{0};
    std::thread writer([&] {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> pause_us(1000, 6000);
        for (int i = 0; i < count; ++i) {
            while (seen.load() < i) std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
            sent.store(mono_ns());
            if (write(master, "a", 1) != 1) return;
        }
    });
    std::vector<double> us;
    while (int(us.size()) < count) {
        pollfd p{slave, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        uint64_t now = mono_ns();
        char c;
        if (read(slave, &c, 1) != 1) break;
        us.push_back(double(now - sent.load()) / 1000.0);
        seen.store(int(us.size()));
    }
    seen.store(count);
    writer.join();
    return summarize(us);
}

}  // namespace

int main() {
    host::HostClock clock;
    host::EventLoop loop;
    clock.set_waiter(&loop);
    pc::Machine machine(clock);
    pc::set_machine(&machine);
    host::HeadlessConsole headless;
    machine.set_console(&headless);

    // (a) Idle polling.
    const uint64_t run_ns = 5'000'000'000u;
    double cpu0 = cpu_seconds();
    uint64_t t0 = mono_ns();
    long polls = 0;
    uint64_t until = clock.now_ns() + run_ns;
    while (clock.now_ns() < until) {
        Regs r;
        r.ah = 0x01;
        int86(0x16, r);
        ++polls;
    }
    double wall = double(mono_ns() - t0) / 1e9;
    double cpu = cpu_seconds() - cpu0;
    double share = 100.0 * cpu / wall;
    printf(
        "idle INT 16h 01h polling: %.2f s wall, %.4f s CPU, %.3f%% of one core, %ld polls "
        "(goal: well under 1%%) %s\n",
        wall, cpu, share, polls, share < 1.0 ? "OK" : "MISSED");

    // (b) Key latency through a pipe.
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return 1;
    Latency pipe_lat;
    {
        PipeKeys keys(loop, fds[0]);
        machine.add_source(&keys);
        pipe_lat = measure_keys(fds[1], 200);
        machine.remove_source(&keys);
    }
    close(fds[0]);
    close(fds[1]);
    bool ok_b = print_latency("pipe key source", pipe_lat, true);

    // (c) Key latency through the terminal console on a pseudo-terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        ioctl(master, TIOCSWINSZ, &ws);
        setenv("TERM", "xterm-256color", 1);
        std::string error;
        auto console = host::TerminalConsole::open_device(ptsname(master), &loop, &error);
        if (console) {
            machine.set_console(console.get());
            // Whatever the console draws is read away so it never blocks.
            std::atomic<bool> stop{false};
            std::thread drain([&] {
                char buf[4096];
                while (!stop.load()) {
                    pollfd p{master, POLLIN, 0};
                    if (poll(&p, 1, 10) > 0 && read(master, buf, sizeof buf) <= 0) break;
                }
            });
            Latency con = measure_keys(master, 200);
            machine.set_console(&headless);
            console->shutdown();
            stop.store(true);
            drain.join();
            print_latency("terminal console on a pty", con, false);
            int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (slave >= 0) {
                print_latency("bare pty reader, for comparison", bare_pty(master, slave, 200),
                              false);
                close(slave);
            }
        } else {
            printf("terminal console on a pty: not measured (%s)\n", error.c_str());
        }
    }
    if (master >= 0) close(master);
    return share < 1.0 && ok_b ? 0 : 1;
}
