// Signals of the real process. Every way out gives the terminal back: a
// fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) restores it and
// then takes the signal's own action; a broken pipe and a file past the size
// limit (SIGXFSZ: the write fails and is reported) are never fatal (a write
// to a gone caller just fails); a termination request (SIGTERM, SIGINT)
// hurries the machine along and is acted on from the main line by
// on_termination_request(). Requests that come within kSecondRequestNs of
// the first (of either kind, however many) are the same request; one that
// comes later, while the close is stuck, ends the process at once. A hang-up (SIGHUP) is the
// caller's line dropping: the links report carrier gone and the session ends as after any lost
// carrier.
#pragma once

#include <signal.h>
#include <termios.h>

#include <string>

#include "pc/clock.h"
#include "pc/device.h"

namespace pc {
class Machine;
}

namespace host {

class EventLoop;

// Installs the handlers; `loop` is woken when a request arrives so a waiting
// machine notices it at once. Call before the console takes the terminal
// (so the terminal library leaves these signals to us).
void install_signal_handlers(EventLoop* loop);

// What a handler does to give the terminal back: the saved modes of `fd`,
// and the bytes written to `out_fd` that put the screen back (attributes
// off, cursor shown, the normal screen). Set by the console while it holds
// a terminal.
void set_terminal_restore(int fd, const termios& modes, int out_fd, const std::string& reset);
void clear_terminal_restore();
// Gives the terminal back now; safe inside a signal handler. Once only.
void restore_terminal_now();

// The door's attach socket, removed by a fatal signal as well (the door's
// own end removes it itself); safe inside a signal handler. Once only.
void set_socket_removal(const std::string& path);
void clear_socket_removal();
void remove_socket_now();

// While one lives, SIGTTOU is held back: a door in the background (stopped
// and resumed with a bare SIGCONT, as a shell's bg does) puts a terminal's
// modes back and writes its last bytes without being stopped for it, so a
// termination request or a hang-up still ends it. Safe in a signal handler.
class TerminalFromBackground {
   public:
    TerminalFromBackground();
    ~TerminalFromBackground();
    TerminalFromBackground(const TerminalFromBackground&) = delete;
    TerminalFromBackground& operator=(const TerminalFromBackground&) = delete;

   private:
    sigset_t old_;
};

// The caller's terminal line (a tty link in raw mode): its modes are put
// back on a fatal signal too. Up to four lines.
void set_line_restore(int fd, const termios& modes);
void clear_line_restore(int fd);
void restore_lines_now();

// The termination request that arrived (SIGTERM or SIGINT), or 0.
int termination_signal();
// SIGHUP arrived: the caller's line is gone.
bool hangup_received();
// A termination request came more than kTerminationGraceNs ago and the door
// is still running: whatever holds it (a caller's XOFF, a line that takes
// nothing) is not going to let go, so the lines drop as after a hang-up and
// the door ends well before a board's kill.
bool termination_overdue();
constexpr uint64_t kTerminationGraceNs = 500'000'000;
constexpr uint64_t kSecondRequestNs = 1'000'000'000;
// How long the lines' last sends may take at the end once a termination
// request came: what is left of its grace, and a moment at least, so that a
// caller who reads still gets the last words while one who does not cannot
// add to the time the board waits.
int termination_drain_ms();
constexpr int kLeastDrainMs = 100;
// The door was stopped (SIGTSTP, which gave the terminal back) and has been
// continued since the last call: the console takes the terminal again once
// the door is in the foreground.
bool take_continued();
// The window size changed since the last call (SIGWINCH).
bool take_window_changed();

// The main line's answer to a termination request, run once at the first
// safe point after it arrived.
void on_termination_request(pc::Machine& m, int signal);

// Runs on_termination_request() at a safe point; boot() adds it to the machine.
class SignalWatch : public pc::EventSource {
   public:
    void advance(pc::Machine& m, uint64_t now_ns) override;
    Due due() const override;

   private:
    bool handled_ = false;
    uint64_t overdue_at_ns_ = pc::kNever;
};

}  // namespace host
