// The driver against a UART with a scripted caller on the line: flow
// control both ways, Ctrl-K, CTS, remote scan codes, opening and closing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "clock/watchdog.h"
#include "serial/serial.h"
#include "session/port_override.h"
#include "session/record.h"
#include "testkit/runtime_fixture.h"
#include "testkit/scripted_line.h"

namespace {

using pc::Uart;
using testing_pc::kMs;
using testing_pc::kSec;
using testing_pc::RuntimePc;
using testing_pc::ScriptedLine;
using testing_pc::ScriptedPort;

// Waits (interrupts running) until `done` or `limit_ns` of virtual time.
bool wait_for(RuntimePc& pc, const std::function<bool()>& done, uint64_t limit_ns) {
    uint64_t end = pc.now() + limit_ns;
    while (!done()) {
        if (pc.now() >= end) return false;
        wait_point();
    }
    return true;
}

std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += char('a' + i % 26);
    return s;
}

std::string without(std::string s, char c) {
    std::string out;
    for (char x : s)
        if (x != c) out += x;
    return out;
}

int count(const std::string& s, char c) {
    int n = 0;
    for (char x : s) n += (x == c);
    return n;
}

struct LinkParam {
    Uart::Kind kind;
    int16_t fifo;
};

class SerialLink : public ::testing::TestWithParam<LinkParam> {
   protected:
    void open(uint32_t bps = 9600) {
        port = std::make_unique<ScriptedPort>(pc, 1, GetParam().kind, bps);
        session.port = 1;
        sio_open(1);
        ASSERT_EQ(serial.com_open, 1);
        ASSERT_EQ(serial.fifo_on, GetParam().fifo);
    }
    ScriptedLine& line() { return port->line; }
    // Queues text of any length the way the output layer does.
    static void say(const std::string& s) { transmit_string(s.c_str()); }
    void drain() {
        ASSERT_TRUE(wait_for(
            pc, [] { return tqueue_len() == 0 && serial.tx_busy == 0; }, 60 * kSec));
        delay(20);
    }
    RuntimePc pc;
    std::unique_ptr<ScriptedPort> port;
};

TEST_P(SerialLink, OpenProgramsThePortAndOutputReachesTheCaller) {
    uint8_t mask = in8(0x21);
    open();
    EXPECT_EQ(vector_at(0x0C), &com_isr);
    EXPECT_EQ(serial.ier_mode, kIerIdle);
    EXPECT_EQ(in8(0x3F8 + kUartMcr), kMcrOn);
    EXPECT_EQ(in8(0x21), mask & ~0x10);
    EXPECT_EQ(serial.saved_pic_mask, mask);
    EXPECT_TRUE(line().dtr());
    EXPECT_TRUE(line().rts());
    say("Hello, caller\r\n");
    transmit_char('!');
    drain();
    EXPECT_EQ(line().received_text(), "Hello, caller\r\n!");
    EXPECT_EQ(serial.ier_mode, kIerIdle);
}

TEST_P(SerialLink, LongOutputRetriesUntilEveryByteIsOut) {
    open(115200);
    std::string text = pattern(10000);
    say(text);
    EXPECT_EQ(serial.tx_overflow, 0);
    drain();
    EXPECT_EQ(line().received_text(), text);
}

TEST_P(SerialLink, CallerHeldAt48AndReleasedAt32) {
    open();
    line().send_now(std::string(48, 'x'));
    ASSERT_TRUE(wait_for(
        pc, [] { return serial.rq_count == 48; }, kSec));
    delay(50);
    EXPECT_EQ(line().received_text(), "\x13");
    EXPECT_EQ(serial.rx_xoff_sent, 1);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(sio_getbyte(), 'x');
    delay(50);
    EXPECT_EQ(line().received_text(), "\x13");
    EXPECT_EQ(sio_getbyte(), 'x');  // 32 left
    delay(50);
    EXPECT_EQ(line().received_text(), "\x13\x11");
    while (r_count() != -1) sio_getbyte();
    delay(50);
    EXPECT_EQ(line().received_text(), "\x13\x11");
}

TEST_P(SerialLink, SeventyBytesKeepTheFirst48) {
    open();
    std::string in;
    for (int i = 0; i < 70; ++i) in += char(0x20 + i);
    line().send_now(in);
    ASSERT_TRUE(wait_for(
        pc, [&] { return line().pending_input() == 0; }, kSec));
    delay(50);
    EXPECT_EQ(r_count(), 48);
    EXPECT_EQ(line().received_text(), "\x13");
    std::string got;
    while (r_count() != -1) got += char(sio_getbyte());
    EXPECT_EQ(got, in.substr(0, 48));
}

