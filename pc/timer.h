// The 8253/8254 channel 0 as the BIOS programs it: IRQ 0 at 1193182/65536 Hz,
// and the BIOS's own INT 08h handler (tick count at 0040:006C, midnight flag,
// INT 1Ch, EOI).
#pragma once

#include <cstdint>

#include "pc/device.h"
#include "pc/pc.h"

namespace pc {

class Timer : public EventSource {
   public:
    static constexpr uint64_t kInputHz = 1193182;
    static constexpr uint64_t kDivisor = 65536;
    static constexpr uint32_t kTicksPerDay = 0x1800B0;

    explicit Timer(Machine& m);
    void install();  // INT 08h default handler
    void advance(Machine& m, uint64_t now_ns) override;
    // On a costly clock a few ticks may come in one wake; each is still
    // played at its own time, with the counts it makes exact.
    Due due() const override;
    static constexpr uint64_t kTicksPerWake = 8;

    // Time of tick number k (the first tick is k = 1).
    static uint64_t tick_time_ns(uint64_t k);

    // BIOS data area tick count and the midnight flag.
    uint32_t bios_ticks() const { return bios_ticks_; }
    bool midnight_flag() const { return midnight_; }
    void set_bios_ticks(uint32_t t) { bios_ticks_ = t; }

    static void int08(Regs& r);

   private:
    Machine& m_;
    uint64_t next_due_ns() const;
    // advance() once a tick is due or waits to be raised.
    [[gnu::noinline]] void tick_along(Machine& m, uint64_t now_ns);
    static constexpr uint64_t kHurriedTickNs = 1'000'000;

    uint64_t normal_ticks_ = 0;  // ticks of the 18.2 Hz schedule that have passed
    uint64_t next_normal_ns_;    // when the next of them comes due
    uint64_t last_due_ns_ = 0;   // when the last tick came due
    uint64_t ticks_due_ = 0;     // ticks whose time has come
    uint64_t ticks_raised_ = 0;  // ticks handed to the 8259
    uint32_t bios_ticks_ = 0;
    bool midnight_ = false;
};

}  // namespace pc
