// On a clock the machine reads only now and then, the bus answers the
// accesses a driver makes for every byte (THR writes, the status reads, the
// same MCR and IER written again) by quick ways that skip bringing the line
// up to date when it already is. A program must not be able to tell: the
// same driver, run once through the bus and once through the chip's full
// register accesses, reads the same values, sees the IRQ line the same after
// every access, and puts the same bytes on the line at the same times.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "pc/link.h"
#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/uart.h"
#include "tests/com1.h"
#include "tests/running_clock.h"

namespace pc {

// The chip's full accesses, which the quick ways stand in for.
struct UartFullWays {
    static uint8_t read(Uart& u, uint16_t offset) { return u.read_register(offset); }
    static void write(Uart& u, uint16_t offset, uint8_t value) { u.write_register(offset, value); }
};

}  // namespace pc

namespace {

using pc::Uart;

using namespace testing_pc::com1;
using testing_pc::kCom1Base;
using testing_pc::RunningClock;

// A caller whose bytes and CTS changes come at set times, and who takes
// everything. It knows when it changes next, and never reads the clock, so
// both runs see the same time.
class ScheduledLine : public pc::Link {
   public:
    struct Sent {
        uint64_t at_ns;
        uint8_t byte;
    };
    void send_at(uint64_t at_ns, const std::string& bytes, uint64_t spacing_ns) {
        for (char c : bytes) {
            incoming_.push_back({at_ns, uint8_t(c)});
            at_ns += spacing_ns;
        }
    }
    void cts_at(uint64_t at_ns, bool on) { cts_changes_.push_back({at_ns, on}); }
    const std::vector<Sent>& sent() const { return sent_; }

    void advance(pc::Machine&, uint64_t now_ns) override {
        now_ = now_ns;
        while (!cts_changes_.empty() && cts_changes_.front().first <= now_) {
            cts_ = cts_changes_.front().second;
            cts_changes_.pop_front();
        }
    }
    uint64_t next_event_ns() const override {
        uint64_t next = pc::kNever;
        if (!cts_changes_.empty()) next = cts_changes_.front().first;
        for (const auto& in : incoming_)
            if (in.at_ns > now_) return std::min(next, in.at_ns);
        return next;
    }
    uint64_t advance_due_ns() const override { return next_event_ns(); }
    size_t writable() override { return 1 << 20; }
    void write(const uint8_t* data, size_t n) override { write_at(data, n, now_); }
    void write_at(const uint8_t* data, size_t n, uint64_t at_ns) override {
        for (size_t i = 0; i < n; ++i) sent_.push_back({at_ns, data[i]});
    }
    size_t readable() override {
        size_t n = 0;
        while (n < incoming_.size() && incoming_[n].at_ns <= now_) ++n;
        return n;
    }
    size_t read(uint8_t* buf, size_t max) override {
        size_t n = std::min(max, readable());
        for (size_t i = 0; i < n; ++i) {
            buf[i] = incoming_.front().byte;
            incoming_.pop_front();
        }
        return n;
    }
    bool carrier() override { return true; }
    bool cts() override { return cts_; }
    bool dsr() override { return true; }
    void set_dtr(bool) override {}
    void set_rts(bool) override {}

   private:
    struct Incoming {
        uint64_t at_ns;
        uint8_t byte;
    };
    std::deque<Incoming> incoming_;
    std::deque<std::pair<uint64_t, bool>> cts_changes_;
    std::vector<Sent> sent_;
    uint64_t now_ = 0;
    bool cts_ = true;
};

// COM1's ports answered by the chip's full accesses. The registers the bus
// answers from the registers alone (IER, LCR, MCR, SCR and RBR reads) it
// answers as the bus does.
class FullWays : public pc::IoDevice {
   public:
    explicit FullWays(Uart& u) : u_(u) {}
    uint8_t io_read(uint16_t offset) override {
        if (offset == Uart::kIir || offset == Uart::kLsr || offset == Uart::kMsr)
            return pc::UartFullWays::read(u_, offset);
        return u_.io_read(offset);
    }
    void io_write(uint16_t offset, uint8_t value) override {
        pc::UartFullWays::write(u_, offset, value);
    }

   private:
    Uart& u_;
};

// What the driver saw: every value it read, each followed by the IRQ line
// after the access, and after each write the line too.
struct Trace {
    std::string seen;
    std::string received;
    int interrupts = 0;
};

// A queue-and-interrupt driver shaped like a door's: the main line queues
// and enables THR empty when it is off; the handler takes what came in,
// checks the modem lines before every byte it sends, and writes the IER
// again at its end.
struct Driver {
    Uart* uart = nullptr;
    Trace* trace = nullptr;
    std::string queue;
    size_t head = 0;
    uint8_t ier_mode = 0x0D;

