// The UART's INTR output as the edge-triggered 8259 sees it: an access that
// clears a cause and lets the same cause rise again (a THR write refilling an
// idle transmitter, an RBR read that lets the next character in) drops the
// line in between, so the controller latches a new request. Drivers that
// service one cause per interrupt and never re-read the IIR depend on it.
#include <gtest/gtest.h>

#include <string>

#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/uart.h"
#include "testkit/harness.h"
#include "testkit/scripted_line.h"
#include "tests/com1.h"

using pc::Uart;
using testing_pc::kMs;
using testing_pc::ScriptedPort;
using testing_pc::VirtualPc;
using testing_pc::wait_ns;

namespace {

using namespace testing_pc::com1;
constexpr uint16_t kPicCommand = 0x20, kPicMask = 0x21;
constexpr uint8_t kIrq4 = 0x10;

// Takes IRQ 4's request off the 8259 without a vector (OCW3 poll) and ends
// it, leaving the UART's line as it is: high if a cause is still pending.
void acknowledge_irq4_by_poll() {
    out8(kPicCommand, 0x0C);
    ASSERT_EQ(in8(kPicCommand), 0x84);
    out8(kPicCommand, 0x20);
}

uint8_t irr() {
    out8(kPicCommand, 0x0A);
    return in8(kPicCommand);
}

class UartIrqEdges : public ::testing::Test {
   protected:
    VirtualPc vpc;
};

TEST(UartIrqEdge, ThrWriteRefillingAnIdleTransmitterRequestsAgain) {
    for (Uart::Kind kind : {Uart::k8250, Uart::k16450, Uart::k16550A}) {
        SCOPED_TRACE(Uart::kind_name(kind));
        VirtualPc pc;
        ScriptedPort port(pc, 1, kind, 9600);
        cli();
        out8(kPicMask, 0xEF);  // IRQ 4 only; IF clear, so the poll takes it
        out8(IER, 0x02);
        EXPECT_EQ(irr() & kIrq4, kIrq4);
        acknowledge_irq4_by_poll();
        EXPECT_EQ(irr() & kIrq4, 0);
        // The write clears THR empty; the byte moves on to the idle shift
        // register and THR empty returns a bit time or two later: a new edge.
        out8(THR, 'A');
        wait_ns(pc, port.uart.char_time_ns() / 2);
        EXPECT_EQ(in8(LSR) & 0x60, 0x20);
        EXPECT_EQ(irr() & kIrq4, kIrq4) << "the line never dropped";
        out8(kPicMask, 0xB8);
        sti();
    }
}

// A handler that serves the transmitter from the LSR alone, one byte per
// interrupt, never reading the IIR: THR writes are all that clear THR empty.
std::string lsr_text;
size_t lsr_sent = 0;
void lsr_driven_isr(Regs&) {
    if ((in8(LSR) & 0x20) && lsr_sent < lsr_text.size()) out8(THR, uint8_t(lsr_text[lsr_sent++]));
    out8(kPicCommand, 0x20);
}

TEST_F(UartIrqEdges, TransmitterServedFromTheLsrKeepsGoing) {
    ScriptedPort port(vpc, 1, Uart::k16450, 9600);
    lsr_text = "hello, caller";
    lsr_sent = 0;
    vpc.machine().set_vector(0x0C, lsr_driven_isr);
    out8(kPicMask, in8(kPicMask) & ~kIrq4);
    out8(IER, 0x02);
    wait_ns(vpc, (lsr_text.size() + 4) * port.uart.char_time_ns());
    EXPECT_EQ(port.line.received_text(), lsr_text);
    out8(IER, 0x00);
}

TEST(UartIrqEdge, RbrReadLettingTheNextCharacterInRequestsAgain) {
    for (Uart::Kind kind : {Uart::k16450, Uart::k16550A}) {
        SCOPED_TRACE(Uart::kind_name(kind));
        VirtualPc pc;
        ScriptedPort port(pc, 1, kind, 9600);
        cli();
        out8(kPicMask, 0xEF);
        out8(IER, 0x01);
        port.line.send_now("ab");
        uint64_t ct = port.uart.char_time_ns();
        wait_ns(pc, 3 * ct);  // 'b' came in while 'a' had not been read
        acknowledge_irq4_by_poll();
        EXPECT_EQ(in8(RBR), 'a');
        wait_ns(pc, ct);
        EXPECT_EQ(in8(LSR) & 0x01, 0x01);
        EXPECT_EQ(in8(IIR) & 0x0F, 0x04);
        EXPECT_EQ(irr() & kIrq4, kIrq4) << "'b' is in but the line never dropped";
        out8(kPicMask, 0xB8);
        sti();
    }
}

// One byte per interrupt, as the simplest DOS terminal programs take them.
std::string rx_got;
void one_byte_isr(Regs&) {
    rx_got += char(in8(RBR));
    out8(kPicCommand, 0x20);
}

TEST_F(UartIrqEdges, OneBytePerInterruptReceiverSurvivesALongCli) {
    ScriptedPort port(vpc, 1, Uart::k16450, 9600);
    rx_got.clear();
    vpc.machine().set_vector(0x0C, one_byte_isr);
    out8(kPicMask, in8(kPicMask) & ~kIrq4);
    out8(IER, 0x01);
    cli();
    port.line.send_now("xyz");
    wait_ns(vpc, 5 * port.uart.char_time_ns());  // interrupts off for five frames
    sti();
    wait_ns(vpc, 10 * port.uart.char_time_ns());
    EXPECT_EQ(rx_got, "xyz") << "the port went deaf: line high, nothing latched";
    out8(IER, 0x00);
}

TEST_F(UartIrqEdges, ChangingFifoModeRaisesThrEmptyOnlyWhenItEmptiesTheFifo) {
    ScriptedPort port(vpc, 1, Uart::k16550A, 9600);
    out8(IER, 0x02);
    EXPECT_EQ(in8(IIR), 0x02);
    EXPECT_EQ(in8(IIR), 0x01) << "acknowledged";
    out8(FCR, 0x01);
    EXPECT_EQ(in8(IIR), 0xC1) << "nothing written since: no new request";
    // Characters waiting behind the shift register: leaving FIFO mode
    // clears them, and the holding register is empty again.
    for (char c : std::string("abcd")) out8(THR, uint8_t(c));
    EXPECT_EQ(in8(IIR), 0xC1);
    out8(FCR, 0x00);
    EXPECT_EQ(in8(IIR), 0x02) << "emptied by the mode change";
    out8(IER, 0x00);
}

TEST_F(UartIrqEdges, EnablingThrEmptyBehindABusyShiftRegisterRaisesIt) {
    ScriptedPort port(vpc, 1, Uart::k16450, 2400);
    out8(THR, 'a');  // into the shift register: THR empty, TEMT not
    EXPECT_EQ(in8(LSR) & 0x60, 0x20);
    out8(IER, 0x02);
    EXPECT_EQ(in8(IIR), 0x02);
    out8(IER, 0x00);
}

TEST_F(UartIrqEdges, FcrAndIirIgnoreTheDivisorLatchBit) {
    ScriptedPort port(vpc, 1, Uart::k16550A);
    out8(LCR, 0x83);
    out8(FCR, 0x01);
    EXPECT_EQ(in8(IIR), 0xC1);
    EXPECT_EQ(in8(LSR) & 0x60, 0x60);
    out8(LCR, 0x03);
}

TEST_F(UartIrqEdges, LineErrorsStayUntilTheLsrReadWithoutAFifo) {
    ScriptedPort port(vpc, 1, Uart::k16450);
    port.line.send_error_at(vpc.now(), 'p', pc::Link::kParityError);
    wait_ns(vpc, kMs);
    EXPECT_EQ(in8(RBR), 'p');
    EXPECT_EQ(in8(LSR) & 0x05, 0x04) << "PE outlives the character's read";
    EXPECT_EQ(in8(LSR) & 0x04, 0x00);
}

}  // namespace
