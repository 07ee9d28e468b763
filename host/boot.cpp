#include "host/boot.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/attach_dir.h"
#include "host/attach_server.h"
#include "host/caller_line.h"
#include "host/com_ports.h"
#include "host/door32_line.h"
#include "host/event_loop.h"
#include "host/fan_out_console.h"
#include "host/headless_console.h"
#include "host/process_child.h"
#include "host/session_recorder.h"
#include "host/signals.h"
#include "host/standard_descriptors.h"
#include "host/terminal_console.h"
#include "host/usage.h"
#include "pc/dos.h"

extern char** environ;

namespace host {

namespace {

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

// Everything boot() makes for the process, owned in one place. Its parts
// are made in the order they need one another (the constructor and
// configure_links()), and the process's end is end(): one hook, its steps
// in one written order. A part added to the host is made here and, if it
// has something to do at the end, gets its step in end().
class BootedHost {
   public:
    explicit BootedHost(const char* dropfile_path);
    BootedHost(const BootedHost&) = delete;
    BootedHost& operator=(const BootedHost&) = delete;

    // The caller's links (COM ports on their endpoints); a failed setting
    // ends the process.
    void configure_links();
    // Run once, by exit(), however the process ends: the machine's exit(), a
    // return from main() or a plain exit().
    void end();

    HostClock clock;
    EventLoop loop;

   private:
    void report_failed_start();
    // The line report_failed_start() writes on standard error; "" for none.
    std::string failed_start_line();
    void share_page();

