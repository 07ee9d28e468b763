// When a safe point does something. A safe point with nothing pending only
// counts down; the 8259 says when a request may have become one the CPU
// takes, so on a clock the machine reads only now and then (the host's) an
// interrupt is still taken at the first safe point it can be, without a read
// of the clock, and the countdown to the next read goes on. A clock that is
// cheap to read is looked at every time.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/pic.h"

namespace {

constexpr uint16_t kPicCommand = 0x20, kPicMask = 0x21;

// Stands still unless a test moves it, and counts the machine's reads.
class CountingClock : public pc::VirtualClock {
   public:
    explicit CountingClock(bool costly) : costly_(costly) {}
    uint64_t now_ns() override {
        ++reads;
        return VirtualClock::now_ns();
    }
    bool cheap_reads() const override { return !costly_; }
    int reads = 0;

   private:
    bool costly_;
};

std::vector<int> taken;

void irq3_handler(Regs&) {
    taken.push_back(3);
    out8(kPicCommand, 0x20);
}
void irq4_handler(Regs&) {
    taken.push_back(4);
    out8(kPicCommand, 0x20);
}
// Raises a request of its own while IF is clear, as a service routine may.
void raising_service(Regs&) {
    pc::machine().pic().pulse(4);
    in8(kPicMask);
    taken.push_back(-1);  // nothing came in while the service ran
}
// IRQ 3 in service holds IRQ 4 back until its end of interrupt.
void irq3_holding_handler(Regs&) {
    taken.push_back(3);
    sti();
    pc::machine().pic().pulse(4);
    in8(kPicMask);
    in8(kPicMask);
    taken.push_back(-3);
    out8(kPicCommand, 0x20);
}

struct CostlyMachine : ::testing::Test {
    CountingClock clock{true};
    pc::Machine m{clock};
    void SetUp() override {
        taken.clear();
        m.set_vector(0x0B, irq3_handler);
        m.set_vector(0x0C, irq4_handler);
        out8(kPicMask, 0x00);
        for (int i = 0; i < 3 * pc::Machine::kSafePointsPerClockRead; ++i) in8(kPicMask);
    }
};

}  // namespace

TEST_F(CostlyMachine, ARequestIsTakenAtTheNextSafePointWithoutAReadOfTheClock) {
    int reads = clock.reads;
    m.pic().pulse(4);
    EXPECT_TRUE(taken.empty()) << "a request is taken at a safe point, not when it is raised";
    in8(kPicMask);
    EXPECT_EQ(taken, (std::vector<int>{4}));
    EXPECT_EQ(clock.reads, reads);
}

TEST_F(CostlyMachine, ARequestRaisedWithIfClearIsTakenOnceIfIsSetAgain) {
    cli();
    m.pic().pulse(4);
    in8(kPicMask);
    EXPECT_TRUE(taken.empty());
    sti();
    EXPECT_EQ(taken, (std::vector<int>{4})) << "sti takes it at once";

    taken.clear();
    m.set_vector(0x60, raising_service);
    Regs r;
    int86(0x60, r);  // the service runs with IF clear; its IRET sets it again
    EXPECT_EQ(taken, (std::vector<int>{-1}));
    in8(kPicMask);
    EXPECT_EQ(taken, (std::vector<int>{-1, 4}));
}

TEST_F(CostlyMachine, ARequestHeldBehindOneInServiceIsTakenAfterItsEndOfInterrupt) {
    m.set_vector(0x0B, irq3_holding_handler);
    m.pic().pulse(3);
    in8(kPicMask);
    EXPECT_EQ(taken, (std::vector<int>{3, -3, 4}));
}

TEST_F(CostlyMachine, InterruptsDoNotMakeTheClockBeReadMoreOften) {
    int reads = clock.reads;
    int accesses = 0;
    for (int i = 0; i < 100; ++i) {
        m.pic().pulse(4);
        for (int j = 0; j < 10; ++j, ++accesses) in8(kPicMask);
    }
    ASSERT_EQ(taken.size(), 100u);
    // Each interrupt adds the handler's write (two safe points) to the
    // main line's accesses; the clock is read once per countdown.
    int safe_points = accesses + 100 * 2;
    int expected = safe_points / pc::Machine::kSafePointsPerClockRead;
    EXPECT_GE(clock.reads - reads, expected - 1);
    EXPECT_LE(clock.reads - reads, expected + 1);
}

