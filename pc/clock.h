// Time for the machine: monotonic nanoseconds for ticks, character times and
// delays, and the local wall-clock date and time for DOS 2Ah/2Ch.
#pragma once

#include <cstdint>

namespace pc {

constexpr uint64_t kNever = UINT64_MAX;

struct DateTime {
    int year = 1980, month = 1, day = 1;  // month 1-12, day 1-31
    int weekday = 2;                      // 0 Sunday
    int hour = 0, minute = 0, second = 0, hundredths = 0;
};

class Clock {
   public:
    virtual ~Clock() = default;
    // Monotonic time since the machine was switched on.
    virtual uint64_t now_ns() = 0;
    // Local wall-clock time now.
    virtual DateTime wall() = 0;
    // Blocks until `deadline_ns` or until something outside the machine (a
    // key, a byte on a link) may have arrived, whichever comes first.
    virtual void wait_until(uint64_t deadline_ns) = 0;
    // Whether now_ns() costs next to nothing. A clock that must ask the host
    // is read at every safe point only where a device is due; in between the
    // machine goes on with the time it read last.
    virtual bool cheap_reads() const { return true; }
    // The host's own monotonic time, and a sleep on it, for waiting on
    // something outside the machine that takes real time whatever the
    // machine's time says (a child program). A clock whose time is the
    // host's has these already; one that does not block (the virtual one)
    // reads and sleeps on the host's steady clock.
    virtual uint64_t real_ns() { return now_ns(); }
    // Blocks about `ns` of real time (a clock that blocks on the host's
    // events may return early).
    virtual void sleep_real(uint64_t ns) { wait_until(now_ns() + ns); }
};

// For tests: starts at any date and time and jumps to the next event whenever
// the machine waits, so minutes of idling cost nothing.
class VirtualClock : public Clock {
   public:
    explicit VirtualClock(DateTime start = {2026, 12, 22, 2, 12, 0, 0, 0});
    uint64_t now_ns() override { return now_; }
    DateTime wall() override;
    void wait_until(uint64_t deadline_ns) override;
    uint64_t real_ns() override;
    void sleep_real(uint64_t ns) override;
    void advance(uint64_t ns) { now_ += ns; }
    // From now on the wall clock reads `t` at this moment (the monotonic time
    // goes on as it was): a machine kept for many runs starts each at the
    // same date and time.
    void set_wall(DateTime t);
    // Beyond this much virtual time a wait throws: a test that waits forever fails.
    void set_limit(uint64_t ns) { limit_ = ns; }

   private:
    uint64_t now_ = 0;
    uint64_t limit_ = 24ull * 3600 * 1000000000ull;
    int64_t start_seconds_;  // start, as seconds since 1980-01-01 local
    int start_hundredths_;
};

// Days/seconds helpers shared by the clocks.
int64_t days_from_civil(int y, int m, int d);
DateTime civil_from_seconds(int64_t seconds_since_1980, int hundredths);

}  // namespace pc
