#include "pc/timer.h"

#include <algorithm>

#include "pc/machine.h"

namespace pc {

namespace {
// Ticks that came due while the machine could not run (a stopped process, a
// long child program) are delivered at most this many at a time.
constexpr uint64_t kMaxBacklog = 18;
}  // namespace

Timer::Timer(Machine& m) : m_(m), next_normal_ns_(tick_time_ns(1)) {}

void Timer::install() {
    m_.set_vector(0x08, &Timer::int08);
}

uint64_t Timer::tick_time_ns(uint64_t k) {
    unsigned __int128 t = (unsigned __int128)k * kDivisor * 1'000'000'000u;
    return uint64_t(t / kInputHz);
}

uint64_t Timer::next_due_ns() const {
    uint64_t normal = next_normal_ns_;
    // Once the host wants the process ended, ticks come every millisecond, so
    // that whatever counts ticks in the close (the carrier watch) is done at once.
    if (m_.hurry()) return std::min(normal, last_due_ns_ + kHurriedTickNs);
    return normal;
}

void Timer::advance(Machine& m, uint64_t now_ns) {
    // Between ticks, none of them waiting to be raised: what nearly every
    // walk finds, and what the rest would do nothing about.
    if (ticks_raised_ == ticks_due_ && next_due_ns() > now_ns) return;
    tick_along(m, now_ns);
}

void Timer::tick_along(Machine& m, uint64_t now_ns) {
    for (uint64_t t; (t = next_due_ns()) <= now_ns;) {
        if (t == next_normal_ns_) next_normal_ns_ = tick_time_ns(++normal_ticks_ + 1);
        ++ticks_due_;
        last_due_ns_ = t;
    }
    if (ticks_due_ - ticks_raised_ > kMaxBacklog) ticks_raised_ = ticks_due_ - kMaxBacklog;
    // One edge per tick; the next one only after the 8259 took the last.
    if (ticks_raised_ < ticks_due_ && !(m.pic().irr() & 0x01)) {
        m.pic().pulse(0);
        ++ticks_raised_;
    }
}

EventSource::Due Timer::due() const {
    Due d;
    // An edge in arrears waits for the 8259 to take the last one: looked at
    // every time. It is due now only if its edge can be raised; while the
    // last one still waits in the 8259 (interrupts off, IRQ 0 masked or in
    // service), reporting it would keep every wait from blocking and a
    // virtual clock from moving on.
    bool arrears = ticks_raised_ < ticks_due_;
    d.advance_ns = arrears ? 0 : next_due_ns();
    d.wake_ns = arrears && !(m_.pic().irr() & 0x01) ? last_due_ns_ : next_due_ns();
    d.latest_ns = d.wake_ns;
    if (d.wake_ns != kNever && !m_.hurry() && !arrears)
        d.latest_ns = d.wake_ns + (kTicksPerWake - 1) * (tick_time_ns(2) - tick_time_ns(1));
    return d;
}

void Timer::int08(Regs&) {
    Machine& m = running_machine();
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
