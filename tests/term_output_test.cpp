#include <gtest/gtest.h>

#include <string>

#include "serial/serial.h"
#include "session/record.h"
#include "term/output.h"
#include "term/term.h"
#include "testkit/runtime_fixture.h"
#include "tests/term_capture.h"

namespace {

using term_test::LocalTap;
using testing_pc::RuntimePc;

class TermOutput : public ::testing::Test {
   protected:
    void SetUp() override { term_test::term_session(); }
    RuntimePc pc;
    LocalTap tap;
};

struct ColorCase {
    int16_t graphics;
    int16_t index;
    const char* sent;
    uint8_t attr;
};

TEST_F(TermOutput, ColorTableSequencesAndLocalAttribute) {
    const ColorCase cases[] = {
        {1, 0, "\x1b[0m", 0x00},
        {1, 1, "\x1b[34;40;40m", 0x01},
        {1, 2, "\x1b[0;32;40m", 0x02},
        {1, 3, "\x1b[0;36;40m", 0x03},
        {1, 4, "\x1b[0;31;40m", 0x04},
        {1, 5, "\x1b[0;35;40m", 0x05},
        {1, 6, "\x1b[0;33;40m", 0x06},
        {1, 7, "\x1b[0;37;40m", 0x07},
        {1, 8, "\x1b[1;30;40m", 0x08},
        {1, 9, "\x1b[1;34;40m", 0x09},
        {1, 10, "\x1b[1;32;40m", 0x0A},
        {1, 11, "\x1b[1;36;40m", 0x0B},
        {1, 12, "\x1b[1;31;40m", 0x0C},
        {1, 13, "\x1b[1;35;40m", 0x0D},
        {1, 14, "\x1b[1;33;40m", 0x0E},
        {1, 15, "\x1b[1;37;40m", 0x0F},
        {1, 16, "\x1b[0;30;47m", 0x10},
        {1, 17, "\x1b[0;31;47m", 0x11},
        {1, 18, "\x1b[0;37;40m", 0x07},
        {1, -1, "\x1b[0;37;40m", 0x07},
        {1, 200, "\x1b[0;37;40m", 0x07},
        {0, 14, "", 0x07},
        {0, 0, "", 0x07},
        {2, 14, "\x1b[0;37;40m", 0x07},
    };
    for (const ColorCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "graphics " << c.graphics << " index " << c.index);
        session.graphics = c.graphics;
        term.text_attr = 0x5A;
        tap.clear();
        color(c.index);
        EXPECT_EQ(tap.dos, c.sent);
        EXPECT_EQ(term.text_attr, c.attr);
    }
}

TEST_F(TermOutput, PosCursorSequences) {
    struct Case {
        int16_t graphics, row, col;
        const char* sent;
    } cases[] = {
        {1, 5, 7, "\x1b[5;7H"}, {1, 25, 80, "\x1b[25;80H"},
        {1, 1, 1, "\x1b[1;1H"}, {1, 0, 5, ""},
        {1, 26, 1, ""},         {1, 1, 81, ""},
        {1, 1, 0, ""},          {1, -3, 4, ""},
        {0, 5, 7, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.row << "," << c.col << " graphics " << c.graphics);
        session.graphics = c.graphics;
        tap.clear();
        pos_cursor(c.row, c.col);
        EXPECT_EQ(tap.dos, c.sent);
    }
}

TEST_F(TermOutput, ClearEolAndClearRowNeedGraphics) {
    session.graphics = 0;
    clear_eol();
    clear_row(3);
    EXPECT_EQ(tap.dos, "");
    session.graphics = 1;
    clear_row(3);
    EXPECT_EQ(tap.dos, "\x1b[3;1H\x1b[K");
}

