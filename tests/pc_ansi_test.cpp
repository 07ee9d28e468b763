#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "pc/ansi.h"
#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/video.h"
#include "testkit/harness.h"

using testing_pc::VirtualPc;

namespace {

void send(const std::string& bytes) {
    for (unsigned char c : bytes) pc::machine().ansi().put(c);
}

struct CellCheck {
    int row, col;
    uint8_t ch;
    int attr;  // -1: any
};

struct AnsiCase {
    const char* name;
    std::string input;
    std::vector<CellCheck> cells;
    int row, col;  // the cursor afterwards
};

void PrintTo(const AnsiCase& a, std::ostream* os) {
    *os << a.name;
}

}  // namespace

class AnsiDriver : public testing::TestWithParam<AnsiCase> {};

TEST_P(AnsiDriver, DrawsTheCells) {
    const AnsiCase& a = GetParam();
    VirtualPc vpc;
    send(a.input);
    for (const CellCheck& c : a.cells) {
        EXPECT_EQ(vpc.ch(c.row, c.col), c.ch) << "cell " << c.row << "," << c.col;
        if (c.attr >= 0) {
            EXPECT_EQ(vpc.attr(c.row, c.col), c.attr) << "cell " << c.row << "," << c.col;
        }
    }
    EXPECT_EQ(vpc.cursor_row(), a.row);
    EXPECT_EQ(vpc.cursor_col(), a.col);
}

