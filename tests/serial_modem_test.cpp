#include <gtest/gtest.h>

#include <string>

#include "serial/modem.h"
#include "serial/serial.h"
#include "session/record.h"
#include "testkit/runtime_fixture.h"
#include "tests/serial_fake_uart.h"

namespace {

using serial_test::FakeUart;
using testing_pc::kMs;
using testing_pc::RuntimePc;

class SerialModem : public ::testing::Test {
   protected:
    void open_port() {
        serial.com_base = 0x2F8;
        serial.com_open = 1;
    }
    RuntimePc pc;
    FakeUart uart{pc.machine(), 0x2F8};
};

TEST_F(SerialModem, ForceOffhookDropsDtrTwoSecondsThenHangsUp) {
    open_port();
    uart.mcr = 0x1B;  // loopback bit kept through the DTR changes
    uint64_t t0 = pc.now();
    force_offhook();
    EXPECT_EQ(pc.now() - t0, 3000 * kMs);
    ASSERT_GE(uart.mcr_writes.size(), 2u);
    EXPECT_EQ(uart.mcr_writes[0], 0x10);
    EXPECT_EQ(uart.mcr_writes[1], 0x1B);
    EXPECT_EQ(uart.sent, "ATH1\r");
    // Two seconds on hook, then a second for the modem before the command.
    EXPECT_EQ(uart.mcr_write_at[1] - uart.mcr_write_at[0], 2000 * kMs);
    EXPECT_EQ(uart.first_sent_at - uart.mcr_write_at[1], 1000 * kMs);
}

TEST_F(SerialModem, ForceOffhookWithoutThePortDoesNothing) {
    serial.com_base = 0x2F8;  // com_open clear: local, no port, or no carrier at open
    uint64_t t0 = pc.now();
    force_offhook();
    EXPECT_EQ(pc.now(), t0);
    EXPECT_TRUE(uart.mcr_writes.empty());
    EXPECT_EQ(uart.sent, "");
}

TEST_F(SerialModem, CkWait) {
    struct Case {
        uint16_t n;
        uint64_t ms;
    };
    for (Case c : {Case{0, 10}, Case{1, 1000}, Case{2, 2000}, Case{65, 65000}}) {
        uint64_t t0 = pc.now();
        ck_wait(c.n);
        EXPECT_EQ(pc.now() - t0, c.ms * kMs) << c.n;
    }
}

TEST_F(SerialModem, SendModemStopsOnKeyboardTimeout) {
    open_port();
    session.keyboard_timeout = 1;
    send_modem("ATH1\r");
    EXPECT_EQ(uart.sent, "");
    session.keyboard_timeout = 0;
    send_modem("AT\r");
    EXPECT_EQ(uart.sent, "AT\r");
}

TEST_F(SerialModem, WaitThreGivesUpOnKeyboardTimeout) {
    open_port();
    uart.thre = false;
    session.keyboard_timeout = 1;
    wait_thre();  // returns at once instead of waiting for ever
    EXPECT_EQ(uart.lsr_reads, 0);
}

TEST_F(SerialModem, DirectBell) {
    struct Case {
        int16_t local;
        uint8_t com_open;
        uint8_t msr;
        int16_t keyboard_timeout;
        const char* sent;
        int16_t dropped;
    };
    const Case cases[] = {
        {1, 1, 0xB0, 0, "", 0},    // local session: local bell only
        {0, 0, 0xB0, 0, "", 0},    // port unused
        {0, 1, 0xB0, 0, "\a", 0},  // carrier: one bell to the caller
        {0, 1, 0x30, 0, "", 1},    // no carrier: dropped instead
        {0, 1, 0xB0, 1, "", 1},    // timed out: dropped instead
    };
    for (const Case& c : cases) {
        reset_runtime();
        uart.sent.clear();
        open_port();
        session.local = c.local;
        serial.com_open = c.com_open;
        uart.msr = c.msr;
        session.keyboard_timeout = c.keyboard_timeout;
        int row = pc.cursor_row(), col = pc.cursor_col();
        direct_putc('\a');
        EXPECT_EQ(uart.sent, c.sent);
        EXPECT_EQ(session.DUMP_USER, c.dropped);
        // A bell moves nothing on the screen.
        EXPECT_EQ(pc.cursor_row(), row);
        EXPECT_EQ(pc.cursor_col(), col);
    }
}

}  // namespace