namespace {

// Says when its next event comes, may let a wait end later (a late wake's
// play), and counts what the machine asks of it.
class TimedSource : public pc::EventSource {
   public:
    uint64_t wake_at = pc::kNever;
    uint64_t late_by = 0;
    bool every_look_wanted = false;
    std::vector<uint64_t> advanced_at;
    mutable int asked = 0;
    void advance(pc::Machine&, uint64_t now) override {
        advanced_at.push_back(now);
        if (now >= wake_at) wake_at = pc::kNever;
    }
    Due due() const override {
        ++asked;
        uint64_t latest = wake_at == pc::kNever ? pc::kNever : wake_at + late_by;
        return {every_look_wanted ? 0 : wake_at, wake_at, latest};
    }
};

}  // namespace

TEST(CheapClock, ASourceIsAdvancedAtTheFirstSafePointAfterItsTime) {
    CountingClock clock(false);
    pc::Machine m(clock);
    TimedSource s;
    s.wake_at = 1'000'000;
    m.add_source(&s);
    in8(kPicMask);
    size_t before = s.advanced_at.size();
    for (int i = 0; i < 10; ++i) in8(kPicMask);
    EXPECT_EQ(s.advanced_at.size(), before) << "nothing is due yet";
    clock.advance(1'000'000);
    in8(kPicMask);
    EXPECT_EQ(s.advanced_at.size(), before + 1);
    m.remove_source(&s);
}

namespace {

// Asks to be advanced at every safe point; counts its advances, and may
// change the machine's list of sources from inside one.
class RewiringSource : public pc::EventSource {
   public:
    int advances = 0;
    pc::EventSource* drop = nullptr;
    pc::EventSource* add = nullptr;
    void advance(pc::Machine& m, uint64_t) override {
        ++advances;
        if (drop) m.remove_source(std::exchange(drop, nullptr));
        if (add) m.add_source(std::exchange(add, nullptr));
    }
    Due due() const override { return every_look(pc::kNever); }
};

}  // namespace

// The walk in progress goes through the sources as they were when it began;
// the next one goes through them as they are.
TEST(CheapClock, SourcesAddedOrRemovedDuringAWalkCountFromTheNext) {
    CountingClock clock(false);
    pc::Machine m(clock);
    RewiringSource a, b, c;
    m.add_source(&a);
    m.add_source(&b);
    in8(kPicMask);
    ASSERT_EQ(a.advances, 1);
    ASSERT_EQ(b.advances, 1);
    a.drop = &b;
    a.add = &c;
    in8(kPicMask);
    EXPECT_EQ(b.advances, 2) << "removed during this walk, still in it";
    EXPECT_EQ(c.advances, 0) << "added during this walk, not yet in it";
    in8(kPicMask);
    in8(kPicMask);
    EXPECT_EQ(a.advances, 4);
    EXPECT_EQ(b.advances, 2);
    EXPECT_EQ(c.advances, 2);
    m.remove_source(&a);
    in8(kPicMask);
    EXPECT_EQ(a.advances, 4);
    EXPECT_EQ(c.advances, 3);
    m.remove_source(&c);
}

namespace {

// A service that enables interrupts while it runs, as the BIOS's key wait does.
void enabling_service(Regs&) {
    sti();
}

}  // namespace

TEST(IretRestoresTheCallersFlag, EvenWhenTheServiceSetIt) {
    for (bool costly : {true, false}) {
        CountingClock clock(costly);
        pc::Machine m(clock);
        m.set_vector(0x60, enabling_service);
        Regs r;
        cli();
        int86(0x60, r);
        EXPECT_FALSE(m.iflag()) << "costly " << costly << ": the caller had interrupts off";
        sti();
        int86(0x60, r);
        EXPECT_TRUE(m.iflag()) << "costly " << costly;
    }
}

namespace {

TimedSource* seen_source = nullptr;
std::vector<int> advances_seen;
void irq4_counting_handler(Regs&) {
    advances_seen.push_back(int(seen_source->advanced_at.size()));
    out8(kPicCommand, 0x20);
}

}  // namespace