TEST_P(SerialLink, XoffGoesOutAheadOfQueuedOutput) {
    open();
    std::string text = pattern(1000);
    say(text);
    delay(100);  // about 96 characters out at 9600 bps
    line().send_now(std::string(48, 'x'));
    ASSERT_TRUE(wait_for(
        pc, [] { return serial.rx_xoff_sent == 1; }, kSec));
    uint64_t held = pc.now();
    drain();
    std::string out = line().received_text();
    EXPECT_EQ(count(out, '\x13'), 1);
    EXPECT_EQ(without(out, '\x13'), text);
    // Out within the character in the shift register and a full FIFO.
    const auto& bytes = line().received();
    uint64_t xoff_at = 0;
    for (const auto& b : bytes)
        if (b.byte == 0x13) xoff_at = b.at_ns;
    EXPECT_LE(xoff_at - held, 18 * port->uart.char_time_ns());
    EXPECT_LT(out.find('\x13'), 200u);
}

TEST_P(SerialLink, HoldWhileTheFifoStillSendsLosesNoOutput) {
    open();
    line().send_now(std::string(47, 'x'));
    ASSERT_TRUE(wait_for(
        pc, [] { return serial.rq_count == 47; }, kSec));
    // A short batch empties the queue while the UART still sends it; more
    // output then waits for the THR-empty interrupt, and the 48th byte
    // arrives in between.
    std::string first = pattern(14), second = pattern(100);
    say(first);
    ASSERT_TRUE(wait_for(
        pc, [] { return tqueue_len() == 0 && serial.tx_busy == 0; }, kSec));
    say(second);
    line().send_now("y");
    ASSERT_TRUE(wait_for(
        pc, [] { return serial.rx_xoff_sent == 1; }, kSec));
    drain();
    std::string out = line().received_text();
    EXPECT_EQ(count(out, '\x13'), 1);
    EXPECT_EQ(without(out, '\x13'), first + second);
}

TEST_P(SerialLink, ReleaseWhileTheCallerPausedGoesOutWhenTheyResume) {
    open();
    line().send_now(std::string(48, 'x'));
    ASSERT_TRUE(wait_for(
        pc, [] { return serial.rx_xoff_sent == 1; }, kSec));
    std::string text = pattern(200);
    say(text);
    delay(20);
    line().send_now("\x13");
    ASSERT_TRUE(wait_for(
        pc, [] { return serial.tx_paused == 1; }, kSec));
    delay(50);
    for (int i = 0; i < 16; ++i) sio_getbyte();  // 32 left: the XON is queued
    line().send_now("A");
    ASSERT_TRUE(wait_for(
        pc, [] { return serial.tx_paused == 0; }, kSec));
    ASSERT_TRUE(wait_for(
        pc, [] { return tqueue_len() == 0; }, 5 * kSec))
        << "output stalled in mode " << int(serial.ier_mode);
    drain();
    std::string out = line().received_text();
    EXPECT_EQ(without(without(out, '\x13'), '\x11'), text);
    EXPECT_EQ(count(out, '\x11'), 1);
    uint64_t t0 = pc.now();
    sio_close();
    EXPECT_LT(pc.now() - t0, kSec);
    EXPECT_EQ(session.keyboard_timeout, 0);
}

TEST_P(SerialLink, CtrlKWhileAStringWaitsForRoomDropsTheRest) {
    open(2400);
    line().send_at(pc.now() + kSec, "\x0B");
    say(pattern(6000));
    EXPECT_EQ(session.abort_output, 1) << "a display stops too";
    EXPECT_EQ(tqueue_len(), 0) << "nothing after the Ctrl-K is queued";
    drain();
    // About a second of output at 240 characters a second, and what the UART held.
    EXPECT_LT(line().received().size(), 300u);
    // The refused byte went with the rest: the next text goes out once.
    session.abort_output = 0;
    delay(200);  // what the UART still held leaves at 2400 bps
    line().clear_received();
    say("after");
    drain();
    delay(200);
    EXPECT_EQ(line().received_text(), "after");
}

