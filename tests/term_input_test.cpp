#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clock/watchdog.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "session/record.h"
#include "term/input.h"
#include "term/output.h"
#include "term/term.h"
#include "testkit/runtime_fixture.h"
#include "tests/term_capture.h"

namespace {

using term_test::count_of;
using term_test::LocalTap;
using testing_pc::kMs;
using testing_pc::kSec;
using testing_pc::RuntimePc;

constexpr uint16_t kUp = 0x4800;
constexpr uint16_t kF1 = 0x3B00;
constexpr uint16_t kF4 = 0x3E00;

// Raises DUMP_USER at a virtual time, as the watchdog or the clock would.
class DropAt : public pc::EventSource {
   public:
    explicit DropAt(uint64_t at) : at_(at) {}
    void advance(pc::Machine&, uint64_t now) override {
        if (!done_ && now >= at_) {
            session.DUMP_USER = 1;
            done_ = true;
        }
    }
    Due due() const override { return every_look(next_event_ns()); }
    uint64_t next_event_ns() const { return done_ ? pc::kNever : at_; }

   private:
    uint64_t at_;
    bool done_ = false;
};

class TermInput : public ::testing::Test {
   protected:
    void SetUp() override { term_test::term_session(); }
    // Back to a fresh session between the cases of a table.
    void fresh_session() {
        reset_runtime();
        term_test::term_session();
        tap.clear();
    }
    // Key words one every 10 ms, the first 10 ms from now.
    void keys(const std::vector<uint16_t>& words) {
        uint64_t at = pc.now();
        for (uint16_t w : words) {
            at += 10 * kMs;
            pc.key_at(at, w);
        }
    }
    // Lets every scripted key arrive, then throws away what nobody took.
    void drain() {
        delay(1000);
        while (pc.machine().keyboard().count()) pc.machine().keyboard().pop();
    }
    // Key words waiting in the BIOS ring at once.
    void keys_now(const std::vector<uint16_t>& words) {
        for (uint16_t w : words) ASSERT_TRUE(pc.machine().keyboard().push_key(w));
    }
    static std::vector<uint16_t> text(const std::string& s) {
        std::vector<uint16_t> w;
        for (unsigned char c : s) w.push_back(c);
        return w;
    }
    RuntimePc pc;
    LocalTap tap;
};

struct EditorCase {
    const char* name;
    std::vector<uint16_t> keys;
    std::string cmdline;
    std::string echo;  // local output stream
};

TEST_F(TermInput, LineEditorKeys) {
    const std::vector<EditorCase> cases = {
        {"plain text is upper-cased", text("abc Def\r"), "ABC DEF", "abc Def"},
        {"backspace removes the last", text("ab\bc\r"), "AC", "ab\b \bc"},
        {"backspace on empty line", text("\b\bx\r"), "X", "x"},
        {"backspace just before Enter", text("ab\b\r"), "A", "ab\b \b"},
        {"controls are ignored", {0x01, 0x09, 0x1B, 0x0A, 'a', 0x1F, '\r'}, "A", "a"},
        {"high bytes are ignored", {0x80, 0xB3, 0xFF, 'q', '\r'}, "Q", "q"},
        {"DEL rubs out as backspace does", {'a', 'b', 0x7F, 'c', '\r'}, "AC", "ab\b \bc"},
        {"DEL on an empty line", {0x7F, 'x', 0x7F, 0x7F, 'y', '\r'}, "Y", "x\b \by"},
        {"arrow key ends the line", {'h', 'i', kUp, 'x', '\r'}, "HI", "hi"},
        {"F1 ends the line", {'o', kF1, 'x', '\r'}, "O", "o"},
        {"scan-code-only word is not text", {0x1E61, 0x2C7A, '\r'}, "AZ", "az"},
        {"empty line", text("\r"), "", ""},
    };
    for (const EditorCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_session();
        keys(c.keys);
        get_cmdline();
        EXPECT_EQ(std::string(session.cmdline), c.cmdline);
        EXPECT_EQ(tap.text, c.echo);
        drain();
    }
}

TEST_F(TermInput, HandledSysopKeysAreSwallowed) {
    // F4 with a PCBoard session flips the page bell; the line goes on.
    keys({'a', 'b', 0x3E00, 'c', '\r'});
    get_cmdline();
    EXPECT_STREQ(session.cmdline, "ABC");
    EXPECT_EQ(session.pagebell, 1);
    EXPECT_EQ(pc.row_trimmed(0), "abc");  // the status line was drawn in between
}

TEST_F(TermInput, SysopExitKeyEndsTheLineWithWhatWasTyped) {
    keys({'g', 'o', 0x4200, 'x'});
    get_cmdline();
    EXPECT_STREQ(session.cmdline, "GO");
    EXPECT_EQ(session.DUMP_USER, 1);
    EXPECT_EQ(session.sysop_exit, 1);
}

TEST_F(TermInput, UnhandledKeyWithALineDropFileEndsTheLine) {
    session.GAP = 1;
    keys({'z', 0x3E00, 'q', '\r'});
    get_cmdline();
    EXPECT_STREQ(session.cmdline, "Z");
    EXPECT_EQ(session.pagebell, 0);
}

TEST_F(TermInput, LongLineRingsForEachExtraCharacter) {
    std::string typed;
    for (int i = 0; i < 130; ++i) typed += char('a' + i % 26);
    pc.type_at(10 * kMs, typed + "\r", 5 * kMs);
    get_cmdline();
    std::string want;
    for (int i = 0; i < 128; ++i) want += char('A' + i % 26);
    EXPECT_EQ(std::string(session.cmdline), want);
    EXPECT_EQ(session.cmdline[128], 0);
    EXPECT_EQ(count_of(tap.text, "\a"), 2);
    EXPECT_EQ(tap.text.substr(tap.text.size() - 2), "\a\a");
}

TEST_F(TermInput, LineKeepsWhatWasTypedWhenTheCallerIsDropped) {
    DropAt drop(500 * kMs);
    pc.machine().add_source(&drop);
    pc.type_at(10 * kMs, "abc");
    input(session.cmdline, 10);
    pc.machine().remove_source(&drop);
    EXPECT_EQ(std::string(session.cmdline), "abc");  // input() itself does not upper-case
}

TEST_F(TermInput, InputClearsTheOldLineAndStartsAParameterScan) {
    std::strcpy(session.cmdline, "OLD;LINE");
    term.nextpar_started = 1;
    pc.type_at(10 * kMs, "n\r");
    get_cmdline();
    EXPECT_EQ(std::string(session.cmdline), "N");
    EXPECT_EQ(std::memcmp(session.cmdline, "N\0\0\0\0\0\0\0", 8), 0);
    EXPECT_EQ(term.nextpar_started, 0);
}

TEST_F(TermInput, GetNextparSplitsInPlace) {
    pc.type_at(10 * kMs, "x;y  z\r");
    get_cmdline();
    EXPECT_EQ(std::string(session.cmdline), "X;Y  Z");
    const char* want[] = {"X", "Y", "Z"};
    for (const char* w : want) {
        ASSERT_EQ(get_nextpar(), 1);
        EXPECT_STREQ(session.par, w);
        EXPECT_EQ(session.cmdline[0], 1);
    }
    EXPECT_EQ(get_nextpar(), 0);
    EXPECT_STREQ(session.par, "");
    EXPECT_EQ(session.cmdline[0], 0);
    EXPECT_EQ(term.nextpar_started, 0);
}

TEST_F(TermInput, GetNextparSkipsLeadingAndRepeatedSeparators) {
    struct Case {
        const char* line;
        std::vector<std::string> pars;
    } cases[] = {
        {";; R;;NS ", {"R", "NS"}},
        {"D 3 NS", {"D", "3", "NS"}},
        {" ; ;", {}},
        {"ONE", {"ONE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::strcpy(session.cmdline, c.line);
        term.nextpar_started = 0;
        for (const std::string& p : c.pars) {
            ASSERT_EQ(get_nextpar(), 1);
            EXPECT_EQ(std::string(session.par), p);
        }
        EXPECT_EQ(get_nextpar(), 0);
        EXPECT_STREQ(session.par, "");
    }
}

TEST_F(TermInput, GetNextparAfterAnEmptyLineLeavesPar) {
    std::strcpy(session.par, "KEEP");
    pc.type_at(10 * kMs, "\r");
    get_cmdline();
    EXPECT_EQ(get_nextpar(), 0);
    EXPECT_STREQ(session.par, "KEEP");
}

TEST_F(TermInput, GetNextparTakesAFullLengthParameter) {
    std::string longpar(128, 'W');
    std::strcpy(session.cmdline, longpar.c_str());
    ASSERT_EQ(get_nextpar(), 1);
    EXPECT_EQ(std::string(session.par), longpar);
    EXPECT_EQ(get_nextpar(), 0);
}

TEST_F(TermInput, KeystatReportsOrdinaryAndExtendedKeys) {
    EXPECT_EQ(keystat(), 0);
    EXPECT_EQ(term.local_key, 0);
    keys_now({0x1E61, 0x3F00});
    watchdog.second_count = 30;
    watchdog.idle_minutes = 3;
    EXPECT_EQ(keystat(), 1);
    EXPECT_EQ(term.local_key, 'a');
    EXPECT_EQ(term.extended_key, 0);
    EXPECT_EQ(session.scan_code, 0);
    EXPECT_EQ(watchdog.second_count, 0);
    EXPECT_EQ(watchdog.idle_minutes, 0);
    EXPECT_EQ(keystat(), 2);
    EXPECT_EQ(term.local_key, 0x0D);
    EXPECT_EQ(term.extended_key, 1);
    EXPECT_EQ(uint16_t(session.scan_code), 0x3F00);
    EXPECT_EQ(keystat(), 0);
    EXPECT_EQ(session.scan_code, 0);
    EXPECT_EQ(term.extended_key, 0);
}

TEST_F(TermInput, InkeyAndGetkeyTellTheSource) {
    keys_now({'k'});
    session.key_source = 7;
    EXPECT_EQ(inkey(), 'k');
    EXPECT_EQ(session.key_source, 1);
    EXPECT_EQ(inkey(), 0);
    EXPECT_EQ(session.key_source, 0);
    session.key_source = 2;
    EXPECT_EQ(getkey(), 0);
    EXPECT_EQ(session.key_source, 2);
}

TEST_F(TermInput, CheckKeypressConsumesOtherKeys) {
    keys_now({'a', 0x0B, '\r'});
    EXPECT_EQ(check_abort(), 0);  // 'a' lost
    EXPECT_EQ(check_abort(), 1);
    EXPECT_EQ(check_CR(), 1);
    session.abort_output = 1;
    EXPECT_EQ(check_abort(), 1);
}

TEST_F(TermInput, WaitKeypressReturnsKeysAndGivesUpOnDrop) {
    pc.key_at(2 * kSec, 0x01);
    EXPECT_EQ(wait_keypress(), 1);
    EXPECT_GE(pc.now(), 2 * kSec);
    pc.key_at(3 * kSec, 'z');
    EXPECT_EQ(wait_keypress(), 'z');
    pc.key_at(4 * kSec, kUp);
    EXPECT_EQ(wait_keypress(), 1);  // a key no one handles
    EXPECT_EQ(session.DUMP_USER, 0);

    DropAt drop(6 * kSec);
    pc.machine().add_source(&drop);
    EXPECT_EQ(wait_keypress(), 1);
    pc.machine().remove_source(&drop);
    EXPECT_GE(pc.now(), 6 * kSec);
}

TEST_F(TermInput, WaitKeypressGoesOnAfterAHandledSysopKey) {
    keys_now({kF4, 'z'});  // F4 flips the page bell of a PCBOARD.SYS session
    EXPECT_EQ(wait_keypress(), 'z');
    EXPECT_EQ(session.pagebell, 1);
}

TEST_F(TermInput, TimeRunningOutEndsTheWaits) {
    // More credit used than the session ever had: the first time check in
    // the wait expires the session.
    session.time_credit = -121;
    char line[11];
    input(line, 10);
    EXPECT_EQ(session.time_expired, 1);
    fresh_session();
    session.time_credit = -121;
    EXPECT_EQ(wait_keypress(), 1);
    EXPECT_EQ(session.time_expired, 1);
}

TEST_F(TermInput, ForceEnterWaitsForEnterAndErasesItsPrompt) {
    const std::string prompt = " Press (Enter) to continue: ";
    ASSERT_EQ(prompt.size(), 28u);
    local_puts("ab");
    pc.type_at(1 * kSec, "xy\r");
    force_enter();
    EXPECT_GE(pc.now(), 1 * kSec + 100 * kMs);
    std::string erase;
    for (int i = 0; i < 28; ++i) erase += " \b\b";
    EXPECT_EQ(tap.text, "ab" + prompt + erase);
    EXPECT_EQ(pc.row_trimmed(0), "ab");
    EXPECT_EQ(pc.cursor_col(), 2);
}

TEST_F(TermInput, ForceEnterWithGraphicsUsesCursorLeft) {
    session.graphics = 1;
    pc.type_at(10 * kMs, "\r");
    force_enter();
    std::string erase;
    for (int i = 0; i < 28; ++i) erase += " \x1b[2D";
    EXPECT_EQ(tap.dos, erase);
}

TEST_F(TermInput, ForceEnterTakesAnExtendedKeyAsEnter) {
    keys_now({kUp, 'q'});
    force_enter();
    // The key after it is still waiting: the arrow alone ended the wait.
    EXPECT_EQ(pc.machine().keyboard().count(), 1);
    EXPECT_EQ(inkey(), 'q');
}

TEST_F(TermInput, ForceEnterGivesUpOnDrop) {
    DropAt drop(2 * kSec);
    pc.machine().add_source(&drop);
    force_enter();
    pc.machine().remove_source(&drop);
    EXPECT_GE(pc.now(), 2 * kSec);
}

TEST_F(TermInput, GetDefynShowsPromptAndHintInTheirColours) {
    for (int16_t yes : {0, 1}) {
        SCOPED_TRACE(yes);
        fresh_session();
        int row = yes ? 2 : 1;
        set_cursor(int16_t(row + 1), 1);
        session.graphics = 1;
        set_attr(3);
        keys(text("y\r"));
        get_defyn("Quit? ", yes);
        std::string hint = yes ? "Enter=yes " : "Enter=no ";
        EXPECT_EQ(pc.row_trimmed(row), "Quit? " + hint + "y");
        EXPECT_EQ(pc.attr(row, 0), 0x0E);
        EXPECT_EQ(pc.attr(row, 6), 0x0A);
        EXPECT_EQ(pc.attr(row, 6 + int(hint.size())), 0x03);  // the echo, in the old colour
        EXPECT_EQ(tap.dos, "\x1b[1;33;40m\x1b[1;32;40m\x1b[0;36;40m");
        EXPECT_EQ(get_attr(), 3);
        EXPECT_STREQ(session.cmdline, "Y");
    }
}

TEST_F(TermInput, GetDefynEmptyAnswerWithoutGraphics) {
    set_attr(0x1F);
    pc.type_at(10 * kMs, "\r");
    get_defyn("Go on? ", 0);
    EXPECT_STREQ(session.cmdline, "");
    EXPECT_EQ(pc.row_trimmed(0), "Go on? Enter=no");
    EXPECT_EQ(pc.attr(0, 0), 0x07);
    EXPECT_EQ(get_attr(), 7);
    EXPECT_EQ(tap.dos, "");
}

TEST_F(TermInput, OtherPrompts) {
    pc.type_at(10 * kMs, "a\rb\rc\r");
    get_def("P1 ", "H1 ");
    EXPECT_STREQ(session.cmdline, "A");
    get_defn("P2 ", "H2 ");
    EXPECT_STREQ(session.cmdline, "B");
    get_defen("P3 ");
    EXPECT_STREQ(session.cmdline, "C");
    EXPECT_EQ(tap.text, "P1 H1 aP2 H2 (Enter=none? bP3 (Enter=none? c");
}

TEST_F(TermInput, GetCmdlineRawErasesAfterReading) {
    pc.type_at(10 * kMs, "hello\r");
    get_cmdline_raw(5);
    EXPECT_STREQ(session.cmdline, "HELLO");
    EXPECT_EQ(tap.text, "hello\b \b\b \b\b \b\b \b\b \b");
    EXPECT_EQ(pc.row_trimmed(0), "");
}

TEST_F(TermInput, PurgeBuffer) {
    char buf[6] = "abcde";
    purge_buffer(buf, 0);
    EXPECT_STREQ(buf, "abcde");
    purge_buffer(buf, 3);
    EXPECT_EQ(std::string(buf, 5), std::string("\0\0\0de", 5));
}

class TermInputCaller : public TermInput {
   protected:
    term_test::Caller caller{pc};
};

TEST_F(TermInputCaller, CallerTypesALineAndSeesTheEcho) {
    // A DOS terminal's BS and a telnet client's DEL rub out alike.
    caller.port.line.send_at(100 * kMs,
                             "ab\bc\x01\xb3"
                             "d\x7f\r",
                             20 * kMs);
    get_cmdline();
    EXPECT_STREQ(session.cmdline, "AC");
    EXPECT_EQ(session.key_source, 2);
    EXPECT_EQ(caller.text(), "ab\b \bcd\b \b");
    EXPECT_EQ(tap.text, "ab\b \bcd\b \b");
}

TEST_F(TermInputCaller, CallerScanCodeEndsTheLine) {
    caller.port.line.send_at(100 * kMs, std::string("hi\0\x48z", 5), 20 * kMs);
    get_cmdline();
    EXPECT_STREQ(session.cmdline, "HI");
    EXPECT_EQ(uint16_t(session.scan_code), 0x4800);
    EXPECT_EQ(session.key_source, 2);
}

TEST_F(TermInputCaller, BellsForAnOverlongLineGoToBothSides) {
    std::string typed(12, 'q');
    caller.port.line.send_at(100 * kMs, typed + "\r", 10 * kMs);
    input(session.cmdline, 10);
    EXPECT_EQ(std::string(session.cmdline), std::string(10, 'q'));
    EXPECT_EQ(caller.text(), std::string(10, 'q') + "\a\a");
    EXPECT_EQ(count_of(tap.text, "\a"), 2);
}

TEST_F(TermInputCaller, WaitKeypressReturnsACallersCtrlA) {
    caller.port.line.send_at(1 * kSec, "\x01");
    EXPECT_EQ(wait_keypress(), 1);
    EXPECT_EQ(session.key_source, 2);
    EXPECT_EQ(session.DUMP_USER, 0);
}

TEST_F(TermInputCaller, ForceEnterFromTheCaller) {
    caller.port.line.send_at(1 * kSec, "x\r");
    force_enter();
    std::string erase;
    for (int i = 0; i < 28; ++i) erase += " \b\b";
    EXPECT_EQ(caller.text(), " Press (Enter) to continue: " + erase);
}

TEST_F(TermInputCaller, LocalKeysComeFirst) {
    caller.port.line.send_now("r");
    keys_now({'l'});
    delay(10);
    EXPECT_EQ(inkey(), 'l');
    EXPECT_EQ(session.key_source, 1);
    EXPECT_EQ(getkey(), 0);
    EXPECT_EQ(inkey(), 'r');
    EXPECT_EQ(session.key_source, 2);
}

}  // namespace
