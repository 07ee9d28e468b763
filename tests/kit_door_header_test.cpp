// What a door sees through <tarnwell/door.h> and the test kit alone: this
// file includes nothing else of the runtime, so a routine the header leaves
// out does not build.
#include <gtest/gtest.h>
#include <tarnwell/door.h>
#include <tarnwell/testkit.h>

using namespace tarnwell::testkit;

namespace {

TEST(KitDoorHeader, TheTimeRoutinesCountTheDoorsMinutes) {
    RuntimePc pc;  // noon
    CurrentLayout f;
    f.min_left = 45;
    f.time_logged = "10:00";
    f.event_time = "23:30";
    pc.write_file("PCBOARD.SYS", pcboard_sys(f));

    int16_t in_door = -1, left = -1, to_event = -1, logon = -1;
    int code = pc.run([&] {
        static char path[] = "PCBOARD.SYS";
        open_door(path, nullptr, nullptr);
        for (int i = 0; i < 3; ++i) delay(60000);
        in_door = minutes_in_door();
        left = minutes_remaining();
        to_event = minutes_to_event();
        logon = logon_to_event();
        close_door();
        exit_process(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(in_door, 3);
    EXPECT_EQ(left, 42);
    EXPECT_EQ(to_event, 23 * 60 + 30 - (12 * 60 + 3));
    EXPECT_EQ(logon, 23 * 60 + 30 - 10 * 60);
    EXPECT_EQ(hhmm_to_minutes("7:05"), 7 * 60 + 5);
    EXPECT_EQ(hhmm_to_minutes("23:59:59"), 23 * 60 + 59);
    EXPECT_EQ(hhmm_to_minutes("no colon"), 0);
}

}  // namespace
