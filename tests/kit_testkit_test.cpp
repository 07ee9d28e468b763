// The test kit as a door author uses it, on the closed door: a caller who
// reacts, the caller's screen as a terminal shows it, the local screen
// looked at mid-session, the drop files of every kind, and what the kit says
// when it is used wrongly.
#include <gtest/gtest.h>
#include <tarnwell/door.h>
#include <tarnwell/testkit.h>

#include <stdexcept>
#include <string>

namespace {

using namespace tarnwell::testkit;

const char kClosed[] = "\x1b[1;33mClosed\x1b[0m for repairs\r\n";

CurrentLayout remote() {
    CurrentLayout f;
    f.baud_rate = "38400";
    f.port = '1';
    f.graphics = 'Y';
    return f;
}

// Logged on at 11:30 with 60 minutes: 30 left at noon.
OlderLayout older() {
    OlderLayout f;
    f.time_logged = "11:30";
    return f;
}

TEST(KitTerminal, DrawsWhatAnAnsiTerminalDraws) {
    struct Case {
        const char* what;
        std::string bytes;
        int row, col;
        char ch;
        uint8_t attr;
        int cursor_row, cursor_col;
    } cases[] = {
        {"plain text", "ab", 0, 1, 'b', 0x07, 0, 2},
        {"bright yellow on black", "\x1b[1;33;40mY", 0, 0, 'Y', 0x0E, 0, 1},
        {"red on blue, blinking", "\x1b[31;44;5mR", 0, 0, 'R', 0x94, 0, 1},
        {"reverse", "\x1b[7mV", 0, 0, 'V', 0x70, 0, 1},
        {"reset", "\x1b[1;31m\x1b[mW", 0, 0, 'W', 0x07, 0, 1},
        {"cursor position", "\x1b[5;10HX", 4, 9, 'X', 0x07, 4, 10},
        {"CR LF and BS", "abc\r\nde\bF", 1, 1, 'F', 0x07, 1, 2},
        {"clear screen homes", "junk\x1b[2Jh", 0, 0, 'h', 0x07, 0, 1},
        {"form feed clears", "junk\fh", 0, 1, ' ', 0x07, 0, 1},
        {"erase to end of line", "abcdef\x1b[1;3H\x1b[K", 0, 3, ' ', 0x07, 0, 2},
        {"wrap at column 80", std::string(80, 'x') + "y", 1, 0, 'y', 0x07, 1, 1},
        {"cursor moves", "\x1b[3B\x1b[4CZ\x1b[2A\x1b[2DQ", 1, 3, 'Q', 0x07, 1, 4},
        {"DEL draws nothing", "a\x7f", 0, 1, ' ', 0x07, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Terminal t;
        t.put(c.bytes);
        EXPECT_EQ(char(t.screen().ch(c.row, c.col)), c.ch);
        EXPECT_EQ(t.screen().attr(c.row, c.col), c.attr);
        EXPECT_EQ(t.screen().cursor_row, c.cursor_row);
        EXPECT_EQ(t.screen().cursor_col, c.cursor_col);
    }
    Terminal t;
    for (int i = 0; i < 30; ++i) t.put("line " + std::to_string(i) + "\r\n");
    EXPECT_EQ(t.screen().row_trimmed(0), "line 6") << "scrolled at the bottom";
    EXPECT_EQ(t.screen().row_trimmed(23), "line 29");
    EXPECT_EQ(t.screen().find_row("line 10"), 4);
}

TEST(KitCaller, WaitsForTextAcrossSingleBytesAndSeesTheirScreen) {
    RuntimePc pc;
    pc.write_file("PCBOARD.SYS", pcboard_sys(remote()));
    pc.write_file("DOORG.QRT", kClosed);
    Caller caller(pc, 1, pc::Uart::k16550A, 2400);  // the bytes come one at a time
    // The text comes in two colours: the sequences between are bytes too.
    caller.expect("for repairs").expect("Now UNFORTUNATELY back to the BBS..", 20 * kSec);
    Screen mid;
    pc.at(6 * kSec, [&] { mid = caller.screen(); });
    EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 0);
    EXPECT_EQ(caller.failure(), "");
    EXPECT_TRUE(caller.done());
    // The caller's own screen: the colours their terminal drew.
    int row = mid.find_row("Closed for repairs");
    ASSERT_GE(row, 0) << mid.text();
    EXPECT_EQ(mid.attr(row, 0), 0x0E) << "bright yellow";
    EXPECT_EQ(mid.attr(row, 7), 0x07);
    // At the end: the screen cleared, the logoff text in bright magenta.
    row = caller.screen().find_row("Now UNFORTUNATELY");
    EXPECT_EQ(row, 1) << caller.screen().text();
    EXPECT_EQ(caller.screen().attr(row, 0), 0x0D);
}

TEST(KitCaller, TextThatNeverComesFailsClearlyAndHangsUp) {
    RuntimePc pc;
    pc.write_file("PCBOARD.SYS", pcboard_sys(remote()));
    pc.write_file("DOORG.QRT", "Closed\r\n");
    Caller caller(pc);
    caller.expect("Closed").expect("Your choice: ", 3 * kSec).send("3\r");
    EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 0);
    const std::string failure = caller.failure();
    EXPECT_NE(failure.find("waited for \"Your choice: \" (step 2 of 3)"), std::string::npos)
        << failure;
    EXPECT_NE(failure.find("for 3.000 s of virtual time"), std::string::npos) << failure;
    EXPECT_NE(failure.find("what arrived after the last match: \"\\r\\n"), std::string::npos)
        << failure;
    EXPECT_EQ(session.option, 1) << "the caller hung up instead of waiting on";
    EXPECT_LT(pc.now(), 12 * kSec) << "the 12 s showing was cut short";
}