TEST_F(TermOutput, PutCellUsesTextAttrAndWrapsAtColumn79) {
    set_cursor(4, 79);  // BIOS row 3, column 78
    set_attr(0x1E);
    put_cell('A');
    EXPECT_EQ(pc.cursor_row(), 3);
    EXPECT_EQ(pc.cursor_col(), 79);
    local_putc('B');
    EXPECT_EQ(pc.ch(3, 78), 'A');
    EXPECT_EQ(pc.ch(3, 79), 'B');
    EXPECT_EQ(pc.attr(3, 79), 0x1E);
    EXPECT_EQ(pc.cursor_row(), 4);
    EXPECT_EQ(pc.cursor_col(), 0);
}

TEST_F(TermOutput, WrapOnTheWindowsLastRowScrollsOnlyTheWindow) {
    session.local = 1;
    sio_open(0);  // a local session: the video and DOS hooks only
    local_puts("first row");
    full_window();
    set_cursor(24, 1);
    local_puts("status row");
    status_window();
    ASSERT_EQ(term.window_bottom, 22);
    set_cursor(23, 80);
    put_cell('Z');
    EXPECT_EQ(pc.row_trimmed(0), "");
    EXPECT_EQ(pc.ch(21, 79), 'Z');
    EXPECT_EQ(pc.row_trimmed(22), "");
    EXPECT_EQ(pc.row_trimmed(23), "status row");
    EXPECT_EQ(pc.cursor_row(), 22);
    EXPECT_EQ(pc.cursor_col(), 0);
    sio_close();
}

TEST_F(TermOutput, HighBytesKeepTheAttributeOfTheirCell) {
    set_attr(0x4F);
    set_cursor(2, 1);
    put_cell('x');  // cell (1,0) now has 4Fh
    set_cursor(2, 1);
    set_attr(0x1E);
    local_putc(0xB3);
    EXPECT_EQ(pc.ch(1, 0), 0xB3);
    EXPECT_EQ(pc.attr(1, 0), 0x4F);
    EXPECT_EQ(pc.cursor_col(), 1);
}

TEST_F(TermOutput, DisplayOffSilencesLocalOutput) {
    session.display = 0;
    s_puts("abc");
    s_putstd("def");
    s_putsn("ghi");
    s_putc('j');
    EXPECT_EQ(tap.text, "");
    session.display = 1;
    s_puts("abc");
    s_putstd("def");
    s_putsn("ghi");
    s_putc('j');
    EXPECT_EQ(tap.text, "abcdefghij");
    EXPECT_EQ(tap.dos, "def");
    EXPECT_EQ(pc.row_trimmed(0), "abcdefghij");
}

TEST_F(TermOutput, CarrierLostStillWritesLocally) {
    session.carrier_lost = 1;
    s_puts("still here");
    EXPECT_EQ(pc.row_trimmed(0), "still here");
}

TEST_F(TermOutput, ClrScreenBothModes) {
    session.graphics = 1;
    clr_screen();
    EXPECT_EQ(tap.dos, "\x1b[2J");
    tap.clear();
    session.graphics = 0;
    session.display = 0;  // the local console is cleared anyway
    clr_screen();
    EXPECT_EQ(tap.dos, "\x1b[2J");
    tap.clear();
    session.DUMP_USER = 1;
    clr_screen();
    session.graphics = 1;
    clr_screen();
    EXPECT_EQ(tap.text, "");
}

TEST_F(TermOutput, NewlineCountsAndBackSpaceErases) {
    s_puts("abc");
    back_space(3);
    EXPECT_EQ(pc.row_trimmed(0), "");
    EXPECT_EQ(pc.cursor_col(), 0);
    EXPECT_EQ(tap.text, "abc\b \b\b \b\b \b");
    tap.clear();
    back_space(0);
    back_space(-2);
    EXPECT_EQ(tap.text, "");
    newline();
    newline();
    EXPECT_EQ(session.linenum, 2);
    EXPECT_EQ(tap.text, "\r\n\r\n");
}

TEST_F(TermOutput, SvPutsEachStringInTurn) {
    s_putv("one ", "two ", "three", nullptr);
    EXPECT_EQ(tap.text, "one two three");
    tap.clear();
    s_puts("");
    s_putstd("");
    EXPECT_EQ(tap.text, "");
}

