// What a door costs while it waits, and how soon a caller sees the echo of a
// key, with the caller on a loopback TCP connection (the door's end taken as
// an inherited descriptor, as a board passes it).
//
// Each run is a child process with a session of its own (open_door on a
// remote PCBOARD.SYS, COM1 on the connection) and measures, on its own
// thread's CPU clock:
//  - the wait for input (wait_keypress) while nobody types (60 s unless
//    told otherwise), goal under 0.5% of a core;
//  - a 10 s delay(), and a transmit wait (a caller who reads nothing for
//    10 s while the door sends), each under 1% of a core;
//  - the echo of 200 keys typed into the line editor (input), timed by the
//    caller from its send to the echo's arrival: median under 1 ms.
// The same program with the machine's idle blocking taken away (every wait
// of the host clock only looks at the descriptors and returns) runs beside
// it as the reference for a door that polls without pause.
//
// Usage: link_bench [wait-seconds] [8250|16450|16550a]   (default 60, 16550a)
// With the 16550A's FIFO a lone key waits for the chip's character time-out
// (four character times at the board's speed) before the door sees it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/event_loop.h"
#include "host/fd_link.h"
#include "host/headless_console.h"
#include "pc/clock.h"
#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/uart.h"
#include "serial/serial.h"
#include "session/record.h"
#include "session/session.h"
#include "term/input.h"

namespace {

pc::Uart::Kind uart_kind = pc::Uart::k16550A;
constexpr int kKeys = 200;
constexpr int kOtherWaitSeconds = 10;
constexpr size_t kTransmitBytes = 256 * 1024;

uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// CPU time of another process so far (user + system), from /proc.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    std::vector<std::string> fields;
    size_t pos = close + 2;
    while (pos < text.size()) {
        size_t sp = text.find(' ', pos);
        fields.push_back(text.substr(pos, sp - pos));
        if (sp == std::string::npos) break;
        pos = sp + 1;
    }
    if (fields.size() < 13) return 0;
    double ticks = sysconf(_SC_CLK_TCK);
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

double thread_cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The reference: the host clock's waits look at the descriptors and return.
class SpinWaiter : public host::HostWaiter {
   public:
    explicit SpinWaiter(host::EventLoop& loop) : loop_(loop) {}
    void wait_for_events(uint64_t) override { loop_.wait_for_events(0); }

   private:
    host::EventLoop& loop_;
};

struct Figures {
    double input_wait_s = 0, input_wait_cpu = 0;
    double delay_s = 0, delay_cpu = 0;
    double transmit_s = 0, transmit_cpu = 0;  // the whole send, stall included
    double stall_s = 0, stall_cpu = 0;        // the caller reading nothing
    double echo_median_us = 0, echo_p99_us = 0, echo_max_us = 0;
    int echoes = 0;
};

void say(int fd, const char* line) {
    ssize_t n = write(fd, line, strlen(line));
    (void)n;
}

std::string remote_pcboard_sys() {
    std::filesystem::path src =
        std::filesystem::path(__FILE__).parent_path() / ".." / "examples" / "PCBOARD.SYS";
    std::ifstream in(src, std::ios::binary);
    std::string img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (img.size() < 128) return "";
    // A caller at 38400 bps on COM1 instead of the sample's local session.
    img.replace(18, 5, "38400");
    img[125] = '1';
    return img;
}

// The door's side, in a child process: never returns.
[[noreturn]] void door(int line_fd, int report_fd, bool spin) {
    char dir_template[] = "/tmp/tarnwell-link-bench-XXXXXX";
    char* dir = mkdtemp(dir_template);
    if (!dir || chdir(dir) != 0) _exit(2);
    std::string img = remote_pcboard_sys();
    if (img.empty()) {
        fprintf(stderr, "link_bench: examples/PCBOARD.SYS not found\n");
        _exit(2);
    }
    std::ofstream("PCBOARD.SYS", std::ios::binary) << img;

    host::HostClock clock;
    host::EventLoop loop;
    SpinWaiter spinner(loop);
    clock.set_waiter(spin ? static_cast<host::HostWaiter*>(&spinner) : &loop);
    pc::Machine machine(clock);
    pc::set_machine(&machine);
    host::HeadlessConsole console;
    machine.set_console(&console);
    host::FdLink link(&loop);
    std::string error;
    if (!link.open(line_fd, error)) {
        fprintf(stderr, "link_bench: %s\n", error.c_str());
        _exit(2);
    }
    pc::Uart uart(machine, 0x3F8, 4, uart_kind, &link);

    char path[] = "PCBOARD.SYS";
    open_door(path);
    say(report_fd, "ready\n");
    Figures f;

    // Waiting for a key nobody types yet.
    double c0 = thread_cpu_seconds();
    uint64_t t0 = mono_ns();
    wait_keypress();
    f.input_wait_s = double(mono_ns() - t0) / 1e9;
    f.input_wait_cpu = thread_cpu_seconds() - c0;

    c0 = thread_cpu_seconds();
    t0 = mono_ns();
    delay(uint16_t(kOtherWaitSeconds * 1000));
    f.delay_s = double(mono_ns() - t0) / 1e9;
    f.delay_cpu = thread_cpu_seconds() - c0;

    say(report_fd, "transmit\n");
    std::string chunk(1023, 'T');
    c0 = thread_cpu_seconds();
    t0 = mono_ns();
    for (size_t sent = 0; sent < kTransmitBytes; sent += chunk.size())
        transmit_string(chunk.c_str());
    while (tqueue_len() > 0 || serial.tx_busy) wait_point();
    f.transmit_s = double(mono_ns() - t0) / 1e9;
    f.transmit_cpu = thread_cpu_seconds() - c0;

    say(report_fd, "echo\n");
    char line[251];
    input(line, 250);

    char result[256];
    snprintf(result, sizeof result, "result %.6f %.6f %.6f %.6f %.6f %.6f\n", f.input_wait_s,
             f.input_wait_cpu, f.delay_s, f.delay_cpu, f.transmit_s, f.transmit_cpu);
    say(report_fd, result);
    link.finish(1000);
    std::filesystem::remove_all(dir);
    _exit(0);
}

// The caller's side.
class Caller {
   public:
    Caller(int fd, int report_fd) : fd_(fd), report_(report_fd) {}

