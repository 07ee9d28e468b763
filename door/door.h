// The closed-door program: tells the caller the door is closed, shows the
// closed-door screen for a while, and sends the caller back to the board.
// Built on the door author's contract like any other door.
#pragma once

#include <tarnwell/door.h>

// Shows the closed-door screen, or ends the process when the session is
// already being dropped.
void down();
