// The UART half of the serial link: port selection, the queues, and the
// interrupt handler that fills the receive queue and empties the transmit
// queue under XON/XOFF and CTS flow control.
#include "serial/serial.h"

#include "clock/watchdog.h"
#include "session/record.h"

namespace {

uint16_t uart(uint16_t offset) {
    return uint16_t(serial.com_base + offset);
}

void set_ier_mode(uint8_t mode) {
    serial.ier_mode = mode;
    out8(uart(kUartIer), mode);
}

// The byte at the front of the transmit queue to the holding register.
// Written into the handler's loop, which sends up to a FIFO's worth.
[[gnu::always_inline]] inline void send_front() {
    out8(uart(kUartData), serial.TQUEUE[serial.tq_tail]);
    serial.tq_tail = (serial.tq_tail + 1) & kTqueueMask;
    serial.tq_count--;
    serial.tx_flow_queued = 0;
}

// Runs inside the handler or with interrupts disabled.
void transmit_step() {
    if (serial.tx_paused & 1) {
        set_ier_mode(kIerIdle);
        serial.tx_busy = 0;
        return;
    }
    if (serial.fifo_on == 1) {
        for (int i = 0; i < 15; ++i) {
            if (serial.tq_count == 0) {
                set_ier_mode(kIerIdle);
                serial.tx_busy = 0;
                return;
            }
            if (line_ready() != 0) {
                set_ier_mode(kIerWaiting);
                serial.tx_busy = 0;
                return;
            }
            send_front();
        }
        serial.tx_busy = 1;
        return;
    }
    if (serial.tq_count == 0) {
        set_ier_mode(kIerIdle);
        serial.tx_busy = 0;
    } else if (line_ready() != 0) {
        set_ier_mode(kIerWaiting);
        serial.tx_busy = 0;
    } else {
        send_front();
        serial.tx_busy = 1;
    }
}

void receive_step(uint8_t lsr) {
    if (!(lsr & kLsrDataReady)) return;
    uint8_t b = in8(uart(kUartData));
    // Any byte from the caller is activity.
    watchdog.second_count = 0;
    watchdog.idle_minutes = 0;
    if (b == kCtrlK) {
        set_ier_mode(kIerIdle);
        flush_TQUEUE();
        return;
    }
    if (b == kXoff) {
        serial.tx_paused = 1;
        return;
    }
    if (serial.tx_paused & 1) {
        // Whatever byte resumes output is not input.
        serial.tx_paused = 0;
        return;
    }
    if (serial.rx_xoff_sent & 1) return;
    serial.RQUEUE[serial.rq_head] = b;
    serial.rq_head = (serial.rq_head + 1) & kRqueueMask;
    serial.rq_count++;
    if (serial.rq_count >= kRqueueHoldAt) {
        serial.rx_xoff_sent = 1;
        push_TQUEUE(kXoff);
    }
}

void transmit_decision(uint8_t lsr) {
    if (!(lsr & kLsrThre) || serial.ier_mode != kIerSending) {
        receive_step(lsr);
        return;
    }
    if (!(in8(uart(kUartMsr)) & kMsrCts)) {
        set_ier_mode(kIerWaiting);
        receive_step(lsr);
        return;
    }
    transmit_step();
    if (serial.tx_paused == 1) set_ier_mode(kIerWaiting);
    receive_step(lsr);
}

void service_loop() {
    uint8_t iir = in8(uart(kUartIir));
    if (iir & kIirNoInterrupt) return;
    uint8_t lsr = in8(uart(kUartLsr));
    for (;;) {
        switch (iir & kIirCause) {
            case kIirReceivedData:  // or a FIFO time-out
                receive_step(lsr);
                break;
            case kIirThrEmpty:
                transmit_decision(lsr);
                break;
            case kIirLineStatus:  // acknowledge, nothing more
                if (in8(uart(kUartLsr)) & kLsrErrors) in8(uart(kUartMsr));
                break;
            case kIirModemStatus:
                if (!(in8(uart(kUartMsr)) & kMsrCts)) {
                    set_ier_mode(kIerWaiting);
                    receive_step(lsr);
                } else {
                    transmit_decision(lsr);
                }
                break;
        }
        lsr = in8(uart(kUartLsr));
        iir = in8(uart(kUartIir));
        if (iir & kIirNoInterrupt) return;
    }
}

}  // namespace

void raise_dtr() {
    out8(uart(kUartMcr), in8(uart(kUartMcr)) | kMcrOn);
}

void lower_dtr() {
    out8(uart(kUartMcr), in8(uart(kUartMcr)) & uint8_t(~kMcrOn));
}

uint16_t check_cd() {
    return in8(uart(kUartMsr));
}

uint8_t line_ready() {
    out8(uart(kUartMcr), kMcrOn);
    uint8_t msr = in8(uart(kUartMsr));
    return (msr & (kMsrDcd | kMsrCts)) == (kMsrDcd | kMsrCts) ? 0x00 : 0xFF;
}