    bool expect(const std::string& word, int timeout_s) {
        uint64_t give_up = mono_ns() + uint64_t(timeout_s) * 1'000'000'000u;
        for (;;) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string got = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                if (got.rfind(word, 0) == 0) {
                    last_ = got;
                    return true;
                }
                continue;
            }
            if (mono_ns() >= give_up) return false;
            drain_line();
            pollfd p{report_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[256];
                ssize_t n = read(report_, buf, sizeof buf);
                if (n <= 0) return false;
                pending_.append(buf, size_t(n));
            }
        }
    }
    const std::string& last() const { return last_; }

    // Takes whatever the door sent so far; returns how much.
    size_t drain_line() {
        size_t total = 0;
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) total += size_t(n);
        received_ += total;
        return total;
    }
    size_t received() const { return received_; }
    void key(char c) {
        ssize_t n = send(fd_, &c, 1, MSG_NOSIGNAL);
        (void)n;
    }
    // Reads until `count` bytes came since `mark` (bounded).
    bool take_since(size_t mark, size_t count, int timeout_s) {
        uint64_t give_up = mono_ns() + uint64_t(timeout_s) * 1'000'000'000u;
        while (received_ - mark < count && mono_ns() < give_up) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            drain_line();
        }
        return received_ - mark >= count;
    }
    // Types a key, waits for its echo; the delay in microseconds (-1: none).
    double echo(char c) {
        drain_line();
        uint64_t t0 = mono_ns();
        key(c);
        uint64_t give_up = t0 + 1'000'000'000u;
        while (mono_ns() < give_up) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[64];
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) continue;
            if (memchr(buf, c, size_t(n))) return double(mono_ns() - t0) / 1000.0;
        }
        return -1;
    }

   private:
    int fd_, report_;
    std::string pending_, last_;
    size_t received_ = 0;
};

