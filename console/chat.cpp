// The sysop's chat with the caller: both type on one page that both sides
// see, each in a colour of their own, until the sysop's Esc. The door's page
// is kept while the chat covers it and drawn again for both sides after, so
// the door goes on as if the chat had not been there; the caller is not
// charged for its minutes.
#include <cstdio>
#include <cstring>

#include "clock/clock.h"
#include "clock/watchdog.h"
#include "console/console.h"
#include "pc/pc.h"
#include "session/record.h"
#include "term/input.h"
#include "term/output.h"
#include "term/term.h"

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kBS = 0x08;
constexpr uint8_t kDEL = 0x7F;
constexpr uint8_t kCR = 0x0D;
constexpr int16_t kCols = 80;
constexpr uint16_t kF9 = 0x4300;

constexpr int16_t kHeadingColor = 15;
constexpr int16_t kSysopColor = 14;
constexpr int16_t kCallerColor = 11;

uint16_t& page_cell(int16_t row, int16_t col) {
    return chat.page[row * kCols + col];
}

void save_page() {
    chat.page_row = uint8_t(cursor_row() - 1);
    chat.page_col = uint8_t(cursor_col() - 1);
    chat.page_attr = uint8_t(get_attr());
    for (int16_t row = 0; row < kChatRows; ++row) {
        for (int16_t col = 0; col < kCols; ++col) {
            set_cursor(int16_t(row + 1), int16_t(col + 1));
            Regs r;
            r.ah = 0x08;
            r.bh = 0;
            int86(0x10, r);
            page_cell(row, col) = r.ax;  // attribute high, character low
        }
    }
}

// Cell by cell as they were, a run of equal cells in one BIOS write.
void restore_page() {
    for (int16_t row = 0; row < kChatRows; ++row) {
        for (int16_t col = 0; col < kCols;) {
            uint16_t cell = page_cell(row, col);
            int16_t run = 1;
            while (col + run < kCols && page_cell(row, int16_t(col + run)) == cell) ++run;
            set_cursor(int16_t(row + 1), int16_t(col + 1));
            Regs r;
            r.ah = 0x09;
            r.al = uint8_t(cell & 0xFF);
            r.bh = 0;
            r.bl = uint8_t(cell >> 8);
            r.cx = uint16_t(run);
            int86(0x10, r);
            col = int16_t(col + run);
        }
    }
    set_cursor(int16_t(chat.page_row + 1), int16_t(chat.page_col + 1));
    set_attr(chat.page_attr);
}

// The colour of the table that gave a cell its attribute. The door's colours
// are their own local attributes; the two on white also come as the
// console driver draws their sequences. Anything else keeps its foreground.
int16_t color_of(uint8_t attr) {
    if (attr < kColorCount) return attr;
    if (attr == 0x70) return 16;
    if (attr == 0x74) return 17;
    return (attr & 0x0F) ? int16_t(attr & 0x0F) : int16_t(7);
}

// A blank on black: the caller's cleared screen shows it in any colour.
bool plain_blank(uint16_t cell) {
    uint8_t ch = uint8_t(cell & 0xFF);
    return (ch == ' ' || ch == 0) && color_of(uint8_t(cell >> 8)) < 16;
}

// What the caller is sent for a cell's character: glyphs of the control
// bytes would act as controls on a terminal.
char shown(uint16_t cell) {
    uint8_t ch = uint8_t(cell & 0xFF);
    return (ch < 0x20 || ch == kDEL) ? ' ' : char(ch);
}

// The saved page, as the caller can be shown it: with graphics each row at
// its place in its colours and the cursor put back; without, the rows down to
// the cursor, which then stands where the door left it.
void repaint_for_caller() {
    // Per row: a cursor move, then at most a colour and a character a cell.
    char text[16 + kCols * 16];
    if (session.graphics) {
        transmit_data("\x1b[2J\x1b[H");
        int16_t current = -1;
        for (int16_t row = 0; row < kChatRows; ++row) {
            int16_t end = kCols;
            while (end > 0 && plain_blank(page_cell(row, int16_t(end - 1)))) --end;
            if (end == 0) continue;
            int n = std::snprintf(text, sizeof text, "\x1b[%d;1H", row + 1);
            for (int16_t col = 0; col < end; ++col) {
                uint16_t cell = page_cell(row, col);
                int16_t index = color_of(uint8_t(cell >> 8));
                bool any_black = plain_blank(cell) && current >= 0 && current < 16;
                if (index != current && !any_black) {
                    size_t len = std::strlen(color_table[index]);
                    std::memcpy(text + n, color_table[index], len);
                    n += int(len);
                    current = index;
                }
                text[n++] = shown(cell);
            }
            text[n] = 0;
            transmit_data(text);
        }
        std::snprintf(text, sizeof text, "\x1b[%d;%dH%s", chat.page_row + 1, chat.page_col + 1,
                      color_table[color_of(chat.page_attr)]);
        transmit_data(text);
        return;
    }
    transmit_data("\f");
    for (int16_t row = 0; row <= chat.page_row && row < kChatRows; ++row) {
        int16_t end = kCols;
        if (row == chat.page_row) {
            end = chat.page_col;
        } else {
            while (end > 0 && shown(page_cell(row, int16_t(end - 1))) == ' ') --end;
        }
        int n = 0;
        for (int16_t col = 0; col < end; ++col) text[n++] = shown(page_cell(row, col));
        if (row < chat.page_row) {
            text[n++] = '\r';
            text[n++] = '\n';
        }
        text[n] = 0;
        transmit_data(text);
    }
}

