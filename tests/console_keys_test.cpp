// The sysop key dispatcher: which key does what with which drop file, the
// mark selection that any other key ends, and the keys in the line editor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "console/console.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "session/record.h"
#include "session/session.h"
#include "term/input.h"
#include "testkit/pcboard_images.h"
#include "testkit/runtime_fixture.h"
#include "testkit/scripted_line.h"
#include "tests/session_blocks.h"
#include "tests/term_capture.h"

namespace {

using testing_pc::kMs;
using testing_pc::kSec;
using testing_pc::RuntimePc;
using testing_pc::ScriptedPort;

constexpr uint16_t kF1 = 0x3B00, kF2 = 0x3C00, kF3 = 0x3D00, kF4 = 0x3E00, kF6 = 0x4000,
                   kF7 = 0x4100, kF8 = 0x4200, kF9 = 0x4300, kF10 = 0x4400;
constexpr uint16_t kAltH = 0x2300, kAltN = 0x3100, kAltX = 0x2D00;
constexpr uint16_t kUp = 0x4800, kDown = 0x5000, kLeft = 0x4B00, kRight = 0x4D00;

enum class Kind { pcboard, gap, wildcat };

struct Effects {
    int16_t printer, pagebell, callalarm, display, sysop_exit, status_page, sysop_mark;
};

struct KeyCase {
    const char* name;
    uint16_t code;
    Kind kind;
    int16_t handled;
    Effects after;  // from printer 0, pagebell 0, callalarm 0, display 1, page 1, mark 1
};

// What every key leaves when it does nothing but end the mark selection.
constexpr Effects kNothing = {0, 0, 0, 1, 0, 1, 3};

class ConsoleKeys : public ::testing::Test {
   protected:
    void SetUp() override { start(Kind::pcboard); }
    void start(Kind kind) {
        reset_runtime();
        term_test::term_session();
        std::memset(image_, ' ', sizeof image_);
        session.dropfile_image = image_;
        session.text_dropfile = kind == Kind::pcboard ? 0 : 1;
        session.PCB = kind == Kind::pcboard;
        session.GAP = kind == Kind::gap;
        session.WILDCAT = kind == Kind::wildcat;
        status.sysop_mark = 1;
    }
    RuntimePc pc;
    uint8_t image_[128];
};

TEST_F(ConsoleKeys, DispatchByKeyAndDropFile) {
    const KeyCase cases[] = {
        {"F8", kF8, Kind::pcboard, 1, {0, 0, 0, 1, 1, 1, 1}},
        {"F8 GAP", kF8, Kind::gap, 1, {0, 0, 0, 1, 1, 1, 1}},
        {"F9", kF9, Kind::pcboard, 1, {0, 0, 0, 0, 0, 1, 1}},
        {"F9 Wildcat", kF9, Kind::wildcat, 1, {0, 0, 0, 0, 0, 1, 1}},
        {"Alt-H", kAltH, Kind::pcboard, 1, {0, 0, 0, 1, 0, 2, 3}},
        {"Alt-H GAP", kAltH, Kind::gap, 1, {0, 0, 0, 1, 0, 2, 3}},
        {"Alt-H Wildcat", kAltH, Kind::wildcat, 1, {0, 0, 0, 1, 0, 2, 3}},
        {"Alt-X", kAltX, Kind::pcboard, 1, {0, 0, 0, 1, 0, 1, 1}},
        {"Alt-N", kAltN, Kind::pcboard, 1, {0, 0, 0, 1, 0, 1, 0}},
        {"F3", kF3, Kind::pcboard, 1, {1, 0, 0, 1, 0, 1, 3}},
        {"F7", kF7, Kind::pcboard, 1, {0, 0, 1, 1, 0, 1, 3}},
        {"F4", kF4, Kind::pcboard, 1, {0, 1, 0, 1, 0, 1, 3}},
        {"Alt-X GAP", kAltX, Kind::gap, 0, kNothing},
        {"Alt-N Wildcat", kAltN, Kind::wildcat, 0, kNothing},
        {"F3 Wildcat", kF3, Kind::wildcat, 0, kNothing},
        {"F7 GAP", kF7, Kind::gap, 0, kNothing},
        {"F4 Wildcat", kF4, Kind::wildcat, 0, kNothing},
        {"F1", kF1, Kind::pcboard, 0, kNothing},
        {"F2", kF2, Kind::pcboard, 0, kNothing},
        {"F6", kF6, Kind::pcboard, 0, kNothing},
        {"F10", kF10, Kind::pcboard, 0, kNothing},
        {"Up", kUp, Kind::pcboard, 0, kNothing},
        {"Down", kDown, Kind::pcboard, 0, kNothing},
        {"Left", kLeft, Kind::pcboard, 0, kNothing},
        {"Right", kRight, Kind::pcboard, 0, kNothing},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.kind);
        int16_t handled = -1;
        ASSERT_EQ(pc.run([&] { handled = sysop_key(c.code); }), -1);
        EXPECT_EQ(handled, c.handled);
        const Effects& e = c.after;
        EXPECT_EQ(session.printer, e.printer);
        EXPECT_EQ(session.pagebell, e.pagebell);
        EXPECT_EQ(session.callalarm, e.callalarm);
        EXPECT_EQ(session.display, e.display);
        EXPECT_EQ(session.sysop_exit, e.sysop_exit);
        EXPECT_EQ(session.DUMP_USER, e.sysop_exit);
        EXPECT_EQ(status.status_page, e.status_page);
        EXPECT_EQ(status.sysop_mark, e.sysop_mark);
    }
    // The table starts every key with the mark at 1; Alt-X must set it, not
    // merely leave it.
    start(Kind::pcboard);
    status.sysop_mark = 0;
    ASSERT_EQ(pc.run([] { sysop_key(kAltX); }), -1);
    EXPECT_EQ(status.sysop_mark, 1);
}

