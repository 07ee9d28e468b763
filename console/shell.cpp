// The DOS shell: the command interpreter named by COMSPEC runs as a child
// program on the whole screen while the serial link stays open and the
// watchdog is held, so the caller is neither dropped nor lost meanwhile.
#include <cstring>
#include <string>

#include "clock/watchdog.h"
#include "console/console.h"
#include "pc/pc.h"
#include "serial/serial.h"
#include "session/record.h"
#include "term/output.h"

namespace {

// Runs the interpreter kept by shell_enter with the command tail `tail`
// (none: an interactive shell) and waits for it.
int16_t run_comspec(const char* tail) {
    if (status.comspec[0] == 0) return -1;
    Regs r;
    r.ah = 0x4B;
    r.al = 0x00;
    r.ds_dx = status.comspec;
    r.es_bx = const_cast<char*>(tail);
    int86(0x21, r);
    if (r.carry) return -1;
    Regs rc;
    rc.ah = 0x4D;
    int86(0x21, rc);
    // AH 1: ended by a signal, which AL names.
    return rc.ah == 0 ? int16_t(rc.al) : int16_t(128 + rc.al);
}

}  // namespace

void shell_enter() {
    newline();
    bool was = irq_save();
    watchdog.watchdog_hold = 1;
    irq_restore(was);
    full_window();
    status.shell_attr = get_attr();
    // A name that does not fit is not cut short into another program's name.
    const char* comspec = dos_getenv("COMSPEC");
    if (comspec && std::strlen(comspec) < sizeof status.comspec)
        std::strcpy(status.comspec, comspec);
    else
        status.comspec[0] = 0;
}

void shell_return() {
    set_attr(status.shell_attr);
    bool was = irq_save();
    watchdog.watchdog_hold = 0;
    // A program run from the shell may have reprogrammed the FIFO.
    if (serial.fifo_on & 1) out8(uint16_t(serial.com_base + kUartFcr), kFcrFifoOn);
    irq_restore(was);
    clear_status();
    update_status();
    newline();
}

void sysop_shell() {
    newline();
    s_puts("Sysop has exited to DOS, please standby ...");
    shell_enter();
    run_comspec(nullptr);
    shell_return();
    s_putv("Sysop has returned. Thanks for waiting, ", session.firstname, nullptr);
    // s_putc: with the screen off the caller gets no full stop either.
    s_putc('.');
    newline();
}

int16_t dos_shell(const char* command) {
    shell_enter();
    std::string tail = "/C ";
    if (command) tail += command;
    int16_t result = run_comspec(tail.c_str());
    shell_return();
    return result;
}

void debug_on() {
    bool was = irq_save();
    watchdog.watchdog_hold = 1;
    irq_restore(was);
}