// "\x1b" "c" and the like are split so that the hex escape ends after 1B.
INSTANTIATE_TEST_SUITE_P(
    Sequences, AnsiDriver,
    testing::Values(
        AnsiCase{"Plain", "Hi", {{0, 0, 'H', 0x07}, {0, 1, 'i', 0x07}}, 0, 2},
        AnsiCase{"Foreground", "\x1b[31mR", {{0, 0, 'R', 0x04}}, 0, 1},
        AnsiCase{"BoldYellow", "\x1b[1;33mY", {{0, 0, 'Y', 0x0E}}, 0, 1},
        AnsiCase{"BlinkBlueOnWhite", "\x1b[5;34;47mB", {{0, 0, 'B', 0xF1}}, 0, 1},
        AnsiCase{"CyanOnRed", "\x1b[36;41mC", {{0, 0, 'C', 0x43}}, 0, 1},
        AnsiCase{"Reverse", "\x1b[7mV", {{0, 0, 'V', 0x70}}, 0, 1},
        AnsiCase{"ReverseBoldGreen", "\x1b[1;7;32mV", {{0, 0, 'V', 0x28}}, 0, 1},
        AnsiCase{"ReverseOff", "\x1b[7;31m\x1b[27mV", {{0, 0, 'V', 0x04}}, 0, 1},
        AnsiCase{"Reset", "\x1b[1;5;31;44m\x1b[0mN", {{0, 0, 'N', 0x07}}, 0, 1},
        AnsiCase{"EmptyIsReset", "\x1b[1;31m\x1b[mN", {{0, 0, 'N', 0x07}}, 0, 1},
        AnsiCase{"BoldOff", "\x1b[1;31m\x1b[22mN", {{0, 0, 'N', 0x04}}, 0, 1},
        AnsiCase{"BlinkOff", "\x1b[5;31m\x1b[25mN", {{0, 0, 'N', 0x04}}, 0, 1},
        AnsiCase{"Defaults", "\x1b[41;36m\x1b[39;49mN", {{0, 0, 'N', 0x07}}, 0, 1},
        AnsiCase{"Concealed", "\x1b[1;44;8mH", {{0, 0, 'H', 0x11}}, 0, 1},
        AnsiCase{"ColourTableIndexOne", "\x1b[1;31m\x1b[34;40;40mB", {{0, 0, 'B', 0x09}}, 0, 1},
        AnsiCase{"UnknownSgrIgnored", "\x1b[32;4;3;91mG", {{0, 0, 'G', 0x02}}, 0, 1},
        AnsiCase{"Position", "\x1b[5;10HX", {{4, 9, 'X', 0x07}}, 4, 10},
        AnsiCase{"PositionF", "\x1b[10;20f", {}, 9, 19},
        AnsiCase{"PositionHome", "abc\x1b[HX", {{0, 0, 'X', -1}, {0, 1, 'b', -1}}, 0, 1},
        AnsiCase{"PositionRowOnly", "\x1b[3H", {}, 2, 0},
        AnsiCase{"PositionColumnOnly", "\x1b[;7H", {}, 0, 6},
        AnsiCase{"PositionClampedScrollsAtTheEnd",
                 "\x1b[99;99HX",
                 {{23, 79, 'X', -1}, {24, 79, ' ', -1}},
                 24,
                 0},
        AnsiCase{"Up", "\x1b[5;5H\x1b[2A", {}, 2, 4},
        AnsiCase{"UpDefaultAndZero", "\x1b[5;5H\x1b[A\x1b[0A", {}, 2, 4},
        AnsiCase{"UpClamped", "\x1b[5;5H\x1b[9A", {}, 0, 4},
        AnsiCase{"Down", "\x1b[5;5H\x1b[3B", {}, 7, 4},
        AnsiCase{"DownClamped", "\x1b[5;5H\x1b[99B", {}, 24, 4},
        AnsiCase{"Forward", "\x1b[5;5H\x1b[C", {}, 4, 5},
        AnsiCase{"ForwardClamped", "\x1b[5;5H\x1b[99C", {}, 4, 79},
        AnsiCase{"Back", "\x1b[5;5H\x1b[3D", {}, 4, 1},
        AnsiCase{"BackClamped", "\x1b[5;5H\x1b[99D", {}, 4, 0},
        AnsiCase{"SaveRestore", "\x1b[3;4H\x1b[s\x1b[10;10Hz\x1b[uX", {{2, 3, 'X', -1}}, 2, 4},
        AnsiCase{"ClearScreen",
                 "ABC\x1b[12;40HDEF\x1b[44m\x1b[2J",
                 {{0, 0, ' ', 0x17}, {11, 39, ' ', 0x17}, {24, 79, ' ', 0x17}},
                 0,
                 0},
        AnsiCase{"OtherEraseDisplayIgnored", "ABC\x1b[J\x1b[1J", {{0, 0, 'A', 0x07}}, 0, 3},
        AnsiCase{"EraseLine",
                 "ABCDEF\nxy\x1b[1;3H\x1b[42m\x1b[K",
                 {{0, 0, 'A', 0x07},
                  {0, 1, 'B', 0x07},
                  {0, 2, ' ', 0x27},
                  {0, 5, ' ', 0x27},
                  {0, 79, ' ', 0x27},
                  {1, 6, 'x', 0x07}},
                 0,
                 2},
        AnsiCase{
            "EraseLineAtLastColumn", "\x1b[1;80HQ\x1b[1;80H\x1b[K", {{0, 79, ' ', 0x07}}, 0, 79},
        AnsiCase{"UnknownFinal", "a\x1b[5nb\x1b[1;2;3zc", {{0, 1, 'b', -1}, {0, 2, 'c', -1}}, 0, 3},
        AnsiCase{"PrivateMode", "\x1b[?25lX\x1b[?25h", {{0, 0, 'X', 0x07}}, 0, 1},
        AnsiCase{"PrivateSgrIgnored", "\x1b[>31mX", {{0, 0, 'X', 0x07}}, 0, 1},
        AnsiCase{"Intermediate", "\x1b[1 qX\x1b[2$pY", {{0, 0, 'X', -1}, {0, 1, 'Y', -1}}, 0, 2},
        AnsiCase{"ShortEscapes",
                 "\x1b(BX\x1b"
                 "cY\x1b"
                 "7Z",
                 {{0, 0, 'X', -1}, {0, 1, 'Y', -1}, {0, 2, 'Z', -1}},
                 0,
                 3},
        AnsiCase{"ControlBreaksTheSequence",
                 "\x1b[12\r\nX",
                 {{0, 0, ' ', -1}, {0, 1, ' ', -1}, {1, 0, 'X', 0x07}},
                 1,
                 1},
        AnsiCase{"EscRestarts", "\x1b[1;31\x1b[32mG", {{0, 0, 'G', 0x02}}, 0, 1},
        AnsiCase{"CancelDropsIt", "\x1b[31\x18X", {{0, 0, 'X', 0x07}}, 0, 1},
        AnsiCase{"GlyphBreaksTheSequence", "\x1b[31\xb3", {{0, 0, 0xB3, 0x07}}, 0, 1},
        AnsiCase{"RunawayParameters",
                 "\x1b[" + std::string(300, '9') + ";" + std::string(40, ';') + "mX",
                 {{0, 0, 'X', 0x07}},
                 0,
                 1},
        AnsiCase{"ManyParameters",
                 "\x1b[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;31mX",
                 {{0, 0, 'X', 0x07}},
                 0,
                 1},
        AnsiCase{"GlyphsTakeTheAttribute",
                 "\x1b[36m\xc4\xb3\xdb",
                 {{0, 0, 0xC4, 0x03}, {0, 1, 0xB3, 0x03}, {0, 2, 0xDB, 0x03}},
                 0,
                 3},
        AnsiCase{"Backspace", "AB\bC", {{0, 0, 'A', -1}, {0, 1, 'C', -1}}, 0, 2},
        AnsiCase{"CarriageReturn", "AB\rC", {{0, 0, 'C', -1}, {0, 1, 'B', -1}}, 0, 1},
        AnsiCase{"LineFeed", "A\nB", {{0, 0, 'A', -1}, {1, 1, 'B', -1}}, 1, 2},
        AnsiCase{"OtherControlIsAGlyph", "\x1b[31m\x0c", {{0, 0, 0x0C, 0x07}}, 0, 1},
        AnsiCase{"WrapAtColumn80", "\x1b[1;80HAB", {{0, 79, 'A', -1}, {1, 0, 'B', -1}}, 1, 1},
        AnsiCase{"WrapOff", "\x1b[=7l\x1b[1;80HAB", {{0, 79, 'B', -1}, {1, 0, ' ', -1}}, 0, 79},
        AnsiCase{"WrapBackOn", "\x1b[?7l\x1b[?7h\x1b[1;80HAB", {{1, 0, 'B', -1}}, 1, 1}),
    [](const testing::TestParamInfo<AnsiCase>& i) { return std::string(i.param.name); });

