// Bytes straight to the modem: the hang-up after a lost carrier and the
// watchdog's bell, both past the transmit queue.
#include "serial/modem.h"

#include "pc/pc.h"
#include "serial/serial.h"
#include "session/record.h"

void drop_user() {
    session.DUMP_USER = 1;
}

void ck_wait(uint16_t n) {
    uint16_t ms = uint16_t(n * 1000u);
    delay(ms == 0 ? 10 : ms);
}

void uart_out(uint8_t byte) {
    out8(uint16_t(serial.com_base + kUartData), byte);
}

void wait_thre() {
    for (;;) {
        if (session.keyboard_timeout & 1) return;
        if (in8(uint16_t(serial.com_base + kUartLsr)) & kLsrThre) return;
        wait_point();
    }
}

void send_modem(const char* s) {
    for (const char* p = s;; ++p) {
        wait_thre();
        if (*p == '\0') return;
        if (session.keyboard_timeout & 1) return;
        uart_out(uint8_t(*p));
    }
}

void force_offhook() {
    if (!(serial.com_open & 1)) return;
    lower_dtr();
    // Nothing to wait out and no modem to command: DTR low let the line go.
    if (serial.line_modem == 0) return;
    ck_wait(2);
    raise_dtr();
    ck_wait(1);
    send_modem("ATH1\r");
}

void direct_putc(uint8_t ch) {
    Regs r;
    r.ah = 0x0E;
    r.al = ch;
    r.bh = 0;
    int86(0x10, r);
    if (session.local == 1 || !(serial.com_open & 1)) return;
    if (!(check_cd() & kMsrDcd)) {
        drop_user();
        return;
    }
    if (session.keyboard_timeout & 1) {
        drop_user();
        return;
    }
    wait_thre();
    uart_out(ch);
}
