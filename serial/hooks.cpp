// The vectors the door owns while a session is open, and the handlers that
// keep console output above the status rows and turn Ctrl-Break into the end
// of the session. Closing puts the UART, the 8259 and the vectors back.
#include "clock/watchdog.h"
#include "serial/serial.h"
#include "session/record.h"
#include "term/term.h"

namespace {

uint16_t uart(uint16_t offset) {
    return uint16_t(serial.com_base + offset);
}

// One line up inside the window, blank line light grey on black. Goes to the
// BIOS underneath the video hook; the caller's registers are not touched.
void scroll_window(uint8_t bottom) {
    Regs s;
    s.ah = 0x06;
    s.al = 1;
    s.bh = 0x07;
    s.ch = term.window_top;
    s.cl = term.window_left;
    s.dh = bottom;
    s.dl = term.window_right;
    serial.old_int10(s);
}

uint8_t bios_cursor_row() {
    Regs c;
    c.ah = 0x03;
    c.bh = 0;
    serial.old_int10(c);
    return c.dh;
}

// The hooks' calls that scroll the window or read the cursor first, out of
// line: the common ones (a cell write, a cursor move inside the window, a
// character) then chain on without a frame of their own.

// A teletype line feed at the window's last row scrolls the window instead.
[[gnu::noinline]] void video_line_feed(Regs& r, uint8_t bottom) {
    if (bios_cursor_row() >= bottom) {
        scroll_window(bottom);
        r.carry = false;
        return;
    }
    serial.old_int10(r);
}

// A cursor moved below the window scrolls it and stays on its last row.
[[gnu::noinline]] void video_move_below_window(Regs& r, uint8_t bottom) {
    scroll_window(bottom);
    r.dh = bottom;
    serial.old_int10(r);
}

// A DOS line feed at the window's last row scrolls the window instead.
[[gnu::noinline]] void console_line_feed(Regs& r) {
    uint8_t bottom = term.window_bottom;
    Regs c;
    c.ah = 0x03;
    c.bh = 0;
    int86(0x10, c);
    if (c.dh >= bottom) {
        scroll_window(bottom);
        r.carry = false;
        return;
    }
    serial.old_int21(r);
}

// Console handles go out a character at a time so that their line feeds
// come back through the DOS hook.
[[gnu::noinline]] void console_handle_write(Regs& r) {
    const uint8_t* p = static_cast<const uint8_t*>(r.ds_dx);
    for (uint16_t i = 0; i < r.cx; ++i) {
        Regs o;
        o.ah = 0x02;
        o.dl = p[i];
        int86(0x21, o);
    }
    r.ax = r.cx;
    r.carry = false;
}

}  // namespace

Vector get_vector(uint8_t n) {
    Regs r;
    r.ah = 0x35;
    r.al = n;
    int86(0x21, r);
    return r.vec;
}

void set_vector(uint8_t n, Vector v) {
    Regs r;
    r.ah = 0x25;
    r.al = n;
    r.vec = v;
    int86(0x21, r);
}

void install_hooks() {
    serial.old_int08 = get_vector(0x08);
    set_vector(0x08, watchdog_tick);
    serial.old_int10 = get_vector(0x10);
    set_vector(0x10, video_hook);
    serial.old_int21 = get_vector(0x21);
    set_vector(0x21, dos_hook);
    serial.old_int23 = get_vector(0x23);
    set_vector(0x23, break_handler);
}

void video_hook(Regs& r) {
    uint8_t bottom = term.window_bottom;
    switch (r.ah) {
        case 0x0E:
            if (r.al == 0x0A) return video_line_feed(r, bottom);
            break;
        case 0x06:
            if (r.dh >= bottom) r.dh = bottom;
            break;
        case 0x09:
            term.text_attr = r.bl;
            break;
        case 0x02:
            if (r.dh > bottom) return video_move_below_window(r, bottom);
            break;
        default:
            break;
    }
    serial.old_int10(r);
}

void dos_hook(Regs& r) {
    // The function is tested on its own before the character: the caller
    // has just stored both, a byte each, and one wide load of the two would
    // have to wait for those stores to land.
    uint8_t function = r.ah;
    if (function == 0x02) {
        if (r.dl == 0x0A) return console_line_feed(r);
    } else if (function == 0x40 && (r.bx == 1 || r.bx == 2)) {
        return console_handle_write(r);
    }
    serial.old_int21(r);
}

void break_handler(Regs&) {
    session.DUMP_USER = 1;
}

void drain_output() {
    if (session.local == 1 || !(serial.com_open & 1)) return;
    // A transmitter stalled for good (CTS or the caller's XOFF never coming
    // back) is given up once the watchdog has called the keyboard idle; a
    // lost carrier abandons the queue at once.
    while (session.carrier_lost == 0 && (serial.tx_busy || tqueue_len() != 0)) {
        if (session.keyboard_timeout == 1 && serial.tx_busy == 0) break;
        wait_point();
    }
}

void sio_close() {
    if (session.local != 1 && (serial.com_open & 1)) {
        drain_output();
        // The last characters leave the UART, unless the carrier goes
        // meanwhile: a FIFO a caller stopped taking from empties never.
        while (session.carrier_lost == 0 && !(in8(uart(kUartLsr)) & kLsrThre)) wait_point();
        cli();
        out8(uart(kUartIer), kIerOff);
        in8(uart(kUartData));
        out8(uart(kUartLcr), serial.saved_lcr);
        out8(uart(kUartMcr), (session.carrier_lost & 1)
                                 ? uint8_t(serial.saved_mcr & (kMcrDtr | kMcrOut2))
                                 : serial.saved_mcr);
        if (serial.fifo_on & 1) {
            out8(uart(kUartFcr), kFcrFifoEnable);
            out8(uart(kUartFcr), kFcrOff);
        }
        uint8_t mask = serial.com_irq_mask;
        out8(kPicMask, uint8_t((in8(kPicMask) & ~mask) | (serial.saved_pic_mask & mask)));
        set_vector(serial.com_vector, serial.old_com_vector);
        // The port is the board's again: nothing more may be queued for it.
        serial.com_open = 0;
    }
    if (serial.old_int08 == nullptr) return;  // the hooks were never installed
    cli();
    set_vector(0x08, serial.old_int08);
    sti();
    set_vector(0x10, serial.old_int10);
    set_vector(0x21, serial.old_int21);
    set_vector(0x23, serial.old_int23);
    sti();
}