// A cheap clock is looked at every safe point, also the one at which a
// request comes in: what fell due before it (a tick the handler counts on)
// has happened when the handler runs.
TEST(CheapClock, ASourceDueWhenARequestComesIsAdvancedBeforeTheHandlerRuns) {
    CountingClock clock(false);
    pc::Machine m(clock);
    TimedSource s;
    seen_source = &s;
    advances_seen.clear();
    m.add_source(&s);
    m.set_vector(0x0C, irq4_counting_handler);
    out8(kPicMask, 0x00);
    for (int i = 0; i < 3 * pc::Machine::kSafePointsPerClockRead; ++i) in8(kPicMask);
    s.wake_at = clock.now_ns() + 1'000'000;
    m.reschedule(s);
    in8(kPicMask);
    int before = int(s.advanced_at.size());
    clock.advance(1'000'000);
    m.pic().pulse(4);
    in8(kPicMask);
    EXPECT_EQ(advances_seen, (std::vector<int>{before + 1}));
    m.remove_source(&s);
}

namespace {

// Pokes the machine from inside its own advance, as a host link does when a
// listening line's caller comes in or as a signal may.
class PokingSource : public pc::EventSource {
   public:
    int advances = 0;
    bool poke_next = false;
    void advance(pc::Machine&, uint64_t) override {
        ++advances;
        if (poke_next) {
            poke_next = false;
            pc::poke();
        }
    }
    Due due() const override { return kIdle; }
};

}  // namespace

TEST_F(CostlyMachine, APokeDuringAnAdvanceIsSeenAtTheNextSafePoint) {
    PokingSource s;
    m.add_source(&s);
    in8(kPicMask);
    s.poke_next = true;
    m.advance_all_by(0);  // something asks for a look now
    in8(kPicMask);
    int after_poke = s.advances;
    in8(kPicMask);
    EXPECT_EQ(s.advances, after_poke + 1) << "the poke made at the advance asks for the next look";
    m.remove_source(&s);
}

namespace {

// Counts the pages it is asked to draw.
class CountingConsole : public pc::Console {
   public:
    int presents = 0;
    void present(const pc::Video&) override { ++presents; }
    void bell() override {}
};

}  // namespace

// The machine goes by what a source said after its last advance; a source
// whose times move meanwhile says so, and the wait ends at the new time. One
// looked at every look is asked afresh, as it cannot tell when it changes.
TEST(CheapClock, AWaitGoesByTheTimesASourceLastGave) {
    CountingClock clock(false);
    pc::Machine m(clock);
    TimedSource s;
    s.wake_at = 5'000'000;
    m.add_source(&s);
    in8(kPicMask);
    int asked = s.asked;
    m.idle_wait(1'000'000);
    m.idle_wait(2'000'000);
    EXPECT_EQ(clock.now_ns(), 2'000'000u);
    // The walk after each wait advances every source and asks it again.
    EXPECT_EQ(s.asked, asked + 2) << "asked once after each wait's walk, never by the wait";

    s.wake_at = 3'000'000;
    m.times_moved(s);
    m.idle_wait();
    EXPECT_EQ(clock.now_ns(), 3'000'000u) << "the moved time ends the wait";

    s.every_look_wanted = true;
    s.wake_at = 9'000'000;
    m.reschedule(s);
    in8(kPicMask);
    s.wake_at = 4'000'000;  // unannounced, as a source looked at every time may
    m.idle_wait();
    EXPECT_EQ(clock.now_ns(), 4'000'000u);
    m.remove_source(&s);
}

// A late wake plays what the wait slept through, each event at its own time,
// behind the time the page was drawn before the wait: the play draws nothing,
// and the page is drawn again only once the interval has passed at the
// host's time.
TEST_F(CostlyMachine, ALateWakesPlayDrawsNoPage) {
    CountingConsole console;
    m.set_console(&console);
    TimedSource s;
    s.late_by = 25'000'000;
    m.add_source(&s);
    in8(kPicMask);
    uint64_t event_ns = clock.now_ns() + 5'000'000;
    s.wake_at = event_ns;
    m.reschedule(s);
    // The host's time moves on while the machine's stands at its last read.
    clock.advance(20'000'000);
    s.advanced_at.clear();
    int before = console.presents;
    m.idle_wait();
    EXPECT_EQ(console.presents, before + 1) << "drawn before the wait only";
    ASSERT_GE(s.advanced_at.size(), 1u);
    EXPECT_EQ(s.advanced_at.front(), event_ns) << "the missed event is played at its own time";
    m.set_console(nullptr);
    m.remove_source(&s);
}