TEST(AnsiBell, RingsThroughTheTeletype) {
    VirtualPc vpc;
    send("\a\x1b[31\a");
    EXPECT_EQ(vpc.machine().video().bells(), 2u);
    EXPECT_EQ(vpc.cursor_col(), 0);
}

namespace {
struct Call {
    uint8_t ah, al;
    uint16_t bx, cx, dx;
};
std::vector<Call> calls;
Vector bios_video = nullptr;
int depth = 0;
// Records the calls made to INT 10h from outside, not those the BIOS makes to itself.
void recording_hook(Regs& r) {
    if (depth == 0) calls.push_back({r.ah, r.al, r.bx, r.cx, r.dx});
    ++depth;
    bios_video(r);
    --depth;
}
// What a hook on INT 10h sees while the driver takes `bytes`.
void record_int10(VirtualPc& vpc, const std::string& bytes) {
    bios_video = vector_at(0x10);
    vpc.machine().set_vector(0x10, recording_hook);
    calls.clear();
    send(bytes);
    vpc.machine().set_vector(0x10, bios_video);
}
}  // namespace

TEST(AnsiHook, AHookOnInt10SeesEverythingTheDriverDraws) {
    VirtualPc vpc;
    record_int10(vpc, "\x1b[1;31mA\r\n\x1b[1;80HB\x1b[2J\x1b[K");

    std::vector<std::string> got;
    for (const Call& c : calls) {
        char buf[40];
        snprintf(buf, sizeof buf, "%02X %02X %04X %04X %04X", c.ah, c.al, c.bx, c.cx, c.dx);
        got.push_back(buf);
    }
    std::vector<std::string> want = {
        "09 41 000C 0001 0000",  // 'A' in bright red
        "02 00 0000 0000 0001",  // then the cursor one column on
        "0E 0D 0000 0000 0000",  // CR and LF as teletype
        "0E 0A 0000 0000 0000",
        "02 00 0000 0000 004F",  // ESC[1;80H
        "09 42 000C 0001 0000",  // 'B' on the last column
        "0E 0D 0000 0000 0000",  // the wrap is a CR LF a window hook can see
        "0E 0A 0000 0000 0000",
        "06 00 0C00 0000 184F",  // ESC[2J: blank rows 0-24 in the current attribute
        "02 00 0000 0000 0000",  // then home
        "09 20 000C 0050 0000",  // ESC[K: 80 blanks from column 0
    };
    EXPECT_EQ(got, want);
}

