// Tarnwell: the door author's contract.
//
// A door program includes this one header and links Tarnwell::door (CMake) or
// `pkg-config --libs tarnwell`. It defines three things of its own (and may
// define door_about, its paragraph for --help):
//
//     char progname[21] = "MYDOOR Ver 1.0";   // right-aligned on the status line
//     uint8_t real_page_length = 0;            // room to keep page_length aside
//     int door_main(int argc, char** argv);    // the program
//
// The kit supplies main(): it brings up the machine the runtime runs on (the
// host clock, the sysop's console, the caller's line named by TARNWELL_COMn,
// the signals) and calls door_main with the command line; `DOOR --help` and
// `DOOR --version` (-h, -V) are answered before that, and any other first
// argument beginning with '-' is refused as a usage error. door_main ends the process
// itself with exit_process, normally right after close_door. A door that
// ends with exit code 1 because it cannot do its work says why first with
// set_exit_reason("...") (pc/pc.h): the real host writes that line on
// standard error, where a board's log has it.
//
// A door's life:
//
//     session.FORCEOFFHOOK = 1;                 // options, before open_door
//     open_door(argv[1], nullptr, nullptr);     // drop file in, line up
//     ... s_puts, input, display_file ...       // the door's work
//     close_door();                             // drop file back, logoff text
//     exit_process(0);
//
// Everything a door does is plain procedures over the process-wide `session`
// record: there is one session per process. Output goes to both sides (the
// caller's line and the sysop's local screen) unless a routine says
// otherwise. Every wait (input, prompts, paging, wait_keypress) gives up when
// session.DUMP_USER becomes 1: the caller dropped carrier, sat idle for five
// minutes, ran out of time, was sent back by the sysop (F8) or the door was
// asked to end (Ctrl-Break, SIGTERM). A door checks DUMP_USER after each wait
// and goes on to close_door; close_door reports the reason once.
#pragma once

#include <cstdint>

#include "pc/pc.h"  // delay, exit_process, set_exit_reason, int86 and Regs, heap_alloc, dos_getenv
#include "session/record.h"  // SessionRecord, UserRecord, `session`

// ---------------------------------------------------------------------------
// Defined by the door program.

// The door's display name (up to 20 characters), right-aligned on the local
// status line. The runtime does nothing else with it.
extern char progname[21];
// Storage a door uses to keep session.page_length aside while it shows a
// file unpaged (set page_length to 0, show, put it back).
extern uint8_t real_page_length;
// The program. argv[1] is normally the drop-file path the board passes.
// It should end through exit_process; a value it returns is the exit code.
int door_main(int argc, char** argv);
// Optional: what the door does, a paragraph for `DOOR --help` (lines of up
// to 78 characters). The kit adds the drop files, the settings and the exit
// codes; without it the paragraph is "A BBS door."
//     extern const char door_about[] = "A one-liner wall for every node.";
extern const char door_about[] __attribute__((weak));

// ---------------------------------------------------------------------------
// The session record.
//
// `session` (session/record.h) holds everything the drop file said about the
// caller (fullname, firstname, alias when the board gives one, graphics,
// emulation as the board wrote it: "ASCII", "ANSI", "Avatar" or "RIP", node,
// baud_rate, page_length, min_left, security_level, ...), the board and the
// sysop, and the
// session-end flags (DUMP_USER, carrier_lost, keyboard_timeout, time_expired,
// sysop_exit). Read any of it after open_door. Before open_door a door may set
// FORCEOFFHOOK (hang up with "ATH1" after a lost carrier) and USERSFILE (read
// the caller's USERS record too); at any time before close_door it may change
// page_length, logoff_msg (the text shown at a normal end), logoff_color and
// error_msg11 (shown instead of "ERROR: Unable to open: NAME" by
// display_file). session.cmdline and session.par hold the last line read by
// get_cmdline and the parameter taken from it.

// ---------------------------------------------------------------------------
// Session open and close.

// Reads the drop file (PCBOARD.SYS, CALLINFO.BBS, a line-per-field file such
// as DOOR.SYS or DORINFOn.DEF, by the name), and the USERS record when
// USERSFILE is 1; opens the caller's COM port, installs the interrupt hooks
// and the watchdog, draws the status line and starts the session clock. The
// path is upper-cased in place. `users_path` is the USERS file; `port_argument`
// may be "PORT:base:irq" to use a UART the COM table does not know (it is also
// looked for in `users_path`). Null counts as empty text. Returns only with
// the session open: a missing or bad drop file is reported on the local
// screen (and, on the real host, in one line on standard error unless that
// is the caller's line), never to the caller, and ends the process with exit
// code 1. A remote session without
// carrier returns with DUMP_USER and carrier_lost already 1.
void open_door(char* path, const char* users_path, const char* port_argument);

