// The watchdog's counting, driven tick by tick by calling the handler, with
// a register file for a UART whose carrier the test switches.
#include <gtest/gtest.h>

#include <string>

#include "clock/watchdog.h"
#include "serial/serial.h"
#include "session/record.h"
#include "testkit/runtime_fixture.h"
#include "tests/serial_fake_uart.h"

namespace {

using serial_test::FakeUart;
using testing_pc::RuntimePc;

int chained = 0;
void old_tick(Regs&) {
    ++chained;
}

std::string bios_teletype;
Vector bios_int10 = nullptr;
void tap_int10(Regs& r) {
    if (r.ah == 0x0E) bios_teletype += char(r.al);
    bios_int10(r);
}

constexpr int kTicksPerMinute = 19 * 59;

class WatchdogCount : public ::testing::Test {
   protected:
    void SetUp() override {
        chained = 0;
        bios_teletype.clear();
        serial.old_int08 = old_tick;
        bios_int10 = pc.machine().vector(0x10);
        pc.machine().set_vector(0x10, tap_int10);
    }
    void remote() {
        serial.com_base = 0x3F8;
        serial.com_open = 1;
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            Regs r;
            cli();  // a hardware interrupt enters with the flag clear
            watchdog_tick(r);
            sti();
        }
    }
    RuntimePc pc;
    FakeUart uart{pc.machine(), 0x3F8};
};

TEST_F(WatchdogCount, SecondsAndMinutes) {
    ticks(18);
    EXPECT_EQ(watchdog.tick_count, 18);
    EXPECT_EQ(watchdog.second_count, 0);
    ticks(1);
    EXPECT_EQ(watchdog.tick_count, 0);
    EXPECT_EQ(watchdog.second_count, 1);
    ticks(kTicksPerMinute - 19 - 1);
    EXPECT_EQ(watchdog.idle_minutes, 0);
    EXPECT_EQ(session.status_refresh, 0);
    ticks(1);
    EXPECT_EQ(watchdog.idle_minutes, 1);
    EXPECT_EQ(watchdog.second_count, 0);
    EXPECT_EQ(session.status_refresh, 1);
    EXPECT_EQ(chained, kTicksPerMinute);  // every tick chains
    EXPECT_EQ(watchdog.watchdog_hold, 0);
}

TEST_F(WatchdogCount, IdleBellsReachTheCallerAtMinutes234AndOnlyTheLocalBellAt5) {
    remote();
    for (int minute = 1; minute <= 5; ++minute) {
        ticks(kTicksPerMinute);
        std::string expect_local(minute >= 2 ? minute - 1 : 0, '\a');
        EXPECT_EQ(bios_teletype, expect_local) << "minute " << minute;
        std::string expect_caller(minute >= 2 ? std::min(minute, 4) - 1 : 0, '\a');
        EXPECT_EQ(uart.sent, expect_caller) << "minute " << minute;
        EXPECT_EQ(session.keyboard_timeout, minute == 5 ? 1 : 0);
        EXPECT_EQ(session.DUMP_USER, minute == 5 ? 1 : 0);
    }
    ticks(kTicksPerMinute);  // minute 6: the door still runs, the bell goes on locally
    EXPECT_EQ(bios_teletype, std::string(5, '\a'));
    EXPECT_EQ(uart.sent, "\a\a\a");
}

TEST_F(WatchdogCount, ActivityRestartsTheIdleCount) {
    remote();
    for (int i = 0; i < 10; ++i) {
        ticks(kTicksPerMinute - 19);  // tick_count is not reset by input
        watchdog.second_count = 0;    // what a received byte or a local key does
        watchdog.idle_minutes = 0;
    }
    EXPECT_EQ(watchdog.idle_minutes, 0);
    EXPECT_EQ(session.status_refresh, 0);
    EXPECT_EQ(bios_teletype, "");
    EXPECT_EQ(session.keyboard_timeout, 0);
}

TEST_F(WatchdogCount, LocalSessionNeverSamplesCarrierButTimesOut) {
    remote();
    session.local = 1;
    uart.msr = 0x00;
    ticks(5 * kTicksPerMinute);
    EXPECT_EQ(session.carrier_lost, 0);
    EXPECT_EQ(watchdog.carrier_misses, 0);
    EXPECT_EQ(watchdog.carrier_countdown, 10);
    EXPECT_EQ(session.keyboard_timeout, 1);
    EXPECT_EQ(session.DUMP_USER, 1);
    EXPECT_EQ(uart.sent, "");
    EXPECT_EQ(bios_teletype, "\a\a\a\a");
}

TEST_F(WatchdogCount, UnusedPortNeverSamplesCarrier) {
    uart.msr = 0x00;
    serial.com_base = 0x3F8;  // com_open stays clear
    ticks(200);
    EXPECT_EQ(watchdog.carrier_misses, 0);
    EXPECT_EQ(session.carrier_lost, 0);
}

TEST_F(WatchdogCount, TenthCarrierlessSampleOverTheSessionDrops) {
    remote();
    // Samples at ticks 10, 19, 28, ... Carrier is off for three samples at a
    // time and back for two in between.
    int sample = 0;
    int tick = 0;
    while (session.carrier_lost == 0 && tick < 2000) {
        ++tick;
        bool sample_now = tick >= 10 && (tick - 10) % 9 == 0;
        if (sample_now) {
            uart.msr = (sample % 5 < 3) ? 0x30 : 0xB0;
            ++sample;
        }
        ticks(1);
    }
    // Misses are samples 0,1,2, 5,6,7, 10,11,12, 15: the tenth is sample 15.
    EXPECT_EQ(sample, 16);
    EXPECT_EQ(tick, 10 + 15 * 9);
    EXPECT_EQ(watchdog.carrier_misses, 10);
    EXPECT_EQ(session.carrier_lost, 1);
    EXPECT_EQ(session.DUMP_USER, 1);
    // From now on nothing is watched: no minute, no bell.
    uint16_t tc = watchdog.tick_count;
    ticks(10 * kTicksPerMinute);
    EXPECT_EQ(watchdog.tick_count, tc);
    EXPECT_EQ(watchdog.idle_minutes, 0);
    EXPECT_EQ(bios_teletype, "");
}

TEST_F(WatchdogCount, CarrierLostElsewhereStopsEverything) {
    remote();
    session.carrier_lost = 1;
    ticks(6 * kTicksPerMinute);
    EXPECT_EQ(watchdog.tick_count, 0);
    EXPECT_EQ(session.keyboard_timeout, 0);
    EXPECT_EQ(session.status_refresh, 0);
    EXPECT_EQ(chained, 6 * kTicksPerMinute);
}

TEST_F(WatchdogCount, HoldSuspendsAndCountingResumes) {
    remote();
    ticks(2 * kTicksPerMinute + 100);
    EXPECT_EQ(watchdog.idle_minutes, 2);
    watchdog.watchdog_hold = 1;
    uart.msr = 0x00;
    ticks(10 * kTicksPerMinute);
    EXPECT_EQ(watchdog.watchdog_hold, 1);  // a held watchdog leaves the flag alone
    EXPECT_EQ(watchdog.idle_minutes, 2);
    EXPECT_EQ(watchdog.carrier_misses, 0);
    EXPECT_EQ(session.keyboard_timeout, 0);
    EXPECT_EQ(chained, 12 * kTicksPerMinute + 100);
    watchdog.watchdog_hold = 0;
    uart.msr = 0xB0;
    ticks(kTicksPerMinute - 100);
    EXPECT_EQ(watchdog.idle_minutes, 3);
}

}  // namespace
