// The status line on rows 24 and 25: the three pages column for column with
// their attributes, the mark letter, the flag toggles and what they leave in
// the drop-file image and the written-back file.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "console/console.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "serial/serial.h"
#include "session/record.h"
#include "session/session.h"
#include "term/input.h"
#include "term/output.h"
#include "term/term.h"
#include "testkit/pcboard_images.h"
#include "testkit/runtime_fixture.h"
#include "testkit/scripted_line.h"
#include "tests/session_blocks.h"

namespace {

using pcb_test::CurrentLayout;
using pcb_test::OlderLayout;
using testing_pc::kMs;
using testing_pc::kSec;
using testing_pc::RuntimePc;
using testing_pc::ScriptedPort;

constexpr uint16_t kF3 = 0x3D00, kF4 = 0x3E00, kF7 = 0x4100, kF9 = 0x4300;
constexpr uint16_t kAltH = 0x2300, kAltN = 0x3100, kAltX = 0x2D00;
constexpr uint16_t kEnter = 0x1C0D;

const std::string kProgname = "TARNWELL Ver 1.0";

// An error-correcting remote call at 9600 with no COM port driven.
CurrentLayout remote_9600() {
    CurrentLayout f;
    f.baud_rate = "9600";
    f.error_connection = "-1";
    f.fullname = "ALICE BAKER";
    f.port = '9';
    return f;
}

class ConsoleStatus : public ::testing::Test {
   protected:
    // Runs runtime code as the program; the test fails if it ends the process.
    void run(const std::function<void()>& body) { ASSERT_EQ(pc.run(body), -1); }

    void open_file(const std::string& name, const std::string& bytes) {
        pc.write_file(name, bytes);
        run([&] {
            std::string path = name;
            open_door(path.data());
        });
        open_ = true;
    }
    void close() {
        run([] { close_door(); });
        open_ = false;
    }
    // The next case of a table: the session closed (its drop file is held
    // open exclusively), its blocks given back, the state as at start.
    void fresh() {
        if (open_) close();
        heap_free(session.dropfile_image);
        heap_free(session.file_buffer);
        heap_free(session.conferences);
        reset_runtime();
    }
    void open(const CurrentLayout& f) { open_file("PCBOARD.SYS", pcb_test::image(f)); }
    void open(const OlderLayout& f) { open_file("PCBOARD.SYS", pcb_test::image(f)); }

    // A key taken where the door takes input: one pass of the key check that
    // display_file makes for every byte it shows.
    void press(uint16_t word) {
        ASSERT_TRUE(pc.machine().keyboard().push_key(word));
        run([] { check_abort(); });
    }
    void redraw() {
        run([] { update_status(); });
    }

    // Screen text, rows and columns counted from 1.
    std::string text(int row, int from, int to) const {
        return pc.row(row - 1).substr(size_t(from - 1), size_t(to - from + 1));
    }
    // The first column of `from`..`to` whose attribute is not `attr`, or 0.
    int attr_break(int row, int from, int to, uint8_t attr) const {
        for (int c = from; c <= to; ++c)
            if (pc.attr(row - 1, c - 1) != attr) return c;
        return 0;
    }
    uint8_t attr(int row, int col) const { return pc.attr(row - 1, col - 1); }
    std::string image(size_t at, size_t n) const {
        return std::string(reinterpret_cast<const char*>(session.dropfile_image) + at, n);
    }
    static std::string now_hhmm() { return std::string(session.system_time_HHMMSS, 5); }