// Writes PCBOARD.SYS back (minutes left, credit minutes, the sysop's
// toggles), clears the screen unless the caller is being dropped, prints why
// the session ended ("\r\n\aCARRIER LOST!!" on the local screen only, the
// keyboard timeout, the sysop's request, "time Expired!", or logoff_msg),
// hangs up after a lost carrier when FORCEOFFHOOK is 1, drains the line and
// gives the UART and every vector back. Call it once, last; then exit_process.
void close_door();

// ---------------------------------------------------------------------------
// Output. Local output shows only while session.display is 1 (the sysop's F9);
// the caller's half is dropped in a local session and after a lost carrier.

// Text to both sides. Printable bytes are cells in the current colour on the
// local screen; control bytes act (CR, LF, BS, BEL).
void s_puts(const char* text);
// Text that may hold ANSI sequences: to the caller as it is, locally through
// the console's ANSI driver.
void s_putstd(const char* text);
// Text for the sysop only (the local screen).
void s_putsn(const char* text);
// One character to both sides; nothing at all while display is 0.
void s_putc(uint8_t ch);
// Text to the caller only.
void transmit_data(const char* text);
// Each text in turn through s_puts; the list ends with a null pointer:
//     s_putv("Hello, ", session.firstname, "!", nullptr);
void s_putv(const char* text, ...);

// CR LF to both sides; counts session.linenum.
void newline();
// `n` times "\b \b" to both sides: rubs out n characters before the cursor.
void back_space(int16_t n);
// Colour by index 0-17 (7 is plain white on black, 10 bright green, 12 bright
// red, 14 bright yellow, 15 bright white): the ANSI sequence to a graphics
// caller, the same colour locally. A caller without graphics gets nothing and
// the local screen shows 7; an index out of range is 7.
void color(int16_t index);
// Cursor to row 1-25, column 1-80 on both sides (graphics callers only).
void pos_cursor(int16_t row, int16_t col);
// Clear to the end of the line / clear a whole row (graphics callers only).
void clear_eol();
void clear_row(int16_t row);
// Clears both screens: ESC[2J to a graphics caller, a form feed otherwise.
// Does nothing while the caller is being dropped.
void clr_screen();

// The local screen only (80 x 25; rows 24-25 are the sysop's status line).
void local_putc(uint8_t ch);
void local_puts(const char* text);
void local_putstd(const char* text);        // through the ANSI driver
void put_cell(uint8_t ch);                  // a cell in the current attribute
void set_cursor(int16_t row, int16_t col);  // counted from 1
int16_t cursor_row();                       // counted from 1
int16_t cursor_col();                       // counted from 1
void set_attr(int16_t attr);                // the attribute of local cells
int16_t get_attr();
void full_window();    // the whole screen scrolls (status rows included)
void status_window();  // back to scrolling above the status rows
void clear_screen();   // blanks the local screen; the status line is redrawn

// ---------------------------------------------------------------------------
// Input. Keys come from the local keyboard first, then the caller's line. The
// sysop's keys (F5 shell, F8 send back, F9 screen, Alt-H status pages, F3, F4,
// F7, Alt-N, Alt-X) act wherever the door waits for input.

// The next key from either side, 0 when none; session.key_source says where
// it came from (1 local, 2 caller). A function or cursor key is CR with its
// scan code in the high byte of session.scan_code.
int16_t inkey();
// The next local key only, 0 when none.
int16_t getkey();
// 1 when a local key is waiting and was read (2 for an extended key).
int16_t keystat();
// 1 when the next key (if any) is `k`; any other key is used up.
int16_t check_keypress(int16_t k);
int16_t check_CR();
// 1 when the next key is Ctrl-K or the caller stopped the output.
int16_t check_abort();
// Waits for a key and returns it; 1 when the session is being dropped or for
// an extended key the sysop console did not take. Keeps the clock running.
int16_t wait_keypress();
// Restarts the keyboard-inactivity count (the idle bell and the five-minute
// drop).
void reset_idle();

