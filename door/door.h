// The closed-door program: tells the caller the door is closed, shows the
// closed-door screen for a while, and sends the caller back to the board.
#pragma once

#include <cstdint>

// The door's display name, shown on the local status line.
extern char progname[21];
// The caller's page length, kept aside while the screen is shown unpaged.
extern uint8_t& real_page_length;  // in the runtime's state (session/runtime_state.h)

// The program: open, closed-door screen, close, exit. Never returns; it ends
// through exit_process.
[[noreturn]] int door_main(int argc, char** argv);
// Shows the closed-door screen, or ends the process when the session is
// already being dropped.
void down();
