#include "host/boot.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/com_ports.h"
#include "host/event_loop.h"
#include "host/headless_console.h"
#include "host/signals.h"
#include "host/terminal_console.h"

namespace host {

namespace {
// Never destroyed: signal handlers and exit hooks use them until the very end.
pc::HostClock* the_clock = nullptr;
EventLoop* the_loop = nullptr;
pc::Machine* the_machine = nullptr;
pc::Console* the_console = nullptr;
SignalWatch* the_signal_watch = nullptr;

pc::Console* make_console(EventLoop& loop) {
    const char* setting = getenv("TARNWELL_CONSOLE");
    std::string error;
    if (setting && std::string(setting) == "none") return new HeadlessConsole();
    if (setting && *setting) {
        if (auto c = TerminalConsole::open_device(setting, &loop, &error)) return c.release();
        fprintf(stderr, "tarnwell: console %s: %s; running without a local screen\n", setting,
                error.c_str());
        return new HeadlessConsole();
    }
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
        if (auto c = TerminalConsole::open_own(STDIN_FILENO, STDOUT_FILENO, &loop, &error))
            return c.release();
        fprintf(stderr, "tarnwell: %s; running without a local screen\n", error.c_str());
    }
    return new HeadlessConsole();
}

// A plain exit() or a return from main() still gives the terminal back.
void shut_down_console() {
    if (the_console) the_console->shutdown();
}

// Where the caller's links are set up (COM ports on their endpoints).
void configure_links(pc::Machine& machine, EventLoop& loop) {
    (void)machine;
    (void)loop;
    if (auto e = configure_com_ports(machine, loop); !e.empty()) com_ports_failed(machine, e);
}

}  // namespace

pc::HostClock& host_clock() {
    if (!the_clock) std::abort();
    return *the_clock;
}

EventLoop& event_loop() {
    if (!the_loop) std::abort();
    return *the_loop;
}

void boot() {
    if (the_machine) return;
    the_clock = new pc::HostClock();
    the_loop = new EventLoop();
    the_clock->set_waiter(the_loop);
    // Before the terminal is taken, so the terminal library leaves the signals to us.
    install_signal_handlers(the_loop);

    the_machine = new pc::Machine(*the_clock);
    pc::set_machine(the_machine);
    the_signal_watch = new SignalWatch();
    the_machine->add_source(the_signal_watch);

    the_console = make_console(*the_loop);
    // The machine's exit() draws the last page and calls the console's shutdown().
    the_machine->set_console(the_console);
    std::atexit(&shut_down_console);

    configure_links(*the_machine, *the_loop);
}

}  // namespace host