// The line editor: up to `max` characters (20h-7Eh; others are ignored,
// overflow rings the bell) into `buf`, which holds max + 1 bytes. BS (08h) and
// DEL (7Fh, what telnet clients and Linux terminals send for Backspace) rub
// out the last character.
// Echoes to both sides; Enter ends the line and is not echoed. Returns early,
// with what was typed, when the session is being dropped.
void input(char* buf, int16_t max);
// Sets n bytes of buf to 0.
void purge_buffer(char* buf, int16_t n);
// input(session.cmdline, 128), upper-cased.
void get_cmdline();
// get_cmdline, then back_space(n).
void get_cmdline_raw(int16_t n);
// The next parameter of the command line into session.par (parameters are
// separated by blanks and ";", so a caller can answer several prompts at
// once: "R;NS"). 1 when one was found, 0 when none is left.
int16_t get_nextpar();

// Prompts: the prompt in bright yellow, the hint in bright green, the colour
// in use before restored; the answer is left in session.cmdline, upper-cased.
void prompt_def(const char* prompt, const char* hint);  // shows only
void get_def(const char* prompt, const char* hint);
void get_defn(const char* prompt, const char* hint);  // adds "(Enter=none? "
void get_defen(const char* prompt);                   // hint "(Enter=none? "
void get_defyn(const char* prompt, int16_t yes);      // hint "Enter=yes " or "Enter=no "
// " Press (Enter) to continue: ", waits for Enter, rubs the prompt out.
void force_enter();

// ---------------------------------------------------------------------------
// Files.

// Shows a text or ANSI file to both sides, pausing with "More: " every
// page_length lines (0: never). The caller answers Enter or Y to go on, N to
// stop, NS for the rest nonstop; "NS" typed ahead on the previous prompt's
// line shows it nonstop. Ctrl-K from either side stops it. Returns 1 when the
// file cannot be opened ("\a\r\nERROR: Unable to open: NAME" or error_msg11
// is shown), else 0. Empties the command line. The name is a DOS name: any
// case, backslashes or slashes.
int16_t display_file(const char* name);
// The page prompt on its own: 0 nonstop, 1 go on, 2 stop.
int16_t nomore();

// Files that several nodes share (a score table, a wall, a message file),
// through DOS: names are DOS names, as for display_file. Every routine
// returns 0 when it did what was asked, else the DOS error (the k... codes
// below, DOS's own but kDosDiskFull); shared_error_text(error) says it in
// words a door can show:
//
//     int16_t h, e = shared_open("SCORES.DAT", kAccessReadWrite, kShareDenyNone, 1, &h);
//     if (e == 0) e = shared_take_turn(h, kTurnByte, 1, 10000);  // wait up to 10 s
//     if (e == 0) { ... read, seek, write ...; shared_unlock(h, kTurnByte, 1); }
//     if (h >= 0) shared_close(h);
//     if (e != 0) s_putv("The scores cannot be saved: ", shared_error_text(e), nullptr);
//
// A region lock keeps other nodes from locking an overlapping region and,
// as on DOS, from reading or writing it; a turn taken on one byte far past
// the data (kTurnByte) keeps writers in line and readers never out.
constexpr uint8_t kAccessRead = 0x00;  // how this node opens it
constexpr uint8_t kAccessWrite = 0x01;
constexpr uint8_t kAccessReadWrite = 0x02;
constexpr uint8_t kShareDenyAll = 0x10;  // what other nodes may do meanwhile
constexpr uint8_t kShareDenyWrite = 0x20;
constexpr uint8_t kShareDenyRead = 0x30;
constexpr uint8_t kShareDenyNone = 0x40;
constexpr uint32_t kTurnByte = 0x7FFFFFF0;
constexpr int16_t kDosFileNotFound = 2;
constexpr int16_t kDosPathNotFound = 3;
constexpr int16_t kDosTooManyOpenFiles = 4;
constexpr int16_t kDosAccessDenied = 5;  // a directory, or a file the door may not write
constexpr int16_t kDosInvalidHandle = 6;
constexpr int16_t kDosInvalidAccess = 12;
constexpr int16_t kDosSeekError = 25;
constexpr int16_t kDosSharingViolation = 32;  // another node opened it denying this
constexpr int16_t kDosLockViolation = 33;     // another node holds the region
constexpr int16_t kDosDiskFull = 39;          // a write that took fewer bytes than given
constexpr int16_t kDosFileExists = 80;