TEST_P(SerialLink, CallerXoffStopsOutputAndAnyByteResumesIt) {
    open();
    std::string text = pattern(600);
    say(text);
    delay(100);
    line().send_now("\x13");
    ASSERT_TRUE(wait_for(
        pc, [] { return serial.tx_paused == 1; }, kSec));
    size_t seen = line().received().size();
    delay(2000);
    // Only what the UART already held goes out: the shift register, and
    // with a FIFO the bytes written into it.
    EXPECT_LE(line().received().size() - seen, size_t(GetParam().fifo ? 17 : 2));
    EXPECT_LT(line().received().size(), text.size());
    EXPECT_EQ(serial.tx_paused, 1);
    EXPECT_EQ(serial.ier_mode, kIerWaiting);
    line().send_now("A");
    drain();
    EXPECT_EQ(line().received_text(), text);
    EXPECT_EQ(r_count(), -1);  // neither the XOFF nor the "A" is input
    EXPECT_EQ(serial.tx_paused, 0);
}

TEST_P(SerialLink, XonWhileNotPausedIsData) {
    open();
    line().send_now("\x11q");
    ASSERT_TRUE(wait_for(
        pc, [] { return serial.rq_count == 2; }, kSec));
    EXPECT_EQ(sio_getbyte(), 0x11);
    EXPECT_EQ(sio_getbyte(), 'q');
}

TEST_P(SerialLink, CtrlKThrowsAwayQueuedOutput) {
    open();
    say(pattern(3000));
    delay(50);
    ASSERT_GT(tqueue_len(), 2900);
    line().send_now("\x0B");
    ASSERT_TRUE(wait_for(
        pc, [] { return session.abort_output == 1; }, kSec));
    EXPECT_EQ(tqueue_len(), 0);
    EXPECT_EQ(serial.tx_busy, 0);
    EXPECT_EQ(r_count(), -1);
    delay(100);
    size_t sent = line().received().size();
    EXPECT_LT(sent, 100u);
    // The transmitter starts again with the next output.
    line().clear_received();
    say("after");
    drain();
    EXPECT_EQ(line().received_text(), "after");
}

TEST_P(SerialLink, CtsOrCarrierDropHoldsOutputUntilItReturns) {
    for (bool carrier : {false, true}) {
        SCOPED_TRACE(carrier ? "carrier" : "CTS");
        open();
        std::string text = pattern(800);
        say(text);
        delay(100);
        auto set = [&](bool on) { carrier ? line().set_carrier(on) : line().set_cts(on); };
        set(false);
        size_t seen = line().received().size();
        // Shorter than the watchdog needs to call a carrier lost.
        delay(1000);
        EXPECT_LE(line().received().size() - seen, size_t(GetParam().fifo ? 17 : 2));
        EXPECT_GT(tqueue_len(), 0);
        set(true);
        drain();
        EXPECT_EQ(line().received_text(), text);
        EXPECT_EQ(session.carrier_lost, 0);
        sio_close();
        port.reset();
    }
}

// A caller who stops reading with the last character still in the UART's
// holding register, then hangs up: the close waits for that character only
// while there is a line to send it on.
TEST_P(SerialLink, ACloseWhoseLastCharacterCannotLeaveEndsWithTheCarrier) {
    open();
    line().set_accept_limit(2);
    // Two characters the line takes; the rest fill the shift register and
    // the holding register (or the FIFO) and stay there.
    say(GetParam().fifo ? "last words" : "last");
    ASSERT_TRUE(wait_for(
        pc, [] { return tqueue_len() == 0; }, kSec));
    line().set_carrier(false);
    // Far more than the watchdog takes to believe the carrier gone.
    pc.clock().set_limit(pc.now() + 60 * kSec);
    uint64_t from = pc.now();
    sio_close();
    EXPECT_EQ(session.carrier_lost, 1);
    EXPECT_LT(pc.now() - from, 10 * kSec);
}

TEST_P(SerialLink, OutputQueuedWhileCtsIsDownLeavesWhenItReturns) {
    open();
    line().set_cts(false);
    say("waiting");
    delay(500);
    EXPECT_EQ(line().received_text(), "");
    line().set_cts(true);
    drain();
    EXPECT_EQ(line().received_text(), "waiting");
}

// Gives CTS back at the very tick that samples the carrier: the tick is in
// service when the UART sees the change, so its modem-status interrupt
// waits, and the tick's own status read takes the change first.
class CtsBackAtCarrierSample : public pc::EventSource {
   public:
    explicit CtsBackAtCarrierSample(ScriptedLine& line) : line_(line) {}
    void advance(pc::Machine& m, uint64_t) override {
        if (armed && (m.pic().irr() & 0x01) && watchdog.carrier_countdown == 1) {
            line_.set_cts(true);
            armed = false;
        }
    }
    Due due() const override { return every_look(next_event_ns()); }
    uint64_t next_event_ns() const { return pc::kNever; }
    bool armed = true;

