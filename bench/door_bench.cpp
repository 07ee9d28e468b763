// What the built door costs as a board runs it: the `tarnwell` program with
// its caller on a loopback TCP connection handed over as descriptor 3
// (TARNWELL_COM1=fd:3), the screen file in a directory of its own, and the
// door's CPU read from /proc (user + system), so load on the machine changes
// the figures little. Each figure is the median of a few runs.
//
//  display   a 2 MB ANSI screen to a caller who reads at once, no modeled speed:
//            MB/s from the first byte to the last, the CPU it took, and a hash
//            of every byte the caller got (the same bytes from any build)
//  paced     the same screen at bps=115200: the share of a core while it sends
//  stall     bps=38400,uart=16450, a caller who stops reading: the share of a
//            core while the door waits for room
//  idle      one door in its 12 s wait after its screen: the share of a core
//  many      250 doors waiting at once, each with its caller: the share of one
//            core they take together
//  exec      from the fork to the first byte at the caller, in ms
//  rss       the door's peak resident size, in MB: its own VmHWM, read from
//            /proc while it waits after the display's last byte
//  sending   1 000 doors (--sending-doors N) sending the screen at
//            bps=115200 at once: the share of one core they take together
//  native    the plain native program bench/native_sender.c beside the door:
//            the same screen unpaced, paced at the door's line rate with the
//            door's sleeps a second (those of this run's paced measure, if
//            there was one), and waiting idle with the door's idle sleeps
//
// Usage: door_bench [--runs N] [--doors N] [--sending-doors N] [--door PATH]
//                   [--native PATH] [--screen-kb N] [--options ,OPT...]
//                   [--local-off] [measure...]
// `--options` adds port options to every run (",telnet", say). `--local-off`
// starts the door with the sysop's screen switched off in PCBOARD.SYS: the
// caller gets the same bytes, and nothing is drawn on the local side.
// With no measure named, all of them. `--raw` prints one line per figure,
// "name value", for scripts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string door_path;
std::string source_dir;
int runs = 3;
int doors = 250;
int sending_doors = 1000;
std::string native_path;
bool raw = false;
std::string extra_options;  // appended to every run's port setting
bool local_off = false;     // PCBOARD.SYS says the sysop's screen is off

size_t screen_bytes = 2 * 1024 * 1024;

uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

double seconds(uint64_t ns) {
    return double(ns) / 1e9;
}

// CPU time of a process so far (user + system), from /proc: the scheduler's
// nanosecond count where there is one, else the clock-tick counts.
double process_cpu_seconds(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/schedstat", int(pid));
    if (FILE* f = fopen(path, "r")) {
        unsigned long long ns = 0;
        int got = fscanf(f, "%llu", &ns);
        fclose(f);
        if (got == 1) return double(ns) / 1e9;
    }
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    char text[1024];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    char* p = strrchr(text, ')');
    if (!p) return 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    unsigned long utime = 0, stime = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// One number from a process's /proc status: the line that `format` (a
// field name and " %lf") reads; 0 if there is none.
double process_status(pid_t pid, const char* format) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char line[256];
    double n = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, format, &n) == 1) break;
    fclose(f);
    return n;
}

// How often a process has gone to sleep so far (its voluntary context switches).
double process_sleeps(pid_t pid) {
    return process_status(pid, "voluntary_ctxt_switches: %lf");
}

// A process's peak resident size so far, in MB, as its own status says
// (VmHWM): a live process's, so nothing of its parent's before the exec counts.
double process_peak_mb(pid_t pid) {
    return process_status(pid, "VmHWM: %lf") / 1024.0;
}

// An ANSI screen of about `bytes`: colour changes, CP437 line drawing, text.
std::string ansi_screen(size_t bytes) {
    std::string s;
    s.reserve(bytes + 200);
    static const char* colours[] = {"\x1b[0;37;40m", "\x1b[1;33;44m", "\x1b[0;32;40m",
                                    "\x1b[1;31;40m", "\x1b[0;36;40m", "\x1b[1;37;41m"};
    unsigned line = 0;
    while (s.size() < bytes) {
        s += colours[line % 6];
        s += char(0xBA);
        for (int i = 0; i < 6; ++i) {
            s += colours[(line + i) % 6];
            s += "Line ";
            s += std::to_string(line);
            s += std::string(3, char(0xB0 + i % 3));
        }
        s += "\x1b[0m";
        s += char(0xBA);
        s += "\r\n";
        ++line;
    }
    return s;
}

