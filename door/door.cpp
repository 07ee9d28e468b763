#include "door/door.h"

#include <cstring>

#include "pc/pc.h"
#include "session/record.h"
#include "session/session.h"
#include "term/display.h"
#include "term/output.h"

char progname[21] = "TARNWELL Ver 1.0";
uint8_t real_page_length = 0;
const char door_about[] =
    "A BBS door that tells the caller it is closed: it shows DOOR.QRT, or\n"
    "DOORG.QRT to ANSI callers, from the current directory for 12 seconds and\n"
    "sends the caller back to the board.\n";

namespace {
constexpr uint16_t kShowingMs = 12000;
}  // namespace

int door_main(int argc, char** argv) {
    session.FORCEOFFHOOK = 1;
    session.USERSFILE = 0;

    // Without an argument the reader is given an empty name and reports it.
    static char no_path[1] = "";
    open_door(argc > 1 && argv[1] ? argv[1] : no_path, nullptr, nullptr);

    real_page_length = session.page_length;
    session.page_length = 0;
    std::strcpy(session.logoff_msg, "Now UNFORTUNATELY back to the BBS..");
    down();
    session.page_length = real_page_length;
    close_door();
    exit_process(0);
}

void down() {
    if (session.DUMP_USER == 1) {
        close_door();
        exit_process(1);
    }
    display_file(session.graphics != 0 ? "DOORG.QRT" : "DOOR.QRT");
    // A caller who has gone, or a sysop who sent them back, does not hold
    // the node for the rest of the showing time.
    delay_until_set(kShowingMs, session.DUMP_USER);
    newline();
}
