// Session open and close around a PCBOARD.SYS session: the order of open, the
// failures, the logoff report and the write-back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "clock/clock.h"
#include "dropfiles/pcboard_sys.h"
#include "pc/pc.h"
#include "session/open_error.h"
#include "session/record.h"
#include "session/session.h"
#include "testkit/pcboard_images.h"
#include "testkit/runtime_fixture.h"
#include "tests/session_blocks.h"
#include "tests/term_capture.h"

using pcb_test::CurrentLayout;
using pcb_test::OlderLayout;
using testing_pc::kSec;
using testing_pc::RuntimePc;

namespace {

constexpr uint64_t kMinute = 60 * kSec;

pc::DateTime at(int hour, int minute, int second = 0) {
    return {2026, 12, 22, 2, hour, minute, second, 0};
}

// Opens a session on `bytes` written as PCBOARD.SYS; the exit code, or -1
// when open_door returned.
int open_on(RuntimePc& pc, const std::string& bytes) {
    pc.write_file("PCBOARD.SYS", bytes);
    return pc.run([] {
        char path[] = "pcboard.sys";
        open_door(path);
    });
}

std::string file_bytes(RuntimePc& pc) {
    return RuntimePc::read_file(pc.dir() / "PCBOARD.SYS");
}

bool dos_can_open_exclusively(const char* name) {
    Regs r;
    r.ah = 0x3D;
    r.al = 0x12;
    r.ds_dx = const_cast<char*>(name);
    int86(0x21, r);
    if (r.carry) return false;
    Regs c;
    c.ah = 0x3E;
    c.bx = r.ax;
    int86(0x21, c);
    return true;
}

TEST(SessionOpen, FillsTheSessionAndMovesTheCredit) {
    RuntimePc pc(at(14, 5, 9));
    SessionBlocks blocks;
    CurrentLayout f;
    f.time_credit = 10;
    ASSERT_EQ(open_on(pc, pcb_test::image(f)), -1);
    EXPECT_EQ(session.PCB, 1);
    EXPECT_EQ(session.local, 1);
    EXPECT_STREQ(session.todays_date_MMDDYY, "12/22/26");
    EXPECT_STREQ(session.system_time_HHMMSS, "14:05:09");
    EXPECT_STREQ(session.door_start_HHMMSS, "14:05:09");
    EXPECT_NE(session.file_buffer, nullptr);
    EXPECT_EQ(session.time_credit_old, 10);
    EXPECT_EQ(session.time_credit, 0);
    EXPECT_EQ(session.min_left, 45);
}

TEST(SessionOpen, LocalFromTheSpeedText) {
    struct Case {
        std::string baud;
        int16_t local;
    } cases[] = {{"Local", 1}, {"L", 1}, {"2400", 0}};
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        CurrentLayout f;
        f.baud_rate = c.baud;
        f.port = '9';  // no COM port: a remote session opens no UART
        ASSERT_EQ(open_on(pc, pcb_test::image(f)), -1) << c.baud;
        EXPECT_EQ(session.local, c.local) << c.baud;
    }
}

TEST(SessionOpen, PathIsUpperCasedAndResolvedThroughDosNames) {
    RuntimePc pc;
    SessionBlocks blocks;
    std::filesystem::create_directories(pc.dir() / "node1");
    pc.write_file("node1/pcboard.sys", pcb_test::image(CurrentLayout{}));
    std::string path = (pc.dir() / "node1" / "pcboard.sys").string();
    std::string upper = path;
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_EQ(pc.run([&] { open_door(path.data()); }), -1);
    EXPECT_EQ(path, upper) << "upper-cased in place";
    EXPECT_EQ(session.PCB, 1);
    EXPECT_STREQ(session.firstname, "ALICE");
}

TEST(SessionOpen, ThePathAsGivenComesBeforeAnyOtherSpelling) {
    RuntimePc pc;
    SessionBlocks blocks;
    CurrentLayout stale;
    stale.firstname = "STALE";
    const std::string stale_bytes = pcb_test::image(stale);
    pc.write_file("PCBOARD.SYS", stale_bytes);
    CurrentLayout own;
    own.time_credit = 7;
    pc.write_file("pcboard.sys", pcb_test::image(own));
    ASSERT_EQ(pc.run([] {
        char path[] = "pcboard.sys";
        open_door(path);
        close_door();
    }),
              -1);
    EXPECT_STREQ(session.firstname, "ALICE");
    EXPECT_EQ(RuntimePc::read_file(pc.dir() / "PCBOARD.SYS"), stale_bytes) << "left alone";
    std::string own_after = RuntimePc::read_file(pc.dir() / "pcboard.sys");
    ASSERT_EQ(own_after.size(), 128u);
    EXPECT_EQ(uint8_t(own_after[kPcbCreditAt]), 7) << "the credit went back to the file given";
}

