#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/video.h"
#include "testkit/harness.h"

using testing_pc::VirtualPc;

namespace {

Regs bios(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    Regs r;
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    int86(0x10, r);
    return r;
}

void locate(int row, int col) {
    bios(0x0200, 0, 0, uint16_t(row << 8 | col));
}

// Every row filled with its own letter ('a' for row 0) in attribute row + 1.
void fill_rows() {
    for (int r = 0; r < pc::Video::kRows; ++r) {
        locate(r, 0);
        bios(uint16_t(0x0900 | ('a' + r)), uint16_t(r + 1), pc::Video::kCols);
    }
}

// The characters of one column, top to bottom.
std::string column(VirtualPc& vpc, int col) {
    std::string s;
    for (int r = 0; r < pc::Video::kRows; ++r) s += char(vpc.ch(r, col));
    return s;
}

const std::string kRowLetters = "abcdefghijklmnopqrstuvwxy";

class CountingConsole : public pc::Console {
   public:
    void present(const pc::Video&) override {}
    void bell() override { ++rung; }
    int rung = 0;
};

}  // namespace

struct TeletypeCase {
    int row, col;
    uint8_t ch;
    int end_row, end_col;
};

void PrintTo(const TeletypeCase& t, std::ostream* os) {
    *os << "byte " << int(t.ch) << " at " << t.row << "," << t.col;
}

class VideoTeletype : public testing::TestWithParam<TeletypeCase> {};

