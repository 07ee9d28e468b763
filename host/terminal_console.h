// The sysop's screen and keyboard on a real terminal: the 80x25 page drawn
// with ncursesw (code page 437 glyphs as Unicode, the 16 PC colours, blink,
// the BIOS cursor), and the terminal's key bytes decoded into BIOS key words.
// While a child program runs the terminal is handed to it; shutdown() leaves
// the terminal as it was found.
#pragma once

#include <termios.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host/child_terminal.h"
#include "host/key_decoder.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/video.h"

struct screen;  // ncurses' SCREEN

namespace host {

class EventLoop;

class TerminalConsole : public pc::Console, public ChildTerminal {
   public:
    // The terminal device at `path` (another terminal than the process's own).
    static std::unique_ptr<TerminalConsole> open_device(const std::string& path, EventLoop* loop,
                                                        std::string* error);
    // The process's own terminal: keys from `in_fd`, the screen on `out_fd`.
    static std::unique_ptr<TerminalConsole> open_own(int in_fd, int out_fd, EventLoop* loop,
                                                     std::string* error);
    ~TerminalConsole() override;
    TerminalConsole(const TerminalConsole&) = delete;
    TerminalConsole& operator=(const TerminalConsole&) = delete;

    void present(const pc::Video& video) override;
    void bell() override;
    void suspend() override;
    void resume() override;
    void shutdown() override;
    ChildStdio child_stdio() const override;
    // Reads the keys that have arrived and puts them in the BIOS ring.
    void advance(pc::Machine& m, uint64_t now_ns) override;
    Due due() const override;

    // Drawing and reading keys (not suspended, not shut down, not hung up).
    bool active() const { return mode_ == Mode::Active; }
    // Colours the terminal gives us: 16, 8, or 0 (attributes only).
    int colours() const { return colours_; }
    int input_fd() const { return in_fd_; }
    // Whether `fd` is the terminal this console draws on.
    bool draws_on(int fd) const;
    // The last page is left on the terminal as plain text at shutdown (so the
    // sysop still sees how the session ended) unless this says otherwise:
    // a failed start is said on standard error instead, once, when that is
    // this same terminal.
    void leave_page_at_shutdown(bool leave) { leave_page_ = leave; }

   private:
    enum class Mode { Active, Suspended, Closed };

    TerminalConsole(int in_fd, int out_fd, bool owns_fds, EventLoop* loop);
    bool start(std::string* error);
    void take_input_modes();
    void setup_colours();
    void arm_signal_restore();
    void fit_window();
    void draw(const pc::Video& video, bool everything);
    void leave_page_on_terminal(const pc::Video& video);
    void hang_up();
    void feed_ring(pc::Keyboard& keyboard);
    bool is_controlling_terminal() const;

    int in_fd_;
    int out_fd_;
    bool owns_fds_;
    EventLoop* loop_;
    struct screen* screen_ = nullptr;
    void* in_file_ = nullptr;  // FILE*
    void* out_file_ = nullptr;
    termios saved_in_{};
    termios saved_out_{};
    bool have_saved_in_ = false;
    bool have_saved_out_ = false;

    Mode mode_ = Mode::Closed;
    bool child_has_terminal_ = false;  // between suspend() and resume()
    bool shutdown_pending_ = false;    // asked for while the child had it
    int colours_ = 0;
    bool many_pairs_ = false;
    KeyDecoder decoder_;
    std::vector<uint16_t> keys_;
    static constexpr size_t kMaxWaitingKeys = 4096;
    std::deque<uint16_t> waiting_keys_;  // decoded, not yet in the BIOS ring
    pc::Keyboard* keyboard_ = nullptr;
    bool listening_ = true;  // the loop watches the terminal for keys
    uint64_t last_read_ns_ = 0;

    const pc::Video* last_video_ = nullptr;
    bool leave_page_ = true;
    uint64_t drawn_generation_ = 0;
    bool redraw_all_ = true;
    // Stopped and continued: the terminal was given back at the stop, and is
    // taken again (modes, the page) only in the foreground; until then the
    // door neither draws nor reads there, which from the background would
    // stop it again.
    bool retake_pending_ = false;
    bool retake_terminal();
    std::array<pc::Video::Cell, pc::Video::kCols * pc::Video::kRows> drawn_{};
    int cursor_shown_ = -1;
};

}  // namespace host