    uint8_t read(uint16_t port) {
        uint8_t v = in8(port);
        trace->seen += char(v);
        trace->seen += uart->irq_line() ? '+' : '-';
        return v;
    }
    void write(uint16_t port, uint8_t value) {
        out8(port, value);
        trace->seen += uart->irq_line() ? '^' : '_';
    }
};
Driver* driver = nullptr;

void driver_isr(Regs&) {
    Driver& d = *driver;
    ++d.trace->interrupts;
    for (int guard = 0; guard < 64; ++guard) {
        uint8_t iir = d.read(IIR);
        if (iir & 0x01) break;
        switch (iir & 0x0E) {
            case 0x04:
            case 0x0C:
                while (d.read(LSR) & 0x01) d.trace->received += char(d.read(RBR));
                break;
            case 0x02:
                for (int i = 0; i < 15; ++i) {
                    if (d.head == d.queue.size()) {
                        d.ier_mode = 0x0D;
                        break;
                    }
                    d.write(MCR, 0x0B);
                    if (!(d.read(MSR) & 0x10)) {
                        d.ier_mode = 0x0D;  // CTS down: wait for it
                        break;
                    }
                    d.write(THR, uint8_t(d.queue[d.head++]));
                }
                break;
            case 0x06:
                d.read(LSR);
                break;
            case 0x00:
                if ((d.read(MSR) & 0x10) && d.head < d.queue.size()) d.ier_mode = 0x0F;
                break;
        }
    }
    cli();
    out8(0x20, 0x20);
    d.write(IER, 0x00);
    d.write(IER, d.ier_mode);
}

// A handler that never reads the IIR: it writes the next byte whenever THR
// is empty and counts on the write's new edge for its next interrupt.
void lsr_isr(Regs&) {
    Driver& d = *driver;
    ++d.trace->interrupts;
    if ((d.read(LSR) & 0x20) && d.head < d.queue.size()) d.write(THR, uint8_t(d.queue[d.head++]));
    out8(0x20, 0x20);
}

Trace run_driver(bool full_ways) {
    RunningClock clock(true);
    pc::Machine m(clock);
    ScheduledLine line;
    Uart uart(m, kCom1Base, 4, Uart::k16550A, &line);
    FullWays full(uart);
    if (full_ways) {
        m.unmap_io(&uart);
        m.map_io(kCom1Base, 8, &full);
    }
    // Input in bursts, some shorter than the trigger level (a time-out ends
    // them), and CTS dropping for a while in the middle of the output. At
    // the divisor's 115 200 bps a character takes 87 us to come in; the
    // output, with no modeled speed, leaves at every step of the clock.
    line.send_at(2'000, "first burst of keys", 3'000);
    line.send_at(2'500'000, "ab", 0);
    line.send_at(3'500'000, "a longer burst that fills the FIFO past its trigger", 500);
    line.cts_at(1'000, false);
    line.cts_at(1'800, true);
    line.cts_at(70'000, false);
    line.cts_at(90'000, true);
    Trace trace;
    Driver d;
    d.uart = &uart;
    d.trace = &trace;
    driver = &d;
    m.set_vector(0x0C, driver_isr);
    out8(FCR, 0xC7);
    out8(MCR, 0x0B);
    out8(IER, d.ier_mode);
    out8(0x21, in8(0x21) & ~0x10);
    std::string text;
    for (int i = 0; i < 2500; ++i) text += char('!' + i % 90);
    for (size_t i = 0; i < text.size(); ++i) {
        cli();
        d.queue += text[i];
        if (!(d.read(IER) & 0x02)) {
            d.ier_mode = 0x0F;
            d.write(IER, d.ier_mode);
        }
        sti();
        if (i % 7 == 0) d.read(LSR);
        if (i % 11 == 0) d.read(MSR);
        if (i % 13 == 0) d.write(MCR, 0x0B);
    }
    for (int i = 0; i < 200'000 && (d.head < d.queue.size() || !(in8(LSR) & 0x40)); ++i)
        wait_point();
    // Then a sender that polls with interrupts off and THR empty enabled:
    // its writes find the IRQ line up.
    cli();
    d.write(IER, 0x0F);
    for (int i = 0; i < 300; ++i) {
        for (int spin = 0; spin < 10'000 && !(d.read(LSR) & 0x20); ++spin) {
        }
        d.write(THR, uint8_t('a' + i % 26));
        if (i % 5 == 0) d.read(IIR);
    }
    d.write(IER, 0x00);
    sti();
    // And one that leaves the cause to the edge of each write.
    m.set_vector(0x0C, lsr_isr);
    d.queue += "sent by a handler that reads only the LSR";
    d.write(IER, 0x02);
    for (int i = 0; i < 200'000 && (d.head < d.queue.size() || !(in8(LSR) & 0x40)); ++i)
        wait_point();
    m.set_vector(0x0C, driver_isr);
    // A main line that polls the MSR, with no modem-status interrupt, until
    // CTS moves: the machine waits inside one of its reads, and the read
    // answers as it found the chip.
    d.ier_mode = 0x05;
    d.write(IER, d.ier_mode);
    for (int i = 0; i < 100'000 && !(d.read(MSR) & 0x01); ++i) {
    }
    d.read(MSR);
    for (int i = 0; i < 400'000 && clock.now_ns() < 9'000'000; ++i) wait_point();
    driver = nullptr;
    cli();
    out8(IER, 0x00);
    if (full_ways) m.unmap_io(&full);
    trace.received += "|sent:";
    for (const auto& s : line.sent())
        trace.received += std::to_string(s.at_ns) + ":" + char(s.byte) + " ";
    return trace;
}

TEST(UartQuickWays, ADriverCannotTellThemFromTheFullAccesses) {
    Trace quick = run_driver(false);
    Trace full = run_driver(true);
    ASSERT_GT(full.interrupts, 100);
    EXPECT_NE(full.received.find("a longer burst"), std::string::npos) << full.received;
    EXPECT_EQ(quick.interrupts, full.interrupts);
    EXPECT_EQ(quick.received, full.received);
    // The first access that differs, rather than two long strings.
    size_t at = 0;
    while (at < quick.seen.size() && at < full.seen.size() && quick.seen[at] == full.seen[at]) ++at;
    EXPECT_EQ(at, full.seen.size()) << "the traces part at " << at << " of " << full.seen.size();
    EXPECT_EQ(quick.seen.size(), full.seen.size());
}

}  // namespace
