#include "pc/timer.h"

#include <algorithm>

#include "pc/machine.h"

namespace pc {

namespace {
// Ticks that came due while the machine could not run (a stopped process, a
// long child program) are delivered at most this many at a time.
constexpr uint64_t kMaxBacklog = 18;
}  // namespace

Timer::Timer(Machine& m) : m_(m) {}

void Timer::install() { m_.set_vector(0x08, &Timer::int08); }

uint64_t Timer::tick_time_ns(uint64_t k) {
    unsigned __int128 t = (unsigned __int128)k * kDivisor * 1'000'000'000u;
    return uint64_t(t / kInputHz);
}

void Timer::advance(Machine& m, uint64_t now_ns) {
    while (tick_time_ns(ticks_due_ + 1) <= now_ns) ++ticks_due_;
    if (ticks_due_ - ticks_raised_ > kMaxBacklog) ticks_raised_ = ticks_due_ - kMaxBacklog;
    // One edge per tick; the next one only after the 8259 took the last.
    if (ticks_raised_ < ticks_due_ && !(m.pic().irr() & 0x01)) {
        m.pic().pulse(0);
        ++ticks_raised_;
    }
}

uint64_t Timer::next_event_ns() const {
    if (ticks_raised_ < ticks_due_) return tick_time_ns(ticks_raised_ + 1);
    return tick_time_ns(ticks_due_ + 1);
}

void Timer::int08(Regs&) {
    Machine& m = machine();
    Timer& t = m.timer();
    if (++t.bios_ticks_ >= kTicksPerDay) {
        t.bios_ticks_ = 0;
        t.midnight_ = true;
    }
    Regs r;
    m.int86(0x1C, r);
    m.out8(0x20, 0x20);
}

}  // namespace pc
