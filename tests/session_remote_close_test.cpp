// The close of a session with a caller on the line: which logoff text the
// caller gets and when the modem is told to hang up.
#include <gtest/gtest.h>

#include <string>

#include "pc/pc.h"
#include "session/record.h"
#include "session/session.h"
#include "testkit/pcboard_images.h"
#include "testkit/runtime_fixture.h"
#include "testkit/scripted_line.h"
#include "tests/session_blocks.h"

using testing_pc::kSec;
using testing_pc::RuntimePc;
using testing_pc::ScriptedPort;

namespace {

pcb_test::CurrentLayout caller_on_com1() {
    pcb_test::CurrentLayout f;
    f.graphics = 'N';
    f.bps_open = "38400";
    f.baud_rate = "28800";
    f.port = '1';
    return f;
}

TEST(SessionRemoteClose, CallerTextAndHangUpFollowTheReason) {
    struct Case {
        const char* what;
        int16_t force_offhook;
        bool drop_carrier;
        int16_t keyboard_timeout, time_expired;
        const char* caller_sees;  // nullptr: nothing of the logoff reaches the caller
        bool hang_up;
    } cases[] = {
        {"keyboard timeout", 1, false, 1, 0, "\r\n\aAutomatic disconnect, Keyboard Timeout!",
         false},
        {"time expired", 1, false, 0, 1, "\r\n\a Returning to system, time Expired!", false},
        {"carrier lost and time expired", 1, true, 0, 1, nullptr, true},
        {"carrier lost without the hang-up option", 0, true, 0, 0, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RuntimePc pc;
        SessionBlocks blocks;
        ScriptedPort com1(pc, 1, pc::Uart::k16550A, 2400);
        pc.write_file("PCBOARD.SYS", pcb_test::image(caller_on_com1()));
        session.FORCEOFFHOOK = c.force_offhook;
        ASSERT_EQ(pc.run([] {
            char path[] = "PCBOARD.SYS";
            open_door(path);
        }),
                  -1);
        ASSERT_EQ(session.local, 0);
        if (c.drop_carrier) {
            com1.line.set_carrier(false);
            pc.run([&] {
                const uint64_t give_up = pc.now() + 70 * kSec;
                while (session.carrier_lost == 0 && pc.now() < give_up) wait_point();
            });
            ASSERT_EQ(session.carrier_lost, 1);
        }
        com1.line.clear_received();
        session.keyboard_timeout = c.keyboard_timeout;
        session.time_expired = c.time_expired;
        session.DUMP_USER = 1;
        // The wait lets the last byte leave the shift register.
        ASSERT_EQ(pc.run([] {
            close_door();
            delay(100);
        }),
                  -1);
        const std::string got = com1.line.received_text();
        if (c.caller_sees) {
            ASSERT_GE(got.size(), std::string(c.caller_sees).size()) << got;
            EXPECT_EQ(got.substr(got.size() - std::string(c.caller_sees).size()), c.caller_sees);
        } else {
            EXPECT_EQ(got.find("CARRIER LOST"), std::string::npos) << "local screen only: " << got;
        }
        EXPECT_EQ(got.find("ATH1\r") != std::string::npos, c.hang_up) << got;
        EXPECT_NE(pc.screen_text().find(c.drop_carrier ? "CARRIER LOST!!" : c.caller_sees + 3),
                  std::string::npos)
            << pc.screen_text();
    }
}

}  // namespace