TEST(SessionOpen, OlderLayoutComputesMinutesLeft) {
    RuntimePc pc(at(12, 0));
    SessionBlocks blocks;
    OlderLayout f;
    f.time_logged = "11:50";
    f.time_limit_seconds = 3600.0f;
    ASSERT_EQ(open_on(pc, pcb_test::image(f)), -1);
    EXPECT_EQ(session.PCB12, 1);
    EXPECT_EQ(session.min_left, 50);
}

TEST(SessionOpen, FixedEventShortensTheTimeWithAWarning) {
    RuntimePc pc(at(11, 0));
    SessionBlocks blocks;
    CurrentLayout f;
    f.event_time = "12:00";
    f.event_active = "-1";
    f.time_logged = "10:00";
    f.min_left = 500;
    ASSERT_EQ(open_on(pc, pcb_test::image(f)), -1);
    EXPECT_EQ(session.min_left, 120);
    EXPECT_NE(pc.screen_text().find("Warning, Time adjusted due to upcoming event!"),
              std::string::npos);
}

TEST(SessionOpen, FailuresEndWithExitCodeOne) {
    struct Case {
        const char* what;
        bool write;
        std::string display;
        long heap_fail_after;
        const char* shown;  // null: nothing on the screen
    } cases[] = {
        {"drop file missing", false, "-1", -1, "ERROR: Unable to open: PCBOARD.SYS"},
        {"no memory for the image", true, "-1", 0, "Unable to allocate memory"},
        {"no memory for the file buffer", true, "-1", 1, "Unable to allocate memory"},
        {"no memory for the file buffer, screen off", true, " 0", 1, nullptr},
    };
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        CurrentLayout f;
        f.display = c.display;
        if (c.write) pc.write_file("PCBOARD.SYS", pcb_test::image(f));
        pc.machine().heap_fail_after(c.heap_fail_after);
        int code = pc.run([] {
            char path[] = "PCBOARD.SYS";
            open_door(path);
        });
        EXPECT_EQ(code, 1) << c.what;
        if (c.shown) {
            EXPECT_NE(pc.screen_text().find(c.shown), std::string::npos) << c.what << "\n"
                                                                         << pc.screen_text();
        } else {
            EXPECT_EQ(pc.screen_text().find_first_not_of('\n'), std::string::npos) << c.what;
        }
        // Handed to the host as it arose, the screen on or off.
        EXPECT_EQ(pc.machine().exit_reason(), c.shown ? c.shown : "Unable to allocate memory")
            << c.what;
    }
}

TEST(SessionOpen, OtherPathsGoToTheLineReader) {
    struct Case {
        const char* path;
        int16_t wildcat;
    } cases[] = {{"door.sys", 0}, {"c:\\wc\\callinfo.bbs", 1}, {"", 0}};
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        std::string path = c.path;
        int code = pc.run([&] { open_door(path.data()); });
        EXPECT_EQ(code, 1) << c.path;
        EXPECT_EQ(session.PCB, 0) << c.path;
        EXPECT_EQ(session.WILDCAT, c.wildcat) << c.path;
        EXPECT_NE(pc.screen_text().find("ERROR: Unable to open:"), std::string::npos)
            << c.path << pc.screen_text();
    }
}

// The open session's logoff: flags raised, then close_door.
struct CloseCase {
    const char* what;
    int16_t sysop_exit, keyboard_timeout, time_expired, carrier_lost;
    uint8_t option;
    const char* text;
};

