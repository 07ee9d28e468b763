// The sysop's console: the status line on the two bottom rows of the local
// screen (which the caller never sees), the sysop's function keys, and the
// DOS shell.
#pragma once

#include <cstdint>

// Pages of the status line. Any other value is drawn as the caller page.
constexpr int16_t kStatusCaller = 1;
constexpr int16_t kStatusHelp = 2;
constexpr int16_t kStatusComPort = 3;
constexpr int16_t kStatusMark = 5;
constexpr int16_t kStatusBlank = 6;

// Attributes of the status rows.
constexpr uint8_t kStatusAttr = 0x70;      // black on light grey
constexpr uint8_t kStatusNodeAttr = 0x0B;  // light cyan on black
constexpr uint8_t kStatusMarkAttr = 0xF0;  // blinking black on light grey

// show_sysop_mark: the letter from the image (end of the caller page), or the
// letter of the last mark key, taken back when it is already shown.
constexpr int16_t kMarkShow = 0;
constexpr int16_t kMarkToggle = 1;

struct Status {
    int16_t status_page = kStatusCaller;
    int16_t status_busy = 0;  // 1 while a page is being drawn
    char status_line1[81] = {};
    char status_line2[81] = {};
    int16_t sysop_mark = 3;  // 0 "N", 1 "X", 3 none pending

    // save_cursor / restore_cursor: row and column counted from 1, attribute.
    int16_t saved_row = 0;
    int16_t saved_col = 0;
    int16_t saved_attr = 0;

    // Kept by shell_enter for the program run and for shell_return.
    int16_t shell_attr = 0;
    char comspec[256] = {};
};
extern Status& status;  // in the runtime's state (session/runtime_state.h)

// 80 blanks: the padding of the status rows.
extern const char blank_line[81];

// Drawing.
// Draws the page named by status_page; cursor, attribute and window are left
// as they were.
void status_draw();
// The refresh: the caller page again. Clears status_refresh in every case.
void update_status();
// Blanks both status rows and forgets the caller page's texts.
void clear_status();
void save_cursor();
void restore_cursor();

// The actions behind the sysop keys.
void status_next();                   // Alt-H
void status_set_mark(int16_t index);  // Alt-N 0, Alt-X 1
void toggle_printer();                // F3
void toggle_pagebell();               // F4
void toggle_callalarm();              // F7
void toggle_display();                // F9
// Stores the flipped flag at `position` of the drop-file image as "-1" or
// " 0" and returns it (1 or 0).
int16_t toggle_pcb_flag(int16_t flag, uint16_t position);
// The mark letter at row 24, column 74, and byte 8 of the image.
void show_sysop_mark(int16_t mode);

// Acts on a local extended key (scan code in the high byte): 1 handled, 0 not.
int16_t sysop_key(uint16_t code);

// The sysop's shell key: the caller is told to stand by, the command
// interpreter runs, and the caller is welcomed back.
void sysop_shell();
// The shell. shell_enter holds the watchdog, opens the window to the whole
// screen, keeps the attribute and looks up COMSPEC; shell_return undoes it
// and redraws the status line.
void shell_enter();
void shell_return();
// Runs `command` through the command interpreter named by COMSPEC with the
// door's screen and watchdog prepared for it. Returns the command's exit
// status (128 + the signal when one ended it), or -1 when the interpreter
// could not be started. Sends nothing to the caller.
int16_t dos_shell(const char* command);
// The sysop's chat with the caller (Alt-C). It covers the text area, rows
// 0-22 (the status rows stay), and gives it back as it was when it ends.
constexpr int16_t kChatRows = 23;
// Characters on a chat line; the next one wraps the line's last word.
constexpr int16_t kChatWidth = 79;
// Who typed a chat character.
constexpr uint8_t kChatSysop = 1;
constexpr uint8_t kChatCaller = 2;

struct ChatState {
    int16_t chat_active = 0;
    uint8_t typist = 0;  // who typed last (0: nobody yet), for the colour
    int16_t col = 0;     // characters on the current chat line
    char line[kChatWidth + 1] = {};
    uint8_t owner[kChatWidth] = {};  // who typed each of them
    // The caller's terminal keys arrive as ESC sequences: 1 after the ESC,
    // 2 inside the sequence.
    int16_t caller_escape = 0;
    // The page the chat covers: each cell as character (low) and attribute
    // (high), the cursor (BIOS row and column) and the text attribute.
    uint16_t page[kChatRows * 80] = {};
    uint8_t page_row = 0;
    uint8_t page_col = 0;
    uint8_t page_attr = 0;
    // The door's line count, which the chat's lines do not add to.
    int16_t page_linenum = 0;
    // 1 when the local screen was off (F9): the chat shows on it all the
    // same, and it is off and blank again after.
    int16_t screen_was_off = 0;
};
extern ChatState& chat;  // in the runtime's state (session/runtime_state.h)

// Alt-C: the chat page for both sides until the sysop's Esc; then the door's
// page is back on both and the door's input goes on. The caller's minutes
// stand still meanwhile, and no keyboard inactivity is counted. The other
// sysop keys act in the chat as anywhere, but for F9: the chat is always on
// the local screen.
void sysop_chat();

// Holds the tick watchdog for good: no carrier loss or idle timeout is
// noticed until a shell returns.
void debug_on();
