#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/timer.h"
#include "testkit/harness.h"

using testing_pc::kMs;
using testing_pc::kSec;
using testing_pc::VirtualPc;

namespace {

std::vector<int> order;

void irq3_handler(Regs&) {
    order.push_back(3);
    out8(0x20, 0x20);
}
void irq4_handler(Regs&) {
    order.push_back(4);
    out8(0x20, 0x20);
}
// Handler for IRQ 4 that lets higher-priority interrupts in before its EOI.
void irq4_nesting_handler(Regs&) {
    order.push_back(4);
    sti();
    pc::machine().pic().pulse(5);  // lower priority than 4: must wait
    pc::machine().pic().pulse(1);  // higher: comes in at once
    in8(0x21);
    order.push_back(-4);
    out8(0x20, 0x20);
}
void irq5_handler(Regs&) {
    order.push_back(5);
    out8(0x20, 0x20);
}
void irq1_handler(Regs&) {
    order.push_back(1);
    out8(0x20, 0x20);
}

}  // namespace

TEST(Pic, DeliversByPriorityAndWaitsForEoiAndMask) {
    VirtualPc vpc;
    order.clear();
    pc::machine().set_vector(0x0B, irq3_handler);
    pc::machine().set_vector(0x0C, irq4_handler);
    out8(0x21, 0x00);
    cli();
    pc::machine().pic().pulse(4);
    pc::machine().pic().pulse(3);
    in8(0x21);
    EXPECT_TRUE(order.empty()) << "nothing is taken while IF is clear";
    EXPECT_EQ(pc::machine().pic().irr(), 0x18);
    sti();
    EXPECT_EQ(order, (std::vector<int>{3, 4}));

    order.clear();
    out8(0x21, 0x10);  // mask IRQ 4
    pc::machine().pic().pulse(4);
    in8(0x21);
    EXPECT_TRUE(order.empty());
    out8(0x21, 0x00);
    EXPECT_EQ(order, (std::vector<int>{4}));
}

TEST(Pic, FullyNestedModeLetsOnlyHigherPriorityIn) {
    VirtualPc vpc;
    order.clear();
    pc::machine().set_vector(0x09, irq1_handler);
    pc::machine().set_vector(0x0B, irq3_handler);
    pc::machine().set_vector(0x0C, irq4_nesting_handler);
    pc::machine().set_vector(0x0D, irq5_handler);
    out8(0x21, 0x00);
    pc::machine().pic().pulse(4);
    in8(0x21);
    EXPECT_EQ(order, (std::vector<int>{4, 1, -4, 5}));
}

TEST(Pic, InServiceAndRequestRegistersReadThroughOcw3) {
    VirtualPc vpc;
    out8(0x21, 0xFF);
    pc::machine().pic().pulse(5);
    out8(0x20, 0x0A);  // read IRR
    EXPECT_EQ(in8(0x20), 0x20);
    out8(0x20, 0x0B);  // read ISR
    EXPECT_EQ(in8(0x20), 0x00);
    EXPECT_EQ(in8(0x21), 0xFF);
}

TEST(Pic, LineWithdrawnBeforeAcknowledgeRequestsNothing) {
    VirtualPc vpc;
    cli();
    pc::machine().pic().set_line(4, true);
    EXPECT_EQ(pc::machine().pic().irr() & 0x10, 0x10);
    pc::machine().pic().set_line(4, false);
    EXPECT_EQ(pc::machine().pic().irr() & 0x10, 0);
    sti();
}

TEST(Pic, InitialisationSequenceTakesItsWordsAndNeedsFreshEdges) {
    VirtualPc vpc;
    static int taken;
    taken = 0;
    cli();
    pc::machine().pic().set_line(4, true);  // held high through the set-up
    // ICW1 (edge, single, ICW4 follows), ICW2 base 50h, ICW4 8086 mode.
    for (uint8_t w : {0x13, 0x50, 0x01}) out8(w == 0x13 ? 0x20 : 0x21, w);
    EXPECT_EQ(in8(0x21), 0x00) << "the words after ICW1 are not mask writes";
    EXPECT_EQ(pc::machine().pic().vector_base(), 0x50);
    EXPECT_EQ(pc::machine().pic().irr() & 0x10, 0) << "a held line needs a new edge";
    out8(0x21, 0xEF);  // OCW1 again: only IRQ 4
    EXPECT_EQ(in8(0x21), 0xEF);
    pc::machine().set_vector(0x54, [](Regs&) {
        ++taken;
        out8(0x20, 0xA0);  // rotate on non-specific EOI ends the level too
    });
    pc::machine().pic().set_line(4, false);
    pc::machine().pic().set_line(4, true);
    sti();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(pc::machine().pic().isr(), 0);
    // Cascaded form: ICW3 comes between, no ICW4.
    for (uint8_t w : {0x10, 0x08, 0x04}) out8(w == 0x10 ? 0x20 : 0x21, w);
    EXPECT_EQ(pc::machine().pic().vector_base(), 0x08);
    out8(0x21, 0xB8);
    EXPECT_EQ(in8(0x21), 0xB8);
}