    RuntimePc pc;
    SessionBlocks blocks;
    bool open_ = false;
};

TEST_F(ConsoleStatus, CallerPageColumnForColumn) {
    open(remote_9600());
    std::strcpy(session.user.u_city, "PARIS");
    ASSERT_EQ(session.local, 0);
    ASSERT_STREQ(session.node, "1");
    run([] {
        set_cursor(5, 10);
        set_attr(14);
        update_status();
    });

    // Row 24.
    EXPECT_EQ(text(24, 1, 2), "1 ");
    EXPECT_EQ(attr_break(24, 1, 2, 0x0B), 0) << "the node field is light cyan on black";
    EXPECT_EQ(text(24, 3, 29), "(9600E) ALICE BAKER - PARIS");
    EXPECT_EQ(text(24, 30, 68), std::string(39, ' '));
    EXPECT_EQ(text(24, 69, 73), now_hhmm());
    EXPECT_EQ(now_hhmm(), "12:00") << "the time is read at the draw";
    EXPECT_EQ(text(24, 74, 74), " ");
    EXPECT_EQ(text(24, 75, 79), "10:00");
    EXPECT_EQ(text(24, 80, 80), " ");
    EXPECT_EQ(attr_break(24, 3, 80, 0x70), 0);
    EXPECT_EQ(std::string(status.status_line1), text(24, 3, 80));

    // Row 25: no security for a PCBOARD.SYS session without the USERS file.
    EXPECT_EQ(text(25, 1, 8), "12/22/26");
    EXPECT_EQ(text(25, 9, 18), std::string(10, ' '));
    EXPECT_EQ(text(25, 19, 21), "(B)");
    EXPECT_EQ(text(25, 22, 45), std::string(24, ' '));
    EXPECT_EQ(text(25, 46, 55), "ALT-H=Help");
    EXPECT_EQ(text(25, 56, 63), std::string(8, ' '));
    EXPECT_EQ(text(25, 64, 79), kProgname);
    EXPECT_EQ(attr_break(25, 1, 80, 0x70), 0);
    EXPECT_EQ(std::string(status.status_line2), text(25, 1, 79));

    // Cursor, attribute and window are as they were.
    EXPECT_EQ(pc.cursor_row(), 4);
    EXPECT_EQ(pc.cursor_col(), 9);
    EXPECT_EQ(term.text_attr, 14);
    EXPECT_EQ(term.window_bottom, 22);
    EXPECT_EQ(session.status_refresh, 0);
    EXPECT_EQ(status.status_busy, 0);
}

TEST_F(ConsoleStatus, CallerTextEndsAtColumn68WhateverTheNode) {
    for (const char* node : {"", "1", "12", "123"}) {
        SCOPED_TRACE(std::string("node '") + node + "'");
        fresh();
        open(remote_9600());
        std::strcpy(session.node, node);
        redraw();
        int len = int(std::strlen(node));
        EXPECT_EQ(text(24, 1, len + 1), std::string(node) + " ");
        EXPECT_EQ(attr_break(24, 1, len + 1, 0x0B), 0);
        EXPECT_EQ(text(24, len + 2, len + 2), "(");
        EXPECT_EQ(attr(24, len + 2), 0x70);
        EXPECT_EQ(text(24, 68, 68), " ");
        EXPECT_EQ(text(24, 69, 80), now_hhmm() + " 10:00 ");
        EXPECT_EQ(text(25, 46, 55), "ALT-H=Help") << "row 25 starts at column 1";
    }
}

TEST_F(ConsoleStatus, ShortLogonTimeStillFillsRow24) {
    open(remote_9600());
    run([] {
        full_window();
        set_cursor(24, 79);
        local_puts("##");
        status_window();
        std::strcpy(session.time_logged, "9:00");
        update_status();
    });
    EXPECT_EQ(text(24, 69, 80), now_hhmm() + " 9:00  ") << "nothing left over in column 80";
    EXPECT_EQ(text(25, 1, 8), "12/22/26");
    EXPECT_EQ(text(25, 64, 79), kProgname);
}

TEST_F(ConsoleStatus, OlderLayoutShowsNoSecurityAndAGreyNode) {
    OlderLayout f;
    open(f);
    ASSERT_EQ(session.PCB12, 1);
    redraw();
    EXPECT_EQ(attr_break(24, 1, 80, 0x70), 0) << "the node field is in 70h too";
    EXPECT_EQ(text(24, 1, 2), "  ");
    EXPECT_EQ(text(24, 3, 21), "(2400) BOB OAKES - ");
    EXPECT_EQ(text(25, 1, 21), "12/22/26          (A)");
}

TEST_F(ConsoleStatus, SecurityFromTheUsersRecord) {
    open(remote_9600());
    session.USERSFILE = 1;
    session.user.u_security = 110;
    session.printer = 1;
    session.callalarm = 1;
    redraw();
    std::string row25 = "12/22/26  Sec=110" + std::string(10, ' ') + "(A)(B)(P)";
    EXPECT_EQ(text(25, 1, 45), row25 + std::string(45 - row25.size(), ' '));
    EXPECT_EQ(text(25, 46, 55), "ALT-H=Help");
}

TEST_F(ConsoleStatus, WildcatSessionShowsItsLevelAndNoFlagsOrMark) {
    open_file("CALLINFO.BBS", RuntimePc::read_file(TARNWELL_SOURCE_DIR "/examples/CALLINFO.BBS"));
    ASSERT_EQ(session.WILDCAT, 1);
    ASSERT_EQ(session.text_dropfile, 1);
    session.printer = session.pagebell = session.callalarm = 1;
    session.dropfile_image[8] = 'N';
    redraw();
    std::string node = session.node;
    EXPECT_EQ(text(24, 1, int(node.size()) + 1), node + " ");
    EXPECT_EQ(text(24, 74, 74), " ") << "no mark letter for a line-per-field drop file";
    EXPECT_EQ(session.dropfile_image[8], 'N');
    EXPECT_EQ(text(25, 1, 45), "12/22/26  Sec=30" + std::string(29, ' '));
    EXPECT_EQ(text(25, 46, 55), "ALT-H=Help");
    EXPECT_EQ(text(25, 64, 79), kProgname);
}

TEST_F(ConsoleStatus, HelpThenComPortThenCallerPage) {
    open(CurrentLayout{});  // a local session
    press(kAltH);
    EXPECT_EQ(text(24, 1, 2), "1 ");
    EXPECT_EQ(attr_break(24, 1, 2, 0x0B), 0);
    EXPECT_EQ(text(24, 3, 80), " Alt ->  N=Next X=DOS H=Com port status" + std::string(39, ' '));
    EXPECT_EQ(text(25, 1, 80),
              "   F3=Print F4=PageBell F5=Shell F7=CallAlarm F8=Exit Door F9=Toggle Screen" +
                  std::string(5, ' '));
    EXPECT_EQ(attr_break(24, 3, 80, 0x70), 0);
    EXPECT_EQ(attr_break(25, 1, 80, 0x70), 0);
    EXPECT_EQ(term.window_bottom, 22);

    press(kAltH);
    EXPECT_EQ(text(24, 1, 80), "1  DTE Baud: 38400  ErrCorr: Yes" + std::string(48, ' '));
    EXPECT_EQ(text(25, 1, 80), "   Carrier : Local  Uart   : N/A" + std::string(48, ' '));
    EXPECT_EQ(attr_break(25, 1, 80, 0x70), 0);

    press(kAltH);
    EXPECT_EQ(text(24, 69, 73), now_hhmm());
    EXPECT_EQ(text(25, 46, 55), "ALT-H=Help");
    EXPECT_EQ(status.status_page, kStatusCaller);
}

TEST_F(ConsoleStatus, MinuteRefreshDuringTheHelpPageShowsTheCallerPage) {
    open(CurrentLayout{});
    press(kAltH);
    ASSERT_EQ(text(25, 4, 11), "F3=Print");
    pc.key_at(pc.now() + 70 * kSec, kEnter);
    run([] {
        char line[11];
        input(line, 10);
    });
    EXPECT_EQ(text(25, 46, 55), "ALT-H=Help");
    EXPECT_EQ(text(24, 69, 73), "12:01") << "drawn at the watchdog minute, about 62 s on";
}

struct UartCase {
    pc::Uart::Kind kind;
    const char* shown;
};

TEST_F(ConsoleStatus, ComPortPageNamesTheUart) {
    const UartCase cases[] = {{pc::Uart::k16550A, "16550A FIFO enabled"},
                              {pc::Uart::k16450, "8250/16450"},
                              {pc::Uart::k8250, "8250/16450"}};
    for (const UartCase& c : cases) {
        SCOPED_TRACE(c.shown);
        fresh();
        auto port = std::make_unique<ScriptedPort>(pc, 1, c.kind);
        CurrentLayout f = remote_9600();
        f.port = '1';
        f.node = 123;
        f.error_connection = " 0";
        open(f);
        ASSERT_EQ(serial.com_open, 1);
        press(kAltH);
        press(kAltH);
        // A three-digit node and a five-digit speed: the speed stays whole.
        EXPECT_EQ(text(24, 1, 30), "123  DTE Baud: 38400 ErrCorr: ");
        EXPECT_EQ(text(24, 31, 32), "No");
        EXPECT_EQ(text(25, 3, 29), " Carrier : 9600   Uart   : ");
        EXPECT_EQ(pc.row_trimmed(24).substr(29), c.shown);
        close();
    }
}

TEST_F(ConsoleStatus, BlankPageLeavesBothRowsBlackOnWhite) {
    open(remote_9600());
    redraw();
    run([] {
        status.status_page = kStatusHelp;
        clear_status();
    });
    EXPECT_EQ(pc.row_trimmed(23), "") << "the node is not drawn either";
    EXPECT_EQ(pc.row_trimmed(24), "");
    EXPECT_EQ(attr_break(24, 1, 80, 0x70), 0);
    EXPECT_EQ(attr_break(25, 1, 80, 0x70), 0);
    EXPECT_EQ(status.status_page, kStatusHelp) << "the page is kept";
    EXPECT_STREQ(status.status_line1, "");
    EXPECT_STREQ(status.status_line2, "");
}

TEST_F(ConsoleStatus, DrawingGivesTheConsoleDriverItsColourBack) {
    open(remote_9600());
    for (int16_t kept : {int16_t(14), int16_t(0x1E), int16_t(0xCF)}) {
        SCOPED_TRACE(kept);
        run([kept] {
            set_cursor(3, 1);
            set_attr(kept);
            update_status();
            local_putstd("Z");
        });
        EXPECT_EQ(text(3, 1, 1), "Z");
        EXPECT_EQ(attr(3, 1), kept) << "console text after the draw has the kept colour";
    }
}

TEST_F(ConsoleStatus, MarkKeysShowAndTakeBackTheirLetter) {
    open(remote_9600());
    press(kAltN);
    EXPECT_EQ(text(24, 74, 74), "N");
    EXPECT_EQ(attr(24, 74), 0xF0);
    EXPECT_EQ(session.dropfile_image[8], 'N');
    EXPECT_EQ(status.sysop_mark, 0);

    press(kAltN);
    EXPECT_EQ(text(24, 74, 74), " ");
    EXPECT_EQ(session.dropfile_image[8], ' ');
    redraw();
    EXPECT_EQ(text(24, 74, 74), " ") << "the refresh shows the blank, not the letter";

    press(kAltN);
    press(kAltX);
    EXPECT_EQ(text(24, 74, 74), "X") << "X replaces a shown N";
    EXPECT_EQ(attr(24, 74), 0xF0);
    EXPECT_EQ(session.dropfile_image[8], 'X');
    redraw();
    EXPECT_EQ(text(24, 74, 74), "X");
    EXPECT_EQ(attr(24, 74), 0xF0);
    EXPECT_EQ(text(24, 75, 79), "10:00");
    EXPECT_EQ(attr(24, 75), 0x70);

    close();
    std::string written = RuntimePc::read_file(pc.dir() / "PCBOARD.SYS");
    EXPECT_EQ(written[8], 'X') << "the mark reaches the board";
}

TEST_F(ConsoleStatus, MarkKeyPressThenAnotherKeyClearsTheSelection) {
    open(remote_9600());
    session.pagebell = 0;
    press(kAltN);
    press(kF4);
    EXPECT_EQ(status.sysop_mark, 3);
    EXPECT_EQ(session.pagebell, 1);
}

struct ToggleCase {
    uint16_t key;
    int16_t SessionRecord::*flag;
    size_t at;
    const char* shown;
    int column;
};

TEST_F(ConsoleStatus, FlagKeysToggleTheImageAndTheCallerPage) {
    const ToggleCase cases[] = {
        {kF3, &SessionRecord::printer, 2, "(P)", 19},
        {kF4, &SessionRecord::pagebell, 4, "(B)", 19},
        {kF7, &SessionRecord::callalarm, 6, "(A)", 19},
    };
    for (const ToggleCase& c : cases) {
        SCOPED_TRACE(c.shown);
        fresh();
        CurrentLayout f = remote_9600();
        f.printer = f.pagebell = f.callalarm = " 0";
        open(f);
        redraw();
        ASSERT_EQ(text(25, 19, 21), "   ");

        press(c.key);
        EXPECT_EQ(session.*c.flag, 1);
        EXPECT_EQ(image(c.at, 2), "-1");
        EXPECT_EQ(text(25, c.column, c.column + 2), c.shown) << "shown at once";

        press(c.key);
        EXPECT_EQ(session.*c.flag, 0);
        EXPECT_EQ(image(c.at, 2), " 0");
        EXPECT_EQ(text(25, 19, 21), "   ");

        press(c.key);
        close();
        std::string written = RuntimePc::read_file(pc.dir() / "PCBOARD.SYS");
        EXPECT_EQ(written.substr(c.at, 2), "-1") << "written back for the board";
    }
}

TEST_F(ConsoleStatus, ScreenOffStaysBlankThenComesBackWithTheStatusLine) {
    open(remote_9600());
    run([] { s_puts("some door text\r\n"); });
    press(kF9);
    EXPECT_EQ(session.display, 0);
    EXPECT_EQ(image(0, 2), " 0");
    EXPECT_EQ(pc.screen_text(), std::string(24, '\n')) << "the whole screen is cleared";
    EXPECT_EQ(term.window_bottom, 24);

    // A watchdog minute and more: nothing is drawn while the screen is off.
    pc.key_at(pc.now() + 130 * kSec, kEnter);
    run([] {
        char line[11];
        input(line, 10);
    });
    EXPECT_EQ(pc.screen_text(), std::string(24, '\n'));
    EXPECT_EQ(session.status_refresh, 0);

    press(kF9);
    EXPECT_EQ(session.display, 1);
    EXPECT_EQ(image(0, 2), "-1");
    EXPECT_EQ(pc.row_trimmed(0), "<Screen Display On>");
    EXPECT_EQ(text(24, 69, 73), now_hhmm());
    EXPECT_EQ(text(25, 46, 55), "ALT-H=Help");
    EXPECT_EQ(term.window_bottom, 22);
    EXPECT_EQ(pc.cursor_row(), 0);
    EXPECT_EQ(pc.cursor_col(), 19) << "door output goes on after the notice";
}

TEST_F(ConsoleStatus, NothingIsDrawnWhileTheScreenIsOffButTheMarkIsRecorded) {
    open(remote_9600());
    session.display = 0;
    run([] {
        clear_screen();
        update_status();
        status_next();
        status_set_mark(1);
    });
    EXPECT_EQ(pc.screen_text(), std::string(24, '\n'));
    EXPECT_EQ(status.sysop_mark, 1);
    EXPECT_EQ(session.dropfile_image[8], ' ');
}

TEST_F(ConsoleStatus, DrawRequestDuringADrawIsIgnored) {
    open(remote_9600());
    run([] {
        clear_status();
        status.status_busy = 1;
        update_status();
        status_next();
        status_set_mark(0);
        clear_status();
    });
    EXPECT_EQ(pc.row_trimmed(23), "");
    EXPECT_EQ(pc.row_trimmed(24), "");
    EXPECT_EQ(status.sysop_mark, 0) << "the selection is still recorded";
    EXPECT_EQ(status.status_page, kStatusCaller);
}

}  // namespace
