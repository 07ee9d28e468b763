// The sysop's keys: what each local function key does while the door takes
// input. The shell, the exit, the screen switch, the status pages and the
// chat act with every drop file; the keys that change the board's drop-file
// flags only where there is a PCBoard drop file to carry them back.
#include "console/console.h"

#include "session/record.h"

namespace {

constexpr uint16_t kF3 = 0x3D00;
constexpr uint16_t kF4 = 0x3E00;
constexpr uint16_t kF5 = 0x3F00;
constexpr uint16_t kF7 = 0x4100;
constexpr uint16_t kF8 = 0x4200;
constexpr uint16_t kF9 = 0x4300;
constexpr uint16_t kAltH = 0x2300;
constexpr uint16_t kAltN = 0x3100;
constexpr uint16_t kAltX = 0x2D00;
constexpr uint16_t kAltC = 0x2E00;

}  // namespace

int16_t sysop_key(uint16_t code) {
    switch (code) {
        case kF5:
            sysop_shell();
            return 1;
        case kF8:
            session.sysop_exit = 1;
            session.DUMP_USER = 1;
            return 1;
        case kF9:
            toggle_display();
            return 1;
        default:
            break;
    }
    // Any other key ends a pending mark selection before it is looked at.
    status.sysop_mark = 3;
    if (code == kAltH) {
        status_next();
        return 1;
    }
    // The chat needs no drop-file flag: it works with every drop file.
    if (code == kAltC) {
        sysop_chat();
        return 1;
    }
    if (session.GAP == 1 || session.WILDCAT == 1) return 0;
    switch (code) {
        case kAltX:
            status_set_mark(1);
            return 1;
        case kAltN:
            status_set_mark(0);
            return 1;
        case kF3:
            toggle_printer();
            return 1;
        case kF7:
            toggle_callalarm();
            return 1;
        case kF4:
            toggle_pagebell();
            return 1;
        default:
            return 0;
    }
}
