// The low-time warning a door asks for: shown once as the caller's minutes
// fall to the figure, in the middle of whatever the door waits for, and again
// only after credit lifted the minutes above it.
#include <gtest/gtest.h>
#include <tarnwell/door.h>
#include <tarnwell/testkit.h>

#include <string>
#include <vector>

namespace {

using namespace tarnwell::testkit;

std::vector<int16_t> calls;
void note_call(int16_t left) {
    calls.push_back(left);
}
void give_ten_minutes(int16_t left) {
    calls.push_back(left);
    adjust_time_allowed(10);
}

// A caller on COM1 with `minutes` left and the board's event far off.
CurrentLayout caller_on_com1(int16_t minutes) {
    CurrentLayout f;
    f.baud_rate = "38400";
    f.port = '1';
    f.min_left = minutes;
    f.event_time = "23:30";
    return f;
}

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

TEST(KitLowTime, WarnsOnceAsTheMinutesFallToTheFigure) {
    struct Case {
        const char* what;
        const char* text;
        void (*call)(int16_t);
        const char* shown;  // nullptr: nothing
        std::vector<int16_t> calls;
    } cases[] = {
        {"the runtime's own text", nullptr, nullptr, "Only 3 minutes left!", {}},
        {"the door's text and a call",
         "Hurry, the sysop needs the line!",
         note_call,
         "Hurry, the sysop needs the line!",
         {3}},
        {"a call alone", "", note_call, nullptr, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        RuntimePc pc;
        pc.write_file("PCBOARD.SYS", pcboard_sys(caller_on_com1(6)));
        Caller caller(pc);
        caller.wait(210 * kSec).send("hi\r");  // three and a half minutes in
        char line[11] = {};
        EXPECT_EQ(pc.run([&] {
            static char path[] = "PCBOARD.SYS";
            open_door(path, nullptr, nullptr);
            low_time_warning(3, c.text, c.call);
            input(line, 10);
            close_door();
            exit_process(0);
        }),
                  0);
        EXPECT_STREQ(line, "hi") << "the line goes on after the warning";
        const std::string sent = caller.received_text();
        if (c.shown) {
            EXPECT_EQ(count_of(sent, c.shown), 1) << sent;
            EXPECT_NE(sent.find(std::string("\x1b[1;31;40m") + c.shown), std::string::npos)
                << "in bright red";
        } else {
            EXPECT_EQ(sent.find("left!"), std::string::npos) << sent;
        }
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(KitLowTime, CreditThatLiftsTheMinutesArmsItAgain) {
    calls.clear();
    RuntimePc pc;
    pc.write_file("PCBOARD.SYS", pcboard_sys(caller_on_com1(4)));
    EXPECT_EQ(pc.run([&] {
        static char path[] = "PCBOARD.SYS";
        open_door(path, nullptr, nullptr);
        low_time_warning(2, "", give_ten_minutes);
        for (int minute = 1; minute <= 13; ++minute) {
            delay(60000);
            reset_idle();  // a caller busy elsewhere in the door
            check_time_left();
        }
        close_door();
        exit_process(0);
    }),
              0);
    // 2 left after two minutes, ten more given; 2 left again ten minutes on.
    EXPECT_EQ(calls, (std::vector<int16_t>{2, 2}));
    EXPECT_EQ(session.time_expired, 0);
}

}  // namespace
