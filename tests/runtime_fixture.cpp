#include "tests/runtime_fixture.h"

#include "clock/clock.h"
#include "clock/watchdog.h"
#include "console/console.h"
#include "dropfiles/line_dropfile.h"
#include "dropfiles/pcboard_sys.h"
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