    pc::Machine machine_;
    ProcessChild child_;
    SignalWatch signal_watch_;
    // The local console, and the console the machine draws on: the local
    // one with the attach socket and the recording beside it.
    std::unique_ptr<pc::Console> local_console_;
    std::unique_ptr<FanOutConsole> console_;
    std::unique_ptr<AttachServer> attach_server_;
    std::unique_ptr<SessionRecorder> recorder_;
    ComPorts com_ports_;
    // Why the caller's line a DOOR32.SYS names cannot be used ("" when it can).
    std::string door32_error_;
    bool argument_missing_;
    // Once the links are set up, the session's own failures are the ones to
    // report; a setting that failed before has said so itself.
    bool report_failed_start_ = false;
};

// The one host of the process, made by boot(). Never destroyed: the signal
// handlers and the end of the process use it to the very last moment.
BootedHost* the_host = nullptr;

BootedHost::BootedHost(const char* dropfile_path)
    : machine_(clock), child_(machine_), argument_missing_(dropfile_path == nullptr) {
    clock.set_waiter(&loop);
    // Before the terminal is taken, so the terminal library leaves the signals to us.
    install_signal_handlers(&loop);

    pc::set_machine(&machine_);
    machine_.dos().set_environment(process_environment());
    machine_.set_child(&child_);
    // Before anything looks at the COM settings: the console keeps off the
    // caller's line, and the links are made from them.
    door32_error_ = take_door32_line(machine_, dropfile_path);
    machine_.add_source(&signal_watch_);

    local_console_.reset(make_console(loop));
    share_page();
    // The machine's exit() draws the last page and calls the console's shutdown().
    machine_.set_console(console_.get());
    // Before the console shuts down: a start that failed is told on standard
    // error, so a terminal that is both the local screen and standard error
    // keeps that one line, not the page's copy of it as well.
    machine_.add_shutdown_hook([this] {
        auto* terminal = dynamic_cast<TerminalConsole*>(local_console_.get());
        bool told = !failed_start_line().empty() || com_ports_.failed();
        if (terminal && told && !is_caller_line(STDERR_FILENO) && terminal->draws_on(STDERR_FILENO))
            terminal->leave_page_at_shutdown(false);
    });
}

// The local page served to attachers (TARNWELL_ATTACH) and recorded
// (TARNWELL_RECORD), beside the local console. Neither may stop the door: a
// directory that will not do is one line for the sysop, and the door runs on.
void BootedHost::share_page() {
    console_ = std::make_unique<FanOutConsole>(local_console_.get());
    if (std::string dir = attach_directory(); !dir.empty()) {
        if (std::string why = check_attach_directory(dir, true); !why.empty()) {
            console_note("not serving the local screen: " + why);
        } else {
            attach_server_ = std::make_unique<AttachServer>(machine_, &loop, dir);
            attach_server_->set_note(console_note);
            attach_server_->set_in_shell([this] { return child_.running(); });
            console_->add_watcher(attach_server_.get());
        }
    }
    if (const char* dir = getenv("TARNWELL_RECORD"); dir && *dir) {
        recorder_ = std::make_unique<SessionRecorder>(machine_, dir);
        recorder_->set_note(console_note);
        console_->add_watcher(recorder_.get());
    }
}

void BootedHost::configure_links() {
    if (!door32_error_.empty()) com_ports_.fail(machine_, door32_error_);
    if (auto e = com_ports_.configure(machine_, loop); !e.empty()) com_ports_.fail(machine_, e);
    report_failed_start_ = true;
}

void BootedHost::end() {
    // 1. Why a door that could not start did not, for a board that logs
    //    standard error.
    //    A port whose line could not be had (when the door opened it) has
    //    said so itself.
    if (report_failed_start_ && !com_ports_.failed()) report_failed_start();
    // 2. A way out that skips the machine's exit still gives terminal lines
    //    their modes.
    restore_lines_now();
    // 3. What the sysop is still to be told about the ports; said once the
    //    machine's exit has given the terminal back.
    com_ports_.tell_sysop_at_exit();
    // 4. A plain exit() or a return from main() still gives the terminal back;
    //    the attachers get the last page and the attach socket goes.
    console_->shutdown();
}

// A door that could not start (exit code 1) says why on the local screen;
// a board without one logs standard error, so the reason the door handed
// over where it arose (set_exit_reason) goes there too, in one line.
void BootedHost::report_failed_start() {
    if (is_caller_line(STDERR_FILENO)) return;
    if (std::string line = failed_start_line(); !line.empty())
        fprintf(stderr, "%s: %s\n", program_name().c_str(), line.c_str());
}

std::string BootedHost::failed_start_line() {
    const std::string& why = machine_.exit_reason();
    // An end that failed (set_failed_end) says why the same way.
    int code = machine_.exit_code();
    bool failed = code == 1 || (code != 0 && code == machine_.failed_end_code());
    if (!report_failed_start_ || !failed || why.empty()) return "";
    // The runtime saw no carrier at the start; the sysop is told there is no
    // line at all. A failed end keeps its own reason.
    if (std::string empty = com_ports_.empty_port_in_use(); code == 1 && !empty.empty())
        return "the drop file's caller is remote, and " + empty;
    std::string line = why;
    if (argument_missing_)
        return line + " (no drop file was named; " + program_name() + " --help tells more)";
    // What DOS calls "access denied" or "not found", in the host's words.
    const pc::Dos::Refusal& refused = machine_.dos().last_open_refusal();
    const std::string unable = "ERROR: Unable to open: ";
    if (line.rfind(unable, 0) == 0 && !refused.name.empty() &&
        line.compare(unable.size(), std::string::npos, refused.name) == 0)
        line += " (" + refused.why + ")";
    return line;
}

}  // namespace

HostClock& host_clock() {
    if (!the_host) std::abort();
    return the_host->clock;
}

EventLoop& event_loop() {
    if (!the_host) std::abort();
    return the_host->loop;
}

void boot(const char* dropfile_path) {
    if (the_host) return;
    // Before anything of ours is opened: nothing of ours may take 0, 1 or 2.
    reserve_standard_descriptors();
    the_host = new BootedHost(dropfile_path);
    // One hook for the whole end, before anything can end the process.
    std::atexit([] { the_host->end(); });
    the_host->configure_links();
}

}  // namespace host
