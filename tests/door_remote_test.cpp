// The closed-door program with a caller on COM1 (the UART model and a
// scripted caller): what the caller receives, and the carrier cases.
#include <gtest/gtest.h>
#include <tarnwell/door.h>

#include <string>
#include <vector>

#include "dropfiles/pcboard_sys.h"
#include "session/record.h"
#include "term/output.h"
#include "testkit/door_runner.h"
#include "testkit/pcboard_images.h"
#include "testkit/runtime_fixture.h"
#include "testkit/scripted_line.h"
#include "tests/session_blocks.h"

using pcb_test::CurrentLayout;
using testing_pc::kMs;
using testing_pc::kSec;
using testing_pc::RuntimePc;
using testing_pc::ScriptedPort;

namespace {

using door_test::last_line;
using door_test::run_door;

constexpr const char* kLogoff = "Now UNFORTUNATELY back to the BBS..";

CurrentLayout remote_caller(char graphics) {
    CurrentLayout f;
    f.graphics = graphics;
    f.bps_open = "38400";
    f.baud_rate = "28800";
    f.port = '1';
    return f;
}

// The door let DTR go after `at_ns` (the caller was gone by then).
bool dtr_dropped_after(const testing_pc::ScriptedLine& line, uint64_t at_ns) {
    for (const auto& change : line.dtr_history())
        if (!change.on && change.at_ns > at_ns) return true;
    return false;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// When the first byte of `text` reached the caller.
uint64_t time_of(const testing_pc::ScriptedLine& line, const std::string& text) {
    std::string all = line.received_text();
    size_t at = all.find(text);
    return at == std::string::npos ? 0 : line.received()[at].at_ns;
}

TEST(DoorRemote, CallerSeesTheirScreenThenTheLogoffLast) {
    struct Case {
        char graphics;
        const char* screen;
        std::string tail;
    } cases[] = {
        {'Y', "GRAPHICS DOOR", std::string("\x1b[2J\x1b[H\r\n") + color_table[13] + kLogoff},
        {'N', "PLAIN DOOR", std::string("\f\r\n") + kLogoff},
    };
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        ScriptedPort com1(pc, 1, pc::Uart::k16550A, 0);
        pc.write_file("PCBOARD.SYS", pcb_test::image(remote_caller(c.graphics)));
        pc.write_file("DOORG.QRT", "\x1b[1;31;40mGRAPHICS DOOR\x1b[0m\r\n");
        pc.write_file("DOOR.QRT", "PLAIN DOOR\r\n");
        uint64_t start = pc.now();
        EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 0) << c.graphics;

        std::string got = com1.line.received_text();
        EXPECT_NE(got.find(c.screen), std::string::npos) << c.graphics;
        EXPECT_TRUE(ends_with(got, c.tail)) << c.graphics << ": " << testing::PrintToString(got);
        EXPECT_LT(time_of(com1.line, c.screen) - start, 1 * kSec);
        EXPECT_GE(time_of(com1.line, kLogoff) - start, 12 * kSec) << "the screen stays 12 seconds";
        EXPECT_EQ(last_line(pc), kLogoff);
        EXPECT_EQ(session.option, 0);
    }
}

TEST(DoorRemote, CarrierLostDuringTheWait) {
    RuntimePc pc;
    SessionBlocks blocks;
    ScriptedPort com1(pc, 1, pc::Uart::k16550A, 0);
    pc.write_file("PCBOARD.SYS", pcb_test::image(remote_caller('Y')));
    pc.write_file("DOORG.QRT", "GRAPHICS DOOR\r\n");
    com1.line.carrier_at(2 * kSec, false);
    uint64_t start = pc.now();
    EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 0);
    // Ten carrier-less samples half a second apart, then the 3 s hang-up;
    // the rest of the showing time is not waited out.
    EXPECT_GE(pc.now() - start, 9 * kSec) << "the carrier is debounced and the modem hung up";
    EXPECT_LT(pc.now() - start, 12 * kSec) << "the wait ends with the session";
    EXPECT_EQ(session.carrier_lost, 1);
    EXPECT_EQ(session.option, 1);
    EXPECT_EQ(last_line(pc), "CARRIER LOST!!");
    std::string got = com1.line.received_text();
    EXPECT_NE(got.find("GRAPHICS DOOR"), std::string::npos);
    EXPECT_TRUE(ends_with(got, "ATH1\r")) << testing::PrintToString(got);
    EXPECT_EQ(got.find("CARRIER"), std::string::npos) << "reported on the local screen only";
    EXPECT_TRUE(dtr_dropped_after(com1.line, start + 2 * kSec)) << "hung up";
}