TEST_P(VideoTeletype, MovesTheCursorAndKeepsTheCellAttribute) {
    const TeletypeCase& t = GetParam();
    VirtualPc vpc;
    fill_rows();
    locate(t.row, t.col);
    std::string before = vpc.screen_text();
    bios(uint16_t(0x0E00 | t.ch));
    EXPECT_EQ(vpc.cursor_row(), t.end_row);
    EXPECT_EQ(vpc.cursor_col(), t.end_col);
    bool acts = t.ch == '\a' || t.ch == '\b' || t.ch == '\r' || t.ch == '\n';
    if (!acts && t.row < 24) {
        EXPECT_EQ(vpc.ch(t.row, t.col), t.ch);
        EXPECT_EQ(vpc.attr(t.row, t.col), t.row + 1) << "teletype keeps the cell's attribute";
    } else if (t.row < 24) {
        EXPECT_EQ(vpc.screen_text(), before) << "a control character draws nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, VideoTeletype,
    testing::Values(TeletypeCase{0, 0, 'x', 0, 1}, TeletypeCase{5, 78, 'x', 5, 79},
                    TeletypeCase{5, 79, 'x', 6, 0}, TeletypeCase{3, 0, '\b', 3, 0},
                    TeletypeCase{3, 5, '\b', 3, 4}, TeletypeCase{7, 40, '\r', 7, 0},
                    TeletypeCase{7, 40, '\n', 8, 40}, TeletypeCase{2, 2, '\a', 2, 2},
                    TeletypeCase{24, 10, '\n', 24, 10}, TeletypeCase{24, 79, 'x', 24, 0},
                    TeletypeCase{1, 1, 0xB3, 1, 2}, TeletypeCase{1, 1, 0x0C, 1, 2}));

TEST(VideoTeletypeScroll, BottomRowScrollsTheWholeScreenWithTheCursorCellsAttribute) {
    struct Case {
        int col;
        uint8_t ch;
        int probe_col;  // the cell whose attribute the new line takes
    };
    for (Case c : {Case{10, '\n', 10}, Case{79, 'Z', 0}}) {
        VirtualPc vpc;
        fill_rows();
        locate(24, c.probe_col);
        bios(0x0979, 0x4F, 1);  // a 'y' in a colour of its own
        locate(24, c.col);
        bios(uint16_t(0x0E00 | c.ch));
        EXPECT_EQ(column(vpc, 5), "bcdefghijklmnopqrstuvwxy ") << int(c.ch);
        EXPECT_EQ(vpc.attr(0, 5), 2);
        EXPECT_EQ(vpc.row(24), std::string(80, ' '));
        for (int col = 0; col < 80; ++col) {
            ASSERT_EQ(vpc.attr(24, col), 0x4F) << col;
        }
        if (c.ch == 'Z') {
            EXPECT_EQ(vpc.ch(23, 79), 'Z');
        }
        EXPECT_EQ(vpc.cursor_row(), 24);
    }
}

TEST(VideoTeletypeBell, CountsAndRingsTheConsole) {
    VirtualPc vpc;
    pc::Video& v = vpc.machine().video();
    bios(0x0E07);
    bios(0x0E07);
    EXPECT_EQ(v.bells(), 2u);
    CountingConsole console;
    vpc.machine().set_console(&console);
    bios(0x0E07);
    EXPECT_EQ(console.rung, 1);
    EXPECT_EQ(v.bells(), 3u);
    vpc.machine().set_console(nullptr);
    EXPECT_EQ(vpc.cursor_col(), 0);
    EXPECT_EQ(vpc.row_trimmed(0), "");
}

struct ScrollCase {
    const char* name;
    uint16_t ax, cx, dx;
    std::string col10;  // column 10 afterwards
    bool whole_rows;    // the rectangle covers every column (else column 21 is untouched)
};

void PrintTo(const ScrollCase& s, std::ostream* os) {
    *os << s.name;
}

class VideoScroll : public testing::TestWithParam<ScrollCase> {};

TEST_P(VideoScroll, MovesOnlyTheRectangle) {
    const ScrollCase& s = GetParam();
    VirtualPc vpc;
    fill_rows();
    locate(12, 34);
    bios(s.ax, 0x1E00, s.cx, s.dx);
    EXPECT_EQ(column(vpc, 10), s.col10);
    EXPECT_EQ(column(vpc, 21), s.whole_rows ? s.col10 : kRowLetters);
    for (int r = 0; r < 25; ++r) {
        if (vpc.ch(r, 10) == ' ') {
            EXPECT_EQ(vpc.attr(r, 10), 0x1E) << "blank lines take BH, row " << r;
        } else {
            EXPECT_EQ(vpc.attr(r, 10), vpc.ch(r, 10) - 'a' + 1)
                << "cells move with their attribute";
        }
    }
    EXPECT_EQ(vpc.cursor_row(), 12) << "scrolling leaves the cursor";
    EXPECT_EQ(vpc.cursor_col(), 34);
}

// Rectangle rows 2-5, columns 10-20, unless the case says otherwise.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, VideoScroll,
    testing::Values(
        ScrollCase{"UpOne", 0x0601, 0x020A, 0x0514, "abdef ghijklmnopqrstuvwxy", false},
        ScrollCase{"UpTwo", 0x0602, 0x020A, 0x0514, "abef  ghijklmnopqrstuvwxy", false},
        ScrollCase{"UpZeroBlanks", 0x0600, 0x020A, 0x0514, "ab    ghijklmnopqrstuvwxy", false},
        ScrollCase{"UpHeightBlanks", 0x0604, 0x020A, 0x0514, "ab    ghijklmnopqrstuvwxy", false},
        ScrollCase{"UpMoreBlanks", 0x0609, 0x020A, 0x0514, "ab    ghijklmnopqrstuvwxy", false},
        ScrollCase{"DownOne", 0x0701, 0x020A, 0x0514, "ab cdeghijklmnopqrstuvwxy", false},
        ScrollCase{"DownThree", 0x0703, 0x020A, 0x0514, "ab   cghijklmnopqrstuvwxy", false},
        ScrollCase{"DownZeroBlanks", 0x0700, 0x020A, 0x0514, "ab    ghijklmnopqrstuvwxy", false},
        ScrollCase{"UpClampedToPage", 0x0601, 0x0000, 0xFFFF, "bcdefghijklmnopqrstuvwxy ", true},
        ScrollCase{"DownClampedToPage", 0x0701, 0x0000, 0x63FF, " abcdefghijklmnopqrstuvwx", true},
        ScrollCase{"OneRowWindow", 0x0601, 0x0700, 0x074F, "abcdefg ijklmnopqrstuvwxy", true},
        ScrollCase{"UpTwoWholeRows", 0x0602, 0x0200, 0x054F, "abef  ghijklmnopqrstuvwxy", true},
        ScrollCase{"DownThreeWholeRows", 0x0703, 0x0200, 0x054F, "ab   cghijklmnopqrstuvwxy", true},
        ScrollCase{"InvertedDoesNothing", 0x0601, 0x050A, 0x0214, kRowLetters, false}),
    [](const testing::TestParamInfo<ScrollCase>& i) { return std::string(i.param.name); });

