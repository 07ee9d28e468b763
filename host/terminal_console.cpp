#define NCURSES_WIDECHAR 1
#include "host/terminal_console.h"

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "host/cp437.h"
#include "host/event_loop.h"
#include "host/signals.h"
#include "pc/keyboard.h"

namespace host {

namespace {

// Without a wake-up from the event loop (the machine busy, never waiting),
// the terminal is still looked at this often.
constexpr uint64_t kReadIntervalNs = 1'000'000;

// PC colour number (blue 1, green 2, cyan 3, red 4, ...) to curses' (red 1,
// green 2, yellow 3, blue 4, ...).
constexpr short kCursesColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Glyphs are wide characters: the locale must encode them as UTF-8.
void use_utf8_ctype() {
    const char* cur = setlocale(LC_CTYPE, nullptr);
    if (cur && strcmp(cur, "C") != 0 && strcmp(cur, "POSIX") != 0 &&
        strcmp(nl_langinfo(CODESET), "UTF-8") == 0)
        return;
    if (setlocale(LC_CTYPE, "") && strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
    if (!setlocale(LC_CTYPE, "C.UTF-8")) setlocale(LC_CTYPE, "C.utf8");
}

std::string cap(const char* name) {
    char* s = tigetstr(const_cast<char*>(name));
    if (s == nullptr || s == reinterpret_cast<char*>(-1)) return {};
    return s;
}

}  // namespace

TerminalConsole::TerminalConsole(int in_fd, int out_fd, bool owns_fds, EventLoop* loop)
    : in_fd_(in_fd), out_fd_(out_fd), owns_fds_(owns_fds), loop_(loop) {}

TerminalConsole::~TerminalConsole() {
    shutdown();
}

std::unique_ptr<TerminalConsole> TerminalConsole::open_device(const std::string& path,
                                                              EventLoop* loop, std::string* error) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = path + ": " + strerror(errno);
        return nullptr;
    }
    if (!isatty(fd)) {
        if (error) *error = path + ": not a terminal";
        close(fd);
        return nullptr;
    }
    int in = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (in < 0) {
        if (error) *error = path + ": " + strerror(errno);
        close(fd);
        return nullptr;
    }
    std::unique_ptr<TerminalConsole> c(new TerminalConsole(in, fd, true, loop));
    if (!c->start(error)) return nullptr;
    return c;
}

std::unique_ptr<TerminalConsole> TerminalConsole::open_own(int in_fd, int out_fd, EventLoop* loop,
                                                           std::string* error) {
    if (!isatty(in_fd) || !isatty(out_fd)) {
        if (error) *error = "standard input and output are not a terminal";
        return nullptr;
    }
    std::unique_ptr<TerminalConsole> c(new TerminalConsole(in_fd, out_fd, false, loop));
    if (!c->start(error)) return nullptr;
    return c;
}

bool TerminalConsole::start(std::string* error) {
    have_saved_in_ = tcgetattr(in_fd_, &saved_in_) == 0;
    have_saved_out_ = out_fd_ != in_fd_ && tcgetattr(out_fd_, &saved_out_) == 0;

    FILE* out = owns_fds_ ? fdopen(out_fd_, "w") : fdopen(dup(out_fd_), "w");
    FILE* in = owns_fds_ ? fdopen(in_fd_, "r") : fdopen(dup(in_fd_), "r");
    if (!out || !in) {
        if (error) *error = std::string("terminal: ") + strerror(errno);
        if (out)
            fclose(out);
        else if (owns_fds_)
            close(out_fd_);
        if (in)
            fclose(in);
        else if (owns_fds_)
            close(in_fd_);
        return false;
    }
    out_file_ = out;
    in_file_ = in;

    use_utf8_ctype();
    const char* term = getenv("TERM");
    if (!term || !*term) term = "vt100";
    screen_ = newterm(term, out, in);
    if (!screen_) {
        if (error) *error = std::string("terminal type ") + term + " is not known";
        fclose(out);
        fclose(in);
        out_file_ = in_file_ = nullptr;
        return false;
    }
    set_term(screen_);
    raw();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    // We read the keys ourselves; curses must not stop drawing when it sees them.
    typeahead(-1);
    scrollok(stdscr, FALSE);
    leaveok(stdscr, FALSE);
    setup_colours();
    take_input_modes();
    def_prog_mode();
    arm_signal_restore();

    mode_ = Mode::Active;
    redraw_all_ = true;
    if (loop_) loop_->add_fd(in_fd_, POLLIN);
    return true;
}