   private:
    ScriptedLine& line_;
};

TEST_P(SerialLink, CtsBackWhileTheTickChecksTheCarrierStillResumesOutput) {
    open();
    std::string text = pattern(600);
    say(text);
    delay(100);
    line().set_cts(false);
    delay(200);
    ASSERT_EQ(serial.ier_mode, kIerWaiting);
    CtsBackAtCarrierSample back(line());
    pc.machine().add_source(&back);
    ASSERT_TRUE(wait_for(
        pc, [&] { return !back.armed; }, 2 * kSec));
    drain();
    pc.machine().remove_source(&back);
    EXPECT_EQ(line().received_text(), text);
}

TEST_P(SerialLink, RemoteScanCodes) {
    open();
    line().send_now(std::string("\x00\x48", 2) + std::string("\x00\x0E\x48", 3) + "z");
    ASSERT_TRUE(wait_for(
        pc, [] { return serial.rq_count == 6; }, kSec));
    EXPECT_EQ(sio_getbyte(), 0);
    EXPECT_EQ(sio_getbyte(), 0x0D);
    EXPECT_EQ(session.scan_code, 0x4800);
    session.scan_code = 0;
    EXPECT_EQ(sio_getbyte(), 0);
    EXPECT_EQ(sio_getbyte(), 0);
    EXPECT_EQ(sio_getbyte(), 0x0D);
    EXPECT_EQ(session.scan_code, 0x4800);
    EXPECT_EQ(sio_getbyte(), 'z');
    EXPECT_EQ(session.key_source, 2);
}

TEST_P(SerialLink, LineErrorsAreIgnoredAndTheByteKept) {
    open();
    line().send_error_at(pc.now(), 'p', ScriptedLine::kParityError);
    line().send_error_at(pc.now() + 5 * kMs, 'f', ScriptedLine::kFramingError);
    line().send_at(pc.now() + 10 * kMs, "ok");
    ASSERT_TRUE(wait_for(
        pc, [] { return serial.rq_count == 4; }, kSec));
    std::string got;
    while (r_count() != -1) got += char(sio_getbyte());
    EXPECT_EQ(got, "pfok");
}

TEST_P(SerialLink, ReceivedBytesRestartTheIdleCount) {
    open();
    watchdog.idle_minutes = 3;
    watchdog.second_count = 40;
    line().send_now("k");
    ASSERT_TRUE(wait_for(
        pc, [] { return serial.rq_count == 1; }, kSec));
    EXPECT_EQ(watchdog.idle_minutes, 0);
    EXPECT_EQ(watchdog.second_count, 0);
}

TEST_P(SerialLink, CloseDrainsAndPutsTheUartBack) {
    uint8_t mask = in8(0x21);
    Vector before[256];
    for (int n = 0; n < 256; ++n) before[n] = vector_at(uint8_t(n));
    port = std::make_unique<ScriptedPort>(pc, 1, GetParam().kind, 9600);
    out8(0x3F8 + kUartLcr, 0x1B);  // the board's line format: 8E1
    out8(0x3F8 + kUartMcr, 0x03);  // found with OUT2 off
    sio_open(1);
    std::string text = pattern(2000);
    say(text);
    // Another program's line, unmasked while the door runs, stays unmasked.
    ASSERT_TRUE(mask & 0x08);
    out8(0x21, in8(0x21) & ~0x08);
    sio_close();
    delay(5);  // the last character was still in the shift register
    EXPECT_EQ(line().received_text(), text);
    EXPECT_EQ(in8(0x3F8 + kUartLcr), 0x1B);
    EXPECT_EQ(in8(0x3F8 + kUartMcr), 0x0B);  // as read at open, after DTR was raised
    EXPECT_EQ(in8(0x3F8 + kUartIer), 0x00);
    EXPECT_EQ(in8(0x3F8 + kUartIir) & 0xC0, 0);  // FIFO off
    EXPECT_EQ(in8(0x21), mask & ~0x08) << "only the port's own line goes back";
    for (int n = 0; n < 256; ++n) ASSERT_EQ(vector_at(uint8_t(n)), before[n]) << n;
    // Output after the close stays off the board's port.
    line().clear_received();
    transmit_string("late");
    delay(50);
    EXPECT_EQ(line().received_text(), "");
    EXPECT_EQ(in8(0x3F8 + kUartIer), 0x00);
}

