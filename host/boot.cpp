#include "host/boot.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/caller_line.h"
#include "host/com_ports.h"
#include "host/cp437.h"
#include "host/door32_line.h"
#include "host/event_loop.h"
#include "host/headless_console.h"
#include "host/process_child.h"
#include "host/signals.h"
#include "host/standard_descriptors.h"
#include "host/terminal_console.h"
#include "host/usage.h"
#include "pc/dos.h"
#include "pc/video.h"

extern char** environ;

namespace host {

namespace {
// Never destroyed: signal handlers and exit hooks use them until the very end.
HostClock* the_clock = nullptr;
EventLoop* the_loop = nullptr;
pc::Machine* the_machine = nullptr;
pc::Console* the_console = nullptr;
SignalWatch* the_signal_watch = nullptr;
bool the_argument_missing = false;
std::string* the_door32_error = nullptr;
// The drop file's path as given: the runtime upper-cases its copy in place.
std::string* the_dropfile_path = nullptr;
ProcessChild* the_child = nullptr;
ComPorts* the_com_ports = nullptr;

// A note for the sysop before there is a screen; never onto the caller's line.
void console_note(const std::string& text) {
    if (!is_caller_line(STDERR_FILENO))
        fprintf(stderr, "%s: %s\n", program_name().c_str(), text.c_str());
}

pc::Console* make_console(EventLoop& loop) {
    const char* setting = getenv("TARNWELL_CONSOLE");
    std::string error;
    if (setting && std::string(setting) == "none") return new HeadlessConsole();
    if (setting && *setting) {
        // The local screen is never drawn on the caller's line.
        if (is_caller_line(std::string(setting))) {
            console_note(std::string("console ") + setting +
                         " is the caller's line; running without a local screen");
            return new HeadlessConsole();
        }
        if (auto c = TerminalConsole::open_device(setting, &loop, &error)) return c.release();
        console_note(std::string("console ") + setting + ": " + error +
                     "; running without a local screen");
        return new HeadlessConsole();
    }
    // The terminal we were started on, unless the caller is on it.
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && !is_caller_line(STDIN_FILENO) &&
        !is_caller_line(STDOUT_FILENO)) {
        if (auto c = TerminalConsole::open_own(STDIN_FILENO, STDOUT_FILENO, &loop, &error))
            return c.release();
        console_note(error + "; running without a local screen");
    }
    return new HeadlessConsole();
}

// The process's environment, as DOS hands it to the programs it runs.
std::vector<std::string> process_environment() {
    std::vector<std::string> variables;
    for (char** e = environ; e && *e; ++e) variables.emplace_back(*e);
    return variables;
}

// A plain exit() or a return from main() still gives the terminal back.
void shut_down_console() {
    if (the_console) the_console->shutdown();
}

void tell_sysop_about_ports() {
    if (the_com_ports) the_com_ports->tell_sysop_at_exit();
}

// The text of the scrolling window's row `row`, trailing blanks removed, as UTF-8.
std::string row_text(const pc::Video& video, int row) {
    std::string out;
    size_t kept = 0;
    for (int col = 0; col < pc::Video::kCols; ++col) {
        uint8_t ch = video.cell(row, col).ch;
        char32_t c = ch == 0 ? U' ' : cp437_to_unicode(ch);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
        if (c != U' ') kept = out.size();
    }
    out.resize(kept);
    return out;
}

// A door that could not start (exit code 1) says why on the local screen;
// a board without one logs standard error, so the reason goes there too,
// one line: the last text above the status rows.
void report_failed_start() {
    if (!the_machine || the_machine->exit_code() != 1 || is_caller_line(STDERR_FILENO)) return;
    const pc::Video& video = the_machine->video();
    for (int row = std::min(video.cursor_row(), 22); row >= 0; --row) {
        std::string text = row_text(video, row);
        size_t start = text.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        std::string why = text.substr(start);
        // The sysop's log names the file as it is named on this machine.
        if (the_dropfile_path && !the_dropfile_path->empty()) {
            std::string shown = *the_dropfile_path;
            for (char& c : shown) c = char(std::toupper(static_cast<unsigned char>(c)));
            size_t at = why.rfind(shown);
            if (at != std::string::npos) why.replace(at, shown.size(), *the_dropfile_path);
        }
        if (the_argument_missing)
            why += " (no drop file was named; " + program_name() + " --help tells more)";
        fprintf(stderr, "%s: %s\n", program_name().c_str(), why.c_str());
        return;
    }
}

// Where the caller's links are set up (COM ports on their endpoints).
void configure_links(pc::Machine& machine, EventLoop& loop) {
    the_com_ports = new ComPorts();
    // Said once the console has given the terminal back.
    std::atexit(&tell_sysop_about_ports);
    // A way out that skips the machine's exit still gives terminal lines their modes.
    std::atexit(&restore_lines_now);
    if (the_door32_error && !the_door32_error->empty())
        the_com_ports->fail(machine, *the_door32_error);
    if (auto e = the_com_ports->configure(machine, loop); !e.empty())
        the_com_ports->fail(machine, e);
    // From here on the session's own failures are the ones to report; a
    // setting that failed above has said so itself.
    std::atexit(&report_failed_start);
}

}  // namespace

HostClock& host_clock() {
    if (!the_clock) std::abort();
    return *the_clock;
}

EventLoop& event_loop() {
    if (!the_loop) std::abort();
    return *the_loop;
}

void boot(const char* dropfile_path) {
    if (the_machine) return;
    // Before anything of ours is opened: nothing of ours may take 0, 1 or 2.
    reserve_standard_descriptors();
    the_clock = new HostClock();
    the_loop = new EventLoop();
    the_clock->set_waiter(the_loop);
    // Before the terminal is taken, so the terminal library leaves the signals to us.
    install_signal_handlers(the_loop);

    the_machine = new pc::Machine(*the_clock);
    pc::set_machine(the_machine);
    the_machine->dos().set_environment(process_environment());
    the_child = new ProcessChild(*the_machine);
    the_machine->set_child(the_child);
    // Before anything looks at the COM settings: the console keeps off the
    // caller's line, and the links are made from them.
    the_door32_error = new std::string(take_door32_line(*the_machine, dropfile_path));
    the_argument_missing = dropfile_path == nullptr;
    the_dropfile_path = new std::string(dropfile_path ? dropfile_path : "");
    the_signal_watch = new SignalWatch();
    the_machine->add_source(the_signal_watch);

    the_console = make_console(*the_loop);
    // The machine's exit() draws the last page and calls the console's shutdown().
    the_machine->set_console(the_console);
    std::atexit(&shut_down_console);

    configure_links(*the_machine, *the_loop);
}

}  // namespace host