// A glyph is two calls, the cell and the cursor: the driver reads the
// cursor from the BIOS's data area, so a hook sees no 03h from it.
TEST(AnsiHook, AGlyphIsACellWriteAndACursorMove) {
    VirtualPc vpc;
    record_int10(vpc, "Hi\x1b[K");
    std::vector<uint8_t> functions;
    for (const Call& c : calls) functions.push_back(c.ah);
    EXPECT_EQ(functions, (std::vector<uint8_t>{0x09, 0x02, 0x09, 0x02, 0x09}));
}

namespace {
std::vector<bool> flag_in_handler;
// Notes the flag it was called with, then sets it, as a handler may.
void flag_hook(Regs& r) {
    flag_in_handler.push_back(interrupts_enabled());
    sti();
    bios_video(r);
}
}  // namespace

// Whether the driver is reached through INT 21h (the flag already clear) or
// called with the flag set, a hook on INT 10h runs as an INT's handler does,
// with the flag clear, even after a handler before it set the flag, and the
// caller gets its flag back.
TEST(AnsiHook, TheVideoHandlerRunsWithInterruptsOff) {
    VirtualPc vpc;
    bios_video = vector_at(0x10);
    vpc.machine().set_vector(0x10, flag_hook);
    flag_in_handler.clear();
    sti();
    send("A");
    EXPECT_TRUE(interrupts_enabled());
    Regs r;
    r.ah = 0x02;
    r.dl = 'B';
    int86(0x21, r);
    EXPECT_TRUE(interrupts_enabled());
    vpc.machine().set_vector(0x10, bios_video);
    EXPECT_EQ(flag_in_handler, std::vector<bool>(4, false));
    EXPECT_EQ(vpc.row_trimmed(0), "AB");
}

namespace {
// What a door's window hook does: line feeds and cursor moves below row 22
// scroll rows 0-22 instead, so rows 23-24 keep their text.
void window_hook(Regs& r) {
    if (r.ah == 0x0E && r.al == '\n') {
        Regs c;
        c.ah = 0x03;
        bios_video(c);
        if (c.dh >= 22) {
            Regs s;
            s.ax = 0x0601;
            s.bh = 0x07;
            s.dx = 0x164F;
            bios_video(s);
            return;
        }
    } else if (r.ah == 0x02 && r.dh > 22) {
        Regs s;
        s.ax = 0x0601;
        s.bh = 0x07;
        s.dx = 0x164F;
        bios_video(s);
        r.dh = 22;
    }
    bios_video(r);
}
}  // namespace

TEST(AnsiHook, WrappingOnTheWindowsLastRowKeepsTheRowsBelow) {
    VirtualPc vpc;
    bios_video = vector_at(0x10);
    for (int row : {23, 24}) {
        Regs r;
        r.ah = 0x02;
        r.dh = uint8_t(row);
        int86(0x10, r);
        r.ax = 0x0953;  // 'S'
        r.bl = 0x70;
        r.cx = 80;
        int86(0x10, r);
    }
    vpc.machine().set_vector(0x10, window_hook);
    send("\x1b[22;1Htop\x1b[23;80HAB");  // 'A' on the last column of row 22, 'B' wraps
    Regs t;
    t.ax = 0x0EB3;  // a BIOS teletype glyph wrapping off row 22 is held back too
    Regs c;
    c.ah = 0x02;
    c.dx = 0x164F;
    int86(0x10, c);
    int86(0x10, t);
    vpc.machine().set_vector(0x10, bios_video);

    EXPECT_EQ(vpc.row(23), std::string(80, 'S'));
    EXPECT_EQ(vpc.row(24), std::string(80, 'S'));
    EXPECT_EQ(vpc.row_trimmed(19), "top");
    EXPECT_EQ(vpc.ch(20, 79), 'A');
    EXPECT_EQ(vpc.ch(21, 0), 'B');
    EXPECT_EQ(vpc.ch(21, 79), 0xB3);
    EXPECT_EQ(vpc.cursor_row(), 22);
    EXPECT_EQ(vpc.cursor_col(), 0);
}
