// The timer-tick watchdog: carrier samples, keyboard inactivity with bells
// and the five-minute drop, and the once-a-minute status-line request.
#pragma once

#include <cstdint>

#include "pc/pc.h"

// One watchdog second is 19 ticks, one watchdog minute 59 watchdog seconds.
constexpr uint16_t kTicksPerWatchdogSecond = 19;
constexpr uint8_t kSecondsPerWatchdogMinute = 59;
// Carrier is sampled every 9 ticks, the first sample after 10; the tenth
// sample without carrier ends the session.
constexpr uint16_t kCarrierFirstSample = 10;
constexpr uint16_t kCarrierSampleTicks = 9;
constexpr uint16_t kCarrierMissesAllowed = 9;
// Idle minutes: the bell from the second, the drop at the fifth.
constexpr uint8_t kIdleBellFrom = 2;
constexpr uint8_t kIdleDropAt = 5;

struct WatchdogState {
    int16_t watchdog_hold = 0;  // set with interrupts disabled from outside
    // 1 while the sysop chats with the caller: no idle minutes are counted
    // (no bell, no drop), carrier and the minute refresh are watched as ever.
    int16_t idle_hold = 0;
    uint16_t tick_count = 0;
    uint8_t second_count = 0;
    uint8_t idle_minutes = 0;
    uint16_t carrier_countdown = kCarrierFirstSample;
    uint16_t carrier_misses = 0;
};

extern WatchdogState& watchdog;  // in the runtime's state (session/runtime_state.h)

// The INT 08h handler; chains to serial.old_int08 on every tick.
void watchdog_tick(Regs& r);
