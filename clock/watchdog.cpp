// The timer-tick watchdog. It re-enables interrupts while it works; the hold
// flag, tested and set with interrupts off, keeps a second tick out.
#include "clock/watchdog.h"

#include "serial/modem.h"
#include "serial/serial.h"
#include "session/record.h"

namespace {

void watch() {
    if (session.carrier_lost == 1) return;  // nothing more to watch
    watchdog.tick_count++;
    if (session.local == 0 && (serial.com_open & 1)) {
        if (--watchdog.carrier_countdown == 0) {
            watchdog.carrier_countdown = kCarrierSampleTicks;
            // Misses count over the whole session; carrier coming back
            // between them forgives nothing.
            uint8_t msr = in8(uint16_t(serial.com_base + kUartMsr));
            resume_after_status_read(msr);
            if (!(msr & kMsrDcd)) {
                // A line without a modem has no carrier that comes back: its
                // caller is gone at the first sample that misses it.
                if (serial.line_modem == 0 || ++watchdog.carrier_misses > kCarrierMissesAllowed) {
                    session.carrier_lost = 1;
                    drop_user();
                    return;
                }
            }
        }
    }
    bool new_minute = false;
    if (watchdog.tick_count >= kTicksPerWatchdogSecond) {
        watchdog.tick_count = 0;
        if (++watchdog.second_count == kSecondsPerWatchdogMinute) {
            watchdog.second_count = 0;
            session.status_refresh = 1;
            if (watchdog.idle_hold != 1) watchdog.idle_minutes++;
            new_minute = true;
        }
    }
    if (new_minute && watchdog.idle_minutes >= kIdleBellFrom) {
        if (watchdog.idle_minutes == kIdleDropAt) {
            session.keyboard_timeout = 1;
            direct_putc(0x07);  // rings only locally now
            drop_user();
        } else {
            direct_putc(0x07);
        }
    }
}

}  // namespace

void watchdog_tick(Regs& r) {
    cli();
    if (watchdog.watchdog_hold != 1) {
        watchdog.watchdog_hold = 1;
        sti();
        watch();
        watchdog.watchdog_hold = 0;
    }
    sti();
    serial.old_int08(r);
}