TEST(Pic, PollCommandAcknowledgesWithoutAVector) {
    VirtualPc vpc;
    cli();
    out8(0x21, 0x00);
    pc::machine().pic().pulse(6);
    pc::machine().pic().pulse(3);
    out8(0x20, 0x0C);  // OCW3 poll
    EXPECT_EQ(in8(0x20), 0x83);
    EXPECT_EQ(pc::machine().pic().isr(), 0x08);
    out8(0x20, 0x63);  // specific EOI, level 3
    out8(0x20, 0x0C);
    EXPECT_EQ(in8(0x20), 0x86);
    out8(0x20, 0xE6);  // rotate on specific EOI, level 6
    out8(0x20, 0x0C);
    EXPECT_EQ(in8(0x20), 0x00) << "nothing requesting";
    EXPECT_EQ(pc::machine().pic().isr(), 0);
    // The poll takes the next read of the chip, at the mask port too.
    pc::machine().pic().pulse(5);
    out8(0x20, 0x0C);
    EXPECT_EQ(in8(0x21), 0x85);
    EXPECT_EQ(in8(0x21), 0x00) << "the mask again";
    out8(0x20, 0x20);
    out8(0x21, 0xB8);
    sti();
}

TEST(Pic, NonSpecificEoiEndsTheHighestNestedLevelFirst) {
    VirtualPc vpc;
    static uint8_t after_first = 0, after_second = 0;
    pc::machine().set_vector(0x0B, [](Regs&) {});  // leaves level 3 in service
    pc::machine().set_vector(0x0C, [](Regs&) {
        sti();
        pc::machine().pic().pulse(3);
        in8(0x21);
        cli();
        out8(0x20, 0x20);
        after_first = pc::machine().pic().isr();
        out8(0x20, 0x20);
        after_second = pc::machine().pic().isr();
    });
    out8(0x21, 0xA0);
    pc::machine().pic().pulse(4);
    in8(0x21);
    EXPECT_EQ(after_first, 0x10) << "level 3 ended first";
    EXPECT_EQ(after_second, 0x00);
    out8(0x21, 0xB8);
}

TEST(Timer, WaitsGoOnWhileTheTickCannotBeTaken) {
    // A tick that waits in the 8259 must not stop time: a wait with the tick
    // blocked ends at its deadline, and the ticks are taken afterwards.
    enum class Block { interrupts_off, masked, in_service };
    for (Block b : {Block::interrupts_off, Block::masked, Block::in_service}) {
        SCOPED_TRACE(int(b));
        VirtualPc vpc;
        static bool in_handler;
        static uint64_t reached;
        in_handler = false;
        reached = 0;
        const uint64_t start = vpc.now();
        auto wait_three_ticks = [&vpc] {
            const uint64_t until = vpc.now() + 200 * kMs;
            for (long polls = 0; vpc.now() < until && polls < 10'000'000; ++polls) wait_point();
            reached = vpc.now();
        };
        if (b == Block::in_service) {
            static std::function<void()> body;
            body = wait_three_ticks;
            static Vector bios;
            bios = vector_at(0x08);
            pc::machine().set_vector(0x08, [](Regs& r) {
                if (!in_handler) {
                    in_handler = true;
                    sti();  // a hooked tick that works before the BIOS's EOI
                    body();
                }
                bios(r);
            });
            delay(60);
        } else {
            if (b == Block::interrupts_off) cli();
            if (b == Block::masked) out8(0x21, in8(0x21) | 0x01);
            wait_three_ticks();
            if (b == Block::masked) out8(0x21, in8(0x21) & ~0x01);
            sti();
        }
        EXPECT_GE(reached - start, 200 * kMs) << "virtual time went on";
        delay(200);
        EXPECT_GE(pc::machine().timer().bios_ticks(), 4u);
    }
}

TEST(Timer, TicksOverASimulatedHour) {
    VirtualPc vpc;
    delay(60000);
    for (int i = 0; i < 59; ++i) delay(60000);
    uint32_t ticks = pc::machine().timer().bios_ticks();
    EXPECT_NEAR(double(ticks), 65543.0, 1.0);
}

TEST(Timer, UserTickVectorRunsOnEveryTick) {
    VirtualPc vpc;
    static int user_ticks;
    user_ticks = 0;
    pc::machine().set_vector(0x1C, [](Regs&) { ++user_ticks; });
    delay(1000);
    EXPECT_EQ(user_ticks, 18);  // ticks at 54.9 ms .. 988 ms
}

