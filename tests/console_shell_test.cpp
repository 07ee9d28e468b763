// The DOS shell: what the door prepares before the command interpreter runs
// (watchdog held, whole screen, attribute kept) and puts back after it, the
// caller's messages, the FIFO rewrite, dos_shell and debug_on. A tap on INT 21h
// sees the door at the moment it starts the child and can let virtual time
// pass as a long shell would.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock/watchdog.h"
#include "console/console.h"
#include "host/process_child.h"
#include "pc/device.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "pc/uart.h"
#include "serial/serial.h"
#include "session/record.h"
#include "session/session.h"
#include "term/display.h"
#include "term/input.h"
#include "term/output.h"
#include "term/term.h"
#include "testkit/pcboard_images.h"
#include "testkit/runtime_fixture.h"
#include "testkit/scripted_line.h"
#include "tests/session_blocks.h"

namespace {

using pcb_test::CurrentLayout;
using testing_pc::kMs;
using testing_pc::kSec;
using testing_pc::RuntimePc;
using testing_pc::ScriptedPort;

constexpr uint16_t kF5 = 0x3F00;
constexpr uint64_t kMinute = 60 * kSec;

// What the door looked like when it asked DOS to run the child.
struct ChildStart {
    int starts = 0;
    std::string program;
    bool has_tail = false;
    std::string tail;
    int16_t hold = -1;
    uint8_t window_bottom = 0;
    uint8_t row = 0, col = 0;
    uint8_t attr_seen_by_child = 0;
    // After the shell's time had passed, before the child really ran.
    uint8_t idle_minutes = 0xFF;
    int16_t dump_user = -1;
    uint64_t ended_at = 0;
};

ChildStart child;
Vector door_int21 = nullptr;
// Runs inside the exec call with interrupts on: a child that takes its time.
std::function<void()> while_child_runs;

void exec_tap(Regs& r) {
    if (r.ah == 0x4B) {
        ++child.starts;
        child.program = static_cast<const char*>(r.ds_dx);
        child.has_tail = r.es_bx != nullptr;
        if (r.es_bx) child.tail = static_cast<const char*>(r.es_bx);
        child.hold = watchdog.watchdog_hold;
        child.window_bottom = term.window_bottom;
        Regs c;
        c.ah = 0x03;
        int86(0x10, c);
        child.row = c.dh;
        child.col = c.dl;
        // The child writes a cell in its own colour, as a program would.
        Regs w;
        w.ah = 0x09;
        w.al = '#';
        w.bl = 0x4F;
        w.cx = 1;
        int86(0x10, w);
        child.attr_seen_by_child = term.text_attr;
        if (while_child_runs) {
            bool was = interrupts_enabled();
            sti();
            while_child_runs();
            if (!was) cli();
        }
        child.idle_minutes = watchdog.idle_minutes;
        child.dump_user = session.DUMP_USER;
        child.ended_at = pc::machine().clock().now_ns();
    }
    door_int21(r);
}

void tap_exec() {
    door_int21 = vector_at(0x21);
    pc::machine().set_vector(0x21, exec_tap);
}

void minutes(int n) {
    for (int i = 0; i < n; ++i) delay(60000);
}

class ConsoleShell : public ::testing::Test {
   protected:
    void SetUp() override {
        child = ChildStart{};
        while_child_runs = nullptr;
        pc.machine().dos().setenv("COMSPEC", "/bin/true");
        pc.machine().set_child(&processes);
    }
    void TearDown() override { while_child_runs = nullptr; }

    // Opens a session on `f`; with `port` the caller is on COM1.
    void open_in_run(const CurrentLayout& f) {
        pc.write_file("PCBOARD.SYS", pcb_test::image(f));
        char path[] = "pcboard.sys";
        open_door(path);
        tap_exec();
    }
    static CurrentLayout remote() {
        CurrentLayout f;
        f.baud_rate = "9600";
        f.graphics = 'N';
        f.port = '1';
        return f;
    }
    static bool screen_has(RuntimePc& pc, const std::string& text) {
        return pc.screen_text().find(text) != std::string::npos;
    }