std::string remote_pcboard_sys() {
    std::ifstream in(fs::path(source_dir) / "examples" / "remote" / "PCBOARD.SYS",
                     std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint64_t fnv1a(uint64_t h, const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        h ^= uint8_t(p[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// A loopback pair: the door's end and the caller's. `small`: buffers small
// enough that a caller who reads nothing holds the door back within seconds.
bool loopback_pair(int& door_end, int& caller_end, bool small) {
    static int lfd = -1;
    static sockaddr_in addr{};
    if (lfd < 0) {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(lfd, 512) != 0 ||
            getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return false;
    }
    caller_end = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = 4096;
    if (small) setsockopt(caller_end, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int one = 1;
    setsockopt(caller_end, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(caller_end, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    door_end = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (door_end < 0) return false;
    if (small) setsockopt(door_end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(door_end, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

struct Door {
    pid_t pid = -1;
    int caller = -1;
    fs::path dir;
    uint64_t started_ns = 0;
    uint64_t first_byte_ns = 0, last_byte_ns = 0;
    size_t received = 0;
    uint64_t hash = 1469598103934665603ull;
    double cpu_at_first = 0;
    bool ended = false;
    rusage usage{};
};

// Starts the door on a directory with `screen` as both of its screen files;
// with `native` arguments, the native program instead, on the same screen.
bool start_door(Door& d, const std::string& screen, const std::string& port_options, bool small,
                const std::vector<std::string>& native = {}) {
    char tmpl[] = "/tmp/tarnwell-door-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    d.dir = tmpl;
    std::ofstream(d.dir / "DOOR.QRT", std::ios::binary) << screen;
    std::ofstream(d.dir / "DOORG.QRT", std::ios::binary) << screen;
    std::string pcboard_sys = remote_pcboard_sys();
    // The display flag, the record's first field: "-1" on, " 0" off.
    if (local_off && pcboard_sys.size() >= 2) pcboard_sys.replace(0, 2, " 0");
    std::ofstream(d.dir / "PCBOARD.SYS", std::ios::binary) << pcboard_sys;
    int door_end = -1;
    if (!loopback_pair(door_end, d.caller, small)) return false;
    std::string com1 = "TARNWELL_COM1=fd:3" + port_options + extra_options;
    d.started_ns = mono_ns();
    d.pid = fork();
    if (d.pid == 0) {
        if (chdir(d.dir.c_str()) != 0) _exit(127);
        dup2(door_end, 3);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        int log = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, 1);
        dup2(log, 2);
        std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "HOME=/tmp",
                                        "TERM=dumb",
                                        com1,
                                        "TARNWELL_CONSOLE=none",
                                        "TARNWELL_COM2=none",
                                        "TARNWELL_COM3=none",
                                        "TARNWELL_COM4=none"};
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (!native.empty()) {
            std::vector<std::string> args = {native_path, native[0], "DOOR.QRT"};
            args.insert(args.end(), native.begin() + 1, native.end());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execve(native_path.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        std::string pcboard = "PCBOARD.SYS";
        char* argv[] = {door_path.data(), pcboard.data(), nullptr};
        execve(door_path.c_str(), argv, envp.data());
        _exit(127);
    }
    close(door_end);
    return d.pid > 0;
}

// Takes what the caller has been sent; false once the door hung up.
bool drain(Door& d) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(d.caller, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            uint64_t now = mono_ns();
            if (d.received == 0) {
                d.first_byte_ns = now;
                d.cpu_at_first = process_cpu_seconds(d.pid);
            }
            d.last_byte_ns = now;
            d.received += size_t(n);
            d.hash = fnv1a(d.hash, buf, size_t(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Reads until the door has been quiet for `quiet_s` after its first byte (or
// `limit_s` passed). False if nothing came.
bool read_until_quiet(Door& d, double quiet_s, double limit_s) {
    uint64_t give_up = mono_ns() + uint64_t(limit_s * 1e9);
    while (mono_ns() < give_up) {
        pollfd p{d.caller, POLLIN, 0};
        poll(&p, 1, 20);
        if (!drain(d)) break;
        if (d.received > 0 && mono_ns() - d.last_byte_ns > uint64_t(quiet_s * 1e9)) return true;
    }
    return d.received > 0;
}

void sleep_s(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

void end_door(Door& d) {
    if (d.pid > 0 && !d.ended) {
        int status = 0;
        pid_t r = wait4(d.pid, &status, WNOHANG, &d.usage);
        if (r == 0) {
            kill(d.pid, SIGTERM);
            // The close may send a line or two: keep reading so it is not held up.
            for (int i = 0; i < 400 && (r = wait4(d.pid, &status, WNOHANG, &d.usage)) == 0; ++i) {
                drain(d);
                sleep_s(0.01);
            }
            if (r == 0) {
                kill(d.pid, SIGKILL);
                wait4(d.pid, &status, 0, &d.usage);
            }
        }
        d.ended = true;
    }
    if (d.caller >= 0) close(d.caller);
    d.caller = -1;
    std::error_code ec;
    if (!d.dir.empty()) fs::remove_all(d.dir, ec);
}

double median_value(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::map<std::string, std::vector<double>> figures;
uint64_t display_hash = 0;
bool display_hash_varied = false;

void note(const std::string& name, double value) {
    figures[name].push_back(value);
}

void run_display() {
    std::string screen = ansi_screen(screen_bytes);
    Door d;
    if (!start_door(d, screen, "", false)) return;
    if (read_until_quiet(d, 0.5, 60)) {
        double cpu = process_cpu_seconds(d.pid) - d.cpu_at_first;
        double wall = seconds(d.last_byte_ns - d.first_byte_ns);
        note("display_mb_s", double(d.received) / 1e6 / wall);
        note("display_cpu_pct", 100.0 * cpu / wall);
        note("exec_ms", double(d.first_byte_ns - d.started_ns) / 1e6);
        if (display_hash && display_hash != d.hash) display_hash_varied = true;
        display_hash = d.hash;
        note("display_bytes", double(d.received));
        // Waiting after its screen: the door's peak, before it ends.
        note("rss_mb", process_peak_mb(d.pid));
    }
    end_door(d);
}

// The share of a core the door takes over `window_s`; its sleeps a second
// go to `wakes`.
double door_share(Door& d, double window_s, bool reading, const char* wakes) {
    double c0 = process_cpu_seconds(d.pid);
    double s0 = process_sleeps(d.pid);
    uint64_t t0 = mono_ns();
    uint64_t until = t0 + uint64_t(window_s * 1e9);
    while (mono_ns() < until) {
        if (reading) {
            pollfd p{d.caller, POLLIN, 0};
            poll(&p, 1, 50);
            drain(d);
        } else {
            sleep_s(0.05);
        }
    }
    double wall = seconds(mono_ns() - t0);
    note(wakes, (process_sleeps(d.pid) - s0) / wall);
    return 100.0 * (process_cpu_seconds(d.pid) - c0) / wall;
}

// A paced sender's CPU, wakes and line rate, once it is into the send. The
// rate is taken between two arrivals: the bytes come in runs, up to some tens
// of milliseconds apart, and a window that ends between two of them would
// count a part of a gap as lost. 30 s, so the queue's own cycle (4 KB, a
// third of a second) does not show either.
void note_paced(Door& d, const std::string& prefix) {
    uint64_t give_up = mono_ns() + 10'000'000'000u;
    while (d.received < 20000 && mono_ns() < give_up) {
        pollfd p{d.caller, POLLIN, 0};
        poll(&p, 1, 50);
        drain(d);
    }
    size_t before = d.received;
    uint64_t first_ns = d.last_byte_ns;
    const std::string wakes = prefix + "_wakes";
    note(prefix + "_cpu_pct", door_share(d, 30, true, wakes.c_str()));
    note(prefix + "_bytes_s", double(d.received - before) / seconds(d.last_byte_ns - first_ns));
}

void run_paced() {
    std::string screen = ansi_screen(screen_bytes);
    Door d;
    if (!start_door(d, screen, ",bps=115200", false)) return;
    note_paced(d, "paced");
    end_door(d);
}

void run_stall() {
    std::string screen = ansi_screen(screen_bytes);
    Door d;
    if (!start_door(d, screen, ",bps=38400,uart=16450", true)) return;
    // The caller reads nothing: wait until what it has been sent stops growing.
    int last = -1;
    uint64_t still_since = mono_ns();
    uint64_t give_up = mono_ns() + 60'000'000'000u;
    while (mono_ns() < give_up) {
        sleep_s(0.1);
        int queued = 0;
        ioctl(d.caller, FIONREAD, &queued);
        if (queued != last) {
            last = queued;
            still_since = mono_ns();
        } else if (mono_ns() - still_since > 1'500'000'000u) {
            break;
        }
    }
    // The caller's buffer fills first; the door's own and the link's take a
    // few seconds more at 38400 bps. Stalled is when the door stops sending.
    for (int i = 0; i < 30; ++i) {
        double s0 = process_sleeps(d.pid);
        sleep_s(1);
        if (process_sleeps(d.pid) - s0 < 100) break;
    }
    note("stall_cpu_pct", door_share(d, 10, false, "stall_wakes"));
    end_door(d);
}

void run_idle() {
    std::ifstream in(fs::path(source_dir) / "examples" / "DOORG.QRT", std::ios::binary);
    std::string screen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Door d;
    if (!start_door(d, screen, "", false)) return;
    if (read_until_quiet(d, 0.5, 10)) note("idle_cpu_pct", door_share(d, 9, true, "idle_wakes"));
    end_door(d);
}

// Every door of `ds` on the same screen and port options; none left running
// when one cannot start.
bool start_doors(std::vector<Door>& ds, const std::string& screen, const char* options) {
    for (Door& d : ds)
        if (!start_door(d, screen, options, false)) {
            fprintf(stderr, "door_bench: could not start %zu doors\n", ds.size());
            for (Door& e : ds) end_door(e);
            return false;
        }
    return true;
}

void run_many() {
    std::ifstream in(fs::path(source_dir) / "examples" / "DOORG.QRT", std::ios::binary);
    std::string screen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Door> ds(static_cast<size_t>(doors));
    uint64_t t0 = mono_ns();
    if (!start_doors(ds, screen, "")) return;
    // Every caller gets its screen; then all of them wait.
    std::vector<pollfd> ps;
    uint64_t give_up = mono_ns() + 30'000'000'000u;
    for (;;) {
        bool all_quiet = true;
        ps.clear();
        for (Door& d : ds) ps.push_back(pollfd{d.caller, POLLIN, 0});
        poll(ps.data(), ps.size(), 20);
        uint64_t now = mono_ns();
        for (Door& d : ds) {
            drain(d);
            if (d.received == 0 || now - d.last_byte_ns < 300'000'000u) all_quiet = false;
        }
        if (all_quiet || now > give_up) break;
    }
    double started_s = seconds(mono_ns() - t0);
    // The doors wait 12 s after their screens: measure well inside that.
    double window = std::max(2.0, 10.5 - started_s);
    double c0 = 0;
    for (Door& d : ds) c0 += process_cpu_seconds(d.pid);
    uint64_t w0 = mono_ns();
    uint64_t until = w0 + uint64_t(window * 1e9);
    while (mono_ns() < until) {
        ps.clear();
        for (Door& d : ds) ps.push_back(pollfd{d.caller, POLLIN, 0});
        poll(ps.data(), ps.size(), 100);
        for (Door& d : ds) drain(d);
    }
    double c1 = 0;
    for (Door& d : ds) c1 += process_cpu_seconds(d.pid);
    note("many_cpu_pct", 100.0 * (c1 - c0) / seconds(mono_ns() - w0));
    for (Door& d : ds) end_door(d);
}

void run_sending() {
    std::string screen = ansi_screen(screen_bytes);
    std::vector<Door> ds(static_cast<size_t>(sending_doors));
    if (!start_doors(ds, screen, ",bps=115200")) return;
    std::vector<pollfd> ps;
    auto read_all = [&](int ms) {
        ps.clear();
        for (Door& d : ds) ps.push_back(pollfd{d.caller, POLLIN, 0});
        poll(ps.data(), ps.size(), ms);
        for (Door& d : ds) drain(d);
    };
    // Every door into its send first.
    uint64_t give_up = mono_ns() + 60'000'000'000u;
    for (;;) {
        read_all(20);
        bool all = true;
        for (Door& d : ds) all = all && d.received >= 20000;
        if (all || mono_ns() > give_up) break;
    }
    double c0 = 0;
    for (Door& d : ds) c0 += process_cpu_seconds(d.pid);
    uint64_t w0 = mono_ns();
    while (mono_ns() < w0 + 10'000'000'000u) read_all(50);
    double c1 = 0;
    for (Door& d : ds) c1 += process_cpu_seconds(d.pid);
    note("sending_cpu_pct", 100.0 * (c1 - c0) / seconds(mono_ns() - w0));
    for (Door& d : ds) end_door(d);
}

double median_of(const char* key, double fallback) {
    auto it = figures.find(key);
    return it == figures.end() || it->second.empty() ? fallback : median_value(it->second);
}

void run_native() {
    std::string screen = ansi_screen(screen_bytes);
    {
        Door d;
        if (!start_door(d, screen, "", false, {"unpaced"})) return;
        if (read_until_quiet(d, 0.5, 60)) {
            double cpu = process_cpu_seconds(d.pid) - d.cpu_at_first;
            double wall = seconds(d.last_byte_ns - d.first_byte_ns);
            note("native_display_mb_s", double(d.received) / 1e6 / wall);
            note("native_display_cpu_pct", 100.0 * cpu / wall);
            note("native_exec_ms", double(d.first_byte_ns - d.started_ns) / 1e6);
            note("native_rss_mb", process_peak_mb(d.pid));
        }
        end_door(d);
    }
    {
        char rate[32], wakes[32];
        snprintf(rate, sizeof rate, "%.1f", median_of("paced_bytes_s", 11520));
        snprintf(wakes, sizeof wakes, "%.3f", median_of("paced_wakes", 15.33));
        Door d;
        if (!start_door(d, screen, "", false, {"paced", rate, wakes})) return;
        note_paced(d, "native_paced");
        end_door(d);
    }
    {
        std::ifstream in(fs::path(source_dir) / "examples" / "DOORG.QRT", std::ios::binary);
        std::string small((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        char wakes[32];
        snprintf(wakes, sizeof wakes, "%.3f", median_of("idle_wakes", 2.2));
        Door d;
        if (!start_door(d, small, "", false, {"idle", wakes})) return;
        if (read_until_quiet(d, 0.5, 10))
            note("native_idle_cpu_pct", door_share(d, 9, true, "native_idle_wakes"));
        end_door(d);
    }
}

struct Measure {
    const char* name;
    void (*run)();
};
const Measure kMeasures[] = {
    {"display", run_display}, {"paced", run_paced},     {"stall", run_stall},  {"idle", run_idle},
    {"many", run_many},       {"sending", run_sending}, {"native", run_native}};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    fs::path self = fs::canonical("/proc/self/exe");
    door_path = (self.parent_path() / "tarnwell").string();
    native_path = (self.parent_path() / "native_sender").string();
    source_dir = fs::path(__FILE__).parent_path().parent_path().string();
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, atoi(argv[++i]));
        else if (a == "--doors" && i + 1 < argc)
            doors = std::max(1, atoi(argv[++i]));
        else if (a == "--sending-doors" && i + 1 < argc)
            sending_doors = std::max(1, atoi(argv[++i]));
        else if (a == "--native" && i + 1 < argc)
            native_path = fs::absolute(argv[++i]).string();  // started from the door's folder
        else if (a == "--door" && i + 1 < argc)
            door_path = fs::absolute(argv[++i]).string();
        else if (a == "--screen-kb" && i + 1 < argc)
            screen_bytes = size_t(std::max(1, atoi(argv[++i]))) * 1024;
        else if (a == "--options" && i + 1 < argc)
            extra_options = argv[++i];
        else if (a == "--raw")
            raw = true;
        else if (a == "--local-off")
            local_off = true;
        else if (a == "exec" || a == "rss")
            wanted.push_back("display");
        else
            wanted.push_back(a);
    }
    if (wanted.empty())
        for (const Measure& m : kMeasures) wanted.push_back(m.name);
    for (const std::string& w : wanted) {
        if (std::none_of(std::begin(kMeasures), std::end(kMeasures),
                         [&](const Measure& m) { return w == m.name; })) {
            fprintf(stderr, "door_bench: no measure called \"%s\"\n", w.c_str());
            return 2;
        }
    }
    // A figure from a door that never started would read as a door that costs nothing.
    auto runnable = [](const std::string& path, const char* what) {
        if (access(path.c_str(), X_OK) == 0) return true;
        fprintf(stderr, "door_bench: no %s at %s (build it first, or name it)\n", what,
                path.c_str());
        return false;
    };
    if (!runnable(door_path, "door program (--door)")) return 1;
    if (std::find(wanted.begin(), wanted.end(), "native") != wanted.end() &&
        !runnable(native_path, "native program (--native)"))
        return 1;
    rlimit fds{};
    getrlimit(RLIMIT_NOFILE, &fds);
    fds.rlim_cur = fds.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fds);
    for (const Measure& m : kMeasures) {
        if (std::find(wanted.begin(), wanted.end(), m.name) == wanted.end()) continue;
        if (!raw) fprintf(stderr, "door_bench: %s (%d runs)\n", m.name, runs);
        for (int r = 0; r < runs; ++r) m.run();
    }
    if (raw) {
        for (auto& [name, values] : figures)
            printf("%s %.4f\n", name.c_str(), median_value(values));
        return 0;
    }
    auto show = [](const char* what, const char* key, const char* unit, const char* goal) {
        auto it = figures.find(key);
        if (it == figures.end()) return;
        std::string all;
        for (double v : it->second) {
            char b[32];
            snprintf(b, sizeof b, "%s%.3f", all.empty() ? "" : " ", v);
            all += b;
        }
        printf("%-48s %10.3f %-6s (runs: %s) %s\n", what, median_value(it->second), unit,
               all.c_str(), goal);
    };
    printf("door bench: %s, caller on loopback TCP, medians of %d runs\n", door_path.c_str(), runs);
    show("2 MB ANSI screen, unpaced caller", "display_mb_s", "MB/s", "goal >= 20");
    show("  CPU while it sends", "display_cpu_pct", "%", "");
    show("the same screen at bps=115200, CPU", "paced_cpu_pct", "%", "goal <= 0.5");
    show("  line rate seen by the caller", "paced_bytes_s", "B/s", "");
    show("  sleeps a second", "paced_wakes", "/s", "");
    show("caller stops reading, 38400 on a 16450, CPU", "stall_cpu_pct", "%", "goal <= 0.5");
    show("  sleeps a second", "stall_wakes", "/s", "");
    show("idle wait, one door, CPU", "idle_cpu_pct", "%", "");
    show("  sleeps a second", "idle_wakes", "/s", "");
    char many[64];
    snprintf(many, sizeof many, "%d doors waiting, CPU together", doors);
    show(many, "many_cpu_pct", "%", "goal <= 5");
    show("exec to first byte", "exec_ms", "ms", "goal < 5");
    show("peak memory (the door's VmHWM, display run)", "rss_mb", "MB", "goal <= 4");
    char sending[64];
    snprintf(sending, sizeof sending, "%d doors sending at bps=115200, together", sending_doors);
    show(sending, "sending_cpu_pct", "%", "goal <= 70");
    if (figures.count("native_display_mb_s") || figures.count("native_paced_cpu_pct")) {
        printf("the plain native program beside it (%s):\n", native_path.c_str());
        show("  2 MB screen unpaced", "native_display_mb_s", "MB/s", "");
        show("    CPU while it sends", "native_display_cpu_pct", "%", "");
        show("  paced at the door's rate and sleeps, CPU", "native_paced_cpu_pct", "%", "");
        show("    line rate seen by the caller", "native_paced_bytes_s", "B/s", "");
        show("    sleeps a second", "native_paced_wakes", "/s", "");
        show("  idle wait, CPU", "native_idle_cpu_pct", "%", "");
        show("    sleeps a second", "native_idle_wakes", "/s", "");
        show("  exec to first byte", "native_exec_ms", "ms", "");
        show("  peak memory (VmHWM)", "native_rss_mb", "MB", "");
        auto ratio = [](const char* what, const char* door, const char* native, const char* goal) {
            if (!figures.count(door) || !figures.count(native)) return;
            double n = median_value(figures[native]);
            if (n <= 0) return;
            printf("%-48s %10.3f        (door %.3f, native %.3f) %s\n", what,
                   median_value(figures[door]) / n, median_value(figures[door]), n, goal);
        };
        ratio("  door / native, paced CPU", "paced_cpu_pct", "native_paced_cpu_pct", "goal <= 1.5");
        ratio("  door / native, idle CPU", "idle_cpu_pct", "native_idle_cpu_pct", "");
        ratio("  door / native, unpaced MB/s", "display_mb_s", "native_display_mb_s", "");
    }
    if (figures.count("display_bytes"))
        printf("display bytes %.0f, hash %016llx%s\n", median_value(figures["display_bytes"]),
               (unsigned long long)display_hash,
               display_hash_varied ? " (VARIED between runs)" : "");
    return 0;
}
