// Running a child program and waiting for it while the machine goes on.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pc/dos.h"
#include "pc/machine.h"

namespace pc {

namespace {

constexpr uint64_t kStepNs = 5'000'000;
// A child hung up because the door is being ended gets this long to go.
constexpr uint64_t kChildGraceNs = 500'000'000;

uint64_t real_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

void sleep_ns(uint64_t ns) {
    timespec ts{time_t(ns / 1'000'000'000u), long(ns % 1'000'000'000u)};
    nanosleep(&ts, nullptr);
}

// What a DOS program's startup code makes of its command tail: arguments
// separated by blanks, double quotes grouping (and dropped).
std::vector<std::string> split_tail(const std::string& tail) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < tail.size()) {
        while (i < tail.size() && (tail[i] == ' ' || tail[i] == '\t')) ++i;
        if (i == tail.size()) break;
        std::string arg;
        bool quoted = false;
        for (; i < tail.size() && (quoted || (tail[i] != ' ' && tail[i] != '\t')); ++i) {
            if (tail[i] == '"')
                quoted = !quoted;
            else
                arg += tail[i];
        }
        args.push_back(arg);
    }
    return args;
}

// The interpreter's "run this command" switch, DOS's or the host's spelling.
bool command_switch(const std::string& tail, std::string* command) {
    size_t i = tail.find_first_not_of(" \t");
    if (i == std::string::npos || i + 2 > tail.size()) return false;
    bool dos = tail[i] == '/' && (tail[i + 1] == 'C' || tail[i + 1] == 'c');
    bool host = tail[i] == '-' && tail[i + 1] == 'c';
    if (!dos && !host) return false;
    if (i + 2 < tail.size() && tail[i + 2] != ' ' && tail[i + 2] != '\t') return false;
    size_t from = tail.find_first_not_of(" \t", i + 2);
    *command = from == std::string::npos ? "" : tail.substr(from);
    return true;
}

uint16_t exec_error(int e) {
    switch (e) {
        case ENOENT:
            return doserr::kFileNotFound;
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG:
            return doserr::kPathNotFound;
        case ENOMEM:
        case EAGAIN:
            return doserr::kNotEnoughMemory;
        case ENOEXEC:
            return doserr::kBadFormat;
        default:
            return doserr::kAccessDenied;
    }
}

}  // namespace

int Dos::run_child(const std::string& program, const std::vector<std::string>& args) {
    int error = 0;
    int status = spawn(program, args, &error);
    if (status < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int Dos::spawn(const std::string& program, const std::vector<std::string>& args, int* error) {
    // Everything the child needs is built before the fork: after it, only
    // calls that are safe in a forked child.
    std::vector<std::string> env;
    for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    long open_max = std::clamp(sysconf(_SC_OPEN_MAX), 256L, 65536L);

    int report[2];  // the child's errno if the exec fails; closed by a good exec
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    // As the C library's system() does: a Ctrl-C typed at the terminal is the
    // child's to act on, not a request to end the door.
    // A job-control shell takes the terminal's foreground: the door, in the
    // background meanwhile, must not be stopped for touching its terminal.
    struct sigaction ignore {
    }, old_int{}, old_quit{}, old_ttou{}, old_ttin{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    sigaction(SIGTTOU, &ignore, &old_ttou);
    sigaction(SIGTTIN, &ignore, &old_ttin);
    Console* console = m_.console();
    // The child's standard descriptors come from the console, never from
    // wherever the door's own point (which may be the caller's line).
    Console::ChildStdio stdio = console ? console->child_stdio() : Console::ChildStdio{};
    if (console) console->suspend();
    pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own, so that all it starts can be ended
        // together, and that Ctrl-C typed at the terminal reaches it alone.
        // (Still ignoring SIGTTOU here, as the door is.)
        if (stdio.own_session) {
            setsid();
            ioctl(stdio.in, TIOCSCTTY, 0);  // best effort: it may be another session's
        } else {
            setpgid(0, 0);
            if (stdio.foreground) tcsetpgrp(stdio.in, getpid());
        }
        // The door's signal handling and its descriptors stay with the door.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int from[3] = {stdio.in, stdio.out, stdio.err};
        int null_fd = -1;
        if (from[0] < 0 || from[1] < 0 || from[2] < 0) null_fd = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) {
            int src = from[fd] < 0 ? null_fd : from[fd];
            if (src >= 0 && src != fd) dup2(src, fd);
        }
        if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < open_max; ++fd) {
                if (fd != report[1]) ::close(fd);
            }
        }
        execve(argv[0], argv.data(), envp.data());
        int e = errno;
        ssize_t unused = ::write(report[1], &e, sizeof e);
        (void)unused;
        _exit(127);
    }
    ::close(report[1]);
    if (pid > 0 && !stdio.own_session) {
        // The same from this side, whichever of the two runs first.
        setpgid(pid, pid);
        if (stdio.foreground) tcsetpgrp(stdio.in, pid);
    }
    int result = -1;
    if (pid < 0) {
        *error = errno;
    } else {
        int e = 0;
        ssize_t n;
        do n = ::read(report[0], &e, sizeof e);
        while (n < 0 && errno == EINTR);
        if (n == ssize_t(sizeof e)) {
            *error = e;
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        } else {
            result = wait_child(pid);
        }
    }
    ::close(report[0]);
    if (console) console->resume();
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigaction(SIGTTOU, &old_ttou, nullptr);
    sigaction(SIGTTIN, &old_ttin, nullptr);
    return result;
}

