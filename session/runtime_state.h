// The runtime's process-wide state, gathered in one object. Each folder's
// struct keeps its own name (session, term, serial, ...): those are
// references into `runtime`, declared beside their structs. Everything
// starts from the initial values given in the structs' definitions; a fresh
// state is one assignment, `runtime = RuntimeState{};`.
#pragma once

#include <cstdint>

#include "clock/clock.h"
#include "clock/watchdog.h"
#include "console/console.h"
#include "dropfiles/line_dropfile.h"
#include "dropfiles/pcboard_sys.h"
#include "serial/serial.h"
#include "session/record.h"
#include "term/term.h"

struct RuntimeState {
    SessionRecord session;
    TermState term;
    PcbFile pcbfile;
    LineDropfile linefile;
    Status status;
    SerialState serial;
    WatchdogState watchdog;
    ClockState clock_state;
    ChatState chat;
};

extern RuntimeState runtime;
