#include "console/console.h"

#include "session/record.h"

Status status;

// The status rows are drawn by the status line once it exists; until then
// they stay blank and these keep only the flags the rest of the door relies on.

void update_status() {
    if (status.status_busy == 0 && session.display == 1) {
        status.status_page = 1;
        status.status_busy = 0;
    }
    session.status_refresh = 0;
}

void clear_status() {
    if (session.display == 1 && status.status_busy == 0) {
        status.status_line1[0] = 0;
        status.status_line2[0] = 0;
        session.status_refresh = 0;
        status.status_busy = 0;
    }
}

// The sysop's keys act once the status line and the shell exist; until then
// every key is left to the caller of this.
int16_t sysop_key(uint16_t code) {
    (void)code;
    return 0;
}