TEST(VideoCells, WriteCharAttrRepeatsAcrossRowsWithoutMovingTheCursor) {
    VirtualPc vpc;
    locate(3, 78);
    bios(0x0941, 0x1F, 5);  // 'A' five times
    EXPECT_EQ(vpc.cursor_row(), 3);
    EXPECT_EQ(vpc.cursor_col(), 78);
    for (auto [r, c] : {std::pair{3, 78}, {3, 79}, {4, 0}, {4, 1}, {4, 2}}) {
        EXPECT_EQ(vpc.ch(r, c), 'A') << r << "," << c;
        EXPECT_EQ(vpc.attr(r, c), 0x1F);
    }
    EXPECT_EQ(vpc.ch(4, 3), ' ');
    EXPECT_EQ(vpc.attr(4, 3), 0x07);

    locate(24, 78);
    bios(0x0942, 0x2F, 500);  // stops at the end of the page
    EXPECT_EQ(vpc.row_trimmed(24), std::string(78, ' ') + "BB");
    EXPECT_EQ(vpc.ch(0, 0), ' ');

    locate(3, 79);
    Regs r = bios(0x0800);
    EXPECT_EQ(r.al, 'A');
    EXPECT_EQ(r.ah, 0x1F);

    bios(0x0A43, 0, 2);  // 0Ah: character only
    EXPECT_EQ(vpc.ch(3, 79), 'C');
    EXPECT_EQ(vpc.attr(3, 79), 0x1F);
    EXPECT_EQ(vpc.ch(4, 0), 'C');
    EXPECT_EQ(vpc.attr(4, 0), 0x1F);

    locate(10, 10);
    bios(0x0944, 0x70, 0);  // a count of 0 writes nothing
    EXPECT_EQ(vpc.ch(10, 10), ' ');
}

TEST(VideoCursor, SetAndReadOnPageZero) {
    VirtualPc vpc;
    locate(12, 34);
    Regs r = bios(0x0300);
    EXPECT_EQ(r.dh, 12);
    EXPECT_EQ(r.dl, 34);
    EXPECT_EQ(r.cx, 0x0607);

    bios(0x0200, 0x0100, 0, 0x0505);  // another page: page 0 is untouched
    EXPECT_EQ(vpc.cursor_row(), 12);
    EXPECT_EQ(vpc.cursor_col(), 34);

    locate(40, 200);
    EXPECT_EQ(vpc.cursor_row(), 24);
    EXPECT_EQ(vpc.cursor_col(), 79);

    r = bios(0x0F00);
    EXPECT_EQ(r.al, 3);
    EXPECT_EQ(r.ah, 80);
    EXPECT_EQ(r.bh, 0);
}

TEST(VideoGeneration, ChangesOnlyWhenTheScreenDoes) {
    VirtualPc vpc;
    pc::Video& v = vpc.machine().video();
    uint64_t g = v.generation();
    bios(0x0300);
    bios(0x0800);
    locate(0, 0);
    EXPECT_EQ(v.generation(), g) << "reads and a move to where the cursor is change nothing";
    locate(1, 1);
    EXPECT_NE(v.generation(), g);
    g = v.generation();
    bios(0x0941, 0x07, 1);
    EXPECT_NE(v.generation(), g);
    g = v.generation();
    bios(0x0E41);
    EXPECT_NE(v.generation(), g);
    g = v.generation();
    bios(0x0601, 0x0700, 0, 0x184F);
    EXPECT_NE(v.generation(), g);
}

namespace {
std::vector<uint8_t> seen_functions;
Vector bios_video = nullptr;
void recording_hook(Regs& r) {
    seen_functions.push_back(r.ah);
    bios_video(r);
}
}  // namespace

TEST(VideoTeletypeHook, TeletypeMovesTheCursorThroughTheVector) {
    VirtualPc vpc;
    seen_functions.clear();
    bios_video = vector_at(0x10);
    vpc.machine().set_vector(0x10, recording_hook);
    bios(0x0E41);
    vpc.machine().set_vector(0x10, bios_video);
    // As on a PC: the teletype reads the cursor, writes the character and
    // positions the cursor through INT 10h, so a window hook can hold it back.
    EXPECT_EQ(seen_functions, (std::vector<uint8_t>{0x0E, 0x03, 0x0A, 0x02}));
}

