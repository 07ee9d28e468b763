// The local status line on the two bottom rows and the sysop's keys.
#pragma once

#include <cstdint>

struct Status {
    int16_t status_page = 1;  // 1 caller, 2 help, 3 com port, 5 sysop mark, 6 blank
    int16_t status_busy = 0;  // 1 while a page is being drawn
    char status_line1[81] = {};
    char status_line2[81] = {};
    int16_t sysop_mark = 3;  // 0 "N", 1 "X", 3 none pending
};
extern Status status;

// The refresh of the caller page; clears status_refresh in every case.
void update_status();
// Blanks both status rows; clears status_refresh.
void clear_status();
// Acts on a local extended key (scan code in the high byte): 1 handled, 0 not.
int16_t sysop_key(uint16_t code);
