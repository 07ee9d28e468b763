// The video hook keeps line feeds, scrolls and cursor moves inside the scroll
// window so the status rows stay put.
#include <gtest/gtest.h>

#include <string>

#include "serial/serial.h"
#include "term/term.h"
#include "testkit/runtime_fixture.h"

namespace {

using testing_pc::RuntimePc;

class HooksVideo : public ::testing::Test {
   protected:
    void SetUp() override {
        serial.old_int10 = pc.machine().vector(0x10);
        pc.machine().set_vector(0x10, video_hook);
        paint();
    }
    // Every row says which row it is, status rows included.
    static void paint() {
        for (int row = 0; row < 25; ++row) {
            cursor(uint8_t(row), 0);
            std::string text = "row " + std::to_string(row);
            for (char c : text) {
                Regs r;
                r.ah = 0x09;
                r.al = uint8_t(c);
                r.bh = 0;
                r.bl = 0x1E;
                r.cx = 1;
                int86(0x10, r);
                Regs m;
                m.ah = 0x03;
                int86(0x10, m);
                cursor(m.dh, uint8_t(m.dl + 1));
            }
        }
        term.window_bottom = 22;
    }
    static void cursor(uint8_t row, uint8_t col) {
        uint8_t saved = term.window_bottom;
        term.window_bottom = 24;
        Regs r;
        r.ah = 0x02;
        r.bh = 0;
        r.dh = row;
        r.dl = col;
        int86(0x10, r);
        term.window_bottom = saved;
    }
    static Regs teletype(uint8_t ch) {
        Regs r;
        r.ah = 0x0E;
        r.al = ch;
        r.carry = true;
        int86(0x10, r);
        return r;
    }
    RuntimePc pc;
};

TEST_F(HooksVideo, LineFeedOnTheLastWindowRowScrollsTheWindowOnly) {
    cursor(22, 7);
    Regs r = teletype(0x0A);
    EXPECT_FALSE(r.carry);
    EXPECT_EQ(pc.row_trimmed(0), "row 1");
    EXPECT_EQ(pc.row_trimmed(21), "row 22");
    EXPECT_EQ(pc.row_trimmed(22), "");
    for (int c = 0; c < 80; ++c) ASSERT_EQ(pc.attr(22, c), 0x07) << c;
    EXPECT_EQ(pc.row_trimmed(23), "row 23");
    EXPECT_EQ(pc.row_trimmed(24), "row 24");
    EXPECT_EQ(pc.cursor_row(), 22);
    EXPECT_EQ(pc.cursor_col(), 7);
}

TEST_F(HooksVideo, LineFeedHigherUpPassesOn) {
    cursor(10, 3);
    teletype(0x0A);
    EXPECT_EQ(pc.cursor_row(), 11);
    EXPECT_EQ(pc.cursor_col(), 3);
    EXPECT_EQ(pc.row_trimmed(0), "row 0");
    teletype('x');  // other characters always pass
    EXPECT_EQ(pc.ch(11, 3), 'x');
}

TEST_F(HooksVideo, CursorMoveBelowTheWindow) {
    Regs r;
    r.ah = 0x02;
    r.bh = 0;
    r.dh = 24;
    r.dl = 40;
    int86(0x10, r);
    EXPECT_EQ(pc.cursor_row(), 22);
    EXPECT_EQ(pc.cursor_col(), 40);
    EXPECT_EQ(pc.row_trimmed(0), "row 1");  // scrolled one line
    EXPECT_EQ(pc.row_trimmed(23), "row 23");
    r.dh = 22;
    r.dl = 5;
    int86(0x10, r);  // inside the window: no scroll
    EXPECT_EQ(pc.row_trimmed(0), "row 1");
    EXPECT_EQ(pc.cursor_row(), 22);
}

TEST_F(HooksVideo, FullScreenClear) {
    struct Case {
        uint8_t window_bottom;
        int cleared_to;
    };
    for (Case c : {Case{22, 22}, Case{24, 24}}) {
        paint();
        term.window_bottom = c.window_bottom;
        Regs r;
        r.ah = 0x06;
        r.al = 0;
        r.bh = 0x07;
        r.cx = 0x0000;
        r.dh = 24;
        r.dl = 79;
        int86(0x10, r);
        for (int row = 0; row < 25; ++row) {
            if (row <= c.cleared_to)
                EXPECT_EQ(pc.row_trimmed(row), "") << row;
            else
                EXPECT_EQ(pc.row_trimmed(row), "row " + std::to_string(row));
        }
    }
}

TEST_F(HooksVideo, ScrollDownIsNotConfined) {
    Regs r;
    r.ah = 0x07;
    r.al = 1;
    r.bh = 0x07;
    r.cx = 0;
    r.dh = 24;
    r.dl = 79;
    int86(0x10, r);
    EXPECT_EQ(pc.row_trimmed(24), "row 23");
}

TEST_F(HooksVideo, CellWritesSetTheTextAttribute) {
    term.text_attr = 0x07;
    Regs r;
    r.ah = 0x09;
    r.al = 'Q';
    r.bh = 0;
    r.bl = 0x4F;
    r.cx = 1;
    int86(0x10, r);
    EXPECT_EQ(term.text_attr, 0x4F);
    EXPECT_EQ(pc.attr(pc.cursor_row(), pc.cursor_col()), 0x4F);
}

}  // namespace
