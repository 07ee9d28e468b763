// Without a modeled speed, on a clock the machine reads only now and then
// (the host's), a character leaves at the next step of the machine's time
// rather than inside the write that put it there. The FIFO then does what it
// is for: a driver that queues output while the chip is busy sends a FIFO's
// worth per THR-empty instead of one interrupt per byte. Nothing is lost or
// reordered, a write never finds the holding register full, and on a clock
// read every time a character still leaves at once.
#include <gtest/gtest.h>

#include <string>

#include "pc/link.h"
#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/uart.h"
#include "testkit/scripted_line.h"
#include "tests/com1.h"
#include "tests/connected_line.h"
#include "tests/running_clock.h"

namespace {

using pc::Uart;

using namespace testing_pc::com1;
using testing_pc::kCom1Base;
using testing_pc::RunningClock;

// Takes everything at once and never changes by itself, so the machine need
// not look at it between its own events.
class TakingLine : public testing_pc::ConnectedLine {
   public:
    std::string out;
    Due due() const override { return kIdle; }
    size_t writable() override { return 1 << 20; }
    void write(const uint8_t* data, size_t n) override { out.append(data, data + n); }
    size_t readable() override { return 0; }
    size_t read(uint8_t*, size_t) override { return 0; }
};

// A queue-and-interrupt sender shaped like a door's: the main line queues a
// byte and enables THR-empty if it is off; the handler moves up to 15 bytes
// (one without a FIFO) per THR-empty and turns the cause off once the queue
// is empty.
struct Sender {
    std::string queue;
    size_t head = 0;
    int per_interrupt = 15;
    int interrupts = 0;
};
Sender* sender = nullptr;

void sender_isr(Regs&) {
    for (;;) {
        uint8_t iir = in8(IIR);
        if (iir & 0x01) break;
        if ((iir & 0x0E) != 0x02) continue;
        ++sender->interrupts;
        for (int i = 0; i < sender->per_interrupt && sender->head < sender->queue.size(); ++i)
            out8(THR, uint8_t(sender->queue[sender->head++]));
        if (sender->head == sender->queue.size()) out8(IER, 0x00);
    }
    out8(0x20, 0x20);
}

struct Result {
    std::string out;
    int interrupts = 0;
};

Result send_through_queue(bool costly, Uart::Kind kind, const std::string& text) {
    RunningClock clock(costly);
    pc::Machine m(clock);
    TakingLine line;
    Result r;
    {
        Uart uart(m, kCom1Base, 4, kind, &line);
        Sender s;
        s.per_interrupt = kind == Uart::k16550A ? 15 : 1;
        sender = &s;
        m.set_vector(0x0C, sender_isr);
        if (kind == Uart::k16550A) out8(FCR, 0xC1);
        out8(0x21, in8(0x21) & ~0x10);
        for (char c : text) {
            cli();
            s.queue += c;
            if (!(in8(IER) & 0x02)) out8(IER, 0x02);
            sti();
        }
        while (s.head < s.queue.size() || !(in8(LSR) & 0x40)) wait_point();
        r.interrupts = s.interrupts;
        sender = nullptr;
    }
    r.out = line.out;
    return r;
}

std::string sample_text() {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += char('!' + i % 90);
    return text;
}

TEST(UartStepped, AFifoCarriesManyBytesPerInterruptAndNothingIsLost) {
    const std::string text = sample_text();
    Result stepped = send_through_queue(true, Uart::k16550A, text);
    EXPECT_EQ(stepped.out, text);
    EXPECT_LT(stepped.interrupts * 4, int(text.size())) << stepped.interrupts << " THR-empty";

    // Read every time, the clock lets each byte leave inside its write: one
    // interrupt per byte, as before.
    Result exact = send_through_queue(false, Uart::k16550A, text);
    EXPECT_EQ(exact.out, text);
    EXPECT_GE(exact.interrupts, int(text.size()) - 1);
}

TEST(UartStepped, WithoutAFifoEveryByteStillGoesOut) {
    const std::string text = sample_text();
    for (Uart::Kind kind : {Uart::k8250, Uart::k16450, Uart::k16550A}) {
        SCOPED_TRACE(Uart::kind_name(kind));
        RunningClock clock(true);
        pc::Machine m(clock);
        TakingLine line;
        {
            Uart uart(m, kCom1Base, 4, kind, &line);
            // FIFO left off: a one-byte holding register behind the shift register.
            for (char c : text) out8(THR, uint8_t(c));
            while (!(in8(LSR) & 0x40)) wait_point();
        }
        EXPECT_EQ(line.out, text);
    }
}

TEST(UartStepped, ACharacterWaitsForTheNextStepOnlyOnACostlyClock) {
    for (bool costly : {false, true}) {
        SCOPED_TRACE(costly ? "costly clock" : "clock read every time");
        RunningClock clock(costly);
        pc::Machine m(clock);
        TakingLine line;
        Uart uart(m, kCom1Base, 4, Uart::k16550A, &line);
        out8(FCR, 0xC1);
        out8(THR, 'a');
        out8(THR, 'b');
        uint8_t lsr = in8(LSR);
        if (costly) {
            EXPECT_EQ(lsr & 0x60, 0) << "'b' waits in the FIFO, 'a' in the shift register";
            EXPECT_EQ(line.out, "");
        } else {
            EXPECT_EQ(lsr & 0x60, 0x60);
            EXPECT_EQ(line.out, "ab");
        }
        // The machine reads its clock again within a few dozen safe points.
        for (int i = 0; i < 2000 && line.out.size() < 2; ++i) wait_point();
        EXPECT_EQ(line.out, "ab");
        EXPECT_EQ(in8(LSR) & 0x60, 0x60);
    }
}

int thr_empty_interrupts = 0;
void count_thr_empty_isr(Regs&) {
    while (!(in8(IIR) & 0x01)) ++thr_empty_interrupts;
    out8(0x20, 0x20);
}

// Enabling THR empty while the holding register is empty raises it at once
// on a costly clock too: the write to a line already seen at this time does
// not wait for the next step to update the IRQ line.
TEST(UartStepped, EnablingThrEmptyOnAnIdleTransmitterInterruptsAtOnce) {
    RunningClock clock(true);
    pc::Machine m(clock);
    TakingLine line;
    Uart uart(m, kCom1Base, 4, Uart::k16550A, &line);
    m.set_vector(0x0C, count_thr_empty_isr);
    out8(0x21, in8(0x21) & ~0x10);
    out8(FCR, 0xC1);
    for (int round = 0; round < 3; ++round) {
        out8(THR, 'a');
        while (!(in8(LSR) & 0x40)) wait_point();
        thr_empty_interrupts = 0;
        out8(IER, 0x02);
        EXPECT_EQ(thr_empty_interrupts, 1) << "round " << round;
        out8(IER, 0x00);
    }
    EXPECT_EQ(line.out, "aaa");
}

// The status reads that acknowledge a cause lower the IRQ line at once on a
// costly clock too, the THR-empty cause by the IIR read and a line error by
// the LSR read (the 8259 is masked: nothing but the reads acts).
TEST(UartStepped, AcknowledgingReadsLowerTheIrqLineAtOnce) {
    RunningClock clock(true);
    pc::Machine m(clock);
    testing_pc::ScriptedLine line(clock);
    Uart uart(m, kCom1Base, 4, Uart::k16550A, &line);
    out8(FCR, 0xC1);
    for (int round = 0; round < 3; ++round) {
        out8(IER, 0x02);
        ASSERT_TRUE(uart.irq_line());
        in8(LSR);
        EXPECT_EQ(in8(IIR) & 0x0F, 0x02) << "round " << round;
        EXPECT_FALSE(uart.irq_line()) << "round " << round << ": THR empty reported";
        out8(IER, 0x00);
    }
    out8(IER, 0x04);
    line.send_error_at(clock.now_ns(), 'x', pc::Link::kFramingError);
    for (int i = 0; i < 100000 && !uart.irq_line(); ++i) wait_point();
    ASSERT_TRUE(uart.irq_line()) << "the framing error";
    in8(SCR);
    EXPECT_EQ(in8(LSR) & 0x08, 0x08);
    EXPECT_FALSE(uart.irq_line()) << "the error read";
    EXPECT_EQ(in8(RBR), 'x');
}

}  // namespace