namespace {
struct Call {
    uint16_t ax, bx, cx, dx;
};

// What each call gave back in AX, each row's characters, each row's
// attributes in hex, and the cursor.
std::vector<std::string> run_calls(VirtualPc& vpc, const std::vector<Call>& calls) {
    std::string ax = "AX";
    for (const Call& c : calls) {
        char buf[8];
        snprintf(buf, sizeof buf, " %04X", bios(c.ax, c.bx, c.cx, c.dx).ax);
        ax += buf;
    }
    std::vector<std::string> out = {ax};
    for (int r = 0; r < pc::Video::kRows; ++r) {
        std::string attrs;
        for (int c = 0; c < pc::Video::kCols; ++c) {
            char buf[4];
            snprintf(buf, sizeof buf, "%02X", vpc.attr(r, c));
            attrs += buf;
        }
        out.push_back(vpc.row(r));
        out.push_back(attrs);
    }
    out.push_back(std::to_string(vpc.cursor_row()) + "," + std::to_string(vpc.cursor_col()));
    return out;
}

// `calls` on a page whose rows two scrolls of whole rows have moved, and,
// the second time, on the same page drawn cell by cell on a fresh machine,
// whose rows never moved.
std::pair<std::vector<std::string>, std::vector<std::string>> on_moved_and_fresh_rows(
    const std::vector<Call>& calls) {
    std::vector<Call> redraw;
    std::vector<std::string> moved_result;
    {
        VirtualPc moved;
        fill_rows();
        bios(0x0603, 0x1E00, 0x0000, 0x184F);  // the page up 3
        bios(0x0702, 0x2E00, 0x0500, 0x0F4F);  // rows 5-15 down 2
        for (int r = 0; r < pc::Video::kRows; ++r)
            for (int c = 0; c < pc::Video::kCols; ++c) {
                redraw.push_back({0x0200, 0, 0, uint16_t(r << 8 | c)});
                redraw.push_back({uint16_t(0x0900 | moved.ch(r, c)), moved.attr(r, c), 1, 0});
            }
        locate(9, 41);
        moved_result = run_calls(moved, calls);
    }
    VirtualPc fresh;
    for (const Call& c : redraw) bios(c.ax, c.bx, c.cx, c.dx);
    locate(9, 41);
    return {moved_result, run_calls(fresh, calls)};
}

struct MovedRowsCase {
    const char* name;
    std::vector<Call> calls;
};

void PrintTo(const MovedRowsCase& m, std::ostream* os) {
    *os << m.name;
}
}  // namespace

class VideoMovedRows : public testing::TestWithParam<MovedRowsCase> {};

// A scroll of whole rows moves where the rows are kept, not their cells:
// whatever runs on across a row's end, reads at the cursor or scrolls part
// of a row afterwards sees the rows as they stand on the page.
TEST_P(VideoMovedRows, EveryFunctionSeesTheRowsInTheirPlaces) {
    auto [moved, fresh] = on_moved_and_fresh_rows(GetParam().calls);
    ASSERT_EQ(moved.size(), fresh.size());
    for (size_t i = 0; i < moved.size(); ++i) EXPECT_EQ(moved[i], fresh[i]) << "line " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, VideoMovedRows,
    testing::Values(
        MovedRowsCase{"CellsAcrossTwoRowEnds", {{0x0200, 0, 0, 0x044E}, {0x095A, 0x1F, 83, 0}}},
        MovedRowsCase{"CharactersAcrossARowEnd", {{0x0200, 0, 0, 0x074F}, {0x0A51, 0, 2, 0}}},
        MovedRowsCase{"CellsToThePageEnd", {{0x0200, 0, 0, 0x1746}, {0x0945, 0x4E, 500, 0}}},
        MovedRowsCase{"ReadsAtTheCursor",
                      {{0x0800, 0, 0, 0},
                       {0x0200, 0, 0, 0x0600},
                       {0x0800, 0, 0, 0},
                       {0x0200, 0, 0, 0x1003},
                       {0x0800, 0, 0, 0}}},
        MovedRowsCase{"PartOfTheRowsUp", {{0x0602, 0x4F00, 0x020A, 0x1014}}},
        MovedRowsCase{"PartOfTheRowsDown", {{0x0703, 0x4F00, 0x030A, 0x1314}}},
        MovedRowsCase{
            "WholeRowsAgainThenAcrossTheirEnds",
            {{0x0601, 0x1700, 0x0300, 0x144F}, {0x0200, 0, 0, 0x1332}, {0x0958, 0x2A, 90, 0}}},
        MovedRowsCase{
            "TeletypeScrollsThePage",
            {{0x0200, 0, 0, 0x184F}, {0x0E54, 0, 0, 0}, {0x0E0A, 0, 0, 0}, {0x0E55, 0, 0, 0}}}),
    [](const testing::TestParamInfo<MovedRowsCase>& i) { return std::string(i.param.name); });
