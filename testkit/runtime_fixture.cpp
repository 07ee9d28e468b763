#include "testkit/runtime_fixture.h"

#include "clock/clock.h"
#include "clock/watchdog.h"
#include "console/console.h"
#include "dropfiles/line_dropfile.h"
#include "dropfiles/pcboard_sys.h"
#include "pc/pc.h"
#include "serial/serial.h"
#include "session/record.h"
#include "term/term.h"

// Each runtime folder's state struct is assigned afresh here.
void reset_runtime() {
    term = TermState{};
    session = SessionRecord{};
    pcbfile = PcbFile{};
    linefile = LineDropfile{};
    timekeeping = Timekeeping{};
    status = Status{};
    serial = SerialState{};
    watchdog = WatchdogState{};
}

void release_session_blocks() {
    heap_free(session.dropfile_image);
    heap_free(session.file_buffer);
    heap_free(session.conferences);
    session.dropfile_image = nullptr;
    session.file_buffer = nullptr;
    session.conferences = nullptr;
}