TEST(SessionClose, LogoffReasonPrecedenceAndText) {
    CloseCase cases[] = {
        {"normal end", 0, 0, 0, 0, 0, "Returning to system, Please wait..."},
        {"sysop", 1, 0, 0, 0, 3, "Sysop has requested your return to the board..."},
        {"keyboard timeout", 0, 1, 0, 0, 2, "Automatic disconnect, Keyboard Timeout!"},
        {"time expired", 0, 0, 1, 0, 4, " Returning to system, time Expired!"},
        {"carrier lost", 0, 0, 0, 1, 1, "CARRIER LOST!!"},
        {"keyboard timeout over sysop", 1, 1, 0, 0, 2, "Automatic disconnect, Keyboard Timeout!"},
        {"time over keyboard timeout", 1, 1, 1, 0, 4, " Returning to system, time Expired!"},
        {"carrier over everything", 1, 1, 1, 1, 1, "CARRIER LOST!!"},
    };
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        ASSERT_EQ(open_on(pc, pcb_test::image(CurrentLayout{})), -1);
        session.sysop_exit = c.sysop_exit;
        session.keyboard_timeout = c.keyboard_timeout;
        session.time_expired = c.time_expired;
        session.carrier_lost = c.carrier_lost;
        if (c.sysop_exit || c.keyboard_timeout || c.time_expired || c.carrier_lost)
            session.DUMP_USER = 1;
        term_test::LocalTap tap;
        ASSERT_EQ(pc.run([] { close_door(); }), -1);
        EXPECT_EQ(session.option, c.option) << c.what;
        const char* expected = logoff_table[c.option];
        EXPECT_EQ(tap.text.substr(tap.text.size() - std::strlen(expected)), expected) << c.what;
        EXPECT_NE(pc.screen_text().find(c.text), std::string::npos) << c.what << "\n"
                                                                    << pc.screen_text();
        // The words for the host, should the door then end with exit code 1.
        std::string reason = c.text;
        EXPECT_EQ(pc.machine().exit_reason(), reason.substr(reason.find_first_not_of(' ')))
            << c.what;
    }
}

TEST(SessionClose, LogoffTexts) {
    EXPECT_STREQ(logoff_table[0], "Returning to system, Please wait...      \r\n");
    EXPECT_STREQ(logoff_table[1], "\r\n\aCARRIER LOST!!");
    EXPECT_STREQ(logoff_table[2], "\r\n\aAutomatic disconnect, Keyboard Timeout!");
    EXPECT_STREQ(logoff_table[3], "\r\n\aSysop has requested your return to the board...");
    EXPECT_STREQ(logoff_table[4], "\r\n\a Returning to system, time Expired!");
    // The normal text is whatever the door program left in logoff_msg.
    std::strcpy(session.logoff_msg, "Bye");
    EXPECT_STREQ(logoff_table[0], "Bye");
    session = SessionRecord{};
}

TEST(SessionClose, CarrierLostShowsTheScreenAgain) {
    RuntimePc pc;
    SessionBlocks blocks;
    CurrentLayout f;
    f.display = " 0";
    ASSERT_EQ(open_on(pc, pcb_test::image(f)), -1);
    session.carrier_lost = 1;
    session.DUMP_USER = 1;
    pc.run([] { close_door(); });
    EXPECT_EQ(session.display, 1);
    EXPECT_NE(pc.screen_text().find("CARRIER LOST!!"), std::string::npos);
}

TEST(SessionClose, LogoffColourForGraphicsCallers) {
    struct Case {
        char graphics;
        uint8_t attr;
    } cases[] = {{'Y', 0x0D}, {'N', 0x07}};
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        CurrentLayout f;
        f.graphics = c.graphics;
        ASSERT_EQ(open_on(pc, pcb_test::image(f)), -1);
        std::strcpy(session.logoff_msg, "Farewell");
        pc.run([] { close_door(); });
        int row = -1;
        for (int r = 0; r < 25; ++r)
            if (pc.row_trimmed(r) == "Farewell") row = r;
        ASSERT_GE(row, 0) << pc.screen_text();
        EXPECT_EQ(pc.attr(row, 0), c.attr) << c.graphics;
    }
}

TEST(SessionClose, ScreenClearedOnlyWhenNotDropping) {
    struct Case {
        int16_t dump_user;
        bool kept;
    } cases[] = {{0, false}, {1, true}};
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        ASSERT_EQ(open_on(pc, pcb_test::image(CurrentLayout{})), -1);
        pc.run([] {
            Regs r;
            r.ah = 0x02;
            for (char ch : std::string("EARLIER TEXT")) {
                r.dl = uint8_t(ch);
                int86(0x21, r);
            }
        });
        session.DUMP_USER = c.dump_user;
        pc.run([] { close_door(); });
        EXPECT_EQ(pc.screen_text().find("EARLIER TEXT") != std::string::npos, c.kept)
            << c.dump_user;
    }
}

