// The line side of a UART: what is at the other end of the COM port's cable.
// A Link is an endpoint (a TCP connection, a serial tty, a scripted caller in
// tests) seen the way the UART's pins see it: bytes out, bytes in, the modem
// inputs (carrier, CTS, DSR, RI) and the modem outputs (DTR, RTS).
//
// The UART a link is attached to drives it, so a link is never added to the
// machine as a source of its own: the UART folds the link's due() into its
// own and calls advance() when the link is due and whenever the machine looks
// at everything, before moving bytes. It asks due() after the calls that can
// move it (advance, a write, a read of bytes, the pins, the pace, an idle
// transmitter) and keeps the answer, unless it says `advance_ns` 0 (looked at
// every time). A link whose times move otherwise tells the machine (poke()).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/clock.h"
#include "pc/device.h"

namespace pc {

class Link : public EventSource {
   public:
    // Line errors a received byte can carry (the LSR's bits).
    static constexpr uint8_t kParityError = 0x04;
    static constexpr uint8_t kFramingError = 0x08;
    static constexpr uint8_t kBreak = 0x10;

    // Transmit side. How many bytes the endpoint takes right now without
    // blocking and without dropping any; 0 holds the UART's transmitter.
    virtual size_t writable() = 0;
    // Hands over `n` bytes, n <= writable(). The link owns them from here on.
    virtual void write(const uint8_t* data, size_t n) = 0;
    // The same, with the time the bytes finished leaving the UART: with a
    // modeled line speed the UART may hand over a few characters at once
    // after the fact. A link that records times overrides this.
    virtual void write_at(const uint8_t* data, size_t n, uint64_t at_ns) {
        (void)at_ns;
        write(data, n);
    }
    // Bytes that left one after another, each at its own time (in order):
    // write_at() for each run of bytes with the same time, unless the link
    // takes them at once to the same effect.
    virtual void write_timed(const uint8_t* data, const uint64_t* at_ns, size_t n) {
        for (size_t i = 0; i < n;) {
            size_t j = i + 1;
            while (j < n && at_ns[j] == at_ns[i]) ++j;
            write_at(data + i, j - i, at_ns[i]);
            i = j;
        }
    }

    // The UART models the line's speed: one character takes `ns` (0: it
    // does not, characters move as fast as the link takes them). A link may
    // gather a paced run of characters into fewer host writes by it.
    virtual void set_char_time(uint64_t ns) { (void)ns; }
    // The transmitter ran empty with the character that finished at `at_ns`:
    // nothing more follows for now, so what was gathered may leave.
    virtual void transmitter_idle(uint64_t at_ns) { (void)at_ns; }

    // Receive side. Bytes waiting to come in.
    virtual size_t readable() = 0;
    // Takes up to `max` of them (the UART asks only for what it has room for).
    virtual size_t read(uint8_t* buf, size_t max) = 0;
    // When the next byte read() would give reached the link, as the far end
    // put it on the line (0: not known; the UART then dates it from its last
    // look that found nothing). Its character time starts there.
    virtual uint64_t next_arrival_ns() { return 0; }
    // Takes up to `max` bytes that reached the link together with the next
    // one, and tells when that was (0: not known). A link on top of another
    // keeps each byte's arrival this way, so its bytes are dated as the
    // line's own would be.
    size_t read_arrived_together(uint8_t* buf, size_t max, uint64_t& at_ns) {
        at_ns = next_arrival_ns();
        size_t n = 0;
        while (n < max && readable() > 0 && (n == 0 || next_arrival_ns() == at_ns)) {
            if (read(buf + n, 1) != 1) break;
            ++n;
        }
        return n;
    }
    // The line errors of the next byte read() would give (0: a clean byte).
    // A break arrives as a 00h byte carrying kBreak.
    virtual uint8_t next_errors() { return 0; }

    // Modem inputs, as they are now.
    virtual bool carrier() = 0;
    virtual bool cts() = 0;
    virtual bool dsr() = 0;
    virtual bool ri() { return false; }
    // The four at once, in the bits the MSR's high half holds them in: what
    // the UART samples at every advance. A link that knows them all in one
    // place says them in one call.
    static constexpr uint8_t kInputCts = 0x10, kInputDsr = 0x20, kInputRi = 0x40;
    static constexpr uint8_t kInputCarrier = 0x80;
    virtual uint8_t modem_inputs() { return inputs(cts(), dsr(), ri(), carrier()); }
    // The four in those bits, for a link that has them at hand.
    static uint8_t inputs(bool cts, bool dsr, bool ri, bool carrier) {
        return uint8_t((cts ? kInputCts : 0) | (dsr ? kInputDsr : 0) | (ri ? kInputRi : 0) |
                       (carrier ? kInputCarrier : 0));
    }

    // Modem outputs, called whenever the UART's pins change (and once when
    // the link is attached, with the pins as they are then).
    virtual void set_dtr(bool on) = 0;
    virtual void set_rts(bool on) = 0;

    // Whether a modem is on the line: one may lose carrier for a moment and
    // come back, and wants the hang-up sequence at the end. A line without
    // one (a socket, a pseudo terminal) reports its caller gone for good.
    virtual bool has_modem() const { return true; }

    // The UART lets go of the link (detach, or the machine going away).
    virtual void detached() {}

    // EventSource: advance() brings the endpoint up to `now_ns` (reads what
    // arrived, finishes writes). A link that says nothing of its times is
    // looked at every time, and never wakes a wait by itself.
    void advance(Machine&, uint64_t) override {}
    Due due() const override { return {}; }
};

}  // namespace pc