TEST(DoorRemote, ALineWithoutAModemEndsAtOnceWhenTheCallerGoes) {
    RuntimePc pc;
    SessionBlocks blocks;
    ScriptedPort com1(pc, 1, pc::Uart::k16550A, 0);
    com1.line.set_modem(false);
    pc.write_file("PCBOARD.SYS", pcb_test::image(remote_caller('Y')));
    pc.write_file("DOORG.QRT", "GRAPHICS DOOR\r\n");
    com1.line.carrier_at(2 * kSec, false);
    uint64_t start = pc.now();
    EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 0);
    EXPECT_LT(pc.now() - start, 2 * kSec + 500 * kMs) << "no debounce, no hang-up waits";
    EXPECT_EQ(session.carrier_lost, 1);
    EXPECT_EQ(last_line(pc), "CARRIER LOST!!");
    std::string got = com1.line.received_text();
    EXPECT_EQ(got.find("ATH1"), std::string::npos) << "no modem to command";
    EXPECT_TRUE(dtr_dropped_after(com1.line, start + 2 * kSec)) << "the line is let go";
}

TEST(DoorRemote, NoCarrierAtOpen) {
    RuntimePc pc;
    SessionBlocks blocks;
    ScriptedPort com1(pc, 1, pc::Uart::k16550A, 0);
    com1.line.set_carrier(false);
    pc.write_file("PCBOARD.SYS", pcb_test::image(remote_caller('Y')));
    pc.write_file("DOORG.QRT", "GRAPHICS DOOR\r\n");
    EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 1);
    EXPECT_EQ(pc.screen_text().find("GRAPHICS DOOR"), std::string::npos);
    EXPECT_EQ(last_line(pc), "CARRIER LOST!!");
    EXPECT_EQ(com1.line.received_text(), "");
}

TEST(DoorRemote, NoArgumentSendsNothingToTheLine) {
    RuntimePc pc;
    SessionBlocks blocks;
    ScriptedPort com1(pc, 1, pc::Uart::k16550A, 0);
    EXPECT_EQ(run_door(pc, {"tarnwell"}), 1);
    EXPECT_EQ(pc.row_trimmed(1), "ERROR: Unable to open:");
    EXPECT_EQ(com1.line.received_text(), "");
}

TEST(DoorRemote, KeyboardTimeoutIsNotCheckedDuringTheShortWait) {
    // Twelve seconds are far from the five idle minutes: a quiet caller
    // still ends normally, and the write-back records the minutes left.
    RuntimePc pc;
    SessionBlocks blocks;
    ScriptedPort com1(pc, 1, pc::Uart::k16550A, 0);
    pc.write_file("PCBOARD.SYS", pcb_test::image(remote_caller('N')));
    pc.write_file("DOOR.QRT", "PLAIN DOOR\r\n");
    EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 0);
    EXPECT_EQ(session.keyboard_timeout, 0);
    std::string written = RuntimePc::read_file(pc.dir() / "PCBOARD.SYS");
    EXPECT_EQ(pcb_test::word_at(written, kPcbMinLeftAt), 45);
}

// A caller who holds the screen with XOFF and sends nothing more is dropped
// by the keyboard time-out, and is charged the minutes the session took.
TEST(DoorRemote, AHeldSessionIsChargedItsMinutes) {
    for (uint32_t bps : {0u, 2400u}) {
        SCOPED_TRACE(bps);
        RuntimePc pc;
        SessionBlocks blocks;
        ScriptedPort com1(pc, 1, pc::Uart::k16550A, bps);
        pc.write_file("PCBOARD.SYS", pcb_test::image(remote_caller('Y')));
        pc.write_file("DOORG.QRT", std::string(3000, 'x') + "\r\n");
        com1.line.send_at(bps ? 500 * kMs : 0, "\x13");
        uint64_t start = pc.now();
        EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 0);
        EXPECT_EQ(session.keyboard_timeout, 1);
        EXPECT_EQ(session.option, 2) << "the logoff text says why it ended";
        int minutes = int((pc.now() - start) / (60 * kSec));
        std::string written = RuntimePc::read_file(pc.dir() / "PCBOARD.SYS");
        int16_t left = pcb_test::word_at(written, kPcbMinLeftAt);
        EXPECT_TRUE(left == 45 - minutes || left == 45 - minutes - 1)
            << left << " left after " << (pc.now() - start) / kSec << " s";
    }
}

}  // namespace
