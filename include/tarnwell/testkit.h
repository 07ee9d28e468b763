// Tarnwell's test kit: a door run to its end inside a test, on a virtual PC
// whose clock jumps to the next event, so minutes of door time take
// milliseconds and every run is the same run.
//
// Link Tarnwell::testkit (not Tarnwell::door, which brings its own main())
// with the door's own sources and a test framework. The pieces, all in
// tarnwell::testkit:
//
//   RuntimePc pc;                 the machine: virtual clock (starting at a
//                                 date and time of the test's choice), the
//                                 local keyboard and screen, a fresh
//                                 directory as the current one, and the
//                                 runtime's state at its initial values.
//                                 One alive at a time: a RuntimePc is a process
//   Caller caller(pc);            a caller on COM1 who reacts:
//                                 caller.expect("Your choice: ").send("3\r");
//                                 caller.failure() after the run ("" when met);
//                                 caller.screen(): what their terminal shows
//   ScriptedPort com1(pc, 1);     a caller whose bytes are fixed in advance:
//                                 com1.line.send_at(t, bytes), received_text()
//                                 / received() (every byte with the time it
//                                 left), carrier_at, cts_at, dtr()
//   pc.type_at(t, "text")         local keys; pc.key_at(t, keys::F8) for the
//                                 sysop's keys; pc.keys_waiting("Y\r") typed
//                                 before the door starts; pc.ctrl_break_at(t)
//   pc.at(t, [&] { ... })         test code at a virtual time mid-session
//   pc.row(r), pc.attr(r, c),     the local screen as text and cells (rows 0-24;
//   pc.local_screen()             23-24 are the status line), at any moment
//   pc.set_env(name, value)       the environment the door sees (COMSPEC ...)
//   pc.write_file(name, bytes)    files in the door's directory, e.g. a drop
//                                 file: pcboard_sys(CurrentLayout{...}),
//                                 pcboard_sys(OlderLayout{...}),
//                                 door32_sys(Door32Fields{...}),
//                                 dorinfo_def(DorinfoFields{...}),
//                                 callinfo_bbs(CallinfoFields{...}),
//                                 door_sys(DoorSysFields{...})
//   run_door(pc, {"door", "PCBOARD.SYS"})
//                                 door_main to its end, once per RuntimePc;
//                                 its exit code
//
// Times are nanoseconds of virtual time: 2 * kSec, 250 * kMs. A test that
// wants the runtime fresh again makes a new RuntimePc (after the old one
// went). The door's own static variables are the door's: the kit does not
// reset them between tests.
#pragma once

#include <cstdint>
#include <string>

#include "dropfiles/pcboard_sys.h"
#include "testkit/caller.h"
#include "testkit/door32_file.h"
#include "testkit/door_runner.h"
#include "testkit/dropfile_texts.h"
#include "testkit/harness.h"
#include "testkit/pcboard_images.h"
#include "testkit/runtime_fixture.h"
#include "testkit/screen.h"
#include "testkit/scripted_line.h"

namespace tarnwell::testkit {

using namespace ::testing_pc;
using ::door_test::last_line;
using ::door_test::run_door;
using ::pcb_test::CurrentLayout;
using ::pcb_test::OlderLayout;
using ::pcb_test::word_at;

// PCBOARD.SYS (128 bytes) from its fields. The current layout's defaults
// are a local session of a graphics caller with 45 minutes left; a caller
// on a COM port: baud_rate = "38400" (any text without an L), port = '1'.
// The older layout (no event fields, times in floating point) is the other.
inline std::string pcboard_sys(const CurrentLayout& fields) {
    return ::pcb_test::image(fields);
}
inline std::string pcboard_sys(const OlderLayout& fields) {
    return ::pcb_test::image(fields);
}

// Byte positions of PCBOARD.SYS (current layout) a door's test may look at
// after the write-back: the runtime's own names for them.
constexpr size_t kPcbMinutesLeftAt = ::kPcbMinLeftAt;
using ::kPcbCreditAt;

// Local key words (scan code high, character low) for VirtualPc::key_at.
namespace keys {
constexpr uint16_t Enter = 0x1C0D;
constexpr uint16_t Esc = 0x011B;
constexpr uint16_t Backspace = 0x0E08;
constexpr uint16_t F1 = 0x3B00, F2 = 0x3C00, F3 = 0x3D00, F4 = 0x3E00, F5 = 0x3F00;
constexpr uint16_t F6 = 0x4000, F7 = 0x4100, F8 = 0x4200, F9 = 0x4300, F10 = 0x4400;
// Alt with a letter: its scan code in the high byte, 0 low (Alt-C 2E00h).
constexpr uint16_t alt(char letter) {
    constexpr uint8_t kScan[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                   0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                   0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    char l = letter >= 'a' && letter <= 'z' ? char(letter - 'a' + 'A') : letter;
    return l >= 'A' && l <= 'Z' ? uint16_t(kScan[l - 'A'] << 8) : 0;
}
constexpr uint16_t AltC = alt('C'), AltH = alt('H'), AltN = alt('N'), AltX = alt('X');
constexpr uint16_t Up = 0x4800, Down = 0x5000, Left = 0x4B00, Right = 0x4D00;
}  // namespace keys

}  // namespace tarnwell::testkit
