// On a clock that is costly to read (the host's), a wait that only a modeled
// line's transmitter would end may run a few milliseconds long: the machine
// then plays what it slept through in order, each THR-empty at its turn. The
// line's schedule is the one a machine that never slept would keep; bytes
// reach the far end no sooner than their frame times and at most the bound
// later; anything else (a received byte) still ends the wait on time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pc/link.h"
#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/uart.h"
#include "tests/com1.h"
#include "tests/connected_line.h"

namespace {

using pc::Uart;

constexpr uint64_t kMs = 1'000'000;
using namespace testing_pc::com1;
using testing_pc::kCom1Base;

// Virtual time that says it is costly to read, as the host's clock does, and
// counts how often the machine blocks on it.
class CostlyClock : public pc::VirtualClock {
   public:
    explicit CostlyClock(bool costly) : costly_(costly) {}
    bool cheap_reads() const override { return !costly_; }
    void wait_until(uint64_t deadline_ns) override {
        ++waits;
        VirtualClock::wait_until(deadline_ns);
    }
    int waits = 0;

   private:
    bool costly_;
};

// A far end that records when each byte was due on the line and when it was
// handed over, and sends one byte of its own at a set time.
class RecordingLine : public testing_pc::ConnectedLine {
   public:
    explicit RecordingLine(pc::Clock& clock) : clock_(clock) {}
    struct Out {
        uint64_t due_ns, handed_ns;
    };
    std::vector<Out> out;
    uint64_t arrives_ns = pc::kNever;
    uint8_t incoming = 'k';

    size_t writable() override { return 1 << 20; }
    void write(const uint8_t* data, size_t n) override { write_at(data, n, clock_.now_ns()); }
    void write_at(const uint8_t*, size_t n, uint64_t at_ns) override {
        for (size_t i = 0; i < n; ++i) out.push_back({at_ns, clock_.now_ns()});
    }
    size_t readable() override { return clock_.now_ns() >= arrives_ns ? 1 : 0; }
    size_t read(uint8_t* buf, size_t max) override {
        if (max == 0 || !readable()) return 0;
        buf[0] = incoming;
        arrives_ns = pc::kNever;
        return 1;
    }
    uint64_t next_arrival_ns() override { return readable() ? arrives_ns : 0; }
    Due due() const override { return every_look(next_event_ns()); }
    uint64_t next_event_ns() const {
        return arrives_ns > clock_.now_ns() ? arrives_ns : pc::kNever;
    }