TEST(Timer, MidnightRollsTheCountOver) {
    VirtualPc vpc;
    pc::machine().timer().set_bios_ticks(pc::Timer::kTicksPerDay - 2);
    delay(200);
    EXPECT_TRUE(pc::machine().timer().midnight_flag());
    EXPECT_LT(pc::machine().timer().bios_ticks(), 3u);
}

TEST(Delay, InterruptsGoOnAndTimeIsExact) {
    VirtualPc vpc;
    uint64_t start = vpc.now();
    delay(12000);
    EXPECT_EQ(vpc.now() - start, 12000 * kMs);
    EXPECT_EQ(pc::machine().timer().bios_ticks(), 218u);  // 12 s * 18.2065
}

TEST(Delay, AWaitForAFlagEndsWhenAHandlerSetsItAndNotBefore) {
    static int16_t dropped;
    static int ticks_to_drop;
    struct Case {
        int ticks_to_drop;  // 0: never set
        uint64_t waited_ns;
    };
    // Ticks come every 54.9 ms; the flag is seen at the tick that sets it.
    const Case cases[] = {
        {0, 12000 * kMs}, {1, pc::Timer::tick_time_ns(1)}, {40, pc::Timer::tick_time_ns(40)}};
    for (const Case& c : cases) {
        VirtualPc vpc;
        dropped = 0;
        ticks_to_drop = c.ticks_to_drop;
        pc::machine().set_vector(0x1C, [](Regs&) {
            if (ticks_to_drop > 0 && --ticks_to_drop == 0) dropped = 1;
        });
        uint64_t start = vpc.now();
        delay_until_set(12000, dropped);
        EXPECT_EQ(vpc.now() - start, c.waited_ns) << "flag set at tick " << c.ticks_to_drop;
    }
}

TEST(Keyboard, WaitAndPeek) {
    VirtualPc vpc;
    Regs r;
    r.ah = 0x01;
    int86(0x16, r);
    EXPECT_TRUE(r.zero);
    vpc.key_at(3 * kSec, 0x3B00);  // F1
    r.ah = 0x00;
    int86(0x16, r);
    EXPECT_EQ(r.ax, 0x3B00);
    EXPECT_EQ(vpc.now(), 3 * kSec);
}

namespace {

// Checks for a key (INT 16h 01h) until there is one, in `r`; the empty checks.
long empty_key_checks_before_a_key(Regs& r) {
    long polls = 0;
    for (;;) {
        r.ah = 0x01;
        int86(0x16, r);
        if (!r.zero) return polls;
        ++polls;
    }
}

}  // namespace

TEST(Keyboard, PollingLoopIdlesUntilTheKey) {
    VirtualPc vpc;
    vpc.key_at(5 * kSec, 0x1C0D);
    Regs r;
    long polls = empty_key_checks_before_a_key(r);
    EXPECT_EQ(r.ax, 0x1C0D);
    EXPECT_GE(vpc.now(), 5 * kSec);
    // Blocking between events keeps the poll count to a few runs per tick.
    EXPECT_LT(polls, 100 * pc::Machine::kIdlePollsBeforeWait);
}

TEST(Keyboard, AHandlerDrawingOnEveryTickDoesNotEndThePollingLoopsWait) {
    VirtualPc vpc;
    // The tick's user hook writes a cell: progress of its own, not of the
    // loop it interrupts.
    pc::machine().set_vector(0x1C, [](Regs&) {
        Regs w;
        w.ah = 0x09;
        w.al = '*';
        w.bl = 0x07;
        w.cx = 1;
        int86(0x10, w);
    });
    vpc.key_at(5 * kSec, 0x1C0D);
    Regs r;
    long polls = empty_key_checks_before_a_key(r);
    EXPECT_EQ(r.ax, 0x1C0D);
    EXPECT_GE(pc::machine().timer().bios_ticks(), 90u);
    // Each of the 91 ticks leaves the loop as waiting as it was: a short run
    // of polls to the next block, not a whole new run to the first.
    EXPECT_LT(polls, 10 * pc::Machine::kIdlePollsBeforeWait);
}

namespace {

// A device the loop keeps busy: each key check hands it more work than the
// looks at it during one check take, so at every wait an event is due at
// once. Counts the waits, each of which asks it once when it is due (as the
// walk does after each advance).
class Backlog : public pc::EventSource {
   public:
    int queued = 0;
    mutable int asked = 0;
    int advances = 0;
    int waits() const { return asked - advances; }
    void advance(pc::Machine&, uint64_t) override {
        ++advances;
        if (queued > 0) --queued;
    }
    Due due() const override {
        ++asked;
        return queued > 0 ? at(0) : kIdle;
    }
};

}  // namespace

