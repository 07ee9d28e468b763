// State of the terminal layer: the local text attribute, the scroll window
// that keeps the status rows out of the text area, and the last local key.
#pragma once

#include <cstdint>

struct TermState {
    // Attribute of printable characters written as cells; the video hook
    // also stores the attribute of every BIOS cell write here.
    uint8_t text_attr = 0x07;

    // The scrolling window, BIOS rows and columns. Rows 23-24 carry the
    // status line; window_bottom is 24 while the whole screen is open.
    // The video and DOS hooks read window_bottom, so it is stored with
    // interrupts disabled.
    uint8_t window_top = 0;
    uint8_t window_left = 0;
    uint8_t window_right = 79;
    uint8_t window_bottom = 22;

    // The last local key read by keystat: its character (CR for an extended
    // key), 0 when there was none.
    int16_t local_key = 0;
    // 1 when that key was an extended (function or cursor) key.
    int16_t extended_key = 0;

    // get_nextpar has begun splitting the current command line, and where
    // its next call goes on scanning.
    int16_t nextpar_started = 0;
    int16_t nextpar_pos = 0;
};

extern TermState& term;  // in the runtime's state (session/runtime_state.h)