TEST(SessionClose, QuietCurrentLayoutSessionChangesOnlyTheTimeWords) {
    RuntimePc pc(at(12, 0));
    SessionBlocks blocks;
    CurrentLayout f;
    f.time_credit = 10;
    f.min_left = 45;
    std::string before = pcb_test::image(f);
    ASSERT_EQ(open_on(pc, before), -1);
    pc.clock().advance(3 * kMinute);
    pc.run([] {
        adjust_time_allowed(5);
        close_door();
    });
    std::string after = file_bytes(pc);
    ASSERT_EQ(after.size(), 128u);
    EXPECT_EQ(pcb_test::word_at(after, kPcbMinLeftAt), 42);
    EXPECT_EQ(pcb_test::word_at(after, kPcbCreditAt), 15) << "10 brought in and 5 earned";
    for (size_t i = 0; i < 128; ++i) {
        if (i == kPcbCreditAt || i == kPcbCreditAt + 1 || i == kPcbMinLeftAt ||
            i == kPcbMinLeftAt + 1)
            continue;
        EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
    EXPECT_EQ(session.time_credit_old, 15);
    EXPECT_EQ(session.time_credit, 0);
    pc.run([] { EXPECT_TRUE(dos_can_open_exclusively("PCBOARD.SYS")) << "closed at the end"; });
}

TEST(SessionClose, OlderLayoutWritesOnlyTheCredit) {
    RuntimePc pc(at(12, 0));
    SessionBlocks blocks;
    OlderLayout f;
    f.time_credit = 3;
    f.time_added = 21;
    f.time_logged = "11:30";
    std::string before = pcb_test::image(f);
    ASSERT_EQ(open_on(pc, before), -1);
    pc.clock().advance(2 * kMinute);
    pc.run([] {
        adjust_time_allowed(4);
        close_door();
    });
    std::string after = file_bytes(pc);
    EXPECT_EQ(pcb_test::word_at(after, kPcbCreditOldLayoutAt), 7);
    for (size_t i = 0; i < 128; ++i) {
        if (i == kPcbCreditOldLayoutAt || i == kPcbCreditOldLayoutAt + 1) continue;
        EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
}

TEST(SessionClose, LongerFileKeepsEverythingAfterTheLayout) {
    RuntimePc pc(at(12, 0));
    SessionBlocks blocks;
    CurrentLayout f;
    f.pad = '\0';
    std::string tail(std::string("\x01\x02\x00\x00", 4) + "ABCDEFGHIJKLMNOPQRS");
    std::string before = pcb_test::image(f) + tail;
    ASSERT_EQ(before.size(), 151u);
    ASSERT_EQ(open_on(pc, before), -1);
    pc.clock().advance(kMinute);
    pc.run([] { close_door(); });
    std::string after = file_bytes(pc);
    ASSERT_EQ(after.size(), 151u);
    EXPECT_EQ(after.substr(128), tail);
    EXPECT_EQ(pcb_test::word_at(after, kPcbMinLeftAt), 44);
}

TEST(SessionClose, FileEndingAfterTheLastFieldKeepsItsLength) {
    RuntimePc pc(at(12, 0));
    SessionBlocks blocks;
    std::string before = pcb_test::image(CurrentLayout{}).substr(0, 126);
    ASSERT_EQ(open_on(pc, before), -1);
    pc.clock().advance(kMinute);
    pc.run([] { close_door(); });
    std::string after = file_bytes(pc);
    ASSERT_EQ(after.size(), 126u);
    EXPECT_EQ(pcb_test::word_at(after, kPcbMinLeftAt), 44);
}

// A write-back that fails is no normal end: the sysop reads why on the
// local screen, and the exit code tells the board, whatever the door gives.
TEST(SessionClose, FailedWriteBackIsReportedAndEndsTheProcessWithItsCode) {
    RuntimePc pc;
    SessionBlocks blocks;
    ASSERT_EQ(open_on(pc, pcb_test::image(CurrentLayout{})), -1);
    std::string before = file_bytes(pc);
    int16_t handle = session.dropfile_handle;
    session.dropfile_handle = 77;  // not an open handle
    EXPECT_EQ(pc.run([] {
        close_door();
        exit_process(0);
    }),
              kExitWriteBackFailed);
    std::string screen = pc.screen_text();
    EXPECT_NE(screen.find("Error writing back: "), std::string::npos) << screen;
    EXPECT_NE(screen.find("pcboard.sys (the file is not open)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Returning to system, Please wait..."), std::string::npos);
    EXPECT_EQ(pc.machine().exit_reason().rfind("Error writing back: ", 0), 0u)
        << pc.machine().exit_reason();
    EXPECT_EQ(file_bytes(pc), before);
    pc.run([&] {
        Regs r;
        r.ah = 0x3E;
        r.bx = uint16_t(handle);
        int86(0x21, r);
    });
}

TEST(SessionOpenError, Reports) {
    struct Case {
        OpenError kind;
        const char* row1;
        bool image_released;
    } cases[] = {
        {OpenError::memory, "Unable to allocate memory", false},
        {OpenError::open, "ERROR: Unable to open: X:\\DOOR.SYS", true},
        {OpenError::read, "Error reading: X:\\DOOR.SYS", true},
    };
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        pc.run([&] {
            session.dropfile_image = static_cast<uint8_t*>(heap_alloc(16));
            open_error(c.kind, "X:\\DOOR.SYS");
        });
        EXPECT_EQ(pc.row_trimmed(0), "");
        EXPECT_EQ(pc.row_trimmed(1), c.row1);
        EXPECT_EQ(session.dropfile_image == nullptr, c.image_released);
    }
}

}  // namespace

