// The 8259's less common modes, as a program that reprograms the controller
// or nests its handlers meets them: automatic EOI, rotated priorities and the
// special mask mode.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/pic.h"
#include "testkit/harness.h"

using testing_pc::VirtualPc;

namespace {

constexpr uint16_t kPicCommand = 0x20, kPicMask = 0x21;

std::vector<int> seen;

uint8_t isr() {
    out8(kPicCommand, 0x0B);
    uint8_t v = in8(kPicCommand);
    out8(kPicCommand, 0x0A);
    return v;
}

// ICW1 edge, single, ICW4 follows; ICW2 08h; then the given ICW4.
void initialise(uint8_t icw4, uint8_t mask) {
    out8(kPicCommand, 0x13);
    out8(kPicMask, 0x08);
    out8(kPicMask, icw4);
    out8(kPicMask, mask);
}

// Handlers that record their level and end it with a non-specific EOI.
void record_with_eoi() {
    pc::machine().set_vector(0x08, [](Regs&) {
        seen.push_back(0);
        out8(kPicCommand, 0x20);
    });
    pc::machine().set_vector(0x0B, [](Regs&) {
        seen.push_back(3);
        out8(kPicCommand, 0x20);
    });
    pc::machine().set_vector(0x0C, [](Regs&) {
        seen.push_back(4);
        out8(kPicCommand, 0x20);
    });
}

TEST(PicModes, AutomaticEoiEndsEachLevelAtItsAcknowledge) {
    VirtualPc vpc;
    seen.clear();
    cli();
    initialise(0x03, 0xEF);
    pc::machine().set_vector(0x0C, [](Regs&) { seen.push_back(int(isr())); });  // no EOI
    pc::machine().pic().pulse(4);
    sti();
    pc::machine().pic().pulse(4);
    in8(kPicMask);
    EXPECT_EQ(seen, (std::vector<int>{0, 0})) << "nothing stays in service, so nothing blocks";

    // A new initialisation without AEOI in its ICW4 leaves the level in service.
    cli();
    initialise(0x01, 0xEF);
    seen.clear();
    pc::machine().pic().pulse(4);
    sti();
    pc::machine().pic().pulse(4);
    in8(kPicMask);
    EXPECT_EQ(seen, (std::vector<int>{0x10})) << "the second request waits behind the first";
    cli();
    out8(kPicCommand, 0x20);
    initialise(0x01, 0xB8);
    sti();
}

TEST(PicModes, SpecialMaskModeLetsLowerLevelsInPastAMaskedOne) {
    VirtualPc vpc;
    seen.clear();
    pc::machine().set_vector(0x0B, [](Regs&) {
        seen.push_back(3);
        out8(kPicCommand, 0x68);  // set special mask mode
        out8(kPicMask, 0xA8);     // mask its own level, IRQ 4 open
        sti();
        pc::machine().pic().pulse(4);
        in8(kPicMask);
        cli();
        // A non-specific EOI leaves the masked level in service.
        seen.push_back(isr());
        out8(kPicMask, 0xB8);
        out8(kPicCommand, 0x48);  // reset special mask mode
        out8(kPicCommand, 0x20);
        seen.push_back(-3);
    });
    pc::machine().set_vector(0x0C, [](Regs&) {
        seen.push_back(4);
        out8(kPicCommand, 0x20);
    });
    out8(kPicMask, 0xB0);
    pc::machine().pic().pulse(3);
    in8(kPicMask);
    EXPECT_EQ(seen, (std::vector<int>{3, 4, 0x08, -3}));
    EXPECT_EQ(pc::machine().pic().isr(), 0);

    // Without the mode the same masking holds IRQ 4 back until level 3 ends.
    seen.clear();
    pc::machine().set_vector(0x0B, [](Regs&) {
        seen.push_back(3);
        out8(kPicMask, 0xA8);
        sti();
        pc::machine().pic().pulse(4);
        in8(kPicMask);
        cli();
        seen.push_back(-3);
        out8(kPicMask, 0xA0);
        out8(kPicCommand, 0x20);
    });
    out8(kPicMask, 0xB0);
    pc::machine().pic().pulse(3);
    in8(kPicMask);
    EXPECT_EQ(seen, (std::vector<int>{3, -3, 4}));
    out8(kPicMask, 0xB8);
}

TEST(PicModes, SetPriorityAndRotationChooseTheHighestLevel) {
    struct Case {
        const char* what;
        std::vector<uint8_t> commands;  // OCW2s written before the requests
        std::vector<int> order;         // IRQ 0, 3 and 4 raised at once
    };
    const Case cases[] = {
        {"fully nested", {}, {0, 3, 4}},     {"IRQ 3 lowest, so IRQ 4 highest", {0xC3}, {4, 0, 3}},
        {"IRQ 0 lowest", {0xC0}, {3, 4, 0}}, {"set back to IRQ 7 lowest", {0xC3, 0xC7}, {0, 3, 4}},
        {"no operation", {0x40}, {0, 3, 4}},
    };
    for (const Case& c : cases) {
        VirtualPc vpc;
        seen.clear();
        record_with_eoi();
        cli();
        out8(kPicMask, 0xE6);  // the timer, IRQ 3 and IRQ 4
        for (uint8_t ocw2 : c.commands) out8(kPicCommand, ocw2);
        pc::machine().pic().pulse(0);
        pc::machine().pic().pulse(3);
        pc::machine().pic().pulse(4);
        sti();
        in8(kPicMask);
        EXPECT_EQ(seen, c.order) << c.what;
        cli();
        out8(kPicCommand, 0xC7);
        out8(kPicMask, 0xB8);
        sti();
    }
}

TEST(PicModes, RotatingEoiMakesTheEndedLevelTheLowest) {
    VirtualPc vpc;
    seen.clear();
    pc::machine().set_vector(0x08, [](Regs&) {
        seen.push_back(0);
        out8(kPicCommand, 0xA0);  // rotate on non-specific EOI
    });
    pc::machine().set_vector(0x0B, [](Regs&) {
        seen.push_back(3);
        out8(kPicCommand, 0xE3);  // rotate on specific EOI, level 3
    });
    pc::machine().set_vector(0x0C, [](Regs&) {
        seen.push_back(4);
        out8(kPicCommand, 0x20);
    });
    cli();
    out8(kPicMask, 0xE6);
    pc::machine().pic().pulse(0);
    sti();
    in8(kPicMask);  // IRQ 0 ends and becomes the lowest: IRQ 1 the highest
    cli();
    pc::machine().pic().pulse(0);
    pc::machine().pic().pulse(3);
    pc::machine().pic().pulse(4);
    sti();
    in8(kPicMask);  // 3 ends and becomes the lowest: 4 next, then 0
    EXPECT_EQ(seen, (std::vector<int>{0, 3, 4, 0}));
    EXPECT_EQ(pc::machine().pic().isr(), 0);
    cli();
    out8(kPicCommand, 0xC7);
    out8(kPicMask, 0xB8);
    sti();
}

TEST(PicModes, RotateInAutomaticEoiModeTakesLevelsInTurn) {
    VirtualPc vpc;
    seen.clear();
    pc::machine().set_vector(0x08, [](Regs&) { seen.push_back(0); });
    pc::machine().set_vector(0x0B, [](Regs&) { seen.push_back(3); });
    cli();
    initialise(0x03, 0xF6);
    out8(kPicCommand, 0x80);  // rotate in automatic EOI mode: set
    auto take = [](std::initializer_list<int> levels) {
        for (int level : levels) pc::machine().pic().pulse(level);
        sti();
        in8(kPicMask);
        cli();
    };
    // Each level taken becomes the lowest: after IRQ 0, IRQ 3 comes first.
    take({0});
    take({0, 3});
    take({0, 3});
    EXPECT_EQ(seen, (std::vector<int>{0, 3, 0, 3, 0}));

    seen.clear();
    out8(kPicCommand, 0x00);  // rotate in automatic EOI mode: clear
    out8(kPicCommand, 0xC7);  // IRQ 0 highest again
    take({3, 0});
    take({3, 0});
    EXPECT_EQ(seen, (std::vector<int>{0, 3, 0, 3}));
    initialise(0x01, 0xB8);
    sti();
}

// With the priorities rotated, the lowest-numbered level is no longer the
// most important one: a non-specific EOI and a new request both go by the
// rotated order.
TEST(PicModes, RotatedPrioritiesDecideWhatAnEoiEndsAndWhatComesIn) {
    pc::Pic pic;
    pic.io_write(1, 0x00);
    pic.io_write(0, 0xC3);  // IRQ 3 lowest: 4, 5, 6, 7, 0, 1, 2, 3
    pic.pulse(0);
    pic.acknowledge(pic.pending());
    pic.pulse(1);
    EXPECT_EQ(pic.pending(), -1) << "IRQ 1 is below IRQ 0, which is in service";
    pic.pulse(5);
    EXPECT_EQ(pic.pending(), 5) << "IRQ 5 is above IRQ 0";
    pic.acknowledge(5);
    pic.io_write(0, 0x20);
    EXPECT_EQ(pic.isr(), 0x01) << "the EOI ends IRQ 5, the higher of the two in service";
    pic.io_write(0, 0x20);
    EXPECT_EQ(pic.isr(), 0x00);
    EXPECT_EQ(pic.pending(), 1);
}

}  // namespace

namespace {

// What the machine asks whenever IF is set again is kept by the controller,
// not worked out each time: it must follow IRR and IMR through every change.
TEST(PicModes, TheRequestFlagFollowsEveryChangeOfTheRequestsAndTheMask) {
    pc::Pic pic;
    auto agrees = [&] { return pic.requesting() == ((pic.irr() & ~pic.imr()) != 0); };
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"a masked line rises", [&] { pic.set_line(3, true); }},
        {"its mask is lifted", [&] { pic.io_write(1, 0x00); }},
        {"the line falls", [&] { pic.set_line(3, false); }},
        {"a pulse", [&] { pic.pulse(0); }},
        {"the request is taken", [&] { pic.acknowledge(0); }},
        {"a line rises unmasked", [&] { pic.set_line(4, true); }},
        {"everything is masked", [&] { pic.io_write(1, 0xFF); }},
        {"the controller is set up again", [&] { pic.io_write(0, 0x13); }},
        {"a pulse during the set-up", [&] { pic.pulse(1); }},
    };
    ASSERT_TRUE(agrees());
    for (const auto& [what, step] : steps) {
        step();
        EXPECT_TRUE(agrees()) << "after: " << what;
    }
}

}  // namespace