TEST_F(TermOutput, CursorAndAttrPrimitives) {
    set_cursor(10, 20);
    EXPECT_EQ(pc.cursor_row(), 9);
    EXPECT_EQ(pc.cursor_col(), 19);
    EXPECT_EQ(cursor_row(), 10);
    EXPECT_EQ(cursor_col(), 20);
    set_attr(0x1234);
    EXPECT_EQ(get_attr(), 0x34);
}

TEST_F(TermOutput, WindowsAndLocalClear) {
    local_puts("text on row 0");
    full_window();
    EXPECT_EQ(term.window_bottom, 24);
    EXPECT_EQ(pc.cursor_row(), 22);
    EXPECT_EQ(pc.cursor_col(), 0);
    set_cursor(25, 10);
    status_window();
    EXPECT_EQ(term.window_bottom, 22);
    EXPECT_EQ(pc.cursor_row(), 22);
    EXPECT_EQ(pc.cursor_col(), 9);

    set_cursor(24, 1);
    local_puts("status");
    session.status_refresh = 0;
    clear_screen();
    EXPECT_EQ(pc.screen_text(), std::string(24, '\n'));
    EXPECT_EQ(term.window_bottom, 24);
    EXPECT_EQ(pc.cursor_row(), 0);
    EXPECT_EQ(pc.cursor_col(), 0);
    EXPECT_EQ(session.status_refresh, 1);
}

// The same operations, seen from the caller's end of the line.
class TermOutputCaller : public TermOutput {
   protected:
    term_test::Caller caller{pc};
};

TEST_F(TermOutputCaller, ColorAndCursorSequencesReachTheCaller) {
    session.graphics = 1;
    color(14);
    color(18);
    color(0);
    pos_cursor(5, 7);
    pos_cursor(26, 1);
    clear_row(25);
    session.graphics = 0;
    color(14);
    pos_cursor(5, 7);
    EXPECT_EQ(caller.text(), "\x1b[1;33;40m\x1b[0;37;40m\x1b[0m\x1b[5;7H\x1b[25;1H\x1b[K");
}

TEST_F(TermOutputCaller, DisplayOffStillReachesTheCallerExceptSPutc) {
    session.display = 0;
    s_puts("a");
    s_putstd("b");
    s_putc('c');
    s_putsn("d");
    newline();
    EXPECT_EQ(caller.text(), "ab\r\n");
    EXPECT_EQ(tap.text, "");
    session.display = 1;
    caller.clear();
    s_putc('e');
    s_putsn("f");
    EXPECT_EQ(caller.text(), "e");
}

TEST_F(TermOutputCaller, CarrierLostSendsNothing) {
    session.carrier_lost = 1;
    s_puts("local only");
    s_putstd("x");
    EXPECT_EQ(caller.text(), "");
    EXPECT_EQ(pc.row_trimmed(0), "local onlyx");
}

TEST_F(TermOutputCaller, ClrScreenForEachKindOfCaller) {
    session.graphics = 0;
    session.display = 0;
    clr_screen();
    EXPECT_EQ(caller.text(), "\f");
    EXPECT_EQ(tap.dos, "\x1b[2J");
    caller.clear();
    session.graphics = 1;
    clr_screen();
    EXPECT_EQ(caller.text(), "\x1b[2J\x1b[H")
        << "homed too, for terminals that do not home on a clear";
    EXPECT_EQ(tap.dos, "\x1b[2J") << "the local ANSI driver homes by itself";
    caller.clear();
    session.DUMP_USER = 1;
    clr_screen();
    EXPECT_EQ(caller.text(), "");
}

TEST_F(TermOutputCaller, BackSpaceAndEmptyStrings) {
    s_puts("");
    s_putstd("");
    transmit_data("");
    back_space(3);
    EXPECT_EQ(caller.text(), "\b \b\b \b\b \b");
}

}  // namespace
