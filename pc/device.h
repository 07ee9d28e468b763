// What devices of the small PC are: registers on the I/O bus, and things that
// move with time (timer, UART line side, keyboard feeds, links).
#pragma once

#include <cstdint>

#include "pc/clock.h"

namespace pc {

class Machine;

// A device that answers on the I/O bus at a run of ports from its base.
class IoDevice {
   public:
    virtual ~IoDevice() = default;
    virtual uint8_t io_read(uint16_t offset) = 0;
    virtual void io_write(uint16_t offset, uint8_t value) = 0;
};

// How the bus reaches one register of a device, with the port addressed
// (the machine's table has a function for each register of a UART, which
// needs no more).
using BusRead = uint8_t (*)(IoDevice* device, uint16_t port);
using BusWrite = void (*)(IoDevice* device, uint16_t port, uint8_t value);

// Something that moves with time or with the outside world (the timer, a
// UART's line side, a console; a link, through the UART it is on). The
// whole timing contract:
//  - due() says when the source next needs the machine: advance() by
//    `advance_ns` at a safe point (0: at every look, kNever: not until called
//    on), and, for a wait that blocks, `wake_ns`, when its next event comes
//    without outside help, and `latest_ns` (>= wake_ns), the latest the wait
//    may end for it: later only where what a late wake missed is played in
//    order afterwards, each event at its own time.
//  - The machine advances a source at the first safe point at or after its
//    `advance_ns`, and advances every source after a poke (the outside world
//    may have changed what any sees). It keeps what due() said after each
//    advance and goes by that; a source looked at every look is asked again
//    whenever the machine needs its times.
//  - A source whose times move outside advance() (a register access, a hook
//    scheduled) tells the machine at once: Machine::reschedule(*this).
class EventSource {
   public:
    struct Due {
        uint64_t advance_ns = 0;
        uint64_t wake_ns = kNever;
        uint64_t latest_ns = kNever;
    };
    // A source that asks for nothing until called on.
    static constexpr Due kIdle{kNever, kNever, kNever};
    // Its next event, met on time, and advance() by then.
    static constexpr Due at(uint64_t t) { return {t, t, t}; }
    // Its next event, met on time, and advance() at every look meanwhile: a
    // source that cannot tell when else it changes.
    static constexpr Due every_look(uint64_t wake_ns) { return {0, wake_ns, wake_ns}; }

    virtual ~EventSource() = default;
    // Bring the source up to `now_ns`: deliver bytes, raise IRQ lines.
    virtual void advance(Machine& m, uint64_t now_ns) = 0;
    virtual Due due() const = 0;

   private:
    friend class Machine;
    // The machine's copy of due(); `kept_known_` while it holds what due() says.
    Due kept_{};
    bool kept_known_ = false;
};

}  // namespace pc
