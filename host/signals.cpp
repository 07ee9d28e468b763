#include "host/signals.h"

#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>

#include "host/event_loop.h"
#include "pc/dos.h"
#include "pc/machine.h"

namespace host {

namespace {

// Faults, and the signals whose default action ends the process without
// our having a say: the terminal and the lines are given back before.
constexpr int kFatal[] = {SIGSEGV, SIGABRT, SIGBUS,  SIGFPE,    SIGILL,  SIGQUIT, SIGUSR1,
                          SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS};
constexpr int kTerminate[] = {SIGTERM, SIGINT};

struct Restore {
    int fd = -1;      // whose modes go back
    int out_fd = -1;  // where the reset bytes are written
    termios modes{};
    char reset[512] = {};
    size_t reset_len = 0;
};
Restore restore_data;
std::atomic<bool> restore_armed{false};

struct LineRestore {
    std::atomic<bool> armed{false};
    int fd = -1;
    termios modes{};
};
LineRestore line_restores[4];

// The attach socket: a door killed by a signal leaves no socket behind.
char socket_path[256] = {};
std::atomic<bool> socket_armed{false};

EventLoop* wake_loop = nullptr;
volatile sig_atomic_t termination = 0;
std::atomic<uint64_t> termination_at_ns{0};  // CLOCK_MONOTONIC
volatile sig_atomic_t hangup = 0;
bool overdue = false;
// The termination request still owes the program its Ctrl-Break.
bool break_pending = false;
volatile sig_atomic_t window_changed = 0;
volatile sig_atomic_t continued = 0;
struct sigaction previous[NSIG];

// Room to run the handler when the fault was running out of stack.
alignas(16) char alt_stack[64 * 1024];

// Safe in a signal handler.
uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

void on_fatal(int sig, siginfo_t* info, void*) {
    int saved = errno;
    restore_terminal_now();
    restore_lines_now();
    remove_socket_now();
    // Hand the signal to whoever had it before us (the default action, or a
    // sanitizer's report).
    struct sigaction prev = previous[sig];
    if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler == SIG_IGN) prev.sa_handler = SIG_DFL;
    sigaction(sig, &prev, nullptr);
    errno = saved;
    // A fault comes back by itself when the instruction runs again; any
    // other signal (sent, or from a timer or a limit) is raised again.
    bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
    if (!fault || info == nullptr || info->si_code <= 0) raise(sig);
}

void on_terminate(int sig) {
    int saved = errno;
    if (termination != 0) {
        // Requests that come together (Ctrl-C reaching the process group and
        // the board's SIGTERM after it) are one: the session ends once,
        // written back.
        if (monotonic_ns() - termination_at_ns.load() < kSecondRequestNs) {
            errno = saved;
            return;
        }
        // Asked again long after: the first request was not enough, so end now.
        restore_terminal_now();
        restore_lines_now();
        remove_socket_now();
        signal(sig, SIG_DFL);
        raise(sig);
        errno = saved;
        return;
    }
    termination_at_ns.store(monotonic_ns());
    termination = sig;
    if (pc::has_machine()) pc::machine().request_hurry();
    if (wake_loop) wake_loop->wake();
    errno = saved;
}

void on_hangup(int) {
    hangup = 1;
    pc::poke();
    if (wake_loop) wake_loop->wake();
}

// Stopped (SIGTSTP): the terminal is the user's again while the door is,
// then the door stops as the signal's default has it. A continued door takes
// the terminal back from the main line, once it is in the foreground.
void on_stop(int sig) {
    int saved = errno;
    restore_terminal_now();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction ours {};
    sigaction(sig, &dfl, &ours);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    raise(sig);
    // Continued (SIGCONT), in the foreground or not.
    sigaction(sig, &ours, nullptr);
    continued = 1;
    pc::poke();
    if (wake_loop) wake_loop->wake();
    errno = saved;
}

// A shell's fg (or bg) continues the door: the console looks again.
void on_continue(int) {
    continued = 1;
    pc::poke();
    if (wake_loop) wake_loop->wake();
}

void on_winch(int) {
    window_changed = 1;
    pc::poke();
    if (wake_loop) wake_loop->wake();
}

}  // namespace

void install_signal_handlers(EventLoop* loop) {
    wake_loop = loop;

    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = &on_fatal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int sig : kFatal) {
        sigaction(sig, &sa, &previous[sig]);
        // A signal the board had us ignore stays ignored (faults cannot be).
        bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
        if (!fault && !(previous[sig].sa_flags & SA_SIGINFO) && previous[sig].sa_handler == SIG_IGN)
            sigaction(sig, &previous[sig], nullptr);
    }

    struct sigaction term {};
    sigemptyset(&term.sa_mask);
    // One request's handler is never interrupted by the other kind's.
    for (int sig : kTerminate) sigaddset(&term.sa_mask, sig);
    term.sa_handler = &on_terminate;
    term.sa_flags = 0;  // no SA_RESTART: a blocking call returns and the main line looks
    for (int sig : kTerminate) sigaction(sig, &term, &previous[sig]);

    struct sigaction hup {};
    sigemptyset(&hup.sa_mask);
    hup.sa_handler = &on_hangup;
    hup.sa_flags = 0;
    sigaction(SIGHUP, &hup, &previous[SIGHUP]);

    // Before the terminal library would take it: a stop gives the terminal
    // back with the door's own restore, which never stops the door again.
    struct sigaction stop {};
    sigemptyset(&stop.sa_mask);
    stop.sa_handler = &on_stop;
    stop.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &stop, &previous[SIGTSTP]);
    struct sigaction cont {};
    sigemptyset(&cont.sa_mask);
    cont.sa_handler = &on_continue;
    cont.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &cont, &previous[SIGCONT]);

    struct sigaction winch {};
    sigemptyset(&winch.sa_mask);
    winch.sa_handler = &on_winch;
    winch.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &winch, &previous[SIGWINCH]);

    signal(SIGPIPE, SIG_IGN);
    // A file grown past the size limit is a failed write, reported as one
    // (the drop file's write-back), never the end of the door.
    signal(SIGXFSZ, SIG_IGN);
}

