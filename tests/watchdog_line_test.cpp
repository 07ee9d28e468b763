// The watchdog on the real timer tick with a caller on COM1: idle bells,
// the keyboard timeout and carrier sampling over a whole session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock/watchdog.h"
#include "pc/timer.h"
#include "serial/serial.h"
#include "session/record.h"
#include "testkit/runtime_fixture.h"
#include "testkit/scripted_line.h"

namespace {

using pc::Timer;
using testing_pc::kMs;
using testing_pc::kSec;
using testing_pc::RuntimePc;
using testing_pc::ScriptedPort;

std::vector<uint64_t> local_bells;
Vector bios_int10 = nullptr;
void bell_tap(Regs& r) {
    if (r.ah == 0x0E && r.al == 0x07) local_bells.push_back(pc::machine().clock().now_ns());
    bios_int10(r);
}

class WatchdogLine : public ::testing::Test {
   protected:
    void SetUp() override {
        local_bells.clear();
        bios_int10 = pc.machine().vector(0x10);
        pc.machine().set_vector(0x10, bell_tap);
    }
    void open() {
        sio_open(1);
        ASSERT_EQ(serial.com_open, 1);
    }
    void run_for(uint64_t ns) {
        uint64_t end = pc.now() + ns;
        while (pc.now() < end && session.DUMP_USER == 0) wait_point();
    }
    RuntimePc pc;
    ScriptedPort port{pc, 1, pc::Uart::k16550A, 9600};
};

TEST_F(WatchdogLine, KeyboardTimeout) {
    open();
    run_for(10 * 60 * kSec);
    ASSERT_EQ(session.DUMP_USER, 1);
    EXPECT_EQ(session.keyboard_timeout, 1);
    EXPECT_EQ(session.carrier_lost, 0);
    // Minute k ends with tick 1121 k; the bell leaves within a character time.
    std::vector<uint64_t> caller;
    for (const auto& b : port.line.received()) {
        EXPECT_EQ(b.byte, 0x07);
        caller.push_back(b.at_ns);
    }
    ASSERT_EQ(caller.size(), 3u);
    ASSERT_EQ(local_bells.size(), 4u);
    for (int k = 2; k <= 5; ++k) {
        uint64_t minute_end = Timer::tick_time_ns(uint64_t(1121 * k));
        EXPECT_GE(local_bells[size_t(k - 2)], minute_end);
        EXPECT_LT(local_bells[size_t(k - 2)], minute_end + 2 * kMs);
        if (k < 5) {
            EXPECT_GE(caller[size_t(k - 2)], minute_end);
            EXPECT_LT(caller[size_t(k - 2)], minute_end + 5 * kMs);
        }
    }
    EXPECT_LT(pc.now(), Timer::tick_time_ns(1121 * 5) + 5 * kMs);
    sio_close();
}

TEST_F(WatchdogLine, ACallerWhoTypesEveryMinuteIsNeverWarned) {
    open();
    for (int i = 1; i <= 8; ++i) port.line.send_at(uint64_t(i) * 50 * kSec, "k");
    run_for(7 * 60 * kSec);
    EXPECT_EQ(session.DUMP_USER, 0);
    EXPECT_EQ(port.line.received_text(), "");
    EXPECT_TRUE(local_bells.empty());
    sio_close();
}

TEST_F(WatchdogLine, CarrierMissesCountOverTheWholeSession) {
    open();
    // Ten short losses, each 9 ticks long and starting between two ticks,
    // so that each one is seen by exactly one carrier sample.
    const uint64_t tick = Timer::tick_time_ns(2) - Timer::tick_time_ns(1);
    for (int i = 0; i < 10; ++i) {
        uint64_t k = 100 + uint64_t(i) * 90;
        uint64_t off = Timer::tick_time_ns(k) + tick / 2;
        uint64_t on = Timer::tick_time_ns(k + 9) + tick / 2;
        port.line.carrier_at(off, false);
        port.line.carrier_at(on, true);
        run_for(on + kMs - pc.now());
        EXPECT_EQ(watchdog.carrier_misses, i + 1) << i;
        EXPECT_EQ(session.carrier_lost, i == 9 ? 1 : 0) << i;
        EXPECT_EQ(session.DUMP_USER, i == 9 ? 1 : 0) << i;
        if (session.DUMP_USER) break;
    }
    EXPECT_EQ(session.carrier_lost, 1);
    sio_close();
}

TEST_F(WatchdogLine, DroppedCarrierIsNoticedAfterTenSamples) {
    open();
    uint64_t drop = 5 * kSec;
    port.line.carrier_at(drop, false);
    run_for(60 * kSec);
    ASSERT_EQ(session.carrier_lost, 1);
    EXPECT_EQ(session.DUMP_USER, 1);
    // Ten samples, 9 ticks apart: about 4.9 seconds.
    EXPECT_GT(pc.now() - drop, 9 * 9 * (Timer::tick_time_ns(2) - Timer::tick_time_ns(1)));
    EXPECT_LT(pc.now() - drop, 10 * 9 * (Timer::tick_time_ns(2) - Timer::tick_time_ns(1)) + kMs);
    sio_close();
}

}  // namespace