    RuntimePc pc;
    // The programs DOS runs are real processes.
    host::ProcessChild processes{pc.machine()};
    SessionBlocks blocks;
};

TEST_F(ConsoleShell, ShellDuringInputHoldsTheWatchdogAndTheLineGoesOn) {
    uint64_t t0 = pc.now();
    pc.type_at(t0 + 100 * kMs, "ab");
    pc.key_at(t0 + 300 * kMs, kF5);
    pc.type_at(t0 + 11 * kMinute, "cd\r");
    // Ten minutes in DOS: long enough for a keyboard timeout twice over.
    while_child_runs = [] { minutes(10); };
    char line[21];
    uint8_t attr_before = 0;
    ASSERT_EQ(pc.run([&] {
        open_in_run(CurrentLayout{});
        attr_before = term.text_attr;
        input(line, 20);
    }),
              -1);

    EXPECT_EQ(child.starts, 1);
    EXPECT_EQ(child.program, "/bin/true") << "the program COMSPEC names";
    EXPECT_FALSE(child.has_tail) << "no arguments";
    EXPECT_EQ(child.hold, 1);
    EXPECT_EQ(child.window_bottom, 24) << "the whole screen for the shell";
    EXPECT_EQ(child.row, 22);
    EXPECT_EQ(child.col, 0);
    EXPECT_EQ(child.attr_seen_by_child, 0x4F);
    EXPECT_EQ(child.idle_minutes, 0) << "no idle minute counted while in DOS";
    EXPECT_EQ(child.dump_user, 0);
    EXPECT_EQ(session.keyboard_timeout, 0);

    EXPECT_STREQ(line, "abcd") << "the line goes on with what was typed before";
    EXPECT_EQ(watchdog.watchdog_hold, 0);
    EXPECT_EQ(term.window_bottom, 22);
    EXPECT_EQ(term.text_attr, attr_before) << "the door's attribute is back";
    EXPECT_TRUE(screen_has(pc, "Sysop has exited to DOS, please standby ..."));
    EXPECT_TRUE(screen_has(pc, "Sysop has returned. Thanks for waiting, ALICE."));
    // The status rows were blanked and the caller page drawn again after it.
    EXPECT_EQ(pc.row(23).substr(68, 5), "12:10");
    EXPECT_EQ(pc.row(24).substr(45, 10), "ALT-H=Help");
    EXPECT_EQ(pc.row(24).substr(63, 16), "TARNWELL Ver 1.0");
}

TEST_F(ConsoleShell, CallerIsToldAndWhatTheySendMeanwhileIsKept) {
    ScriptedPort port(pc, 1, pc::Uart::k16550A, 2400);
    uint64_t t0 = pc.now();
    pc.type_at(t0 + 100 * kMs, "ab");
    pc.key_at(t0 + 300 * kMs, kF5);
    port.line.send_at(t0 + 2 * kMinute, "xy");
    port.line.send_at(t0 + 11 * kMinute, "\r");
    while_child_runs = [] {
        minutes(10);
        out8(0x3F8 + 2, 0x00);  // the child leaves the FIFO off
    };
    char line[21];
    ASSERT_EQ(pc.run([&] {
        open_in_run(remote());
        ASSERT_EQ(serial.fifo_on, 1);
        input(line, 20);
    }),
              -1);

    EXPECT_STREQ(line, "abxy") << "bytes sent during the shell were queued";
    const std::string seen = port.line.received_text();
    const std::string standby = "ab\r\nSysop has exited to DOS, please standby ...";
    size_t at = seen.find(standby + "\r\n\r\nSysop has returned. Thanks for waiting, ALICE.\r\nxy");
    ASSERT_NE(at, std::string::npos) << seen;
    uint64_t standby_out = port.line.received()[at + standby.size() - 1].at_ns;
    EXPECT_LT(standby_out, child.ended_at) << "queued text goes out while the sysop is in DOS";
    EXPECT_EQ(in8(0x3F8 + 2) & 0xC0, 0xC0) << "the FIFO is on again after the shell";
    EXPECT_EQ(session.DUMP_USER, 0);
}

TEST_F(ConsoleShell, ShellDuringADisplayToACallerAndTheDisplayGoesOn) {
    ScriptedPort port(pc, 1, pc::Uart::k16550A, 2400);
    std::string file;
    // Far more than the transmit queue holds: the display waits on the line.
    for (int i = 1; i <= 1500; ++i) file += "Line " + std::to_string(i) + "\r\n";
    pc.write_file("LONG.TXT", file);
    uint64_t t0 = pc.now();
    pc.key_at(t0 + 2 * kSec, kF5);
    while_child_runs = [] { minutes(6); };
    int16_t result = -1;
    ASSERT_EQ(pc.run([&] {
        open_in_run(remote());
        session.page_length = 0;
        result = display_file("LONG.TXT");
        // The last 4 KB are still queued: let them go out.
        for (int i = 0; i < 60 && tqueue_len() > 0; ++i) delay(1000);
        delay(100);
    }),
              -1);
    EXPECT_EQ(child.starts, 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(session.DUMP_USER, 0) << "six minutes in DOS are no idle caller";
    const std::string seen = port.line.received_text();
    size_t standby = seen.find("Sysop has exited to DOS, please standby ...");
    size_t back = seen.find("Sysop has returned. Thanks for waiting, ALICE.");
    ASSERT_NE(standby, std::string::npos) << seen.substr(0, 200);
    ASSERT_NE(back, std::string::npos);
    EXPECT_LT(standby, back);
    EXPECT_NE(seen.find("Line 1500\r\n", back), std::string::npos)
        << "the rest of the file follows";
}

TEST_F(ConsoleShell, FullStopOfTheReturnMessageOnlyWithTheScreenOn) {
    struct Case {
        int16_t display;
        const char* ending;
    } cases[] = {{1, "ALICE.\r\n"}, {0, "ALICE\r\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        auto port = std::make_unique<ScriptedPort>(pc, 1);
        ASSERT_EQ(pc.run([&] {
            open_in_run(remote());
            session.display = c.display;
            EXPECT_EQ(sysop_key(kF5), 1);
            close_door();
        }),
                  -1);
        const std::string seen = port->line.received_text();
        EXPECT_NE(seen.find(std::string("Thanks for waiting, ") + c.ending), std::string::npos)
            << seen;
        heap_free(session.dropfile_image);
        heap_free(session.file_buffer);
        port.reset();
        reset_runtime();
    }
}

TEST_F(ConsoleShell, DosShellRunsTheCommandAndGivesItsStatus) {
    pc.machine().dos().setenv("COMSPEC", "/bin/sh");
    ScriptedPort port(pc, 1);
    struct Case {
        const char* command;
        int16_t status;
    } cases[] = {{"exit 7", 7}, {"true", 0}, {"kill -TERM $$", 128 + 15}};
    ASSERT_EQ(pc.run([&] {
        open_in_run(remote());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command);
            port.line.clear_received();
            EXPECT_EQ(dos_shell(c.command), c.status);
            EXPECT_EQ(child.tail, std::string("/C ") + c.command);
            EXPECT_EQ(watchdog.watchdog_hold, 0);
            EXPECT_EQ(term.window_bottom, 22);
            delay(100);
            EXPECT_EQ(port.line.received_text(), "\r\n\r\n") << "no message for the caller";
        }
    }),
              -1);
    EXPECT_EQ(child.starts, 3);
}

TEST_F(ConsoleShell, NoInterpreterRunsNothingAndTheSessionGoesOn) {
    struct Case {
        const char* comspec;
        int starts;
    } cases[] = {{"/nonexistent/command.com", 2}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comspec);
        pc.machine().dos().setenv("COMSPEC", c.comspec);
        child = ChildStart{};
        ASSERT_EQ(pc.run([&] {
            if (!session.file_buffer) open_in_run(CurrentLayout{});
            EXPECT_EQ(dos_shell("true"), -1);
            EXPECT_EQ(sysop_key(kF5), 1);
        }),
                  -1);
        EXPECT_EQ(child.starts, c.starts) << "an unset COMSPEC starts nothing";
        EXPECT_EQ(watchdog.watchdog_hold, 0);
        EXPECT_EQ(term.window_bottom, 22);
        EXPECT_TRUE(screen_has(pc, "Sysop has returned. Thanks for waiting, ALICE."));
    }
}