namespace {

const std::filesystem::path kExamples = std::filesystem::path(TARNWELL_SOURCE_DIR) / "examples";

TEST(SessionOpen, ReadsTheUsersRecordWhenAsked) {
    RuntimePc pc;
    SessionBlocks blocks;
    pc.write_file("DOOR.SYS", RuntimePc::read_file(kExamples / "DOOR.SYS"));
    pc.write_file("USERS", RuntimePc::read_file(kExamples / "USERS"));
    session.USERSFILE = 1;
    ASSERT_EQ(pc.run([] {
        char path[] = "DOOR.SYS";
        open_door(path, "USERS");
    }),
              -1);
    EXPECT_EQ(session.user_record, 2);
    EXPECT_STREQ(session.user.u_name, "JANE Q CALLER");
}

TEST(SessionOpen, UsersAndPortFailuresEndWithExitCodeOne) {
    struct Case {
        const char* what;
        int16_t usersfile;
        const char* users_path;
        const char* port_argument;
        const char* shown;
    } cases[] = {
        {"USERS file missing", 1, "NOUSERS", "", "Unable to open USERS file!"},
        {"port override with one colon", 0, "", "PORT:3F8", "Error in \"PORT\" usage: PORT:03F8:4"},
        {"port override in the USERS position", 0, "port:3f8:4:1", "",
         "Error in \"PORT\" usage: PORT:03F8:4"},
    };
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        pc.write_file("DOOR.SYS", RuntimePc::read_file(kExamples / "DOOR.SYS"));
        session.USERSFILE = c.usersfile;
        int code = pc.run([&] {
            char path[] = "DOOR.SYS";
            open_door(path, c.users_path, c.port_argument);
        });
        EXPECT_EQ(code, 1) << c.what;
        EXPECT_NE(pc.screen_text().find(c.shown), std::string::npos) << c.what << "\n"
                                                                     << pc.screen_text();
        EXPECT_EQ(pc.machine().exit_reason(), c.shown) << c.what;
    }
}

TEST(SessionClose, LinePerFieldFileIsLeftAloneAndTheScreenKept) {
    RuntimePc pc;
    SessionBlocks blocks;
    std::string before = RuntimePc::read_file(kExamples / "DOOR.SYS");
    pc.write_file("DOOR.SYS", before);
    ASSERT_EQ(pc.run([] {
        char path[] = "DOOR.SYS";
        open_door(path);
    }),
              -1);
    ASSERT_EQ(session.text_dropfile, 1);
    pc.run([] {
        Regs r;
        r.ah = 0x02;
        for (char ch : std::string("EARLIER TEXT")) {
            r.dl = uint8_t(ch);
            int86(0x21, r);
        }
    });
    pc.clock().advance(5 * kMinute);
    EXPECT_EQ(pc.run([] { close_door(); }), -1);
    EXPECT_EQ(RuntimePc::read_file(pc.dir() / "DOOR.SYS"), before);
    EXPECT_NE(pc.screen_text().find("EARLIER TEXT"), std::string::npos);
    EXPECT_NE(pc.screen_text().find("Returning to system, Please wait..."), std::string::npos);
}

}  // namespace