   private:
    pc::Clock& clock_;
};

// A FIFO-refilling driver: 15 bytes per THR-empty (one without a FIFO), the
// received byte timed.
struct Driver {
    std::string payload;
    int per_interrupt = 15;
    size_t sent = 0;
    uint64_t received_ns = 0;
};
Driver* driver = nullptr;

void com1_isr(Regs&) {
    for (;;) {
        uint8_t iir = in8(IIR);
        if (iir & 0x01) break;
        switch (iir & 0x0E) {
            case 0x02:
                for (int i = 0; i < driver->per_interrupt && driver->sent < driver->payload.size();
                     ++i)
                    out8(THR, uint8_t(driver->payload[driver->sent++]));
                break;
            case 0x04:
            case 0x0C:
                while (in8(LSR) & 0x01) {
                    in8(RBR);
                    driver->received_ns = pc::machine().now_ns();
                }
                break;
            default:
                in8(LSR);
                in8(MSR);
                break;
        }
    }
    out8(0x20, 0x20);
}

// The machine's time at each tick, as a program hooked to INT 1Ch sees it.
std::vector<uint64_t>* tick_times = nullptr;
void tick_hook(Regs&) {
    tick_times->push_back(pc::machine().now_ns());
}

struct Sent {
    std::vector<RecordingLine::Out> out;
    std::vector<uint64_t> ticks;
    int waits = 0;
    uint64_t received_ns = 0;
    uint64_t char_ns = 0;
};

Sent send(bool costly, Uart::Kind kind, uint32_t bps, size_t bytes, uint64_t key_at_ns) {
    CostlyClock clock(costly);
    clock.set_limit(5'000 * kMs);
    Sent run;
    {
        pc::Machine m(clock);
        RecordingLine line(clock);
        Uart uart(m, kCom1Base, 4, kind, &line);
        uart.set_line_speed(bps);
        Driver d;
        d.payload.assign(bytes, 'x');
        d.per_interrupt = kind == Uart::k16550A ? 15 : 1;
        driver = &d;
        line.arrives_ns = key_at_ns;
        m.set_vector(0x0C, com1_isr);
        m.set_vector(0x1C, tick_hook);
        tick_times = &run.ticks;
        out8(FCR, 0x07);
        out8(0x21, in8(0x21) & ~0x10);
        out8(IER, 0x03);  // data and THR-empty: the handler starts filling at once
        // The main line only waits, as a program does while its queue drains.
        while (line.out.size() < bytes || d.received_ns == 0) m.idle_wait();
        run.out = line.out;
        run.waits = clock.waits;
        run.received_ns = d.received_ns;
        run.char_ns = uart.char_time_ns();
        driver = nullptr;
        tick_times = nullptr;
    }
    return run;
}

struct Case {
    Uart::Kind kind;
    uint32_t bps;
    uint64_t fifo;
    uint64_t bound_ns;  // the most the machine may wake late
};

class UartLateWake : public ::testing::TestWithParam<Case> {};

TEST_P(UartLateWake, TheLineKeepsItsScheduleAndWakesFarLessOften) {
    const Case c = GetParam();
    const size_t kBytes = 1500;
    const uint64_t kKeyAt = 37 * kMs + 123'456;
    Sent awake = send(false, c.kind, c.bps, kBytes, kKeyAt);
    Sent late = send(true, c.kind, c.bps, kBytes, kKeyAt);

    ASSERT_EQ(awake.out.size(), kBytes);
    ASSERT_EQ(late.out.size(), kBytes);
    for (size_t i = 0; i < kBytes; ++i) {
        ASSERT_EQ(late.out[i].due_ns, awake.out[i].due_ns) << "byte " << i << " keeps its frame";
        ASSERT_GE(late.out[i].handed_ns, late.out[i].due_ns) << "byte " << i << " never early";
        // Awake, a byte in the middle of the FIFO leaves when the FIFO runs
        // empty; late, that moment may come the bound later again.
        ASSERT_LE(late.out[i].handed_ns, late.out[i].due_ns + c.fifo * late.char_ns + c.bound_ns)
            << "byte " << i;
    }
    // One unbroken run at the line's rate.
    EXPECT_EQ(awake.out.back().due_ns - awake.out.front().due_ns, (kBytes - 1) * awake.char_ns);
    EXPECT_LT(late.waits * 4, awake.waits) << "late " << late.waits << ", awake " << awake.waits;
    // A received byte is not made to wait for the batch.
    EXPECT_EQ(late.received_ns, awake.received_ns);
    // Ticks slept through are played each at its own time.
    EXPECT_FALSE(awake.ticks.empty());
    EXPECT_EQ(late.ticks, awake.ticks);
}

INSTANTIATE_TEST_SUITE_P(Chips, UartLateWake,
                         ::testing::Values(
                             // The FIFO times come to 44 ms here: the cap holds.
                             Case{Uart::k16550A, 115200, 16, Uart::kLateTxMaxNs},
                             // A 1-byte holding register: that many character times.
                             Case{Uart::k16450, 38400, 1,
                                  Uart::kLateTxFifoTimes * 10 * 1'000'000'000ull / 38400 + 1}));

// A program that refills its queue a byte at a time after the line ran dry
// in a late wake's play (each byte queued with the THR-empty cause enabled,
// then STI; its handler sends up to 15 a THR-empty and enables the cause
// afresh at its end): the line, behind the machine's time, goes on from where
// it ran dry, and the handler fills whole FIFOs again, not a byte each.
struct Queue {
    std::string bytes;
    size_t next = 0;
    uint8_t ier = 0;
    int interrupts = 0;  // THR-empty interrupts that sent something
    size_t sent = 0;
};
Queue* queue = nullptr;

void queue_isr(Regs&) {
    for (;;) {
        uint8_t iir = in8(IIR);
        if (iir & 0x01) break;
        if ((iir & 0x0E) != 0x02) {
            in8(LSR);
            in8(MSR);
            continue;
        }
        int n = 0;
        for (; n < 15 && queue->next < queue->bytes.size(); ++n)
            out8(THR, uint8_t(queue->bytes[queue->next++]));
        if (n == 0) {
            queue->ier = 0x00;  // nothing to send: THR empty off until more is queued
        } else {
            ++queue->interrupts;
            queue->sent += size_t(n);
        }
    }
    out8(0x20, 0x20);
    out8(IER, 0x00);
    out8(IER, queue->ier);
}

// A far end that says when it next has something, as the host's links do.
class TimedLine : public RecordingLine {
   public:
    using RecordingLine::RecordingLine;
    Due due() const override { return at(next_event_ns()); }
};

TEST(UartLateWakeRefill, AProgramRefillingALineBehindSendsWholeFifos) {
    CostlyClock clock(true);
    clock.set_limit(5'000 * kMs);
    pc::Machine m(clock);
    TimedLine line(clock);
    Uart uart(m, kCom1Base, 4, Uart::k16550A, &line);
    uart.set_line_speed(115200);
    Queue q;
    queue = &q;
    m.set_vector(0x0C, queue_isr);
    out8(FCR, 0x07);
    out8(0x21, in8(0x21) & ~0x10);
    // Queuing a byte takes the program a while, well under a frame time.
    auto add = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) {
            cli();
            q.bytes.push_back(char('a' + i % 26));
            if (!(in8(IER) & 0x02)) {
                q.ier = 0x02;
                out8(IER, 0x02);
            }
            sti();
            clock.advance(2'000);
        }
    };
    // A full queue, drained while the machine sleeps as long as the line lets it.
    add(4000);
    while (line.out.size() < q.bytes.size()) m.idle_wait();
    int before = q.interrupts;
    size_t sent_before = q.sent;
    add(3000);
    while (line.out.size() < q.bytes.size()) m.idle_wait();
    int refill_interrupts = q.interrupts - before;
    size_t refill_bytes = q.sent - sent_before;
    ASSERT_EQ(refill_bytes, 3000u);
    EXPECT_LE(size_t(refill_interrupts) * 12, refill_bytes)
        << refill_interrupts << " THR-empty interrupts for " << refill_bytes << " bytes";
    // Never faster than the line, and no byte before its frame time.
    const uint64_t ct = uart.char_time_ns();
    for (size_t i = 1; i < line.out.size(); ++i) {
        ASSERT_GE(line.out[i].due_ns, line.out[i - 1].due_ns + ct) << "byte " << i;
        ASSERT_GE(line.out[i].handed_ns, line.out[i].due_ns) << "byte " << i;
    }
    queue = nullptr;
}

}  // namespace