TEST(KitCaller, ADoorThatEndsFirstIsReported) {
    RuntimePc pc;
    pc.write_file("PCBOARD.SYS", pcboard_sys(remote()));
    pc.write_file("DOORG.QRT", "Closed\r\n");
    Caller caller(pc);
    caller.expect("Open again");
    EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 0);
    EXPECT_NE(caller.failure().find("until the door's run ended"), std::string::npos)
        << caller.failure();
    EXPECT_NE(caller.failure().find("Closed\\r\\n"), std::string::npos) << caller.failure();
}

TEST(KitHooks, TheLocalScreenMidSession) {
    RuntimePc pc;
    pc.write_file("PCBOARD.SYS", pcboard_sys(remote()));
    pc.write_file("DOORG.QRT", kClosed);
    Caller caller(pc);
    std::string at_five_seconds;
    uint8_t attr = 0;
    pc.at(5 * kSec, [&] {
        Screen s = pc.local_screen();
        at_five_seconds = s.row_trimmed(s.find_row("Closed"));
        attr = s.attr(s.find_row("Closed"), 0);
    });
    EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 0);
    EXPECT_EQ(at_five_seconds, "Closed for repairs");
    EXPECT_EQ(attr, 0x0E);
    EXPECT_EQ(pc.local_screen().find_row("Closed"), -1) << "close_door cleared it";
}

TEST(KitKeysAndEnvironment, WaitingKeysAndTheDoorsEnvironment) {
    RuntimePc pc;
    pc.keys_waiting("Y\r");
    pc.key_waiting(keys::alt('c'));
    pc.set_env("COMSPEC", "/bin/true");
    pc.set_env("TARNWELL_KIT_UNSET", "x");
    pc.unset_env("TARNWELL_KIT_UNSET");
    std::string seen;
    EXPECT_EQ(pc.run([&] {
        for (int16_t k; (k = getkey()) != 0 || session.scan_code != 0;)
            seen +=
                k == 0x0D && session.scan_code ? std::string("<alt-c>") : std::string(1, char(k));
        seen += dos_getenv("COMSPEC");
        seen += dos_getenv("TARNWELL_KIT_UNSET") ? "!" : ".";
    }),
              -1);
    EXPECT_EQ(seen, "Y\r<alt-c>/bin/true.");
    EXPECT_EQ(keys::AltC, 0x2E00);
    EXPECT_EQ(keys::alt('x'), keys::AltX);
}

TEST(KitDropFiles, EveryKindIsReadAsWritten) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* fullname;
        int16_t min_left;
        int16_t port;
        int16_t graphics;
    } cases[] = {
        {"PCBOARD.SYS", pcboard_sys(remote()), "ALICE WALKER", 45, 1, 1},
        {"PCBOARD.SYS", pcboard_sys(older()), "BOB OAKES", 30, 1, 0},
        {"DOOR32.SYS", door32_sys(Door32Fields{}), "ALICE WALKER", 45, 1, 1},
        {"DORINFO1.DEF", dorinfo_def(DorinfoFields{}), "ALICE WALKER", 45, 1, 1},
        {"CALLINFO.BBS", callinfo_bbs(CallinfoFields{}), "ALICE WALKER", 45, 1, 1},
        {"DOOR.SYS", door_sys(DoorSysFields{}), "ALICE WALKER", 45, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimePc pc;
        pc.write_file(c.name, c.bytes);
        std::string path = c.name;
        EXPECT_EQ(pc.run([&] { open_door(path.data(), nullptr, nullptr); }), -1)
            << pc.screen_text();
        EXPECT_STREQ(session.fullname, c.fullname);
        EXPECT_EQ(session.min_left, c.min_left);
        EXPECT_EQ(session.port, c.port);
        EXPECT_EQ(session.graphics, c.graphics);
    }
}

TEST(KitMisuse, SaysWhatWasDoneWrong) {
    try {
        inkey();  // no RuntimePc alive
        FAIL() << "a door routine ran with no machine";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("a door routine ran with no machine booted"),
                  std::string::npos);
    }
    RuntimePc pc;
    Caller caller(pc);
    caller.expect("Closed");
    EXPECT_NE(caller.failure().find("no door has run on its RuntimePc yet"), std::string::npos);
    try {
        RuntimePc second;
        FAIL() << "a second RuntimePc was made";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("a second RuntimePc was made while another is alive"),
                  std::string::npos);
    }
    pc.write_file("PCBOARD.SYS", pcboard_sys(CurrentLayout{}));
    EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 0);
    try {
        run_door(pc, {"tarnwell", "PCBOARD.SYS"});
        FAIL() << "the door ran twice";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("a door has run on this RuntimePc already"),
                  std::string::npos);
    }
}

}  // namespace
