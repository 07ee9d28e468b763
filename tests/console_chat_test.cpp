// The sysop's chat (Alt-C): text both ways on both screens, line wrap,
// rub-out and line ends, the door's page back on both sides after Esc with
// the interrupted input going on, the minutes the caller is not charged for,
// the keyboard watchdog held and carrier still watched.
//
// The caller's screen is the kit's terminal fed with what the door sent; the
// local page is read at chosen moments through a tap on the BIOS keyboard:
// when the door reads Alt-C (before the chat), F10 (a key the chat passes to
// the sysop keys, which leave it alone: during the chat), and the first
// keyboard poll after Esc (the chat just over).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "clock/watchdog.h"
#include "console/console.h"
#include "dropfiles/pcboard_sys.h"
#include "pc/machine.h"
#include "pc/video.h"
#include "session/record.h"
#include "session/session.h"
#include "term/input.h"
#include "term/output.h"
#include "testkit/pcboard_images.h"
#include "testkit/runtime_fixture.h"
#include "testkit/screen.h"
#include "testkit/scripted_line.h"
#include "tests/session_blocks.h"
#include "tests/term_capture.h"

namespace {

using pcb_test::CurrentLayout;
using testing_pc::kMs;
using testing_pc::kSec;
using testing_pc::RuntimePc;
using testing_pc::ScriptedPort;
using testing_pc::Terminal;

constexpr uint16_t kAltC = 0x2E00;
constexpr uint16_t kF10 = 0x4400;
constexpr uint16_t kEscKey = 0x011B;
constexpr uint16_t kBackspaceKey = 0x0E08;
constexpr uint64_t kMinute = 60 * kSec;

// The local page at one moment.
struct Page {
    std::vector<std::string> rows;
    std::vector<uint8_t> attrs;
    int row = -1, col = -1;
    bool taken() const { return row >= 0; }
};

Page page_now() {
    const pc::Video& v = pc::machine().video();
    Page p;
    for (int r = 0; r < 25; ++r) p.rows.push_back(v.row_text(r));
    for (int r = 0; r < 23; ++r)
        for (int c = 0; c < 80; ++c) p.attrs.push_back(v.cell(r, c).attr);
    p.row = v.cursor_row();
    p.col = v.cursor_col();
    return p;
}

struct Snapshots {
    Page before, during, after;
    bool esc_read = false;
};
Snapshots shots;
Vector door_int16 = nullptr;

void keyboard_tap(Regs& r) {
    uint8_t function = r.ah;
    if (function == 0x01 && shots.esc_read && !shots.after.taken()) shots.after = page_now();
    door_int16(r);
    if (function != 0x00) return;
    if (r.ax == kAltC) shots.before = page_now();
    if (r.ax == kF10) shots.during = page_now();
    if (r.ax == kEscKey) shots.esc_read = true;
}

pc::DateTime at(int hour, int minute) {
    return {2026, 12, 22, 2, hour, minute, 0, 0};
}

CurrentLayout remote(char graphics) {
    CurrentLayout f;
    f.baud_rate = "9600";
    f.graphics = graphics;
    f.port = '1';
    return f;
}

// A virtual PC with a caller on COM1, for one case.
struct Rig {
    explicit Rig(pc::DateTime start = at(12, 0)) : pc(start), port(pc, 1) { shots = Snapshots{}; }
    // Opens a session on `f` and taps the keyboard.
    void open_in_run(const CurrentLayout& f) {
        pc.write_file("PCBOARD.SYS", pcb_test::image(f));
        char path[] = "pcboard.sys";
        open_door(path);
        door_int16 = vector_at(0x16);
        pc.machine().set_vector(0x16, keyboard_tap);
    }
    // The bytes sent to the caller up to `at_ns`.
    std::string sent_until(uint64_t at_ns) const {
        std::string s;
        for (const auto& b : port.line.received())
            if (b.at_ns <= at_ns) s += char(b.byte);
        return s;
    }
    RuntimePc pc;
    ScriptedPort port;
    SessionBlocks blocks;
};

TEST(ConsoleChat, BothWaysOnBothScreensThenThePageAndTheLineAreBack) {
    for (char graphics : {'Y', 'N'}) {
        SCOPED_TRACE(graphics);
        Rig rig;
        uint64_t t0 = rig.pc.now();
        rig.port.line.send_at(t0 + 1 * kSec, "Wil", 50 * kMs);
        rig.pc.key_at(t0 + 2 * kSec, kAltC);
        rig.pc.type_at(t0 + 3 * kSec, "Hello Wil\r");
        rig.port.line.send_at(t0 + 5 * kSec, "hi sysop", 50 * kMs);
        rig.pc.key_at(t0 + 7 * kSec, kF10);
        rig.pc.key_at(t0 + 8 * kSec, kEscKey);
        rig.port.line.send_at(t0 + 9 * kSec, "ma\r", 50 * kMs);
        char line[21] = {};
        ASSERT_EQ(rig.pc.run([&] {
            rig.open_in_run(remote(graphics));
            color(14);
            s_puts("Your name? ");
            color(3);
            int16_t lines = session.linenum;
            input(line, 20);
            EXPECT_EQ(session.linenum, lines) << "the chat's lines are not the door's";
            delay(500);  // the echo reaches the caller
        }),
                  -1);
        EXPECT_STREQ(line, "Wilma") << "the input goes on with what was typed before";
        ASSERT_TRUE(shots.before.taken() && shots.during.taken() && shots.after.taken());

        // During: the chat page on the local screen, the status rows kept.
        const Page& d = shots.during;
        EXPECT_EQ(d.rows[0].substr(0, 40), "Chat with the sysop  (Esc ends the chat)");
        EXPECT_EQ(d.rows[2].substr(0, 10), "Hello Wil ");
        EXPECT_EQ(d.rows[3].substr(0, 9), "hi sysop ");
        EXPECT_EQ(d.rows[24].substr(45, 10), "ALT-H=Help");
        EXPECT_EQ(d.row, 3);
        EXPECT_EQ(d.col, 8);
        if (graphics == 'Y') {
            EXPECT_EQ(d.attrs[2 * 80], 0x0E) << "the sysop's colour";
            EXPECT_EQ(d.attrs[3 * 80], 0x0B) << "the caller's colour";
        }
        // ... and on the caller's screen, without the sysop's hint.
        Terminal during;
        during.put(rig.sent_until(t0 + 7 * kSec + 500 * kMs));
        EXPECT_EQ(during.screen().row_trimmed(0), "Chat with the sysop");
        EXPECT_EQ(during.screen().row_trimmed(2), "Hello Wil");
        EXPECT_EQ(during.screen().row_trimmed(3), "hi sysop");
        EXPECT_EQ(during.screen().cursor_row, 3);
        EXPECT_EQ(during.screen().cursor_col, 8);
        if (graphics == 'Y') {
            EXPECT_EQ(during.screen().attr(2, 0), 0x0E);
            EXPECT_EQ(during.screen().attr(3, 0), 0x0B);
        }

        // After Esc: the local page as it was, cell by cell, cursor included.
        EXPECT_EQ(shots.after.rows, shots.before.rows);
        EXPECT_EQ(shots.after.attrs, shots.before.attrs);
        EXPECT_EQ(shots.after.row, shots.before.row);
        EXPECT_EQ(shots.after.col, shots.before.col);
        const int prompt_row = shots.before.row;
        EXPECT_EQ(shots.before.rows[prompt_row].substr(0, 15), "Your name? Wil ");

        // The caller's screen shows the door's page again, and the rest of
        // the line lands where the door left off.
        Terminal caller;
        caller.put(rig.port.line.received_text());
        const Page end = page_now();
        for (int r = 0; r < 23; ++r) {
            std::string local = end.rows[r];
            EXPECT_EQ(caller.screen().row_trimmed(r),
                      local.substr(0, local.find_last_not_of(' ') + 1))
                << "row " << r;
        }
        if (graphics == 'Y') {
            // In the door's colours, too.
            for (int r = 0; r < 23; ++r) {
                for (int c = 0; c < 80; ++c) {
                    if (end.rows[r][c] == ' ') continue;
                    EXPECT_EQ(caller.screen().attr(r, c), end.attrs[r * 80 + c])
                        << "row " << r << " column " << c;
                }
            }
        }
        EXPECT_EQ(caller.screen().row_trimmed(prompt_row).substr(0, 16), "Your name? Wilma");
        EXPECT_EQ(caller.screen().cursor_row, end.row);
        EXPECT_EQ(caller.screen().cursor_col, end.col);

        const std::string seen = rig.port.line.received_text();
        if (graphics == 'Y') {
            EXPECT_NE(seen.find(std::string(color_table[14]) + "H"), std::string::npos);
            EXPECT_NE(seen.find(std::string(color_table[11]) + "h"), std::string::npos);
        } else {
            EXPECT_EQ(seen.find('\x1b'), std::string::npos) << "no sequences for a plain caller";
        }
        EXPECT_EQ(seen.find("Esc ends"), std::string::npos);
        EXPECT_EQ(chat.chat_active, 0);
        EXPECT_EQ(watchdog.idle_hold, 0);
    }
}

TEST(ConsoleChat, WrapRubOutAndLineEnds) {
    Rig rig;
    uint64_t t0 = rig.pc.now();
    // 10 words of 8 letters and a blank: the 9th word is the one that does
    // not fit in 79 columns.
    std::string words;
    for (char c = 'a'; c < 'a' + 10; ++c) words += std::string(8, c) + " ";
    rig.pc.key_at(t0 + 1 * kSec, kAltC);
    rig.pc.type_at(t0 + 2 * kSec, words + "\r", 10 * kMs);
    // One word longer than a line breaks where the line is full.
    rig.port.line.send_at(t0 + 5 * kSec, std::string(85, 'z') + "\r", 10 * kMs);
    // Rub-out: the caller's BS and DEL, the sysop's Backspace key, and none
    // past the start of the line.
    rig.port.line.send_at(t0 + 8 * kSec,
                          "abc\x08\x7F"
                          "d\r\x7F\x7Fq\r",
                          50 * kMs);
    rig.pc.type_at(t0 + 10 * kSec, "xyz");
    rig.pc.key_at(t0 + 11 * kSec, kBackspaceKey);
    rig.pc.key_at(t0 + 11 * kSec + 100 * kMs, kBackspaceKey);
    rig.pc.type_at(t0 + 12 * kSec, "w\r");
    // CR LF is one line end; a terminal's cursor and function keys are no text.
    rig.port.line.send_at(t0 + 13 * kSec, "one\r\ntwo\x1b[A\x1b[1;5C\x1bOP!\x1bx\r", 50 * kMs);
    rig.pc.key_at(t0 + 15 * kSec, kF10);
    rig.pc.key_at(t0 + 16 * kSec, kEscKey);
    ASSERT_EQ(rig.pc.run([&] {
        rig.open_in_run(remote('Y'));
        EXPECT_EQ(sysop_key(kAltC), 1);
    }),
              -1);
    ASSERT_TRUE(shots.during.taken());
    const std::vector<std::string> expected = {
        "Chat with the sysop  (Esc ends the chat)",
        "",
        "aaaaaaaa bbbbbbbb cccccccc dddddddd eeeeeeee ffffffff gggggggg hhhhhhhh",
        "iiiiiiii jjjjjjjj",
        std::string(79, 'z'),
        "zzzzzz",
        "ad",
        "q",
        "xw",
        "one",
        "two!x",
        "",
    };
    Terminal caller;
    caller.put(rig.sent_until(t0 + 15 * kSec + 500 * kMs));
    for (size_t r = 0; r < expected.size(); ++r) {
        std::string local = shots.during.rows[r];
        local = local.substr(0, local.find_last_not_of(' ') + 1);
        EXPECT_EQ(local, expected[r]) << "local row " << r;
        if (r == 0) continue;  // the hint is the sysop's only
        EXPECT_EQ(caller.screen().row_trimmed(int(r)), expected[r]) << "caller row " << r;
    }
    EXPECT_EQ(caller.screen().row_trimmed(0), "Chat with the sysop");
}

// Ten minutes of chat in a session opened at 12:00 and closed at 12:13: three
// minutes charged, unless a fixed event at 12:20 comes first.
TEST(ConsoleChat, MinutesAtWriteBackLeaveTheChatOut) {
    struct Case {
        const char* name;
        int16_t min_left;
        std::string event_active, event_slide;
        int16_t left_at_close;
    } cases[] = {
        {"45 left", 45, " 0", " 0", 42},
        // The chat outlasts what the caller had: still 2 left after it.
        {"5 left", 5, " 0", " 0", 2},
        // The event's 20 minutes from the 12:00 logon: at 12:13, 7 to it.
        {"fixed event", 20, "-1", " 0", 7},
        // Half the chat would run past it: that half is charged.
        {"fixed event, partly", 15, "-1", " 0", 7},
        {"sliding event", 20, "-1", "-1", 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(at(12, 0));
        uint64_t t0 = rig.pc.now();
        CurrentLayout f = remote('Y');
        f.time_logged = "12:00";
        f.event_time = "12:20";
        f.event_active = c.event_active;
        f.event_slide = c.event_slide;
        rig.pc.key_at(t0 + 30 * kSec, kAltC);
        rig.pc.type_at(t0 + 40 * kSec, "one moment");
        // The sysop leaves the keyboard for the rest of the ten minutes.
        rig.pc.key_at(t0 + 10 * kMinute + 30 * kSec, kEscKey);
        // The caller is back before the door's own idle bell after the chat.
        rig.port.line.send_at(t0 + 12 * kMinute, "!");
        rig.port.line.send_at(t0 + 13 * kMinute, "\r");
        char line[21];
        uint64_t bells = rig.pc.machine().video().bells();
        ASSERT_EQ(rig.pc.run([&] {
            rig.open_in_run(f);
            session.min_left = c.min_left;
            input(line, 20);
            EXPECT_EQ(session.DUMP_USER, 0);
            close_door();
        }),
                  -1);
        EXPECT_EQ(session.keyboard_timeout, 0) << "no idle drop for the sysop's pause";
        EXPECT_EQ(session.time_expired, 0);
        EXPECT_EQ(rig.pc.machine().video().bells(), bells) << "no idle bell in the chat";
        std::string after = rig.pc.read_file(rig.pc.dir() / "PCBOARD.SYS");
        EXPECT_EQ(pcb_test::word_at(after, kPcbMinLeftAt), c.left_at_close);
    }
}

// With the local screen off (F9) the sysop still sees the chat; F9 in the
// chat is not taken, and after it the screen is off and blank as before.
TEST(ConsoleChat, ScreenOffShowsTheChatLocallyAndIsOffAgainAfter) {
    Rig rig;
    uint64_t t0 = rig.pc.now();
    rig.pc.key_at(t0 + 1 * kSec, 0x4300);  // F9: off
    rig.pc.key_at(t0 + 2 * kSec, kAltC);
    rig.pc.type_at(t0 + 3 * kSec, "still here");
    rig.pc.key_at(t0 + 4 * kSec, 0x4300);
    rig.pc.key_at(t0 + 5 * kSec, kF10);
    rig.pc.key_at(t0 + 6 * kSec, kEscKey);
    rig.port.line.send_at(t0 + 7 * kSec, "ok\r");
    char line[21];
    ASSERT_EQ(rig.pc.run([&] {
        rig.open_in_run(remote('Y'));
        s_puts("Your name? ");
        input(line, 20);
    }),
              -1);
    EXPECT_STREQ(line, "ok");
    ASSERT_TRUE(shots.during.taken());
    EXPECT_EQ(shots.during.rows[2].substr(0, 11), "still here ");
    EXPECT_EQ(session.display, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(session.dropfile_image), 2), " 0");
    EXPECT_EQ(rig.pc.screen_text(), std::string(24, '\n')) << "off and blank, status rows too";
}

TEST(ConsoleChat, CarrierLossEndsTheChatAndTheSession) {
    Rig rig;
    uint64_t t0 = rig.pc.now();
    rig.port.line.send_at(t0 + 1 * kSec, "ab");
    rig.pc.key_at(t0 + 2 * kSec, kAltC);
    rig.pc.type_at(t0 + 3 * kSec, "are you there?");
    rig.port.line.carrier_at(t0 + 6 * kMinute, false);
    char line[21];
    Page restored;
    ASSERT_EQ(rig.pc.run([&] {
        rig.open_in_run(remote('Y'));
        input(line, 20);
        restored = page_now();
        EXPECT_LT(rig.pc.now(), t0 + 6 * kMinute + 10 * kSec) << "seen at the watchdog's samples";
        int chat_clears = term_test::count_of(rig.port.line.received_text(), "\x1b[2J");
        close_door();
        EXPECT_EQ(term_test::count_of(rig.port.line.received_text(), "\x1b[2J"), chat_clears)
            << "a lost caller is not sent the page again";
    }),
              -1);
    EXPECT_STREQ(line, "ab");
    EXPECT_EQ(session.carrier_lost, 1);
    EXPECT_EQ(session.keyboard_timeout, 0) << "six minutes of chat were no idle caller";
    ASSERT_TRUE(shots.before.taken());
    for (int r = 0; r < 23; ++r)
        EXPECT_EQ(restored.rows[r], shots.before.rows[r]) << "the local page is back: row " << r;
    EXPECT_EQ(chat.chat_active, 0);
    EXPECT_EQ(watchdog.idle_hold, 0);
}

TEST(ConsoleChat, WorksWithEveryDropFileAndEndsAMarkSelection) {
    RuntimePc pc;
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        reset_runtime();
        term_test::term_session();
        session.GAP = kind == 1;
        session.WILDCAT = kind == 2;
        status.sysop_mark = 1;
        int16_t handled = -1;
        pc.key_at(pc.now() + 100 * kMs, kEscKey);
        ASSERT_EQ(pc.run([&] { handled = sysop_key(kAltC); }), -1);
        EXPECT_EQ(handled, 1);
        EXPECT_EQ(status.sysop_mark, 3);
        EXPECT_EQ(chat.chat_active, 0);
    }
}

}  // namespace
