#include "pc/clock.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace pc {

// Howard Hinnant's civil-calendar algorithms.
int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

DateTime civil_from_seconds(int64_t s, int hundredths) {
    const int64_t epoch1980 = days_from_civil(1980, 1, 1);
    int64_t days = s / 86400 + epoch1980;
    int64_t rem = s % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    DateTime t;
    int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    t.day = int(doy - (153 * mp + 2) / 5 + 1);
    t.month = int(mp < 10 ? mp + 3 : mp - 9);
    t.year = int(int64_t(yoe) + era * 400 + (t.month <= 2));
    t.weekday = int(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    t.hour = int(rem / 3600);
    t.minute = int(rem / 60 % 60);
    t.second = int(rem % 60);
    t.hundredths = hundredths;
    return t;
}

VirtualClock::VirtualClock(DateTime start) {
    start_seconds_ =
        (days_from_civil(start.year, start.month, start.day) - days_from_civil(1980, 1, 1)) *
            86400 +
        start.hour * 3600 + start.minute * 60 + start.second;
    start_hundredths_ = start.hundredths;
}

void VirtualClock::set_wall(DateTime t) {
    int64_t target =
        ((days_from_civil(t.year, t.month, t.day) - days_from_civil(1980, 1, 1)) * 86400 +
         t.hour * 3600 + t.minute * 60 + t.second) *
            100 +
        t.hundredths;
    int64_t base = target - int64_t(now_ / 10'000'000);
    start_seconds_ = base / 100;
    start_hundredths_ = int(base % 100);
}

DateTime VirtualClock::wall() {
    uint64_t cs = now_ / 10'000'000 + uint64_t(start_hundredths_);
    return civil_from_seconds(start_seconds_ + int64_t(cs / 100), int(cs % 100));
}

void VirtualClock::wait_until(uint64_t deadline_ns) {
    if (deadline_ns == kNever || deadline_ns > limit_)
        throw std::runtime_error("virtual machine waits past its time limit");
    if (deadline_ns > now_) now_ = deadline_ns;
}

uint64_t VirtualClock::real_ns() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

void VirtualClock::sleep_real(uint64_t ns) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

}  // namespace pc