void resume_after_status_read(uint8_t msr) {
    if (!(serial.com_open & 1) || serial.ier_mode != kIerWaiting || (serial.tx_paused & 1)) return;
    if ((msr & (kMsrCts | kMsrDcd)) != (kMsrCts | kMsrDcd)) return;
    // The read cleared the delta, so the modem-status interrupt never comes
    // (the 8259 drops a request whose line falls before it is taken): start
    // sending as the handler's end would have.
    bool f = irq_save();
    serial.ier_mode = kIerSending;
    out8(uart(kUartIer), kIerOff);
    out8(uart(kUartIer), serial.ier_mode);
    irq_restore(f);
}

void com_select(int16_t port) {
    if (session.port_override != 1) {
        struct ComPort {
            uint16_t base;
            uint8_t vector, mask;
        };
        static constexpr ComPort table[4] = {
            {0x3F8, 0x0C, 0x10}, {0x2F8, 0x0B, 0x08}, {0x3E8, 0x0C, 0x10}, {0x2E8, 0x0B, 0x08}};
        if (port < 1 || port > 4) {
            serial.com_open = 0;
            return;
        }
        serial.com_base = table[port - 1].base;
        serial.com_vector = table[port - 1].vector;
        serial.com_irq_mask = table[port - 1].mask;
    }
    raise_dtr();
    if (check_cd() & kMsrDcd) {
        serial.com_open = 1;
    } else {
        session.DUMP_USER = 1;
        session.carrier_lost = 1;
        serial.com_open = 0;
        lower_dtr();
    }
}

void fifo_test() {
    out8(uart(kUartFcr), kFcrFifoOn);
    serial.fifo_on = (in8(uart(kUartIir)) & kIirFifoOn) ? 1 : 0;
}

void sio_open(int16_t port) {
    serial.com_open = 0;
    if (session.local != 1) {
        com_select(port);
        if (serial.com_open & 1) {
            serial.line_modem = line_has_modem(serial.com_base) ? 1 : 0;
            serial.old_com_vector = get_vector(serial.com_vector);
            set_vector(serial.com_vector, com_isr);
            serial.saved_lcr = in8(uart(kUartLcr));
            serial.saved_mcr = in8(uart(kUartMcr));
            serial.saved_pic_mask = in8(kPicMask);
            out8(uart(kUartIer), kIerOff);
            in8(uart(kUartData));
            in8(uart(kUartMsr));
            in8(uart(kUartLsr));
            fifo_test();
            set_ier_mode(kIerIdle);
            out8(uart(kUartMcr), kMcrOn);
            out8(kPicMask, in8(kPicMask) & uint8_t(~serial.com_irq_mask));
            out8(kPicCommand, kPicEoi);
        }
    }
    serial.rx_xoff_sent = 0;
    serial.tx_paused = 0;
    serial.tx_overflow = 0;
    session.abort_output = 0;
    install_hooks();
}

void com_isr(Regs&) {
    service_loop();
    cli();
    out8(kPicCommand, kPicEoi);
    if (serial.ier_mode == kIerWaiting) {
        uint8_t msr = in8(uart(kUartMsr));
        if ((msr & (kMsrCts | kMsrDcd)) == (kMsrCts | kMsrDcd) && !(serial.tx_paused & 1))
            serial.ier_mode = kIerSending;
    }
    // Writing THRE enable afresh re-raises THR empty if the register is empty.
    out8(uart(kUartIer), kIerOff);
    out8(uart(kUartIer), serial.ier_mode);
}

int16_t r_count() {
    return serial.rq_count ? int16_t(serial.rq_count) : int16_t(-1);
}

int16_t get_RQUEUE() {
    bool f = irq_save();
    uint16_t count = serial.rq_count;
    irq_restore(f);
    if (count == 0) return 0;
    uint8_t b = serial.RQUEUE[serial.rq_tail];
    serial.rq_tail = (serial.rq_tail + 1) & kRqueueMask;
    f = irq_save();
    serial.rq_count--;
    if ((serial.rx_xoff_sent & 1) && serial.rq_count <= kRqueueReleaseAt) {
        serial.rx_xoff_sent = 0;
        push_TQUEUE(kXon);
    }
    irq_restore(f);
    return b;
}

int16_t sio_getbyte() {
    if (r_count() == -1) return 0;
    session.key_source = 2;
    int16_t b = get_RQUEUE();
    if (serial.remote_scan_pending == 1) {
        // A 0Eh after the NUL is skipped: the scan code is the byte after it.
        if (b == 0x0E) return 0;
        session.scan_code = int16_t(b * 256);
        serial.remote_scan_pending = 0;
        return 0x0D;
    }
    if (b == 0) {
        serial.remote_scan_pending = 1;
        return 0;
    }
    return b;
}

void flush_RQUEUE() {
    bool f = irq_save();
    serial.rq_head = 0;
    serial.rq_tail = 0;
    serial.rq_count = 0;
    // A caller held by XOFF would otherwise stay held: only a take releases it.
    if ((serial.rx_xoff_sent & 1) && (serial.com_open & 1)) {
        serial.rx_xoff_sent = 0;
        push_TQUEUE(kXon);
    }
    irq_restore(f);
}

int16_t tqueue_len() {
    return int16_t(serial.tq_count);
}