// Raw bytes with nothing interpreted: Ctrl-C, Ctrl-S, Ctrl-Z and Ctrl-\ are
// keys for the door, not signals or flow control.
void TerminalConsole::take_input_modes() {
    termios t;
    if (tcgetattr(in_fd_, &t) != 0) return;
    t.c_iflag &=
        ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(in_fd_, TCSANOW, &t);
}

void TerminalConsole::setup_colours() {
    colours_ = 0;
    if (!has_colors() || start_color() == ERR) return;
    if (COLORS >= 16 && COLOR_PAIRS >= 1 + 16 * 8) {
        colours_ = 16;
        for (int bg = 0; bg < 8; ++bg)
            for (int fg = 0; fg < 16; ++fg)
                init_pair(short(1 + bg * 16 + fg),
                          short(fg < 8 ? kCursesColour[fg] : 8 + kCursesColour[fg - 8]),
                          kCursesColour[bg]);
        return;
    }
    colours_ = 8;
    many_pairs_ = COLOR_PAIRS >= 1 + 8 * 8;
    for (int bg = 0; bg < 8; ++bg) {
        for (int fg = 0; fg < 8; ++fg) {
            // With only 64 pairs, pair 0 (the terminal's white on black,
            // which cannot be changed) stands for light grey on black.
            int pair = many_pairs_ ? 1 + bg * 8 + fg : bg * 8 + (7 - fg);
            if (pair == 0) continue;
            init_pair(short(pair), kCursesColour[fg], kCursesColour[bg]);
        }
    }
}

void TerminalConsole::arm_signal_restore() {
    // CAN first: it ends a sequence that a fault may have cut off halfway.
    std::string reset = "\x18" + cap("sgr0") + cap("cnorm");
    std::string cup = cap("cup");
    if (!cup.empty()) {
        if (const char* to_bottom = tiparm(cup.c_str(), LINES - 1, 0)) reset += to_bottom;
    }
    reset += cap("rmcup");
    reset += "\r";
    if (have_saved_in_) set_terminal_restore(in_fd_, saved_in_, out_fd_, reset);
}