TEST_F(ConsoleKeys, UnhandledKeysEndTheLineAsEnter) {
    struct Case {
        const char* name;
        uint16_t key;
        Kind kind;
    } cases[] = {{"F1", kF1, Kind::pcboard},
                 {"Up", kUp, Kind::pcboard},
                 {"F3 with CALLINFO.BBS", kF3, Kind::wildcat}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.kind);
        pc.type_at(pc.now() + 10 * kMs, "ab");
        pc.key_at(pc.now() + 200 * kMs, c.key);
        pc.type_at(pc.now() + 400 * kMs, "cd\r");
        char line[21];
        ASSERT_EQ(pc.run([&] { input(line, 20); }), -1);
        EXPECT_STREQ(line, "ab");
        EXPECT_EQ(session.printer, 0);
        delay(1000);
        while (pc.machine().keyboard().count()) pc.machine().keyboard().pop();
    }
}

TEST_F(ConsoleKeys, ScreenKeyActsInTheLineEditorWithAnyDropFile) {
    start(Kind::wildcat);
    pc.type_at(pc.now() + 10 * kMs, "ab");
    pc.key_at(pc.now() + 200 * kMs, kF9);
    pc.type_at(pc.now() + 400 * kMs, "cd\r");
    char line[21];
    ASSERT_EQ(pc.run([&] { input(line, 20); }), -1);
    EXPECT_STREQ(line, "abcd") << "the key itself is not added to the line";
    EXPECT_EQ(session.display, 0);
}

TEST_F(ConsoleKeys, ExitKeyDuringInputSendsTheCallerBack) {
    reset_runtime();
    SessionBlocks blocks;
    ScriptedPort port(pc, 1);
    pcb_test::CurrentLayout f;
    f.baud_rate = "9600";
    f.graphics = 'N';
    f.port = '1';
    pc.write_file("PCBOARD.SYS", pcb_test::image(f));
    pc.type_at(pc.now() + 100 * kMs, "ab");
    pc.key_at(pc.now() + 300 * kMs, kF8);
    pc.type_at(pc.now() + 500 * kMs, "cd\r");
    char line[21];
    ASSERT_EQ(pc.run([&] {
        char path[] = "pcboard.sys";
        open_door(path);
        input(line, 20);
        EXPECT_STREQ(line, "ab") << "input returns at its next pass";
        EXPECT_EQ(session.sysop_exit, 1);
        EXPECT_EQ(session.DUMP_USER, 1);
        close_door();
    }),
              -1);
    std::string seen = port.line.received_text();
    EXPECT_NE(seen.find("ab\r\n\r\n\aSysop has requested your return to the board..."),
              std::string::npos)
        << seen;
    EXPECT_EQ(seen.find("cd"), std::string::npos) << "nothing is read after the key";
    EXPECT_EQ(session.option, 3);
}

}  // namespace
