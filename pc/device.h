// What devices of the small PC are: registers on the I/O bus, and things that
// move with time (timer, UART line side, keyboard feeds, links).
#pragma once

#include <cstdint>

namespace pc {

class Machine;

// A device that answers on the I/O bus at a run of ports from its base.
class IoDevice {
   public:
    virtual ~IoDevice() = default;
    virtual uint8_t io_read(uint16_t offset) = 0;
    virtual void io_write(uint16_t offset, uint8_t value) = 0;
};

// How the bus reaches one register of a device.
using BusRead = uint8_t (*)(IoDevice* device, uint16_t offset);
using BusWrite = void (*)(IoDevice* device, uint16_t offset, uint8_t value);

// Something that changes with time or with the outside world. At every safe
// point the machine calls advance(); before blocking it asks each source when
// its next event is due.
class EventSource {
   public:
    virtual ~EventSource() = default;
    // Bring the device up to `now_ns`: deliver bytes, raise IRQ lines.
    virtual void advance(Machine& m, uint64_t now_ns) = 0;
    // When the next event is due without outside help (kNever if none).
    virtual uint64_t next_event_ns() const = 0;
    // The time by which advance() must run again even if nothing else
    // happens (kNever: only when something does). 0, the default, asks for
    // every safe point: a source that cannot tell when it changes. One whose
    // state moves outside advance() (a register access, a signal) tells the
    // machine at once through Machine::advance_by().
    virtual uint64_t advance_due_ns() const { return 0; }
    // Where waking costs the host more than the work: the latest a wait may
    // end for this source's next event. A source whose next event can be met
    // late, provided what it missed is played in order afterwards, each at
    // its own time (a transmitter's progress), tells a later time.
    virtual uint64_t next_event_late_ns() const { return next_event_ns(); }

    // A source whose advance() would do nothing but note the time, and whose
    // next event and due time are kNever until something calls on it, may
    // go to sleep: the machine leaves it out of its walks (but for those
    // after a poke) until it wakes, and it notes the time of the last walk
    // (Machine::last_walk_ns()) itself as it wakes. An idle COM port is one.
    bool asleep() const { return asleep_; }

   protected:
    void set_asleep(bool asleep) { asleep_ = asleep; }

   private:
    bool asleep_ = false;
};

}  // namespace pc
