// The vectors a session takes and gives back, the DOS hook's console
// confinement, and Ctrl-Break as a request to end the session.
#include <gtest/gtest.h>

#include <string>

#include "clock/watchdog.h"
#include "serial/serial.h"
#include "session/record.h"
#include "term/term.h"
#include "testkit/runtime_fixture.h"
#include "tests/serial_fake_uart.h"

namespace {

using serial_test::FakeUart;
using testing_pc::kMs;
using testing_pc::RuntimePc;

// Stands where DOS was before the door hooked INT 21h: records what reaches it.
std::string dos_calls;
Vector dos_below = nullptr;
void dos_tap(Regs& r) {
    dos_calls += char(r.ah);
    dos_below(r);
}

class HooksDos : public ::testing::Test {
   protected:
    void SetUp() override {
        dos_calls.clear();
        dos_below = pc.machine().vector(0x21);
        pc.machine().set_vector(0x21, dos_tap);
        for (int n : {0x08, 0x10, 0x21, 0x23}) before[n] = pc.machine().vector(uint8_t(n));
    }
    void open_local() {
        session.local = 1;
        sio_open(1);
        dos_calls.clear();
    }
    static void dos_putc(uint8_t ch) {
        Regs r;
        r.ah = 0x02;
        r.dl = ch;
        int86(0x21, r);
    }
    static void cursor(uint8_t row, uint8_t col) {
        Regs r;
        r.ah = 0x02;
        r.bh = 0;
        r.dh = row;
        r.dl = col;
        int86(0x10, r);
    }
    RuntimePc pc;
    FakeUart uart{pc.machine(), 0x3F8};
    Vector before[256] = {};
};

TEST_F(HooksDos, LocalSessionTakesFourVectorsAndGivesThemBack) {
    uint8_t pic_mask = in8(0x21);
    open_local();
    EXPECT_EQ(serial.com_open, 0);
    EXPECT_EQ(vector_at(0x08), &watchdog_tick);
    EXPECT_EQ(vector_at(0x10), &video_hook);
    EXPECT_EQ(vector_at(0x21), &dos_hook);
    EXPECT_EQ(vector_at(0x23), &break_handler);
    EXPECT_EQ(vector_at(0x0C), &pc::iret_handler);  // no COM vector
    sio_close();
    for (int n : {0x08, 0x10, 0x21, 0x23}) EXPECT_EQ(vector_at(uint8_t(n)), before[n]) << n;
    EXPECT_TRUE(interrupts_enabled());
    // The UART and the 8259 were never touched.
    EXPECT_EQ(in8(0x21), pic_mask);
    EXPECT_TRUE(uart.mcr_writes.empty());
    EXPECT_EQ(uart.ier, 0);
    EXPECT_EQ(uart.lsr_reads, 0);
}

TEST_F(HooksDos, CloseWithoutOpenLeavesTheVectorsAlone) {
    sio_close();
    for (int n : {0x08, 0x10, 0x21, 0x23}) EXPECT_EQ(vector_at(uint8_t(n)), before[n]) << n;
}

TEST_F(HooksDos, NoPortNumberTouchesNeitherUartNor8259) {
    uint8_t pic_mask = in8(0x21);
    sio_open(0);
    EXPECT_EQ(serial.com_open, 0);
    EXPECT_EQ(session.DUMP_USER, 0);
    EXPECT_EQ(vector_at(0x08), &watchdog_tick);
    sio_close();
    EXPECT_EQ(in8(0x21), pic_mask);
    EXPECT_TRUE(uart.mcr_writes.empty());
    EXPECT_EQ(uart.lsr_reads, 0);
}

TEST_F(HooksDos, HandleWriteToTheConsoleGoesThroughDisplayOutput) {
    open_local();
    cursor(5, 0);
    const char text[] = "abc\n";
    Regs r;
    r.ah = 0x40;
    r.bx = 1;
    r.cx = 4;
    r.ds_dx = const_cast<char*>(text);
    r.carry = true;
    int86(0x21, r);
    EXPECT_EQ(r.ax, 4);
    EXPECT_FALSE(r.carry);
    EXPECT_EQ(dos_calls.find('\x40'), std::string::npos);
    EXPECT_EQ(dos_calls, std::string(4, '\x02'));
    EXPECT_EQ(pc.row_trimmed(5), "abc");
    EXPECT_EQ(pc.cursor_row(), 6);

    dos_calls.clear();
    r.ah = 0x40;
    r.bx = 2;
    r.cx = 0;
    int86(0x21, r);
    EXPECT_EQ(r.ax, 0);
    EXPECT_FALSE(r.carry);
    EXPECT_EQ(dos_calls, "");
    sio_close();
}

TEST_F(HooksDos, HandleWriteToAFilePassesOn) {
    open_local();
    Regs r;
    r.ah = 0x40;
    r.bx = 7;  // not open: DOS's own answer comes back
    r.cx = 3;
    r.ds_dx = const_cast<char*>("xyz");
    int86(0x21, r);
    EXPECT_EQ(dos_calls, "\x40");
    EXPECT_TRUE(r.carry);
    sio_close();
}

TEST_F(HooksDos, DisplayLineFeedOnTheLastWindowRow) {
    open_local();
    cursor(23, 0);  // pulled back to row 22 (one scroll)
    Regs p;
    p.ah = 0x09;
    p.al = 'S';
    p.bh = 0;
    p.bl = 0x70;
    p.cx = 1;
    term.window_bottom = 24;
    cursor(24, 0);
    int86(0x10, p);  // a status cell
    term.window_bottom = 22;
    cursor(22, 0);
    dos_putc('L');
    dos_putc('\r');
    dos_calls.clear();
    dos_putc('\n');
    EXPECT_EQ(dos_calls, "");  // not passed on
    EXPECT_EQ(pc.row_trimmed(21), "L");
    EXPECT_EQ(pc.row_trimmed(22), "");
    EXPECT_EQ(pc.ch(24, 0), 'S');
    EXPECT_EQ(pc.cursor_row(), 22);
    cursor(10, 0);
    dos_putc('\n');
    EXPECT_EQ(dos_calls, "\x02");
    EXPECT_EQ(pc.cursor_row(), 11);
    sio_close();
}

TEST_F(HooksDos, CtrlBreakAndCtrlCDropTheCallerAndTheProgramGoesOn) {
    for (uint16_t key : {uint16_t(0), uint16_t(0x2E03)}) {
        reset_runtime();
        open_local();
        uint64_t at = pc.now() + 50 * kMs;
        if (key == 0)
            pc.ctrl_break_at(at);
        else
            pc.key_at(at, key);
        int code = pc.run([&] {
            delay(100);
            dos_putc('x');  // DOS notices the break during console output
            EXPECT_EQ(session.DUMP_USER, 1);
            dos_putc('y');
        });
        EXPECT_EQ(code, -1);  // not ended by DOS
        EXPECT_EQ(session.DUMP_USER, 1);
        sio_close();
    }
}

}  // namespace