// The FIFO control register of a port: what the door writes there.
class FcrSpy : public pc::IoDevice {
   public:
    explicit FcrSpy(pc::Machine& m) : m_(m) { m.map_io(0x2F8, 8, this); }
    ~FcrSpy() override { m_.unmap_io(this); }
    uint8_t io_read(uint16_t) override { return 0; }
    void io_write(uint16_t offset, uint8_t value) override { writes.push_back({offset, value}); }
    std::vector<std::pair<uint16_t, uint8_t>> writes;

   private:
    pc::Machine& m_;
};

TEST_F(ConsoleShell, FifoControlIsWrittenOnlyWhenTheFifoIsInUse) {
    for (int16_t fifo : {int16_t(1), int16_t(0)}) {
        SCOPED_TRACE(fifo);
        FcrSpy spy(pc.machine());
        serial.com_base = 0x2F8;
        serial.fifo_on = fifo;
        session.display = 1;
        ASSERT_EQ(pc.run([] { dos_shell("true"); }), -1);
        std::vector<std::pair<uint16_t, uint8_t>> expected;
        if (fifo) expected.push_back({2, 0xC1});
        EXPECT_EQ(spy.writes, expected);
    }
}

TEST_F(ConsoleShell, DebugOnHoldsTheWatchdogUntilAShellReturns) {
    ScriptedPort port(pc, 1);
    ASSERT_EQ(pc.run([&] {
        open_in_run(remote());
        debug_on();
        EXPECT_EQ(watchdog.watchdog_hold, 1);
        port.line.set_carrier(false);
        minutes(6);
        EXPECT_EQ(session.carrier_lost, 0);
        EXPECT_EQ(session.keyboard_timeout, 0);
        EXPECT_EQ(session.DUMP_USER, 0);

        dos_shell("true");
        EXPECT_EQ(watchdog.watchdog_hold, 0);
        delay(10000);
        EXPECT_EQ(session.carrier_lost, 1) << "carrier loss is noticed after the shell";
        EXPECT_EQ(session.DUMP_USER, 1);
    }),
              -1);
}

}  // namespace
