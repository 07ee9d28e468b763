#include "term/output.h"

#include <cstdarg>
#include <cstdio>

#include "pc/pc.h"
#include "serial/serial.h"
#include "session/record.h"
#include "term/term.h"

// Index = local attribute; the caller gets the sequence.
const char* const color_table[kColorCount] = {
    "\x1b[0m",       "\x1b[34;40;40m", "\x1b[0;32;40m", "\x1b[0;36;40m", "\x1b[0;31;40m",
    "\x1b[0;35;40m", "\x1b[0;33;40m",  "\x1b[0;37;40m", "\x1b[1;30;40m", "\x1b[1;34;40m",
    "\x1b[1;32;40m", "\x1b[1;36;40m",  "\x1b[1;31;40m", "\x1b[1;35;40m", "\x1b[1;33;40m",
    "\x1b[1;37;40m", "\x1b[0;30;47m",  "\x1b[0;31;47m",
};

namespace {

void bios_video(Regs& r) {
    int86(0x10, r);
}

void dos_putc(uint8_t ch) {
    Regs r;
    r.ah = 0x02;
    r.dl = ch;
    int86(0x21, r);
}

void bios_set_cursor(uint8_t row, uint8_t col) {
    Regs r;
    r.ah = 0x02;
    r.bh = 0;
    r.dh = row;
    r.dl = col;
    bios_video(r);
}

// BIOS cursor of page 0, counted from 0.
void bios_get_cursor(uint8_t& row, uint8_t& col) {
    Regs r;
    r.ah = 0x03;
    r.bh = 0;
    bios_video(r);
    row = r.dh;
    col = r.dl;
}

}  // namespace

void transmit_data(const char* text) {
    if (session.carrier_lost) return;
    transmit_string(text);
}

void s_puts(const char* text) {
    if (session.display == 1) local_puts(text);
    transmit_data(text);
}

void s_putstd(const char* text) {
    if (session.display == 1) local_putstd(text);
    transmit_data(text);
}

void s_putsn(const char* text) {
    if (session.display == 1) local_puts(text);
}

void s_putc(uint8_t ch) {
    // A screen switched off silences both sides here, unlike s_puts.
    if (session.display != 1) return;
    local_putc(ch);
    transmit_char(ch);
}

void s_putv(const char* text, ...) {
    va_list args;
    va_start(args, text);
    for (const char* s = text; s != nullptr; s = va_arg(args, const char*)) s_puts(s);
    va_end(args);
}

void newline() {
    s_puts("\r\n");
    ++session.linenum;
}

void back_space(int16_t n) {
    for (int16_t i = 0; i < n; ++i) s_puts("\b \b");
}

void color(int16_t index) {
    if (session.graphics != 1 || index < 0 || index >= kColorCount) index = 7;
    term.text_attr = uint8_t(index);
    if (session.graphics) s_putstd(color_table[index]);
}

void pos_cursor(int16_t row, int16_t col) {
    if (!session.graphics || row < 1 || row > 25 || col < 1 || col > 80) return;
    char seq[9];
    std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row, col);
    s_putstd(seq);
}

void clear_eol() {
    if (session.graphics) s_putstd("\x1b[K");
}

void clear_row(int16_t row) {
    if (!session.graphics) return;
    pos_cursor(row, 1);
    clear_eol();
}

void clr_screen() {
    // A caller being dropped is not sent a clear-screen.
    if (session.DUMP_USER) return;
    if (session.graphics) {
        s_putstd("\x1b[2J");
        // ANSI.SYS homes the cursor on a clear; xterm, tmux and most telnet
        // clients do not, and the logoff text would land wherever it was.
        transmit_data("\x1b[H");
        return;
    }
    transmit_data("\f");
    local_putstd("\x1b[2J");
}

void local_putc(uint8_t ch) {
    if (ch >= 0x20 && ch <= 0x7F) {
        put_cell(ch);
        return;
    }
    // Controls act; other glyphs keep the attribute their cell already has.
    Regs r;
    r.ah = 0x0E;
    r.al = ch;
    r.bh = 0;
    bios_video(r);
}

void local_puts(const char* text) {
    for (const char* p = text; *p; ++p) local_putc(uint8_t(*p));
}

void local_putstd(const char* text) {
    for (const char* p = text; *p; ++p) dos_putc(uint8_t(*p));
}

void put_cell(uint8_t ch) {
    Regs r;
    r.ah = 0x09;
    r.al = ch;
    r.bh = 0;
    r.bl = term.text_attr;
    r.cx = 1;
    bios_video(r);
    uint8_t row, col;
    bios_get_cursor(row, col);
    if (col + 1 <= 79) {
        bios_set_cursor(row, uint8_t(col + 1));
        return;
    }
    // Through DOS, so that the hook scrolls the window at its last row.
    dos_putc('\r');
    dos_putc('\n');
}

void set_cursor(int16_t row, int16_t col) {
    bios_set_cursor(uint8_t(row - 1), uint8_t(col - 1));
}

int16_t cursor_row() {
    uint8_t row, col;
    bios_get_cursor(row, col);
    return int16_t(row + 1);
}

int16_t cursor_col() {
    uint8_t row, col;
    bios_get_cursor(row, col);
    return int16_t(col + 1);
}

void set_attr(int16_t attr) {
    term.text_attr = uint8_t(attr & 0xFF);
}

int16_t get_attr() {
    return term.text_attr;
}

void full_window() {
    bool was = irq_save();
    term.window_bottom = 24;
    irq_restore(was);
    bios_set_cursor(22, 0);
}

void status_window() {
    uint8_t row, col;
    bios_get_cursor(row, col);
    if (row >= 23) {
        row = 22;
        bios_set_cursor(row, col);
    }
    bool was = irq_save();
    term.window_bottom = row;
    irq_restore(was);
}

void clear_screen() {
    full_window();
    bios_set_cursor(0, 0);
    Regs r;
    r.ah = 0x06;
    r.al = 0;
    r.bh = 0x07;
    r.ch = 0;
    r.cl = 0;
    r.dh = 24;
    r.dl = 79;
    bios_video(r);
    session.status_refresh = 1;
}