bool loopback_pair(int& door_end, int& caller_end) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    caller_end = socket(AF_INET, SOCK_STREAM, 0);
    // Small buffers, so a caller who stops reading soon holds the door back.
    int small = 16384;
    setsockopt(caller_end, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int one = 1;
    setsockopt(caller_end, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(caller_end, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    door_end = accept(lfd, nullptr, nullptr);
    close(lfd);
    if (door_end < 0) return false;
    setsockopt(door_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(door_end, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool run(bool spin, int wait_seconds, Figures& f) {
    int door_end = -1, caller_end = -1;
    if (!loopback_pair(door_end, caller_end)) {
        perror("link_bench: loopback");
        return false;
    }
    int report[2];
    if (pipe(report) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(caller_end);
        close(report[0]);
        door(door_end, report[1], spin);
    }
    close(door_end);
    close(report[1]);
    Caller caller(caller_end, report[0]);
    const char* stage = "the session's open";
    size_t mark = 0;
    bool ok = caller.expect("ready", 10);
    if (ok) {
        stage = "the input wait and the delay";
        // Nobody types for a while; the door's screen output is taken meanwhile.
        uint64_t until = mono_ns() + uint64_t(wait_seconds) * 1'000'000'000u;
        while (mono_ns() < until) {
            caller.drain_line();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        caller.drain_line();
        mark = caller.received();  // nothing more comes until the send
        caller.key('x');
        ok = caller.expect("transmit", kOtherWaitSeconds + 10);
    }
    if (ok) {
        stage = "the transmit wait";
        // A caller who reads nothing for a while: once the line is full, the
        // door's CPU is watched from outside until the caller reads again.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double c0 = process_cpu_seconds(pid);
        uint64_t t0 = mono_ns();
        std::this_thread::sleep_for(std::chrono::seconds(kOtherWaitSeconds));
        f.stall_cpu = process_cpu_seconds(pid) - c0;
        f.stall_s = double(mono_ns() - t0) / 1e9;
        ok = caller.take_since(mark, kTransmitBytes, 30);
        if (!ok)
            fprintf(stderr, "link_bench: %zu of %zu bytes of the send came\n",
                    caller.received() - mark, kTransmitBytes);
        ok = ok && caller.expect("echo", 30);
    }
    std::vector<double> us;
    if (ok) {
        stage = "the echoes";
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> pause_us(1000, 4000);
        for (int i = 0; i < kKeys; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
            double d = caller.echo(char('a' + i % 26));
            if (d >= 0) us.push_back(d);
        }
        caller.key('\r');
        ok = caller.expect("result", 10);
    }
    if (!ok)
        fprintf(stderr, "link_bench: %s run stopped in %s\n", spin ? "reference" : "door", stage);
    if (ok) {
        sscanf(caller.last().c_str(), "result %lf %lf %lf %lf %lf %lf", &f.input_wait_s,
               &f.input_wait_cpu, &f.delay_s, &f.delay_cpu, &f.transmit_s, &f.transmit_cpu);
    }
    std::sort(us.begin(), us.end());
    f.echoes = int(us.size());
    if (!us.empty()) {
        f.echo_median_us = us[us.size() / 2];
        f.echo_p99_us = us[us.size() * 99 / 100];
        f.echo_max_us = us.back();
    }
    close(caller_end);
    close(report[0]);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return ok;
}

double share(double cpu, double wall) {
    return wall > 0 ? 100.0 * cpu / wall : 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    int wait_seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 60;
    if (argc > 2) {
        std::string k = argv[2];
        if (k == "8250")
            uart_kind = pc::Uart::k8250;
        else if (k == "16450")
            uart_kind = pc::Uart::k16450;
        else if (k != "16550a") {
            fprintf(stderr, "usage: link_bench [wait-seconds] [8250|16450|16550a]\n");
            return 2;
        }
    }
    Figures door_f, spin_f;
    printf("link bench: caller on loopback TCP, door on COM1 (%s), input wait %d s\n",
           pc::Uart::kind_name(uart_kind), wait_seconds);
    fflush(stdout);
    bool ok_door = run(false, wait_seconds, door_f);
    bool ok_spin = run(true, wait_seconds, spin_f);

    printf("\n%-34s %18s %18s\n", "", "door (idle waits)", "busy-polling ref.");
    auto row = [](const char* what, double a_cpu, double a_wall, double b_cpu, double b_wall) {
        printf("%-34s %9.3f%% of %4.0fs %9.3f%% of %4.0fs\n", what, share(a_cpu, a_wall), a_wall,
               share(b_cpu, b_wall), b_wall);
    };
    row("CPU, waiting for input", door_f.input_wait_cpu, door_f.input_wait_s, spin_f.input_wait_cpu,
        spin_f.input_wait_s);
    row("CPU, delay()", door_f.delay_cpu, door_f.delay_s, spin_f.delay_cpu, spin_f.delay_s);
    row("CPU, transmit wait (caller stalls)", door_f.stall_cpu, door_f.stall_s, spin_f.stall_cpu,
        spin_f.stall_s);
    row("CPU, the whole 256 KB send", door_f.transmit_cpu, door_f.transmit_s, spin_f.transmit_cpu,
        spin_f.transmit_s);
    printf("%-34s %15.1f us %15.1f us\n", "echo delay, median", door_f.echo_median_us,
           spin_f.echo_median_us);
    printf("%-34s %15.1f us %15.1f us\n", "echo delay, p99", door_f.echo_p99_us,
           spin_f.echo_p99_us);
    printf("%-34s %15.1f us %15.1f us\n", "echo delay, max", door_f.echo_max_us,
           spin_f.echo_max_us);
    printf("%-34s %18d %18d\n", "echoes seen (of 200)", door_f.echoes, spin_f.echoes);

    bool input_ok = share(door_f.input_wait_cpu, door_f.input_wait_s) < 0.5;
    bool others_ok = share(door_f.delay_cpu, door_f.delay_s) < 1.0 &&
                     share(door_f.stall_cpu, door_f.stall_s) < 1.0;
    bool echo_ok = door_f.echoes == kKeys && door_f.echo_median_us < 1000.0;
    printf(
        "\ngoals: input wait under 0.5%% of a core: %s; delay and transmit wait under 1%%: %s; "
        "echo median under 1 ms: %s\n",
        input_ok ? "OK" : "MISSED", others_ok ? "OK" : "MISSED", echo_ok ? "OK" : "MISSED");
    if (!ok_door || !ok_spin)
        printf("a run did not complete (door %d, reference %d)\n", ok_door, ok_spin);
    return ok_door && input_ok && others_ok && echo_ok ? 0 : 1;
}
