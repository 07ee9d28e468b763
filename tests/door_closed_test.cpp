// The closed-door program from start to exit: the screen for each kind of
// caller, its fixed showing time, the logoff text, and the exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "door/door.h"
#include "dropfiles/pcboard_sys.h"
#include "pc/machine.h"
#include "pc/video.h"
#include "session/record.h"
#include "testkit/door_runner.h"
#include "testkit/pcboard_images.h"
#include "testkit/runtime_fixture.h"
#include "tests/serial_fake_uart.h"
#include "tests/session_blocks.h"

using pcb_test::CurrentLayout;
using testing_pc::kMs;
using testing_pc::kSec;
using testing_pc::RuntimePc;

namespace {

using door_test::last_line;
using door_test::run_door;

const std::filesystem::path kExamples = std::filesystem::path(TARNWELL_SOURCE_DIR) / "examples";
constexpr const char* kLogoff = "Now UNFORTUNATELY back to the BBS..";

// What the local screen and the session looked like at one moment of the run.
class Snapshot : public pc::EventSource {
   public:
    Snapshot(RuntimePc& pc, uint64_t at_ns) : pc_(pc), at_(at_ns) { pc.machine().add_source(this); }
    ~Snapshot() override { pc_.machine().remove_source(this); }
    void advance(pc::Machine&, uint64_t now_ns) override {
        if (taken || now_ns < at_) return;
        taken = true;
        text = pc_.screen_text();
        for (int r = 0; r < 25; ++r) rows.push_back(pc_.row(r));
        page_length = session.page_length;
        for (int r = 0; r < 25; ++r)
            for (int c = 0; c < 80; ++c) attrs[r][c] = pc_.attr(r, c);
    }
    Due due() const override { return every_look(next_event_ns()); }
    uint64_t next_event_ns() const { return taken ? pc::kNever : at_; }

    bool taken = false;
    std::string text;
    std::vector<std::string> rows;
    uint8_t attrs[25][80] = {};
    int page_length = -1;

   private:
    RuntimePc& pc_;
    uint64_t at_;
};

TEST(DoorClosed, ShowsTheCallersScreenThenSendsThemBack) {
    struct Case {
        char graphics;
        const char* shown;
        const char* not_shown;
        uint8_t attr;  // of the first character shown
    } cases[] = {{'Y', "GRAPHICS DOOR", "PLAIN DOOR", 0x0C},
                 {'N', "PLAIN DOOR", "GRAPHICS DOOR", 0x07}};
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        CurrentLayout f;
        f.graphics = c.graphics;
        pc.write_file("PCBOARD.SYS", pcb_test::image(f));
        pc.write_file("DOORG.QRT", "\x1b[1;31;40mGRAPHICS DOOR\x1b[0m\r\n");
        pc.write_file("DOOR.QRT", "PLAIN DOOR\r\n");
        Snapshot during(pc, 11 * kSec + 900 * kMs);
        uint64_t start = pc.now();
        EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 0) << c.graphics;

        ASSERT_TRUE(during.taken);
        EXPECT_NE(during.text.find(c.shown), std::string::npos) << during.text;
        EXPECT_EQ(during.text.find(c.not_shown), std::string::npos) << during.text;
        EXPECT_EQ(during.text.find(kLogoff), std::string::npos) << "still showing at 11.9 s";
        EXPECT_EQ(during.page_length, 0) << "no paging while the screen is shown";
        for (int r = 0; r < 25; ++r) {
            size_t at = during.rows[r].find(c.shown);
            if (at != std::string::npos) {
                EXPECT_EQ(during.attrs[r][at], c.attr) << c.graphics;
            }
        }

        EXPECT_GE(pc.now() - start, 12 * kSec);
        EXPECT_EQ(last_line(pc), kLogoff);
        EXPECT_EQ(session.page_length, 23) << "the caller's page length is back";
        std::string written = RuntimePc::read_file(pc.dir() / "PCBOARD.SYS");
        EXPECT_EQ(pcb_test::word_at(written, kPcbMinLeftAt), 45);
    }
}

TEST(DoorClosed, LongScreenIsShownWithoutPausing) {
    RuntimePc pc;
    SessionBlocks blocks;
    CurrentLayout f;
    f.graphics = 'N';
    pc.write_file("PCBOARD.SYS", pcb_test::image(f));
    std::string screen;
    for (int i = 1; i <= 60; ++i) screen += "LINE " + std::to_string(i) + "\r\n";
    pc.write_file("DOOR.QRT", screen);
    Snapshot during(pc, 6 * kSec);
    pc.clock().set_limit(60 * kSec);  // a "More:" prompt would wait for a key forever
    EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 0);
    EXPECT_NE(during.text.find("LINE 60"), std::string::npos) << during.text;
    EXPECT_EQ(during.text.find("More"), std::string::npos) << during.text;
}

TEST(DoorClosed, MissingScreenFileIsNoFailure) {
    RuntimePc pc;
    SessionBlocks blocks;
    CurrentLayout f;
    f.graphics = 'N';
    pc.write_file("PCBOARD.SYS", pcb_test::image(f));
    Snapshot during(pc, 6 * kSec);
    EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 0);
    EXPECT_NE(during.text.find("ERROR: Unable to open: DOOR.QRT"), std::string::npos)
        << during.text;
    EXPECT_EQ(last_line(pc), kLogoff);
}

