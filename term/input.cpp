#include "term/input.h"

#include <cstring>

#include "clock/clock.h"
#include "clock/watchdog.h"
#include "console/console.h"
#include "pc/pc.h"
#include "serial/serial.h"
#include "session/record.h"
#include "term/output.h"
#include "term/term.h"

namespace {

constexpr int16_t kCR = 0x0D;
constexpr int16_t kBS = 0x08;
// Telnet clients and Linux terminals send DEL for the backspace key; DOS-era
// terminals send BS. Both rub out.
constexpr int16_t kDEL = 0x7F;
constexpr int16_t kCtrlKey = 0x0B;
constexpr int16_t kCmdlineMax = 128;

bool is_separator(char c) {
    return c == ' ' || c == ';';
}

}  // namespace

int16_t keystat() {
    session.scan_code = 0;
    term.extended_key = 0;
    Regs r;
    r.ah = 0x01;
    int86(0x16, r);
    if (r.zero) {
        term.local_key = 0;
        return 0;
    }
    r = Regs{};
    r.ah = 0x00;
    int86(0x16, r);
    int16_t result;
    if (r.al == 0) {
        session.scan_code = int16_t(r.ax);
        term.extended_key = 1;
        term.local_key = kCR;
        result = 2;
    } else {
        term.local_key = r.al;
        result = 1;
    }
    reset_idle();
    return result;
}

void reset_idle() {
    bool was = irq_save();
    watchdog.second_count = 0;
    watchdog.idle_minutes = 0;
    irq_restore(was);
}

int16_t inkey() {
    session.key_source = 0;
    if (keystat()) {
        session.key_source = 1;
        return term.local_key;
    }
    return sio_getbyte();
}

int16_t getkey() {
    if (keystat()) {
        session.key_source = 1;
        return term.local_key;
    }
    return 0;
}

namespace {
bool local_extended() {
    return session.key_source == 1 && term.extended_key == 1;
}
}  // namespace

int16_t check_keypress(int16_t k) {
    int16_t key = inkey();
    if (key == k) return 1;
    if (local_extended()) sysop_key(uint16_t(session.scan_code));
    return 0;
}

int16_t check_CR() {
    return check_keypress(kCR);
}

int16_t check_abort() {
    if (check_keypress(kCtrlKey)) return 1;
    return session.abort_output;
}

int16_t wait_keypress() {
    tell_doing(DoorDoing::waiting_for_input);
    session.status_refresh = 0;
    for (;;) {
        int16_t key = inkey();
        check_time_left();
        if (session.status_refresh) update_status();
        if (session.DUMP_USER == 1) return 1;
        if (key == 0) continue;
        if (local_extended()) {
            if (sysop_key(uint16_t(session.scan_code))) continue;
            return 1;
        }
        return key;
    }
}

void purge_buffer(char* buf, int16_t n) {
    if (n > 0) std::memset(buf, 0, size_t(n));
}

void input(char* buf, int16_t max) {
    tell_doing(DoorDoing::waiting_for_input);
    term.nextpar_started = 0;
    purge_buffer(buf, max);
    // The terminator slot too: a full line must end inside the buffer.
    if (max >= 0) buf[max] = 0;
    int16_t count = 0;
    session.status_refresh = 0;
    while (session.DUMP_USER != 1) {
        int16_t key = inkey();
        if (local_extended() && sysop_key(uint16_t(session.scan_code))) {
            key = 0;
            session.key_source = 0;
        }
        if (key == kCR) return;
        check_time_left();
        if (session.status_refresh) update_status();
        uint8_t b = uint8_t(key & 0xFF);
        if (b == 0) continue;
        if (b == kBS || b == kDEL) {
            if (count > 0) {
                back_space(1);
                --count;
                buf[count] = 0;
            }
        } else if (b >= 0x20 && b < kDEL) {
            ++count;
            if (count > max) {
                count = max;
                s_puts("\a");
            } else {
                buf[count - 1] = char(b);
                char echo[2] = {char(b), 0};
                s_puts(echo);
            }
        }
        // Other controls and bytes 80h-FFh are ignored without echo.
    }
}

void get_cmdline() {
    input(session.cmdline, kCmdlineMax);
    for (char* p = session.cmdline; *p; ++p) {
        if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
    }
}

void get_cmdline_raw(int16_t n) {
    get_cmdline();
    back_space(n);
}

// Splits cmdline in place: each parameter found is ended with a zero byte,
// and cmdline[0] only tells afterwards whether more may follow.
int16_t get_nextpar() {
    char* line = session.cmdline;
    if (line[0] == 0) return 0;
    int16_t pos = term.nextpar_started ? term.nextpar_pos : 0;
    if (pos < 0 || pos > kCmdlineMax) pos = kCmdlineMax;
    while (pos < kCmdlineMax && line[pos] != 0 && is_separator(line[pos])) ++pos;
    if (pos >= kCmdlineMax || line[pos] == 0) {
        term.nextpar_started = 0;
        session.par[0] = 0;
        line[0] = 0;
        return 0;
    }
    int16_t start = pos;
    while (pos < kCmdlineMax && line[pos] != 0 && !is_separator(line[pos])) ++pos;
    int16_t len = int16_t(pos - start);
    std::memcpy(session.par, line + start, size_t(len));
    session.par[len] = 0;
    if (pos < kCmdlineMax && line[pos] != 0) {
        line[pos] = 0;
        ++pos;
    }
    term.nextpar_pos = pos;
    term.nextpar_started = 1;
    line[0] = 1;
    return 1;
}

void prompt_def(const char* prompt, const char* hint) {
    int16_t was = get_attr();
    color(14);
    s_puts(prompt);
    color(10);
    s_puts(hint);
    color(was);
}

void get_def(const char* prompt, const char* hint) {
    prompt_def(prompt, hint);
    get_cmdline();
}

void get_defn(const char* prompt, const char* hint) {
    prompt_def(prompt, hint);
    s_puts("(Enter=none? ");
    get_cmdline();
}

void get_defen(const char* prompt) {
    prompt_def(prompt, "(Enter=none? ");
    get_cmdline();
}

void get_defyn(const char* prompt, int16_t yes) {
    prompt_def(prompt, yes ? "Enter=yes " : "Enter=no ");
    get_cmdline();
}

void force_enter() {
    s_puts(" Press (Enter) to continue: ");
    while (check_CR() != 1 && session.DUMP_USER != 1) {
    }
    for (int i = 0; i < 28; ++i) {
        if (session.graphics)
            s_putstd(" \x1b[2D");
        else
            s_puts(" \b\b");
    }
}
