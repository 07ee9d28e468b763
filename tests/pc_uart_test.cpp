#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/uart.h"
#include "testkit/harness.h"
#include "testkit/scripted_line.h"
#include "tests/com1.h"
#include "tests/connected_line.h"

using pc::Uart;
using testing_pc::kMs;
using testing_pc::kSec;
using testing_pc::ScriptedLine;
using testing_pc::ScriptedPort;
using testing_pc::VirtualPc;
using testing_pc::wait_ns;

namespace {

using namespace testing_pc::com1;
using testing_pc::kCom1Base;

// Everything the receiver has and gets within `limit_ns`, read as a polling
// driver does.
std::string read_all(VirtualPc& vpc, ScriptedPort& port, size_t want, uint64_t limit_ns = kSec) {
    std::string got;
    uint64_t end = vpc.now() + limit_ns;
    while (got.size() < want && vpc.now() < end) {
        if (in8(LSR) & 0x01)
            got += char(in8(RBR));
        else
            wait_ns(vpc, port.uart.char_time_ns() / 2);
    }
    return got;
}

class PcUart : public ::testing::Test {
   protected:
    VirtualPc vpc;
};

TEST_F(PcUart, PowerOnIsAsTheBoardLeftIt) {
    ScriptedPort port(vpc, 1, Uart::k16550A, 2400);
    EXPECT_EQ(in8(LCR), 0x03) << "8N1";
    EXPECT_EQ(in8(MCR), 0x0B) << "DTR, RTS, OUT2";
    EXPECT_EQ(in8(IER), 0x00);
    EXPECT_EQ(in8(IIR), 0x01) << "nothing pending, FIFO off";
    EXPECT_EQ(in8(LSR), 0x60);
    EXPECT_EQ(in8(MSR), 0xB0) << "DCD, DSR, CTS and no deltas";
    out8(LCR, 0x83);
    EXPECT_EQ(in8(kCom1Base + 0), 48) << "divisor for 2400 bps";
    EXPECT_EQ(in8(kCom1Base + 1), 0);
    out8(LCR, 0x03);
    EXPECT_TRUE(port.line.dtr());
    EXPECT_TRUE(port.line.rts());
    ASSERT_EQ(port.line.dtr_history().size(), 1u);
}

TEST_F(PcUart, DivisorLatchSharesTheDataAndIerPorts) {
    ScriptedPort port(vpc);
    out8(IER, 0x05);
    out8(LCR, 0x83);
    out8(kCom1Base + 0, 0x0C);
    out8(kCom1Base + 1, 0x01);
    EXPECT_EQ(in8(kCom1Base + 0), 0x0C);
    EXPECT_EQ(in8(kCom1Base + 1), 0x01);
    EXPECT_EQ(port.uart.divisor(), 0x010C);
    EXPECT_TRUE(port.line.received().empty()) << "a DLL write is no character";
    out8(LCR, 0x03);
    EXPECT_EQ(in8(IER), 0x05) << "IER kept while the latch was selected";
    out8(THR, 'A');
    EXPECT_EQ(port.line.received_text(), "A");
    EXPECT_EQ(in8(LCR), 0x03);
}

TEST_F(PcUart, CharacterTimeFollowsDivisorAndFormat) {
    ScriptedPort port(vpc, 1, Uart::k16550A, 2400);
    EXPECT_EQ(port.uart.char_time_ns(), 4166666u) << "10 bits at 2400 bps";
    out8(LCR, 0x1F);  // 8 data, even parity, 2 stop: 12 bits
    EXPECT_EQ(port.uart.char_time_ns(), 5000000u);
    out8(LCR, 0x04);  // 5 data, 1.5 stop: 7.5 bits
    EXPECT_EQ(port.uart.char_time_ns(), 3125000u);
}

TEST_F(PcUart, InterruptCausesInPriorityOrder) {
    ScriptedPort port(vpc);
    port.line.send_error_at(0, 'x', pc::Link::kFramingError);
    port.line.set_cts(false);  // a modem status change
    out8(IER, 0x0F);
    wait_ns(vpc, kMs);
    std::vector<uint8_t> seen;
    seen.push_back(in8(IIR));
    EXPECT_EQ(in8(LSR) & 0x09, 0x09) << "data ready with the framing error";
    seen.push_back(in8(IIR));
    EXPECT_EQ(in8(RBR), 'x');
    seen.push_back(in8(IIR));
    seen.push_back(in8(IIR));  // the read that reported THR empty acknowledged it
    EXPECT_EQ(in8(MSR) & 0x11, 0x01) << "CTS off, DCTS";
    seen.push_back(in8(IIR));
    EXPECT_EQ(seen, (std::vector<uint8_t>{0x06, 0x04, 0x02, 0x00, 0x01}));
}

TEST_F(PcUart, ThrEmptyIsRaisedAgainByEnablingIt) {
    ScriptedPort port(vpc);
    out8(IER, 0x02);
    EXPECT_EQ(in8(IIR), 0x02);
    EXPECT_EQ(in8(IIR), 0x01) << "the IIR read that reported it cleared it";
    out8(IER, 0x02);
    EXPECT_EQ(in8(IIR), 0x01) << "rewriting an enable already on is no new edge";
    out8(IER, 0x00);
    out8(IER, 0x03);
    EXPECT_EQ(in8(IIR), 0x02) << "off then on with the register empty";
    out8(IER, 0x00);
    out8(IER, 0x01);
    EXPECT_EQ(in8(IIR), 0x01);
}

TEST_F(PcUart, ThrWriteClearsThrEmptyUntilTheRegisterEmpties) {
    ScriptedPort port(vpc, 1, Uart::k16450, 2400);
    out8(IER, 0x02);
    EXPECT_EQ(in8(IIR), 0x02);
    out8(THR, 'a');  // straight into the shift register: THR empty again
    EXPECT_EQ(in8(IIR), 0x02);
    out8(THR, 'b');  // waits in the holding register
    EXPECT_EQ(in8(IIR), 0x01);
    EXPECT_EQ(in8(LSR) & 0x60, 0x00);
    wait_ns(vpc, port.uart.char_time_ns());
    EXPECT_EQ(in8(LSR) & 0x60, 0x20) << "THR empty, shift register busy";
    EXPECT_EQ(in8(IIR), 0x02);
    wait_ns(vpc, port.uart.char_time_ns());
    EXPECT_EQ(in8(LSR) & 0x60, 0x60);
    EXPECT_EQ(port.line.received_text(), "ab");
}

struct TriggerCase {
    uint8_t fcr;
    int level;
};

class PcUartTrigger : public PcUart, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(PcUartTrigger, ReceivedDataAtTheTriggerLevel) {
    ScriptedPort port(vpc);
    out8(FCR, GetParam().fcr);
    out8(IER, 0x01);
    int below = GetParam().level - 1;
    uint64_t ct = port.uart.char_time_ns();
    port.line.send_now(std::string(size_t(below), 'x'));
    wait_ns(vpc, uint64_t(below) * ct + ct / 2);
    in8(LSR);
    EXPECT_EQ(in8(IIR), 0xC1) << below << " bytes, no time-out yet";
    port.line.send_now("y");
    wait_ns(vpc, ct);
    in8(LSR);
    EXPECT_EQ(in8(IIR), 0xC4);
    in8(RBR);
    if (GetParam().level > 1) {
        EXPECT_EQ(in8(IIR), 0xC1) << "below the level again";
    }
}

INSTANTIATE_TEST_SUITE_P(PcUartLevels, PcUartTrigger,
                         ::testing::Values(TriggerCase{0x01, 1}, TriggerCase{0x41, 4},
                                           TriggerCase{0x81, 8}, TriggerCase{0xC1, 14}));

TEST_F(PcUart, CharacterTimeOutAfterFourCharacterTimes) {
    ScriptedPort port(vpc, 1, Uart::k16550A, 9600);
    out8(FCR, 0xC1);
    out8(IER, 0x01);
    port.line.send_now("abc");
    uint64_t ct = port.uart.char_time_ns();
    wait_ns(vpc, 3 * ct + ct / 2);  // all three are in
    EXPECT_EQ(in8(LSR) & 0x01, 0x01);
    EXPECT_EQ(in8(IIR), 0xC1);
    wait_ns(vpc, 3 * ct);
    EXPECT_EQ(in8(IIR), 0xC1) << "under four character times since the last one";
    wait_ns(vpc, ct);
    EXPECT_EQ(in8(IIR), 0xCC);
    EXPECT_TRUE(port.uart.irq_line());
    EXPECT_EQ(in8(RBR), 'a');
    EXPECT_EQ(in8(IIR), 0xC1) << "a read restarts the timer";
    wait_ns(vpc, 4 * ct + 1);
    EXPECT_EQ(in8(IIR), 0xCC);
    // Once it has occurred, only a read clears it: a new character does not.
    port.line.send_now("d");
    wait_ns(vpc, 2 * ct);
    EXPECT_EQ(in8(IIR), 0xCC);
    EXPECT_TRUE(port.uart.irq_line());
    in8(RBR);
    in8(RBR);
    in8(RBR);
    wait_ns(vpc, 10 * ct);
    EXPECT_EQ(in8(IIR), 0xC1) << "an empty FIFO times nothing out";
}

TEST_F(PcUart, FifoHoldsSixteenAndTheLinkKeepsTheRest) {
    ScriptedPort port(vpc);
    out8(FCR, 0xC1);
    std::string text = "0123456789abcdefghij";
    port.line.send_now(text);
    wait_ns(vpc, 3 * kMs);
    EXPECT_EQ(port.line.pending_input(), 4u);
    EXPECT_EQ(read_all(vpc, port, text.size()), text) << "nothing is lost, no overrun";
    EXPECT_EQ(port.line.pending_input(), 0u);
}

TEST_F(PcUart, ACallerSendingFasterThanTheLineGetsTheLinesRate) {
    // No modeled speed: the divisor the board left (115200 bps) still paces
    // the receiver, so a handler emptying the FIFO always catches up.
    ScriptedPort port(vpc);
    out8(FCR, 0xC1);
    port.line.send_now(std::string(100000, 'z'));
    uint64_t ct = port.uart.char_time_ns();
    uint64_t start = vpc.now();
    size_t got = 0;
    for (int i = 0; i < 1000; ++i) {
        while (in8(LSR) & 0x01) {
            in8(RBR);
            ++got;
        }
        wait_ns(vpc, 10'000);
    }
    uint64_t frames = (vpc.now() - start) / ct;
    EXPECT_LE(got, frames + 1);
    EXPECT_GE(got, frames - 16);
}

TEST_F(PcUart, FifoResetBitsAndDisable) {
    ScriptedPort port(vpc, 1, Uart::k16550A, 2400);
    out8(FCR, 0x01);
    port.line.send_now("abc");
    wait_ns(vpc, 4 * port.uart.char_time_ns());
    EXPECT_EQ(in8(LSR) & 0x01, 0x01);
    out8(FCR, 0x03);
    EXPECT_EQ(in8(LSR) & 0x01, 0x00) << "receive FIFO cleared";
    out8(THR, '1');
    out8(THR, '2');
    out8(THR, '3');
    out8(FCR, 0x05);
    EXPECT_EQ(in8(LSR) & 0x60, 0x20) << "transmit FIFO cleared, shift register goes on";
    wait_ns(vpc, 2 * port.uart.char_time_ns());
    EXPECT_EQ(port.line.received_text(), "1");
    out8(FCR, 0x00);
    EXPECT_EQ(in8(IIR) & 0xC0, 0x00);
    out8(FCR, 0xC0);
    EXPECT_EQ(in8(IIR) & 0xC0, 0x00) << "other bits are written only with bit 0";
}

TEST_F(PcUart, TransmitFifoSendsBackToBackAtTheLineRate) {
    ScriptedPort port(vpc, 1, Uart::k16550A, 9600);
    out8(FCR, 0x07);
    uint64_t t0 = vpc.now();
    for (char c : std::string("0123456789ABCDE")) out8(THR, uint8_t(c));
    EXPECT_EQ(in8(LSR) & 0x60, 0x00);
    while ((in8(LSR) & 0x40) == 0) {
    }
    const auto& r = port.line.received();
    ASSERT_EQ(r.size(), 15u);
    uint64_t ct = port.uart.char_time_ns();
    for (size_t i = 0; i < r.size(); ++i)
        EXPECT_NEAR(double(r[i].at_ns - t0), double((i + 1) * ct), 50.0);
}

struct KindCase {
    Uart::Kind kind;
    uint8_t scratch;  // what reads back after writing 5Ah
};

class PcUartNoFifo : public PcUart, public ::testing::WithParamInterface<KindCase> {};

TEST_P(PcUartNoFifo, FcrIsIgnoredAndOneByteIsHeld) {
    ScriptedPort port(vpc, 1, GetParam().kind);
    out8(FCR, 0xC1);
    EXPECT_EQ(in8(IIR), 0x01) << "bits 6-7 stay 0";
    out8(IER, 0x01);
    port.line.send_now("xyz");
    wait_ns(vpc, kMs);
    EXPECT_EQ(port.line.pending_input(), 2u) << "the receive buffer holds one byte";
    EXPECT_EQ(in8(IIR), 0x04);
    EXPECT_EQ(read_all(vpc, port, 3), "xyz");
    EXPECT_EQ(in8(LSR) & 0x02, 0) << "no overrun";
    out8(SCR, 0x5A);
    EXPECT_EQ(in8(SCR), GetParam().scratch);
}

INSTANTIATE_TEST_SUITE_P(PcUartKinds, PcUartNoFifo,
                         ::testing::Values(KindCase{Uart::k8250, 0xFF},
                                           KindCase{Uart::k16450, 0x5A}));

TEST_F(PcUart, LoopbackWiresOutputsToInputsAndTransmitterToReceiver) {
    ScriptedPort port(vpc);
    in8(MSR);
    out8(MCR, 0x10);  // loopback, every output off
    EXPECT_EQ(in8(MSR), 0x0B) << "CTS, DSR, DCD fell (and RI had been off)";
    EXPECT_FALSE(port.line.dtr()) << "the pins go inactive in loopback";
    EXPECT_FALSE(port.line.rts());
    out8(MCR, 0x1F);
    EXPECT_EQ(in8(MSR), 0xFB) << "all four inputs from MCR";
    out8(MCR, 0x1B);
    EXPECT_EQ(in8(MSR) & 0x4F, 0x04) << "RI's trailing edge";
    out8(THR, 'L');
    EXPECT_EQ(in8(LSR) & 0x01, 0x01);
    EXPECT_EQ(in8(RBR), 'L');
    EXPECT_TRUE(port.line.received().empty()) << "nothing reaches the line";
    out8(THR, '1');
    out8(THR, '2');
    EXPECT_EQ(in8(LSR) & 0x03, 0x03) << "overrun without a FIFO";
    EXPECT_EQ(in8(RBR), '2');
    out8(MCR, 0x0B);
    EXPECT_TRUE(port.line.dtr());
    EXPECT_EQ(in8(MSR) & 0xF0, 0xB0) << "the cable's lines again";
}

TEST_F(PcUart, LoopbackOverrunWithTheFifoKeepsTheFirstSixteen) {
    ScriptedPort port(vpc);
    out8(FCR, 0x07);
    out8(MCR, 0x10);
    std::string sent;
    for (int i = 0; i < 16; ++i) {
        // One at a time: each is shifted across before the next is written.
        out8(THR, uint8_t('a' + i));
        sent += char('a' + i);
        while (!(in8(LSR) & 0x40)) {
        }
    }
    out8(THR, 'q');
    in8(SCR);  // a safe point that reads no status: the LSR read would clear OE
    EXPECT_EQ(in8(LSR) & 0x03, 0x03) << "overrun, the FIFO full";
    EXPECT_EQ(in8(LSR) & 0x02, 0x00) << "cleared by the read";
    std::string got;
    while (in8(LSR) & 0x01) got += char(in8(RBR));
    EXPECT_EQ(got, sent.substr(0, 16)) << "the character that found it full is lost";
    out8(MCR, 0x0B);
}

TEST_F(PcUart, UnusedBitsReadAsZero) {
    ScriptedPort port(vpc);
    out8(IER, 0xFF);
    EXPECT_EQ(in8(IER), 0x0F);
    out8(IER, 0x00);
    out8(MCR, 0xFF);
    EXPECT_EQ(in8(MCR), 0x1F);
    out8(MCR, 0x0B);
}

TEST_F(PcUart, TriggerLevelChangesWithoutClearingTheFifo) {
    ScriptedPort port(vpc, 1, Uart::k16550A, 9600);
    out8(FCR, 0xC1);  // trigger at 14
    out8(IER, 0x01);
    port.line.send_now("12345678");
    wait_ns(vpc, 8 * port.uart.char_time_ns() + port.uart.char_time_ns() / 2);
    EXPECT_EQ(in8(IIR), 0xC1) << "8 held, under the trigger, no time-out yet";
    out8(FCR, 0x81);  // trigger at 8, FIFO bits left alone
    EXPECT_EQ(in8(IIR), 0xC4);
    std::string got;
    while (in8(LSR) & 0x01) got += char(in8(RBR));
    EXPECT_EQ(got, "12345678") << "nothing was cleared";
}

TEST_F(PcUart, ModemStatusDeltasClearOnRead) {
    ScriptedPort port(vpc);
    out8(IER, 0x08);
    EXPECT_EQ(in8(IIR), 0x01);
    port.line.carrier_at(vpc.now() + 10 * kMs, false);
    port.line.ri_at(vpc.now() + 20 * kMs, true);
    port.line.ri_at(vpc.now() + 30 * kMs, false);
    wait_ns(vpc, 15 * kMs);
    EXPECT_TRUE(port.uart.irq_line());
    EXPECT_EQ(in8(IIR), 0x00);
    EXPECT_EQ(in8(MSR), 0x38) << "DDCD with carrier gone";
    EXPECT_EQ(in8(MSR), 0x30);
    EXPECT_EQ(in8(IIR), 0x01);
    wait_ns(vpc, 10 * kMs);
    EXPECT_EQ(in8(MSR), 0x70) << "RI rising is no TERI";
    wait_ns(vpc, 10 * kMs);
    EXPECT_EQ(in8(MSR), 0x34);
    port.line.set_cts(false);
    port.line.set_dsr(false);
    port.line.set_carrier(true);
    EXPECT_EQ(in8(MSR), 0x8B);
}

TEST_F(PcUart, Out2GatesTheIrqLineToThe8259) {
    ScriptedPort port(vpc);
    out8(0x21, 0xFF);  // masked: watch the request register only
    out8(MCR, 0x03);
    out8(IER, 0x01);
    port.line.send_now("k");
    wait_ns(vpc, kMs);
    EXPECT_EQ(in8(IIR), 0x04);
    EXPECT_FALSE(port.uart.irq_line());
    EXPECT_EQ(vpc.machine().pic().irr() & 0x10, 0) << "OUT2 off: the line is low";
    out8(MCR, 0x0B);
    EXPECT_EQ(vpc.machine().pic().irr() & 0x10, 0x10);
    out8(MCR, 0x03);
    EXPECT_EQ(vpc.machine().pic().irr() & 0x10, 0) << "withdrawn before it was taken";
    out8(MCR, 0x1B);  // loopback holds the OUT2 pin inactive, whatever the bit
    EXPECT_NE(in8(IIR) & 0x01, 0x01) << "the chip still has the cause";
    EXPECT_FALSE(port.uart.irq_line());
    EXPECT_EQ(vpc.machine().pic().irr() & 0x10, 0);
}

// The driver's interrupt pattern: acknowledge, work, EOI, IER 00h then the mode.
int isr_runs = 0;
std::string isr_bytes;
void com1_isr(Regs&) {
    ++isr_runs;
    while ((in8(IIR) & 0x01) == 0) {
        while (in8(LSR) & 0x01) isr_bytes += char(in8(RBR));
    }
    out8(0x20, 0x20);
    out8(IER, 0x00);
    out8(IER, 0x01);
}

TEST_F(PcUart, InterruptDrivenReceiveWithEdgeTriggered8259) {
    ScriptedPort port(vpc, 1, Uart::k16550A, 2400);
    isr_runs = 0;
    isr_bytes.clear();
    vpc.machine().set_vector(0x0C, com1_isr);
    out8(IER, 0x01);
    out8(0x21, in8(0x21) & ~0x10);
    port.line.send_at(vpc.now() + 5 * kMs, "hello", 20 * kMs);
    while (isr_bytes.size() < 5 && vpc.now() < kSec) wait_point();
    EXPECT_EQ(isr_bytes, "hello");
    EXPECT_EQ(isr_runs, 5);
    EXPECT_EQ(vpc.machine().pic().isr(), 0);
}

TEST_F(PcUart, ByteEveryTenBitTimesAt2400) {
    ScriptedPort port(vpc, 1, Uart::k16450, 2400);
    uint64_t t0 = vpc.now();
    std::string text = "The quick brown fox";
    for (char c : text) {
        while ((in8(LSR) & 0x20) == 0) {
        }
        out8(THR, uint8_t(c));
    }
    while ((in8(LSR) & 0x40) == 0) {
    }
    ASSERT_EQ(port.line.received_text(), text);
    const auto& r = port.line.received();
    for (size_t i = 0; i < r.size(); ++i)
        EXPECT_NEAR(double(r[i].at_ns - t0), (i + 1) * 4166666.67, 1000.0) << i;
    // Receiving: the caller's bytes come in one frame apart.
    port.line.send_now("ok!");
    uint64_t t1 = vpc.now();
    std::vector<uint64_t> times;
    while (times.size() < 3) {
        if (in8(LSR) & 0x01) {
            in8(RBR);
            times.push_back(vpc.now() - t1);
        }
    }
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_NEAR(double(times[i]), (i + 1) * 4166666.67, 1000.0) << i;
}

TEST_F(PcUart, HeldTransmitterLosesNothing) {
    ScriptedPort port(vpc, 1, Uart::k16550A);
    port.line.set_accepting(false);
    out8(FCR, 0x01);
    for (char c : std::string("abcdef")) out8(THR, uint8_t(c));
    wait_ns(vpc, 10 * kMs);
    EXPECT_EQ(in8(LSR) & 0x60, 0x00);
    EXPECT_TRUE(port.line.received().empty());
    port.line.set_accept_limit(2);
    port.line.set_accepting(true);
    wait_ns(vpc, kMs);
    EXPECT_EQ(port.line.received_text(), "ab");
    port.line.set_accept_limit(-1);
    wait_ns(vpc, kMs);
    EXPECT_EQ(port.line.received_text(), "abcdef");
    EXPECT_EQ(in8(LSR) & 0x60, 0x60);
}

TEST_F(PcUart, LineErrorsShowWithTheirCharacter) {
    ScriptedPort port(vpc);
    out8(FCR, 0x01);
    out8(IER, 0x04);
    port.line.send_now("a");
    port.line.send_error_at(vpc.now(), 0x00, pc::Link::kBreak);
    port.line.send_now("b");
    wait_ns(vpc, kMs);
    EXPECT_EQ(in8(IIR), 0xC1) << "the error is not at the top yet";
    EXPECT_EQ(in8(LSR), 0xE1) << "FIFO error bit, nothing on the top character";
    EXPECT_EQ(in8(RBR), 'a');
    EXPECT_EQ(in8(IIR), 0xC6);
    EXPECT_EQ(in8(LSR), 0xF1) << "break with its 00h";
    EXPECT_EQ(in8(LSR), 0xE1) << "read clears BI; the character is still there";
    EXPECT_EQ(in8(RBR), 0x00);
    EXPECT_EQ(in8(LSR), 0x61);
    EXPECT_EQ(in8(RBR), 'b');
}

TEST_F(PcUart, StatusPollingWaitsForTheNextEvent) {
    ScriptedPort port(vpc);
    port.line.send_at(3 * kSec, "z");
    while ((in8(LSR) & 0x01) == 0) {
    }
    EXPECT_EQ(vpc.now(), 3 * kSec) << "the poll loop idled to the byte's time";
    EXPECT_EQ(in8(RBR), 'z');
}

TEST_F(PcUart, NoLinkMeansNoModemInputs) {
    Uart uart(vpc.machine(), 0x2F8, 3, Uart::k16550A, nullptr);
    EXPECT_EQ(in8(0x2F8 + 6), 0x00);
    out8(0x2F8, 'q');
    EXPECT_EQ(in8(0x2F8 + 5), 0x60) << "the character goes out onto nothing";
    ScriptedLine line(vpc.clock());
    uart.attach(&line);
    EXPECT_EQ(in8(0x2F8 + 6), 0xBB) << "plugging the cable in changes every input";
    EXPECT_TRUE(line.dtr());
    uart.detach();
    EXPECT_EQ(in8(0x2F8 + 6), 0x0B);
}

int com2_thre_interrupts = 0;
void com2_isr(Regs&) {
    if ((in8(0x2F8 + 2) & 0x0F) == 0x02) ++com2_thre_interrupts;
    out8(0x20, 0x20);
}

// A port with no cable and nothing to do asks the machine for nothing: it is
// left out of the walks. A register write calls on it, so what it then does
// on time (THR empty once its FIFO has gone out) comes on time, and a cable
// plugged in dates its first byte from then, as if it had been looked at
// all along.
// A line that gathers output until it hears the transmitter has gone idle,
// and then wants a look at once (as the host's lines flush then).
class GatheringLine : public testing_pc::ConnectedLine {
   public:
    explicit GatheringLine(uint64_t later_ns) : later_ns_(later_ns) {}
    std::string out;
    bool idle = false;
    size_t writable() override { return 1 << 20; }
    void write(const uint8_t* data, size_t n) override {
        out.append(data, data + n);
        idle = false;
    }
    size_t readable() override { return 0; }
    size_t read(uint8_t*, size_t) override { return 0; }
    void transmitter_idle(uint64_t) override { idle = true; }
    Due due() const override { return {idle ? 0 : later_ns_, pc::kNever, pc::kNever}; }

   private:
    uint64_t later_ns_;
};

TEST_F(PcUart, ALinkToldTheTransmitterIsIdleIsLookedAtAgainAtOnce) {
    // The character leaves at a register access, between the machine's
    // looks; the link hears of the idle transmitter at the next look, which
    // comes for the chip's own sake, and its times move with it.
    GatheringLine line(vpc.clock().now_ns() + 10 * kSec);
    Uart uart(vpc.machine(), 0x2F8, 3, Uart::k16450, &line);
    uart.set_line_speed(2400);
    delay(10);
    uart.io_write(Uart::kThr, 'A');
    vpc.clock().advance(2 * uart.char_time_ns());
    EXPECT_EQ(uart.io_read(Uart::kLsr) & Uart::kTemt, Uart::kTemt);
    ASSERT_EQ(line.out, "A");
    EXPECT_FALSE(line.idle) << "it hears of it at the next look, not inside the access";
    uart.advance(vpc.machine(), vpc.clock().now_ns());
    EXPECT_TRUE(line.idle);
    EXPECT_EQ(uart.due().advance_ns, 0u) << "the link wants a look now, and so does the chip";
    uart.detach();
}

TEST_F(PcUart, AnIdlePortAsksForNothingUntilAWriteOrACableCallsOnIt) {
    Uart uart(vpc.machine(), 0x2F8, 3, Uart::k16550A, nullptr);
    uart.set_line_speed(2400);
    delay(100);
    EXPECT_EQ(uart.due().advance_ns, pc::kNever);
    EXPECT_EQ(uart.due().wake_ns, pc::kNever);
    com2_thre_interrupts = 0;
    vpc.machine().set_vector(0x0B, com2_isr);
    out8(0x21, in8(0x21) & ~0x08);
    out8(0x2F8 + 2, 0x07);  // FIFO on
    out8(0x2F8 + 1, 0x02);  // THR empty: at once
    EXPECT_EQ(com2_thre_interrupts, 1);
    // The first goes to the shift register at once, and the holding
    // register is empty again; the other two wait in the FIFO.
    for (char c : std::string("abc")) out8(0x2F8, uint8_t(c));
    EXPECT_EQ(com2_thre_interrupts, 2);
    uint64_t ct = uart.char_time_ns();
    wait_ns(vpc, ct + ct / 2);
    EXPECT_EQ(com2_thre_interrupts, 2) << "one still waits";
    wait_ns(vpc, ct);
    EXPECT_EQ(com2_thre_interrupts, 3) << "the FIFO ran empty two frames after the writes";
    out8(0x2F8 + 1, 0x00);

    wait_ns(vpc, 20 * ct);
    delay(100);
    ASSERT_EQ(uart.due().advance_ns, pc::kNever);
    ScriptedLine line(vpc.clock());
    line.send_now("K");
    uart.attach(&line);
    EXPECT_EQ(in8(0x2F8 + 5) & 0x01, 0x00)
        << "the byte starts coming in now, not when the port went idle";
    wait_ns(vpc, ct);
    EXPECT_EQ(in8(0x2F8 + 5) & 0x01, 0x01);
    EXPECT_EQ(in8(0x2F8), 'K');
    uart.detach();
}

}  // namespace

namespace {

TEST_F(PcUart, ProcessEndLetsTheTransmitterFinish) {
    ScriptedPort port(vpc, 1, Uart::k16550A, 2400);
    out8(FCR, 0x01);
    uint64_t t0 = vpc.now();
    for (char c : std::string("bye.\r")) out8(THR, uint8_t(c));
    EXPECT_EQ(vpc.run([] { exit_process(0); }), 0);
    ASSERT_EQ(port.line.received_text(), "bye.\r") << "nothing left in the FIFO or shift register";
    EXPECT_NEAR(double(port.line.received().back().at_ns - t0), 5 * 4166666.67, 1000.0);
}

}  // namespace