TEST(DoorClosed, NoArgumentReportsOnTheLocalScreenOnly) {
    RuntimePc pc;
    SessionBlocks blocks;
    serial_test::FakeUart com1(pc.machine(), 0x3F8);
    EXPECT_EQ(run_door(pc, {"tarnwell"}), 1);
    EXPECT_EQ(pc.row_trimmed(0), "");
    EXPECT_EQ(pc.row_trimmed(1), "ERROR: Unable to open:");
    EXPECT_EQ(com1.sent, "");
}

TEST(DoorClosed, NoCarrierAtOpenEndsWithExitOneAndNoScreen) {
    RuntimePc pc;
    SessionBlocks blocks;
    serial_test::FakeUart com1(pc.machine(), 0x3F8);
    com1.msr = 0x30;  // CTS and DSR, no carrier
    CurrentLayout f;
    f.baud_rate = "2400";
    f.port = '1';
    pc.write_file("PCBOARD.SYS", pcb_test::image(f));
    pc.write_file("DOORG.QRT", "GRAPHICS DOOR\r\n");
    EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 1);
    EXPECT_EQ(pc.screen_text().find("GRAPHICS DOOR"), std::string::npos);
    EXPECT_NE(pc.screen_text().find("CARRIER LOST!!"), std::string::npos) << pc.screen_text();
    EXPECT_EQ(session.carrier_lost, 1);
    EXPECT_EQ(com1.sent.find("CARRIER"), std::string::npos);
}

// Carrier goes away at a given time.
class CarrierDrop : public pc::EventSource {
   public:
    CarrierDrop(RuntimePc& pc, serial_test::FakeUart& uart, uint64_t at_ns)
        : pc_(pc), uart_(uart), at_(at_ns) {
        pc.machine().add_source(this);
    }
    ~CarrierDrop() override { pc_.machine().remove_source(this); }
    void advance(pc::Machine&, uint64_t now_ns) override {
        if (!done_ && now_ns >= at_) {
            uart_.msr = 0x30;
            done_ = true;
        }
    }
    Due due() const override { return every_look(next_event_ns()); }
    uint64_t next_event_ns() const { return done_ ? pc::kNever : at_; }

   private:
    RuntimePc& pc_;
    serial_test::FakeUart& uart_;
    uint64_t at_;
    bool done_ = false;
};

TEST(DoorClosed, CarrierLostDuringTheWait) {
    RuntimePc pc;
    SessionBlocks blocks;
    serial_test::FakeUart com1(pc.machine(), 0x3F8);
    CurrentLayout f;
    f.baud_rate = "2400";
    f.port = '1';
    pc.write_file("PCBOARD.SYS", pcb_test::image(f));
    pc.write_file("DOORG.QRT", "GRAPHICS DOOR\r\n");
    CarrierDrop drop(pc, com1, 2 * kSec);
    uint64_t start = pc.now();
    EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 0);
    EXPECT_GE(pc.now() - start, 9 * kSec) << "the carrier is debounced and the modem hung up";
    EXPECT_LT(pc.now() - start, 12 * kSec) << "the wait ends with the session";
    EXPECT_EQ(session.carrier_lost, 1);
    EXPECT_EQ(session.option, 1);
    EXPECT_EQ(last_line(pc), "CARRIER LOST!!");
    ASSERT_GE(com1.sent.size(), 5u);
    EXPECT_EQ(com1.sent.substr(com1.sent.size() - 5), "ATH1\r") << "hung up";
    EXPECT_EQ(com1.sent.find("CARRIER"), std::string::npos);
}

TEST(DoorClosed, ExampleScreens) {
    struct Case {
        std::filesystem::path drop_file;
        const char* sign;
        uint8_t sign_attr;
    } cases[] = {{kExamples / "PCBOARD.SYS", " CLOSED ", 0x4F},
                 {kExamples / "older" / "PCBOARD.SYS", "[ CLOSED ]", 0x07}};
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        pc.write_file("PCBOARD.SYS", RuntimePc::read_file(c.drop_file));
        pc.write_file("DOOR.QRT", RuntimePc::read_file(kExamples / "DOOR.QRT"));
        pc.write_file("DOORG.QRT", RuntimePc::read_file(kExamples / "DOORG.QRT"));
        Snapshot during(pc, 6 * kSec);
        EXPECT_EQ(run_door(pc, {"tarnwell", "PCBOARD.SYS"}), 0) << c.drop_file;
        ASSERT_TRUE(during.taken) << c.drop_file;
        EXPECT_NE(during.text.find("The TARNWELL door is closed for the time being."),
                  std::string::npos)
            << during.text;
        int sign_row = -1;
        for (int r = 0; r < 25; ++r)
            if (during.rows[r].find(c.sign) != std::string::npos) sign_row = r;
        ASSERT_GE(sign_row, 0) << during.text;
        size_t col = during.rows[sign_row].find(c.sign);
        EXPECT_EQ(during.attrs[sign_row][col + 1], c.sign_attr) << c.drop_file;
        EXPECT_EQ(last_line(pc), kLogoff);
    }
}

}  // namespace
