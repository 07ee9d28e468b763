#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "clock/watchdog.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "serial/serial.h"
#include "session/record.h"
#include "term/display.h"
#include "term/input.h"
#include "testkit/runtime_fixture.h"
#include "testkit/scripted_line.h"
#include "tests/term_capture.h"

namespace {

using term_test::count_of;
using term_test::LocalTap;
using testing_pc::kMs;
using testing_pc::kSec;
using testing_pc::RuntimePc;

const std::string kPrompt = "More:  (Enter) or (Y)es, (N)o, (NS)nonstop? ";

// "Line 1\r\n" ... "Line n\r\n".
std::string numbered_lines(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "Line " + std::to_string(i) + "\r\n";
    return s;
}

class TermDisplay : public ::testing::Test {
   protected:
    void SetUp() override {
        term_test::term_session();
        session.file_buffer = buffer_;
    }
    // An answer typed at the prompt, well after the page has reached it: a
    // key that arrived during the display would be taken by its per-byte
    // key check instead.
    void answer_at(uint64_t at, const std::string& text) { pc.type_at(at, text, 10 * kMs); }
    // What the local screen was sent from the first byte of the file on.
    std::string shown() const { return tap.text.substr(2); }

    RuntimePc pc;
    LocalTap tap;
    uint8_t buffer_[2048] = {};
};

TEST_F(TermDisplay, PagesOf23LinesWithPromptsAfter23And46) {
    pc.write_file("FIFTY.TXT", numbered_lines(50));
    answer_at(10 * kSec, "\r");
    answer_at(20 * kSec, "y\r");
    EXPECT_EQ(display_file("FIFTY.TXT"), 0);
    ASSERT_EQ(count_of(tap.text, kPrompt), 2);
    std::string out = tap.text;
    EXPECT_EQ(out.substr(0, 2), "\r\n");
    size_t first = out.find(kPrompt);
    size_t second = out.find(kPrompt, first + 1);
    EXPECT_EQ(out.substr(2, first - 2), numbered_lines(23));
    EXPECT_NE(out.find("Line 46\r\n" + kPrompt), std::string::npos);
    EXPECT_EQ(out.find("Line 47"), out.find(kPrompt, second) + kPrompt.size() + 1 + 3 * 62);
    EXPECT_EQ(out.substr(out.size() - 9), "Line 50\r\n");
    EXPECT_EQ(session.cmdline[0], 0);
}

TEST_F(TermDisplay, PromptAnswers) {
    struct Case {
        const char* answer;
        bool rest_shown;
        int prompts;
    } cases[] = {
        {"ns\r", true, 1}, {"NS\r", true, 1},  {"\r", true, 2},     {"Y\r", true, 2},
        {"n\r", false, 1}, {"No\r", false, 1}, {" NS\r", false, 1}, {"X N\r", true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("answer ") + c.answer);
        reset_runtime();
        SetUp();
        tap.clear();
        pc.write_file("FIFTY.TXT", numbered_lines(50));
        answer_at(pc.now() + 10 * kSec, c.answer);
        answer_at(pc.now() + 30 * kSec, "\r");  // for a second prompt, if one comes
        EXPECT_EQ(display_file("FIFTY.TXT"), 0);
        EXPECT_EQ(count_of(tap.text, kPrompt), c.prompts);
        EXPECT_EQ(tap.text.find("Line 24") != std::string::npos, c.rest_shown);
        EXPECT_EQ(tap.text.find("Line 50\r\n") != std::string::npos, c.rest_shown);
        // Erased: the answer's length plus 61 backspace steps.
        std::string typed = c.answer;
        typed.pop_back();
        std::string erase;
        for (size_t i = 0; i < typed.size() + 61; ++i) erase += "\b \b";
        EXPECT_NE(tap.text.find(kPrompt + typed + erase), std::string::npos);
        EXPECT_EQ(session.cmdline[0], 0);
        // Let the unused answer arrive and take it away.
        delay(40000);
        while (pc.machine().keyboard().count()) pc.machine().keyboard().pop();
    }
}

TEST_F(TermDisplay, NonstopTypedAhead) {
    pc.write_file("FIFTY.TXT", numbered_lines(50));
    std::strcpy(session.cmdline, "R;NS");
    ASSERT_EQ(get_nextpar(), 1);
    ASSERT_STREQ(session.par, "R");
    EXPECT_EQ(display_file("FIFTY.TXT"), 0);
    EXPECT_EQ(count_of(tap.text, kPrompt), 0);
    EXPECT_EQ(shown(), numbered_lines(50));
    EXPECT_EQ(session.cmdline[0], 0);
}

TEST_F(TermDisplay, OtherParameterTypedAheadKeepsPaging) {
    pc.write_file("FIFTY.TXT", numbered_lines(30));
    std::strcpy(session.cmdline, "R;N");
    ASSERT_EQ(get_nextpar(), 1);
    answer_at(10 * kSec, "\r");
    EXPECT_EQ(display_file("FIFTY.TXT"), 0);
    EXPECT_EQ(count_of(tap.text, kPrompt), 1);
}

TEST_F(TermDisplay, NoPagingWithPageLengthZero) {
    session.page_length = 0;
    pc.write_file("LONG.TXT", numbered_lines(400));
    EXPECT_EQ(display_file("LONG.TXT"), 0);
    EXPECT_EQ(count_of(tap.text, "More:"), 0);
    EXPECT_EQ(shown(), numbered_lines(400));
}

TEST_F(TermDisplay, ShownOnceAcrossTheBlockBoundary) {
    session.page_length = 0;
    std::string file;
    for (int i = 0; i < 2010; ++i) file += char(i % 7 == 3 ? '\t' : 'a' + i % 26);
    pc.write_file("BLOCK.TXT", file);
    std::string want = file;
    for (char& c : want)
        if (c == '\t') c = ' ';
    EXPECT_EQ(display_file("BLOCK.TXT"), 0);
    EXPECT_EQ(shown(), want);
    // Pieces of at most 254 bytes; each new piece is s_putstd's own call.
}

TEST_F(TermDisplay, ShownOnceWithPagingAcrossManyBlocks) {
    // Long lines push the staging line through its wrap many times.
    std::string file;
    for (int i = 0; i < 60; ++i) file += std::string(300, char('A' + i % 26)) + "\r\n";
    pc.write_file("WIDE.TXT", file);
    std::strcpy(session.cmdline, "NS");
    EXPECT_EQ(display_file("WIDE.TXT"), 0);
    EXPECT_EQ(shown(), file);
}

TEST_F(TermDisplay, PageEndingExactlyAtByte2000) {
    // Page 1: 23 lines of 80 characters (1886 bytes). Page 2: 22 empty lines
    // and one of 68 characters whose LF is byte 2000, the last of the block.
    std::string file;
    for (int i = 0; i < 23; ++i) file += std::string(80, char('a' + i)) + "\r\n";
    for (int i = 0; i < 22; ++i) file += "\r\n";
    file += std::string(68, 'Z') + "\r\n";
    ASSERT_EQ(file.size(), 2000u);
    file += "AFTER\r\n";
    pc.write_file("EDGE.TXT", file);
    answer_at(10 * kSec, "\r");
    answer_at(20 * kSec, "\r");
    EXPECT_EQ(display_file("EDGE.TXT"), 0);
    ASSERT_EQ(count_of(tap.text, kPrompt), 2);
    size_t first = tap.text.find(kPrompt);
    size_t second = tap.text.find(kPrompt, first + 1);
    EXPECT_EQ(tap.text.substr(2, first - 2), file.substr(0, 1886));
    std::string erase;
    for (int i = 0; i < 61; ++i) erase += "\b \b";
    size_t page2 = first + kPrompt.size() + erase.size();
    EXPECT_EQ(tap.text.substr(page2, second - page2), file.substr(1886, 2000 - 1886));
    EXPECT_EQ(tap.text.substr(second + kPrompt.size() + erase.size()), "AFTER\r\n");
}

TEST_F(TermDisplay, LineCountOfLongLines) {
    struct Case {
        int length;
        const char* last_before_prompt;
    } cases[] = {
        {10, "s22\r\n"}, {80, "s22\r\n"}, {81, "s21\r\n"}, {100, "s21\r\n"}, {163, "s20\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        reset_runtime();
        SetUp();
        tap.clear();
        std::string file = std::string(size_t(c.length), '#') + "\r\n";
        for (int i = 1; i <= 30; ++i) file += "s" + std::to_string(i) + "\r\n";
        pc.write_file("LONG.TXT", file);
        answer_at(pc.now() + 10 * kSec, "n\r");
        EXPECT_EQ(display_file("LONG.TXT"), 0);
        size_t at = tap.text.find(kPrompt);
        ASSERT_NE(at, std::string::npos);
        std::string before = tap.text.substr(0, at);
        EXPECT_EQ(before.substr(before.size() - std::strlen(c.last_before_prompt)),
                  c.last_before_prompt);
    }
}

TEST_F(TermDisplay, LocalCtrlKStopsTheDisplayAndTheNextStartsNormally) {
    pc.write_file("FIFTY.TXT", numbered_lines(50));
    pc.write_file("SMALL.TXT", "one\r\ntwo\r\n");
    // Enter at the first prompt, then a key and Ctrl-K already waiting.
    pc.key_at(10 * kSec, '\r');
    pc.key_at(10 * kSec, 'a');
    pc.key_at(10 * kSec, 0x0B);
    EXPECT_EQ(display_file("FIFTY.TXT"), 0);
    EXPECT_NE(tap.text.find("Line 23\r\n" + kPrompt), std::string::npos);
    EXPECT_EQ(tap.text.find("Line 24"), std::string::npos);
    EXPECT_EQ(session.abort_output, 0);
    tap.clear();
    EXPECT_EQ(display_file("SMALL.TXT"), 0);
    EXPECT_EQ(tap.text, "\r\none\r\ntwo\r\n");
}

TEST_F(TermDisplay, TimeRunningOutStopsAfterTheBlock) {
    session.page_length = 0;
    session.time_credit = -121;
    pc.write_file("LONG.TXT", std::string(4500, 'x'));
    display_file("LONG.TXT");
    EXPECT_EQ(session.time_expired, 1);
    EXPECT_EQ(tap.text.size(), 2u + 2000u) << "the line end, then the first block only";
}

TEST_F(TermDisplay, ShowingAFileIsActivity) {
    // A long display must not count as an idle caller.
    pc.write_file("SMALL.TXT", "hello\r\n");
    watchdog.idle_minutes = 4;
    watchdog.second_count = 30;
    display_file("SMALL.TXT");
    EXPECT_EQ(watchdog.idle_minutes, 0);
    EXPECT_EQ(watchdog.second_count, 0);
}

TEST_F(TermDisplay, CallersCtrlKStopsALongDisplayAtLineSpeed) {
    testing_pc::ScriptedPort port(pc, 1, pc::Uart::k16550A, 2400);
    session.port = 1;
    session.local = 0;
    sio_open(1);
    session.page_length = 0;
    // Far more than the transmit queue holds, so the display waits on the line.
    pc.write_file("LONG.TXT", numbered_lines(1500));
    port.line.send_at(pc.now() + 2 * kSec, "\x0b");
    EXPECT_EQ(display_file("LONG.TXT"), 0);
    EXPECT_EQ(session.abort_output, 0) << "cleared for the next display";
    EXPECT_EQ(tap.text.find("Line 1500"), std::string::npos);
    delay(1000);
    // Two seconds at 240 characters a second, and what the UART held.
    EXPECT_LT(port.line.received().size(), 600u);
    sio_close();
}

TEST_F(TermDisplay, AbortFlagStopsBeforeTheFirstByte) {
    pc.write_file("SMALL.TXT", "one\r\ntwo\r\n");
    session.abort_output = 1;
    EXPECT_EQ(display_file("SMALL.TXT"), 0);
    EXPECT_EQ(tap.text, "\r\n");
    EXPECT_EQ(session.abort_output, 0);
}

TEST_F(TermDisplay, DropDuringThePromptEndsTheDisplay) {
    struct DropAt : pc::EventSource {
        void advance(pc::Machine&, uint64_t now) override {
            if (now >= 20 * kSec) session.DUMP_USER = 1;
        }
        Due due() const override { return every_look(next_event_ns()); }
        uint64_t next_event_ns() const { return session.DUMP_USER ? pc::kNever : 20 * kSec; }
    } drop;
    pc.machine().add_source(&drop);
    pc.write_file("FIFTY.TXT", numbered_lines(50));
    EXPECT_EQ(display_file("FIFTY.TXT"), 0);
    pc.machine().remove_source(&drop);
    EXPECT_GE(pc.now(), 20 * kSec);
    EXPECT_EQ(count_of(tap.text, kPrompt), 1);
    EXPECT_EQ(tap.text.find("Line 24"), std::string::npos);
}

TEST_F(TermDisplay, MissingFile) {
    std::strcpy(session.cmdline, "A;B");
    EXPECT_EQ(display_file("NOSUCH.QRT"), 1);
    EXPECT_EQ(tap.text, "\r\n\a\r\nERROR: Unable to open: NOSUCH.QRT");
    EXPECT_EQ(session.cmdline[0], 0);
}

TEST_F(TermDisplay, ReadOnlyFileIsReportedLikeAMissingOne) {
    auto path = pc.write_file("LOCKED.QRT", "secret\r\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    EXPECT_EQ(display_file("LOCKED.QRT"), 1);
    EXPECT_EQ(tap.text, "\r\n\a\r\nERROR: Unable to open: LOCKED.QRT");
}

TEST_F(TermDisplay, MissingFileWithTheDoorsOwnMessage) {
    std::strcpy(session.error_msg11, "Screen not available.\r\n");
    EXPECT_EQ(display_file("NOSUCH.QRT"), 1);
    EXPECT_EQ(tap.text, "\r\nScreen not available.\r\n");
}

TEST_F(TermDisplay, EmptyFileShowsOnlyTheLineEnd) {
    pc.write_file("EMPTY.TXT", "");
    int16_t before = session.linenum;
    EXPECT_EQ(display_file("EMPTY.TXT"), 0);
    EXPECT_EQ(tap.text, "\r\n");
    EXPECT_EQ(session.linenum, before + 1);
}

TEST_F(TermDisplay, FileBytesGoThroughTheConsoleDriver) {
    pc.write_file("ANSI.TXT", "\x1b[1;31mRed\x1b[0m\r\n");
    EXPECT_EQ(display_file("ANSI.TXT"), 0);
    EXPECT_EQ(tap.dos, "\x1b[1;31mRed\x1b[0m\r\n");
}

class TermDisplayCaller : public TermDisplay {
   protected:
    term_test::Caller caller{pc};
};

TEST_F(TermDisplayCaller, CallerGetsTheFileByteForByteAcrossTheBlockBoundary) {
    session.page_length = 0;
    std::string file;
    for (int i = 0; i < 2010; ++i) file += char(i % 13 == 5 ? '\t' : 'A' + i % 26);
    pc.write_file("BLOCK.TXT", file);
    for (char& c : file)
        if (c == '\t') c = ' ';
    EXPECT_EQ(display_file("BLOCK.TXT"), 0);
    EXPECT_EQ(caller.text(), "\r\n" + file);
}

TEST_F(TermDisplayCaller, PromptReachesTheCallerBeforeByte2001) {
    std::string file;
    for (int i = 0; i < 23; ++i) file += std::string(80, char('a' + i)) + "\r\n";
    for (int i = 0; i < 22; ++i) file += "\r\n";
    file += std::string(68, 'Z') + "\r\n";
    file += "AFTER\r\n";
    pc.write_file("EDGE.TXT", file);
    caller.port.line.send_at(10 * kSec, "\r");
    caller.port.line.send_at(20 * kSec, "\r");
    EXPECT_EQ(display_file("EDGE.TXT"), 0);
    std::string erase;
    for (int i = 0; i < 61; ++i) erase += "\b \b";
    EXPECT_EQ(caller.text(), "\r\n" + file.substr(0, 1886) + kPrompt + erase +
                                 file.substr(1886, 114) + kPrompt + erase + "AFTER\r\n");
}

TEST_F(TermDisplayCaller, CallersCtrlKStopsTheDisplay) {
    pc.write_file("FIFTY.TXT", numbered_lines(50));
    caller.port.line.send_at(10 * kSec, "\r");
    caller.port.line.send_at(10 * kSec + 50 * kMs, "\x0b");
    EXPECT_EQ(display_file("FIFTY.TXT"), 0);
    EXPECT_EQ(session.abort_output, 0);
    std::string sent = caller.text();
    EXPECT_NE(sent.find("Line 23\r\n" + kPrompt), std::string::npos);
    EXPECT_EQ(sent.find("Line 50"), std::string::npos);
}

TEST_F(TermDisplayCaller, CallerAnswersThePrompt) {
    pc.write_file("FIFTY.TXT", numbered_lines(50));
    caller.port.line.send_at(10 * kSec, "ns\r", 20 * kMs);
    EXPECT_EQ(display_file("FIFTY.TXT"), 0);
    std::string sent = caller.text();
    EXPECT_EQ(count_of(sent, kPrompt), 1);
    EXPECT_NE(sent.find(kPrompt + "ns"), std::string::npos);
    EXPECT_EQ(sent.substr(sent.size() - 9), "Line 50\r\n");
}

}  // namespace
