#include "host/host_clock.h"

#include <time.h>

namespace host {

namespace {
uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}
}  // namespace

HostClock::HostClock() : origin_(monotonic_ns()) {}

uint64_t HostClock::now_ns() {
    return monotonic_ns() - origin_;
}

pc::DateTime HostClock::wall() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    pc::DateTime t;
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.day = local.tm_mday;
    t.weekday = local.tm_wday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    t.second = local.tm_sec;
    t.hundredths = int(ts.tv_nsec / 10'000'000);
    return t;
}

void HostClock::wait_until(uint64_t deadline_ns) {
    uint64_t now = now_ns();
    if (deadline_ns <= now) return;
    uint64_t timeout = deadline_ns - now;
    if (timeout > 1'000'000'000u) timeout = 1'000'000'000u;
    if (waiter_) {
        waiter_->wait_for_events(timeout);
    } else {
        timespec ts{time_t(timeout / 1'000'000'000u), long(timeout % 1'000'000'000u)};
        nanosleep(&ts, nullptr);
    }
}

}  // namespace host