void set_terminal_restore(int fd, const termios& modes, int out_fd, const std::string& reset) {
    restore_armed.store(false);
    restore_data.fd = fd;
    restore_data.out_fd = out_fd;
    restore_data.modes = modes;
    restore_data.reset_len = std::min(reset.size(), sizeof restore_data.reset);
    memcpy(restore_data.reset, reset.data(), restore_data.reset_len);
    restore_armed.store(true);
}

void clear_terminal_restore() {
    restore_armed.store(false);
}

TerminalFromBackground::TerminalFromBackground() {
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &old_);
}

TerminalFromBackground::~TerminalFromBackground() {
    sigprocmask(SIG_SETMASK, &old_, nullptr);
}

void restore_terminal_now() {
    if (!restore_armed.exchange(false)) return;
    TerminalFromBackground background;
    const char* p = restore_data.reset;
    size_t left = restore_data.reset_len;
    while (left > 0) {
        ssize_t n = write(restore_data.out_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
    }
    tcsetattr(restore_data.fd, TCSANOW, &restore_data.modes);
}

void set_socket_removal(const std::string& path) {
    socket_armed.store(false);
    if (path.size() >= sizeof socket_path) return;
    memcpy(socket_path, path.c_str(), path.size() + 1);
    socket_armed.store(true);
}

void clear_socket_removal() {
    socket_armed.store(false);
}

void remove_socket_now() {
    if (socket_armed.exchange(false)) unlink(socket_path);
}

void set_line_restore(int fd, const termios& modes) {
    for (LineRestore& r : line_restores) {
        if (r.armed.load()) continue;
        r.fd = fd;
        r.modes = modes;
        r.armed.store(true);
        return;
    }
}

void clear_line_restore(int fd) {
    for (LineRestore& r : line_restores)
        if (r.armed.load() && r.fd == fd) r.armed.store(false);
}

void restore_lines_now() {
    TerminalFromBackground background;
    for (LineRestore& r : line_restores)
        if (r.armed.exchange(false)) tcsetattr(r.fd, TCSANOW, &r.modes);
}

int termination_signal() {
    return termination;
}

bool hangup_received() {
    return hangup != 0;
}

bool termination_overdue() {
    return overdue;
}

int termination_drain_ms() {
    uint64_t at = termination_at_ns.load();
    uint64_t now = monotonic_ns();
    uint64_t end = at + kTerminationGraceNs;
    if (termination == 0 || at == 0) return int(kTerminationGraceNs / 1'000'000);
    int left = now >= end ? 0 : int((end - now) / 1'000'000);
    return std::max(left, kLeastDrainMs);
}

bool take_continued() {
    if (!continued) return false;
    continued = 0;
    return true;
}

bool take_window_changed() {
    if (!window_changed) return false;
    window_changed = 0;
    return true;
}

void on_termination_request(pc::Machine& m, int signal) {
    (void)signal;
    // The terminal goes back to the user first, whatever comes next.
    if (m.console()) m.console()->shutdown();
    m.request_hurry();
    // For the program it is a Ctrl-Break: its INT 23h handler ends the
    // session the normal way (write-back included) while every wait is cut
    // short. It goes straight to the handler rather than through the
    // keyboard, because a door waiting for input makes no DOS console call
    // that would notice it.
    break_pending = true;
}

void SignalWatch::advance(pc::Machine& m, uint64_t now_ns) {
    if (!handled_) {
        int sig = termination;
        if (sig == 0) return;
        handled_ = true;
        overdue_at_ns_ = now_ns + kTerminationGraceNs;
        on_termination_request(m, sig);
    }
    if (!overdue && now_ns >= overdue_at_ns_) overdue = true;
    // DOS's own INT 23h would end the program on the spot: the break waits
    // for a program that has a handler of its own (before its session is
    // open, the hurried machine gets it there quickly; after its close, it
    // is ending anyway).
    if (break_pending && m.vector(0x23) != &pc::Dos::int23) {
        break_pending = false;
        Regs r;
        m.int86(0x23, r);
    }
}

pc::EventSource::Due SignalWatch::due() const {
    Due d;
    d.wake_ns = d.latest_ns = overdue ? pc::kNever : overdue_at_ns_;
    // The handlers poke the machine; what they leave is taken at once.
    if ((!handled_ && termination != 0) || break_pending)
        d.advance_ns = 0;
    else if (handled_ && !overdue)
        d.advance_ns = overdue_at_ns_;
    else
        d.advance_ns = pc::kNever;
    return d;
}

}  // namespace host
