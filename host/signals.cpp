#include "host/signals.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>

#include "host/event_loop.h"
#include "pc/machine.h"

namespace host {

namespace {

constexpr int kFatal[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kTerminate[] = {SIGTERM, SIGINT};

struct Restore {
    int fd = -1;
    termios modes{};
    char reset[512] = {};
    size_t reset_len = 0;
};
Restore restore_data;
std::atomic<bool> restore_armed{false};

EventLoop* wake_loop = nullptr;
volatile sig_atomic_t termination = 0;
volatile sig_atomic_t window_changed = 0;
struct sigaction previous[NSIG];

// Room to run the handler when the fault was running out of stack.
alignas(16) char alt_stack[64 * 1024];

void on_fatal(int sig, siginfo_t* info, void*) {
    int saved = errno;
    restore_terminal_now();
    // Hand the signal to whoever had it before us (the default action, or a
    // sanitizer's report).
    struct sigaction prev = previous[sig];
    if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler == SIG_IGN) prev.sa_handler = SIG_DFL;
    sigaction(sig, &prev, nullptr);
    errno = saved;
    // A fault comes back by itself when the instruction runs again; a sent
    // signal is sent again.
    if (info == nullptr || info->si_code <= 0 || sig == SIGABRT) raise(sig);
}

void on_terminate(int sig) {
    int saved = errno;
    if (termination != 0) {
        // Asked twice: the first request was not enough, so end now.
        restore_terminal_now();
        signal(sig, SIG_DFL);
        raise(sig);
        errno = saved;
        return;
    }
    termination = sig;
    if (pc::has_machine()) pc::machine().request_hurry();
    if (wake_loop) wake_loop->wake();
    errno = saved;
}

void on_winch(int) {
    window_changed = 1;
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
    for (int sig : kFatal) sigaction(sig, &sa, &previous[sig]);

    struct sigaction term {};
    sigemptyset(&term.sa_mask);
    term.sa_handler = &on_terminate;
    term.sa_flags = 0;  // no SA_RESTART: a blocking call returns and the main line looks
    for (int sig : kTerminate) sigaction(sig, &term, &previous[sig]);

    struct sigaction winch {};
    sigemptyset(&winch.sa_mask);
    winch.sa_handler = &on_winch;
    winch.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &winch, &previous[SIGWINCH]);

    signal(SIGPIPE, SIG_IGN);
}

void set_terminal_restore(int fd, const termios& modes, const std::string& reset) {
    restore_armed.store(false);
    restore_data.fd = fd;
    restore_data.modes = modes;
    restore_data.reset_len = std::min(reset.size(), sizeof restore_data.reset);
    memcpy(restore_data.reset, reset.data(), restore_data.reset_len);
    restore_armed.store(true);
}

void clear_terminal_restore() {
    restore_armed.store(false);
}

void restore_terminal_now() {
    if (!restore_armed.exchange(false)) return;
    const char* p = restore_data.reset;
    size_t left = restore_data.reset_len;
    while (left > 0) {
        ssize_t n = write(restore_data.fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
    }
    tcsetattr(restore_data.fd, TCSANOW, &restore_data.modes);
}

int termination_signal() {
    return termination;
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
    // How the session itself ends on a termination request (SIGTERM, SIGINT;
    // SIGHUP is the caller's line) is decided here.
}

void SignalWatch::advance(pc::Machine& m, uint64_t) {
    if (handled_) return;
    int sig = termination;
    if (sig == 0) return;
    handled_ = true;
    on_termination_request(m, sig);
}

uint64_t SignalWatch::next_event_ns() const {
    return pc::kNever;
}

}  // namespace host
