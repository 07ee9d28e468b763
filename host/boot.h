// Brings up the real machine for the door program: the host clock, the event
// loop it waits on, the machine, the console and the signal handlers. The
// door's main() calls boot() once, before anything touches the machine.
#pragma once

#include "host/host_clock.h"
#include "pc/machine.h"

namespace host {

class EventLoop;

// Console choice, from TARNWELL_CONSOLE: "none" runs headless; a path names
// the terminal device to draw on; unset means the terminal on standard input
// and output when both are terminals, else headless. The caller's line (a
// COM port on stdio, or on the same device) is never the console: headless
// then, unless TARNWELL_CONSOLE names another terminal.
// `dropfile_path`, the door's argument: a DOOR32.SYS there may name the
// caller's line (see door32_line.h).
void boot(const char* dropfile_path = nullptr);

// What boot() made; they live until the process ends. Valid only after boot().
HostClock& host_clock();
EventLoop& event_loop();

}  // namespace host