int16_t tqueue_free() {
    if (!(serial.com_open & 1)) return 0;
    bool f = irq_save();
    uint16_t count = serial.tq_count;
    irq_restore(f);
    // The slot beyond the limit may hold a flow-control byte: still full.
    return count >= kTqueueLimit ? 0 : int16_t(kTqueueLimit - count);
}

namespace {
// put_TQUEUE() itself, written into a string's loop: a call for every byte
// of a display, with the registers it saves, cost a sixth of the queuing.
[[gnu::always_inline]] inline void queue_byte(uint8_t byte) {
    if (serial.tq_count >= kTqueueLimit) {
        serial.tx_overflow++;
        return;
    }
    serial.TQUEUE[serial.tq_head] = byte;
    serial.tq_head = (serial.tq_head + 1) & kTqueueMask;
    bool f = irq_save();
    serial.tq_count++;
    if (!(in8(uart(kUartIer)) & kIerThrEmpty)) {
        // The UART interrupts at once: the holding register is empty.
        serial.ier_mode = kIerSending;
        out8(uart(kUartIer), kIerStart);
    }
    irq_restore(f);
}
}  // namespace

void put_TQUEUE(uint8_t byte) {
    queue_byte(byte);
}

void push_TQUEUE(uint8_t byte) {
    if (serial.tx_flow_queued & 1) {
        // The previous flow-control byte has not gone out. XOFF then XON (or
        // XON then XOFF) unsent cancel out; the caller's state is as it was.
        // Queuing in front of it would send them in the wrong order, and with
        // every slot in use would overwrite queued output.
        if (serial.TQUEUE[serial.tq_tail] != byte) {
            serial.tq_tail = (serial.tq_tail + 1) & kTqueueMask;
            serial.tq_count--;
            serial.tx_flow_queued = 0;
        }
        return;
    }
    serial.tq_tail = (serial.tq_tail - 1) & kTqueueMask;
    serial.TQUEUE[serial.tq_tail] = byte;
    serial.tq_count++;
    serial.tx_flow_queued = 1;
    if (serial.tx_busy == 0) {
        if (!(in8(uart(kUartLsr)) & kLsrThre)) {
            // The FIFO is still sending the end of the last batch: a batch
            // written now would overfill it. The THR-empty interrupt sends
            // the byte first.
            if (!(in8(uart(kUartIer)) & kIerThrEmpty)) {
                serial.ier_mode = kIerSending;
                out8(uart(kUartIer), kIerStart);
            }
            return;
        }
        serial.tx_busy = 1;
        transmit_step();
        // Paused by the caller: wait for the byte that resumes output, as the
        // handler's own transmit decision does; idle, nothing would restart it.
        if (serial.tx_paused & 1) set_ier_mode(kIerWaiting);
        while (!(in8(uart(kUartLsr)) & kLsrThre)) wait_point();
        serial.tx_busy = 0;
    }
}

void flush_TQUEUE() {
    bool f = irq_save();
    uint8_t flow = serial.TQUEUE[serial.tq_tail];
    bool keep_flow = serial.tx_flow_queued & 1;
    serial.tq_count = 0;
    serial.tq_head = 0;
    serial.tq_tail = 0;
    serial.tx_flow_queued = 0;
    session.abort_output = 1;
    serial.tx_busy = 0;
    if (keep_flow) {
        // Throwing away an unsent XON would leave the caller held for good.
        serial.TQUEUE[0] = flow;
        serial.tq_head = 1;
        serial.tq_count = 1;
        serial.tx_flow_queued = 1;
        serial.ier_mode = kIerSending;
        out8(uart(kUartIer), kIerStart);
    }
    irq_restore(f);
}

void transmit_char(uint8_t c) {
    if (session.local == 1 || !(serial.com_open & 1)) return;
    if (tqueue_free() != 0) put_TQUEUE(c);
}

void transmit_string(const char* s) {
    if (session.local == 1 || !(serial.com_open & 1)) return;
    if (tqueue_free() == 0) {
        for (;;) {
            if (session.keyboard_timeout == 1) goto abort;
            if (line_ready() != 0 && session.DUMP_USER == 1) goto abort;
            if (serial.tx_busy == 0 && serial.tx_paused == 0) break;
            wait_point();
        }
    }
    for (const char* p = s; *p;) {
        queue_byte(uint8_t(*p));
        if (serial.tx_overflow == 0) {
            ++p;
            continue;
        }
        if (session.abort_output & 1) goto abort;
        for (;;) {
            if (session.keyboard_timeout == 1) goto abort;
            line_ready();
            if (session.carrier_lost == 1) goto abort;
            // The caller's Ctrl-K during the wait drops the rest of the
            // string; the flag stays up so that a display stops as well.
            if (session.abort_output & 1) {
                serial.tx_overflow = 0;
                return;
            }
            if (serial.tx_busy == 0) break;
            wait_point();
        }
        serial.tx_overflow = 0;
        wait_point();  // the retry waits on the transmitter, too
    }
    return;
abort:
    serial.tx_overflow = 0;  // the refused byte is given up with the rest
    session.abort_output = 0;
}