void TerminalConsole::fit_window() {
    winsize ws{};
    if (ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
        resize_term(ws.ws_row, ws.ws_col);
}

bool TerminalConsole::retake_terminal() {
    if (take_continued()) retake_pending_ = true;
    if (!retake_pending_) return true;
    if (is_controlling_terminal() && tcgetpgrp(in_fd_) != getpgrp()) return false;
    retake_pending_ = false;
    set_term(screen_);
    reset_prog_mode();
    take_input_modes();
    arm_signal_restore();
    redraw_all_ = true;
    return true;
}

void TerminalConsole::present(const pc::Video& video) {
    last_video_ = &video;
    if (mode_ != Mode::Active) return;
    if (!retake_terminal()) return;
    if (!redraw_all_ && video.generation() == drawn_generation_) return;
    draw(video, redraw_all_);
}

void TerminalConsole::draw(const pc::Video& video, bool everything) {
    set_term(screen_);
    if (everything) clearok(curscr, TRUE);
    for (int r = 0; r < pc::Video::kRows; ++r) {
        for (int c = 0; c < pc::Video::kCols; ++c) {
            const pc::Video::Cell& cell = video.cell(r, c);
            pc::Video::Cell& was = drawn_[r * pc::Video::kCols + c];
            if (!everything && was.ch == cell.ch && was.attr == cell.attr) continue;
            was = cell;
            if (r >= LINES || c >= COLS) continue;

            int fg = cell.attr & 0x0F, bg = (cell.attr >> 4) & 0x07;
            attr_t a = (cell.attr & 0x80) ? A_BLINK : A_NORMAL;
            short pair = 0;
            if (colours_ == 16) {
                pair = short(1 + bg * 16 + fg);
            } else if (colours_ == 8) {
                if (fg & 8) a |= A_BOLD;
                pair = short(many_pairs_ ? 1 + bg * 8 + (fg & 7) : bg * 8 + (7 - (fg & 7)));
            } else {
                if (fg & 8) a |= A_BOLD;
                if (bg != 0) a |= A_REVERSE;
                if (bg == 0 && (fg & 7) == 0) a |= A_INVIS;
            }
            wchar_t text[2] = {wchar_t(cp437_to_unicode(cell.ch)), L'\0'};
            cchar_t cc;
            setcchar(&cc, text, a, pair, nullptr);
            mvwadd_wch(stdscr, r, c, &cc);  // ERR in the last cell is expected: it cannot scroll
        }
    }
    int row = video.cursor_row(), col = video.cursor_col();
    bool on_page = row >= 0 && row < pc::Video::kRows && row < LINES && col >= 0 &&
                   col < pc::Video::kCols && col < COLS;
    // The BIOS hides the cursor by moving it off the page.
    int shown = on_page ? 1 : 0;
    if (shown != cursor_shown_ || everything) {
        curs_set(shown);
        cursor_shown_ = shown;
    }
    if (on_page) wmove(stdscr, row, col);
    wnoutrefresh(stdscr);
    doupdate();
    drawn_generation_ = video.generation();
    redraw_all_ = false;
}

// The terminal's own screen comes back after the door: the sysop should still
// see how the session ended, so the last page is left there as plain text.
void TerminalConsole::leave_page_on_terminal(const pc::Video& video) {
    int last = -1;
    std::string rows[pc::Video::kRows];
    for (int r = 0; r < pc::Video::kRows; ++r) {
        std::wstring line;
        for (int c = 0; c < pc::Video::kCols; ++c) {
            const pc::Video::Cell& cell = video.cell(r, c);
            bool invisible = (cell.attr & 0x0F) == ((cell.attr >> 4) & 0x07);
            line += invisible ? L' ' : wchar_t(cp437_to_unicode(cell.ch));
        }
        while (!line.empty() && line.back() == L' ') line.pop_back();
        std::mbstate_t state{};
        for (wchar_t w : line) {
            char buf[MB_LEN_MAX];
            size_t n = wcrtomb(buf, w, &state);
            if (n != size_t(-1)) rows[r].append(buf, n);
        }
        if (!rows[r].empty()) last = r;
    }
    std::string text;
    for (int r = 0; r <= last; ++r) text += rows[r] + "\r\n";
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(out_fd_, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
}

bool TerminalConsole::draws_on(int fd) const {
    struct stat ours, theirs;
    return fstat(out_fd_, &ours) == 0 && fstat(fd, &theirs) == 0 && S_ISCHR(ours.st_mode) &&
           S_ISCHR(theirs.st_mode) && ours.st_rdev == theirs.st_rdev;
}

void TerminalConsole::bell() {
    if (mode_ != Mode::Active) return;
    set_term(screen_);
    beep();
}

void TerminalConsole::advance(pc::Machine& m, uint64_t now_ns) {
    if (mode_ != Mode::Active) return;
    if (!retake_terminal()) {
        // What is typed now is the foreground's: the loop stops watching.
        if (loop_ && listening_) loop_->set_events(in_fd_, 0);
        listening_ = false;
        return;
    }
    if (take_window_changed()) {
        set_term(screen_);
        fit_window();
        redraw_all_ = true;
    }
    keyboard_ = &m.keyboard();
    feed_ring(m.keyboard());
    bool woken = loop_ && loop_->take_ready(in_fd_) != 0;
    if (!woken && now_ns - last_read_ns_ < kReadIntervalNs && now_ns >= last_read_ns_ &&
        now_ns < decoder_.deadline_ns())
        return;
    last_read_ns_ = now_ns;

    keys_.clear();
    // A paste arrives in one read, the BIOS ring holds 15 keys: the rest wait
    // here, and past this many the terminal keeps them until there is room.
    while (waiting_keys_.size() < kMaxWaitingKeys) {
        pollfd p{in_fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
        if (p.revents & POLLIN) {
            uint8_t buf[256];
            ssize_t n = read(in_fd_, buf, sizeof buf);
            if (n > 0) {
                decoder_.feed(buf, size_t(n), now_ns, keys_);
                if (size_t(n) < sizeof buf) break;
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
        }
        // End of file, an error or a hang-up: the terminal is gone.
        hang_up();
        break;
    }
    decoder_.expire(now_ns, keys_);
    waiting_keys_.insert(waiting_keys_.end(), keys_.begin(), keys_.end());
    feed_ring(m.keyboard());
    // Full: the terminal keeps the rest, and must not wake the loop meanwhile.
    bool listen = waiting_keys_.size() < kMaxWaitingKeys;
    if (loop_ && mode_ == Mode::Active && listen != listening_) {
        loop_->set_events(in_fd_, listen ? POLLIN : 0);
        listening_ = listen;
    }
}

void TerminalConsole::feed_ring(pc::Keyboard& keyboard) {
    while (!waiting_keys_.empty() && keyboard.count() < pc::Keyboard::kRingSlots - 1) {
        keyboard.push_key(waiting_keys_.front());
        waiting_keys_.pop_front();
    }
}

pc::EventSource::Due TerminalConsole::due() const {
    if (mode_ != Mode::Active) return kIdle;
    Due d;
    // Keys are waiting and the ring has room again: at once.
    bool room = keyboard_ && keyboard_->count() < pc::Keyboard::kRingSlots - 1;
    d.wake_ns = d.latest_ns = !waiting_keys_.empty() && room ? 0 : decoder_.deadline_ns();
    // Keys waiting go into the ring as soon as it has room.
    d.advance_ns = !waiting_keys_.empty()
                       ? 0
                       : std::min(last_read_ns_ + kReadIntervalNs, decoder_.deadline_ns());
    return d;
}

void TerminalConsole::hang_up() {
    // Nothing can be drawn or read any more; what is left is to let go.
    if (loop_) loop_->remove_fd(in_fd_);
    clear_terminal_restore();
    mode_ = Mode::Suspended;
    shutdown();
}

ChildStdio TerminalConsole::child_stdio() const {
    // Gone (hung up, shut down): nothing of it, and nothing of the door's.
    if (mode_ == Mode::Closed) return {-1, -1, -1, false, false};
    // A terminal that is not the process's controlling one becomes the
    // child's own.
    bool own = is_controlling_terminal();
    return {in_fd_, out_fd_, out_fd_, !own, own};
}

bool TerminalConsole::is_controlling_terminal() const {
    pid_t sid = tcgetsid(in_fd_);
    return sid >= 0 && sid == getsid(0);
}

void TerminalConsole::suspend() {
    if (mode_ != Mode::Active) return;
    child_has_terminal_ = true;
    if (loop_) loop_->set_events(in_fd_, 0);
    decoder_.reset();
    set_term(screen_);
    endwin();
    if (have_saved_in_) tcsetattr(in_fd_, TCSADRAIN, &saved_in_);
    if (have_saved_out_) tcsetattr(out_fd_, TCSADRAIN, &saved_out_);
    clear_terminal_restore();
    mode_ = Mode::Suspended;
}

void TerminalConsole::resume() {
    if (mode_ != Mode::Suspended) return;
    pc::poke();  // keys are read again from the next safe point on
    child_has_terminal_ = false;
    // A job-control shell made itself the terminal's foreground; the door
    // takes it back, as a shell does when a job ends.
    if (is_controlling_terminal() && tcgetpgrp(in_fd_) != getpgrp()) tcsetpgrp(in_fd_, getpgrp());
    if (shutdown_pending_) {
        shutdown();
        return;
    }
    set_term(screen_);
    // The child may have changed the modes and the size: set ours again.
    reset_prog_mode();
    take_input_modes();
    fit_window();
    arm_signal_restore();
    mode_ = Mode::Active;
    if (loop_) loop_->set_events(in_fd_, POLLIN);
    listening_ = true;
    redraw_all_ = true;
    cursor_shown_ = -1;
    if (last_video_) draw(*last_video_, true);
}

void TerminalConsole::shutdown() {
    if (mode_ == Mode::Closed) return;
    TerminalFromBackground background;
    if (child_has_terminal_) {
        // The child's modes are not ours to change under it: the terminal is
        // put back once the child has ended.
        shutdown_pending_ = true;
        return;
    }
    bool was_active = mode_ == Mode::Active;
    if (loop_) loop_->remove_fd(in_fd_);
    clear_terminal_restore();
    // Given back at a stop and not taken since: it is the user's as it is.
    if (take_continued()) retake_pending_ = true;
    bool ours = !retake_pending_;
    if (screen_) {
        set_term(screen_);
        if (was_active && ours) endwin();
        delscreen(screen_);
        screen_ = nullptr;
    }
    if (ours && have_saved_in_) tcsetattr(in_fd_, TCSADRAIN, &saved_in_);
    if (ours && have_saved_out_) tcsetattr(out_fd_, TCSADRAIN, &saved_out_);
    if (ours && was_active && last_video_ && leave_page_) leave_page_on_terminal(*last_video_);
    // Our FILEs hold our own descriptors (duplicates for the process's terminal).
    if (out_file_) fclose(static_cast<FILE*>(out_file_));
    if (in_file_) fclose(static_cast<FILE*>(in_file_));
    out_file_ = in_file_ = nullptr;
    mode_ = Mode::Closed;
}

}  // namespace host