// Opens `name` with `access` and `sharing` (kAccessReadWrite | ...
// kShareDenyNone, say); the handle into *handle (-1 on failure). With
// `create` 1 a missing file is made empty first (by whichever node comes
// first).
int16_t shared_open(const char* name, uint8_t access, uint8_t sharing, int16_t create,
                    int16_t* handle);
// Up to `count` bytes at the file's position; *got is how many came (0 at
// the end).
int16_t shared_read(int16_t handle, void* buffer, uint16_t count, uint16_t* got);
// `count` bytes at the file's position, all or kDosDiskFull. A count of 0 cuts
// the file at the position.
int16_t shared_write(int16_t handle, const void* buffer, uint16_t count);
// To `offset` from the start (`from` 0), the position (1) or the end (2);
// the new position into *position. Positions past 4 GB do not fit: a file
// that long reads as kDosSeekError.
int16_t shared_seek(int16_t handle, int32_t offset, uint8_t from, uint32_t* position);
// Locks or unlocks `length` bytes from `offset`; a lock another node holds
// is kDosLockViolation at once.
int16_t shared_lock(int16_t handle, uint32_t offset, uint32_t length);
int16_t shared_unlock(int16_t handle, uint32_t offset, uint32_t length);
// "My turn at this file": shared_lock, tried again every 50-100 ms (each
// node its own step) for up to `wait_ms`. kDosLockViolation when the other node
// kept it that long or the session is being dropped; unlock it when done.
int16_t shared_take_turn(int16_t handle, uint32_t offset, uint32_t length, uint16_t wait_ms);
// Closes the handle (and gives up its locks).
int16_t shared_close(int16_t handle);
// "file not found", "the file is busy: another node holds it", ...
const char* shared_error_text(int16_t error);

// ---------------------------------------------------------------------------
// Time. The caller's time is whole minutes of wall-clock time, counted from
// the minutes left in the drop file when the door opened.

// "(12 used, 48 left) " to both sides, in colour for graphics callers.
void display_time();
// Ends the session (time_expired, DUMP_USER) when the time is used up, and
// keeps the minutes left in PCBOARD.SYS current. The waits call it already.
void check_time_left();
// Minutes left now (before the credit of this session).
int16_t minutes_remaining();
// Minutes since the door opened, across midnight; refreshes
// session.system_time_HHMMSS.
int16_t minutes_in_door();
// Minutes from session.system_time_HHMMSS (as the last clock look left it:
// minutes_in_door and the waits refresh it) to the board's next event,
// across midnight.
int16_t minutes_to_event();
// Minutes from the caller's logon (session.time_logged) to the next event; 0
// when the event came first.
int16_t logon_to_event();
// "H:MM", "HH:MM" or "HH:MM:SS" as minutes since midnight; 0 without a colon.
int16_t hhmm_to_minutes(const char* text);
// A warning when the caller's minutes left (credit counted) fall to
// `minutes` or fewer, at the next look at the time (every wait makes one:
// input, the prompts, wait_keypress, display_file): `text` to both sides on a
// line of its own in bright red (nullptr: "Only 3 minutes left!" with the
// figure; "": nothing shown), then `call` with the minutes left (may be
// null; it may show more, or give credit, but waits for no input). Once,
// until credit lifts the minutes above `minutes` again; asking again arms it
// anew, and `minutes` 0 turns it off.
//     low_time_warning(3, nullptr, nullptr);
void low_time_warning(int16_t minutes, const char* text, void (*call)(int16_t minutes_left));
// Adds (or takes away) credit minutes, never past the board's next event.
void adjust_time_allowed(int16_t minutes);
// The board's next event as minutes since midnight.
int16_t event_minutes();
// Seconds since midnight now.
int32_t get_time();
// Now as "HH:MM:SS" / "MM/DD/YY" into a 9-byte buffer; returns the buffer.
char* time_text(char* buffer);
char* date_text(char* buffer);

// delay(ms) (pc/pc.h) waits with the interrupts going on; it is not cut short
// by input or a lost carrier. delay_until_set(ms, session.DUMP_USER) is the
// same wait, over as soon as the session is being dropped (carrier lost, time
// up, the sysop's keys): a door's pause that should not hold a gone caller.

// ---------------------------------------------------------------------------
// The sysop console.

// Runs `command` through the command interpreter (COMSPEC) with the door's
// screen and watchdog prepared for it; returns its exit status, -1 when it
// could not be started. Sends nothing to the caller.
int16_t dos_shell(const char* command);
// Holds the watchdog: no carrier loss or idle drop is noticed until a shell
// returns. For debugging a door.
void debug_on();