TEST(Keyboard, ALoopKeepingADeviceBusyBetweenKeyChecksIsNotTakenForAWait) {
    // What a display to the caller alone does: its output goes out through
    // a handler, and the machine sees nothing of it but the key checks.
    VirtualPc vpc;
    Backlog busy;
    pc::machine().add_source(&busy);
    constexpr int kChecks = 8 * pc::Machine::kIdlePollsBeforeWait;
    uint64_t start = vpc.now();
    for (int i = 0; i < kChecks; ++i) {
        busy.queued += 16;
        Regs r;
        r.ah = 0x01;
        int86(0x16, r);
        ASSERT_TRUE(r.zero);
    }
    // A wait that finds work due at once takes it and does not block: the
    // loop goes on with a whole run of polls, not a short one to the next.
    EXPECT_LE(busy.waits(), kChecks / pc::Machine::kIdlePollsBeforeWait + 1);
    EXPECT_EQ(vpc.now(), start) << "nothing blocked";
    pc::machine().remove_source(&busy);
}

TEST(Machine, AProgramEndingInsideAnInterruptLeavesTheNextOneInterruptsOn) {
    VirtualPc vpc;
    EXPECT_EQ(vpc.run([] {
        Regs r;
        r.ax = 0x4C05;
        int86(0x21, r);
    }),
              5);
    EXPECT_TRUE(interrupts_enabled());
    uint32_t ticks = pc::machine().timer().bios_ticks();
    delay(200);
    EXPECT_GE(pc::machine().timer().bios_ticks() - ticks, 3u);
}

TEST(Machine, ExitUnwindsToTheTestWithItsCode) {
    VirtualPc vpc;
    bool hook_ran = false;
    pc::machine().add_shutdown_hook([&] { hook_ran = true; });
    int code = vpc.run([] { exit_process(3); });
    EXPECT_EQ(code, 3);
    EXPECT_TRUE(hook_ran);
}

TEST(Machine, HeapCanBeMadeToFail) {
    VirtualPc vpc;
    pc::machine().heap_fail_after(1);
    void* a = heap_alloc(16);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(heap_alloc(16), nullptr);
    heap_free(a);
}

TEST(MachineDeathTest, AProgramRunningWithNoMachineStopsAtItsFirstCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        VirtualPc vpc;
        EXPECT_TRUE(pc::has_machine());
    }
    ASSERT_FALSE(pc::has_machine()) << "a machine gone leaves none current";
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"in8", [] { in8(0x3F8); }},
        {"out8", [] { out8(0x3F8, 0x41); }},
        {"int86",
         [] {
             Regs r;
             r.ah = 0x02;
             r.dl = 'A';
             int86(0x21, r);
         }},
        {"sti", [] { sti(); }},
        {"cli", [] { cli(); }},
        {"irq_save", [] { irq_save(); }},
        {"irq_restore", [] { irq_restore(false); }},
        {"interrupts_enabled", [] { interrupts_enabled(); }},
        {"wait_point", [] { wait_point(); }},
        {"delay", [] { delay(1); }},
        {"vector_at", [] { vector_at(0x21); }},
        {"heap_alloc", [] { heap_alloc(16); }},
        {"exit_process", [] { exit_process(0); }},
        {"pc::machine", [] { pc::machine(); }},
    };
    // Each says why as it stops: in a test, the exception's text is the
    // failure; a program with nothing to catch it ends with the text.
    for (const auto& [name, call] : calls) {
        EXPECT_DEATH(
            {
                try {
                    call();
                } catch (const std::logic_error& e) {
                    std::fprintf(stderr, "%s\n", e.what());
                    std::abort();
                }
            },
            "a door routine ran with no machine booted")
            << name;
    }
}
TEST(Cpu, SoftwareInterruptChainsToASavedVector) {
    VirtualPc vpc;
    static Vector saved;
    static int calls;
    calls = 0;
    pc::machine().set_vector(0x60, [](Regs& r) {
        r.bx = 0x1234;
        ++calls;
    });
    saved = vector_at(0x60);
    pc::machine().set_vector(0x60, [](Regs& r) {
        ++calls;
        EXPECT_FALSE(interrupts_enabled()) << "INT clears IF for the handler";
        saved(r);
    });
    Regs r;
    int86(0x60, r);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(r.bx, 0x1234);
    EXPECT_TRUE(interrupts_enabled());
}

TEST(Timer, TicksComeEveryMillisecondOnceTheHostWantsTheEnd) {
    VirtualPc vpc;
    delay(100);
    uint32_t before = pc::machine().timer().bios_ticks();
    pc::machine().request_hurry();
    // delay() ends at once now; an idle wait still lets time pass to the next tick.
    for (int i = 0; i < 90; ++i) pc::machine().idle_wait();
    EXPECT_GE(pc::machine().timer().bios_ticks() - before, 90u);
    EXPECT_LT(vpc.now(), 100 * kMs + 100 * kMs);
}