TEST_P(SerialLink, CloseAfterCarrierLossAbandonsOutput) {
    Vector before[256];
    for (int n = 0; n < 256; ++n) before[n] = vector_at(uint8_t(n));
    open();
    line().set_carrier(false);
    ASSERT_TRUE(wait_for(
        pc, [] { return session.carrier_lost == 1; }, 30 * kSec));
    EXPECT_EQ(session.DUMP_USER, 1);
    line().clear_received();
    say(pattern(3000));  // what close_door would not send; queued anyway here
    uint64_t t0 = pc.now();
    sio_close();
    EXPECT_LT(pc.now() - t0, 10 * kMs);      // no drain
    EXPECT_EQ(in8(0x3F8 + kUartMcr), 0x09);  // DTR and OUT2 as found, RTS and OUT1 off
    EXPECT_TRUE(line().dtr());
    EXPECT_FALSE(line().rts());
    EXPECT_EQ(in8(0x3F8 + kUartIir) & 0xC0, 0);
    for (int n : {0x08, 0x0C, 0x10, 0x21, 0x23}) EXPECT_EQ(vector_at(uint8_t(n)), before[n]) << n;
}

TEST_P(SerialLink, CloseWithAStalledLineEndsOnceTheCallerIsIdleTooLong) {
    open();
    line().set_cts(false);
    say("never");
    sio_close();  // the watchdog's keyboard timeout ends the wait
    EXPECT_EQ(session.keyboard_timeout, 1);
    EXPECT_EQ(line().received_text(), "\a\a\a");  // the idle bells go straight out
    EXPECT_EQ(vector_at(0x0C), &pc::iret_handler);
}

INSTANTIATE_TEST_SUITE_P(Uarts, SerialLink,
                         ::testing::Values(LinkParam{Uart::k16550A, 1}, LinkParam{Uart::k16450, 0},
                                           LinkParam{Uart::k8250, 0}),
                         [](const ::testing::TestParamInfo<LinkParam>& i) {
                             return i.param.kind == Uart::k16550A  ? std::string("Fifo")
                                    : i.param.kind == Uart::k16450 ? std::string("U16450")
                                                                   : std::string("U8250");
                         });

// Opening without a usable port.
class SerialOpen : public ::testing::Test {
   protected:
    RuntimePc pc;
};

TEST_F(SerialOpen, NoCarrierAtOpen) {
    ScriptedPort port(pc, 2, Uart::k16550A);
    port.line.set_carrier(false);
    uint8_t mask = in8(0x21);
    sio_open(2);
    EXPECT_EQ(serial.com_open, 0);
    EXPECT_EQ(session.DUMP_USER, 1);
    EXPECT_EQ(session.carrier_lost, 1);
    EXPECT_FALSE(port.line.dtr());
    EXPECT_EQ(vector_at(0x0B), &pc::iret_handler);
    EXPECT_EQ(in8(0x21), mask);
    transmit_string("nothing");
    delay(50);
    EXPECT_EQ(port.line.received_text(), "");
    sio_close();
    EXPECT_EQ(in8(0x21), mask);
}

TEST_F(SerialOpen, OverrideSelectsAUartOutsideTheTable) {
    ScriptedLine line(pc.clock());
    Uart uart(pc.machine(), 0x2A0, 5, Uart::k16550A, &line);
    ASSERT_EQ(parse_port_override("PORT:2A0:5", nullptr), 1);
    uint8_t mask = in8(0x21);
    sio_open(1);  // the drop file's port no longer counts
    ASSERT_EQ(serial.com_open, 1);
    EXPECT_EQ(vector_at(0x0D), &com_isr);
    EXPECT_EQ(in8(0x21), mask & ~0x20);
    transmit_string("via IRQ 5");
    line.send_now("r");
    ASSERT_TRUE(wait_for(
        pc, [] { return serial.rq_count == 1; }, kSec));
    EXPECT_EQ(sio_getbyte(), 'r');
    sio_close();
    EXPECT_EQ(line.received_text(), "via IRQ 5");
    EXPECT_EQ(in8(0x21), mask);
}

TEST_F(SerialOpen, OverrideInALocalSessionOpensNoUart) {
    ScriptedPort port(pc, 1, Uart::k16550A);
    ASSERT_EQ(parse_port_override("PORT:3F8:4", nullptr), 1);
    session.local = 1;
    sio_open(1);
    EXPECT_EQ(serial.com_open, 0);
    EXPECT_EQ(vector_at(0x0C), &pc::iret_handler);
    sio_close();
}

}  // namespace