void chat_show(uint8_t side, char ch) {
    if (side != chat.typist) {
        color(side == kChatSysop ? kSysopColor : kCallerColor);
        chat.typist = side;
    }
    char text[2] = {ch, 0};
    s_puts(text);
}

void chat_newline() {
    newline();
    chat.col = 0;
}

// A full line: its last word goes on to the next line with the character
// that did not fit; a line that is one word breaks where it is.
void wrap_line() {
    int16_t start = chat.col;
    while (start > 0 && chat.line[start - 1] != ' ') --start;
    if (start == 0) {
        chat_newline();
        return;
    }
    int16_t len = int16_t(chat.col - start);
    char word[kChatWidth];
    uint8_t who[kChatWidth];
    std::memcpy(word, chat.line + start, size_t(len));
    std::memcpy(who, chat.owner + start, size_t(len));
    back_space(len);
    chat_newline();
    for (int16_t i = 0; i < len; ++i) {
        chat.line[i] = word[i];
        chat.owner[i] = who[i];
        chat_show(who[i], word[i]);
    }
    chat.col = len;
}

void chat_char(uint8_t side, uint8_t ch) {
    if (chat.col == kChatWidth) {
        // A blank at the end of a line is the line's end.
        if (ch == ' ') {
            chat_newline();
            return;
        }
        wrap_line();
    }
    chat.line[chat.col] = char(ch);
    chat.owner[chat.col] = side;
    ++chat.col;
    chat_show(side, char(ch));
}

void chat_key(uint8_t side, uint8_t b) {
    if (b == kCR) {
        chat_newline();
    } else if (b == kBS || b == kDEL) {
        // Within the line: a wrapped line is not climbed back into.
        if (chat.col > 0) {
            --chat.col;
            back_space(1);
        }
    } else if (b >= 0x20) {
        chat_char(side, b);
    }
    // Other controls (LF, TAB, BEL, ...) are not chat text.
}

// The caller's cursor and function keys come as ESC [ ... or ESC O ...
// sequences: none of them is text. An ESC before anything else (the Esc key,
// or a terminal's Alt) leaves the next character as it is.
void caller_key(uint8_t b) {
    if (chat.caller_escape == 1) {
        chat.caller_escape = 0;
        if (b == '[' || b == 'O') {
            chat.caller_escape = 2;
            return;
        }
    }
    if (chat.caller_escape == 2) {
        if (b >= 0x40 && b <= 0x7E) chat.caller_escape = 0;
        return;
    }
    if (b == kEsc) {
        chat.caller_escape = 1;
        return;
    }
    chat_key(kChatCaller, b);
}

void chat_open() {
    save_page();
    chat.page_linenum = session.linenum;
    chat.screen_was_off = session.display == 1 ? 0 : 1;
    session.display = 1;
    pause_charge();
    // The sysop is there: a pause in the typing is no idle caller.
    watchdog.idle_hold = 1;
    chat.chat_active = 1;
    chat.typist = 0;
    chat.col = 0;
    chat.caller_escape = 0;
    clr_screen();
    color(kHeadingColor);
    s_puts("Chat with the sysop");
    s_putsn("  (Esc ends the chat)");
    newline();
    newline();
}

void chat_close() {
    watchdog.idle_hold = 0;
    // The caller's idle minutes start from the chat's end.
    reset_idle();
    resume_charge();
    chat.chat_active = 0;
    session.linenum = chat.page_linenum;
    // A caller being dropped is not sent the page again.
    if (session.DUMP_USER != 1) repaint_for_caller();
    if (chat.screen_was_off == 1) {
        // As F9 left it: off, and blank to the last row.
        session.display = 0;
        clear_screen();
    } else {
        restore_page();
    }
    // The console driver's next text in the door's colour, too.
    if (session.graphics) local_putstd(color_table[color_of(chat.page_attr)]);
    set_attr(chat.page_attr);
}

}  // namespace

void sysop_chat() {
    if (chat.chat_active == 1 || session.DUMP_USER == 1) return;
    chat_open();
    while (session.DUMP_USER != 1) {
        int16_t key = inkey();
        check_time_left();
        if (session.status_refresh) update_status();
        if (key == 0) continue;
        if (session.key_source == 1) {
            // The sysop's other keys act as anywhere the door takes input,
            // but for the screen switch: the chat stays on the local screen.
            if (term.extended_key == 1) {
                if (uint16_t(session.scan_code) != kF9) sysop_key(uint16_t(session.scan_code));
                continue;
            }
            if (key == kEsc) break;
            chat_key(kChatSysop, uint8_t(key));
        } else {
            caller_key(uint8_t(key));
        }
    }
    chat_close();
}