// The machine goes on while the child runs: ticks, line interrupts and the
// endpoints are served. Machine time is kept from running ahead of real time,
// so a virtual clock (which never blocks) neither spins nor races through
// hours of ticks while the child takes its real time.
int Dos::wait_child(int pid) {
    bool was = m_.iflag();
    m_.sti();
    const uint64_t machine_start = m_.clock().now_ns(), real_start = real_ns();
    uint64_t hurried_at = 0;
    bool killed = false;
    int status = 0;
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) {
            status = -1;  // reaped by someone else: the status is lost
            break;
        }
        // The host wants the door ended: the child is hung up (a shell
        // ignores SIGTERM but not SIGHUP), and killed if it will not go, so
        // that the close and the write-back still come in time.
        if (m_.hurry() && hurried_at == 0) {
            hurried_at = real_ns();
            // The child's group (all it started), and the child itself in
            // case it left the group.
            for (int target : {-pid, pid}) kill(target, SIGHUP);
            for (int target : {-pid, pid}) kill(target, SIGCONT);
        } else if (hurried_at != 0 && !killed && real_ns() - hurried_at > kChildGraceNs) {
            killed = true;
            for (int target : {-pid, pid}) kill(target, SIGKILL);
        }
        int64_t ahead =
            int64_t(m_.clock().now_ns() - machine_start) - int64_t(real_ns() - real_start);
        if (ahead > int64_t(kStepNs / 5))
            sleep_ns(std::min(uint64_t(ahead), kStepNs));
        else
            m_.idle_wait(m_.clock().now_ns() + kStepNs);
    }
    if (!was) m_.cli();
    m_.note_activity();
    return status;
}

void Dos::exec(Regs& r) {
    if (r.al != 0) {
        r.ax = doserr::kInvalidFunction;
        r.carry = true;
        return;
    }
    uint16_t error = 0;
    std::string name;
    if (r.ds_dx) {
        const char* p = static_cast<const char*>(r.ds_dx);
        name.assign(p, strnlen(p, 4096));
    }
    std::string program = resolve(name, &error);
    if (program.empty()) {
        r.ax = error;
        r.carry = true;
        return;
    }
    std::string tail = r.es_bx ? static_cast<const char*>(r.es_bx) : "";
    std::vector<std::string> args;
    std::string command;
    const char* comspec = getenv("COMSPEC");
    if (comspec && resolve(comspec) == program && command_switch(tail, &command))
        args = {"-c", command};
    else
        args = split_tail(tail);
    int e = 0;
    int status = spawn(program, args, &e);
    if (status < 0 && e != 0) {
        r.ax = exec_error(e);
        r.carry = true;
        return;
    }
    // A death by signal is DOS's "ended by Ctrl-C" kind, the signal as the code.
    if (status >= 0 && WIFEXITED(status))
        last_return_ = uint16_t(WEXITSTATUS(status));
    else if (status >= 0 && WIFSIGNALED(status))
        last_return_ = uint16_t(0x0100 | WTERMSIG(status));
    else
        last_return_ = 0;
    r.carry = false;
}

}  // namespace pc
