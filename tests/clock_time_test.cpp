// The time allowance: texts, minutes across midnight, expiry, events, credit.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "clock/clock.h"
#include "dropfiles/pcboard_sys.h"
#include "pc/pc.h"
#include "session/record.h"
#include "term/output.h"
#include "testkit/pcboard_images.h"
#include "testkit/runtime_fixture.h"
#include "tests/term_capture.h"

using testing_pc::kSec;
using testing_pc::RuntimePc;

namespace {

constexpr uint64_t kMinute = 60 * kSec;

pc::DateTime at(int hour, int minute, int second = 0) {
    return {2026, 12, 22, 2, hour, minute, second, 0};
}

// A local PCBOARD.SYS session as the clock sees it after open: start texts
// taken, an image to patch.
struct ClockSession {
    std::array<uint8_t, 128> image{};
    explicit ClockSession(RuntimePc& pc) {
        session.local = 1;
        session.display = 1;
        session.dropfile_image = image.data();
        pc.run([] { take_date_time(session.system_time_HHMMSS, session.todays_date_MMDDYY); });
    }
    ~ClockSession() { session.dropfile_image = nullptr; }
    int16_t word(size_t at) const { return int16_t(image[at] | (image[at + 1] << 8)); }
};

TEST(ClockTexts, TimeDateAndSeconds) {
    struct Case {
        pc::DateTime when;
        const char* time;
        const char* date;
        int32_t seconds;
    } cases[] = {
        {{1999, 3, 4, 4, 7, 8, 9, 0}, "07:08:09", "03/04/99", 25689},
        {{2005, 11, 30, 3, 0, 0, 0, 0}, "00:00:00", "11/30/05", 0},
        {{2026, 12, 22, 2, 23, 59, 59, 99}, "23:59:59", "12/22/26", 86399},
    };
    for (const auto& c : cases) {
        RuntimePc pc(c.when);
        char t[9], d[9];
        int32_t s = -1;
        pc.run([&] {
            EXPECT_EQ(time_text(t), t);
            EXPECT_EQ(date_text(d), d);
            s = get_time();
        });
        EXPECT_STREQ(t, c.time);
        EXPECT_STREQ(d, c.date);
        EXPECT_EQ(s, c.seconds) << c.time;
    }
}

TEST(ClockTexts, TakeDateTimeAtOpen) {
    RuntimePc pc(at(14, 5, 9));
    char t[9] = {}, d[9] = {};
    pc.run([&] { take_date_time(t, d); });
    EXPECT_STREQ(t, "14:05:09");
    EXPECT_STREQ(d, "12/22/26");
    EXPECT_STREQ(session.door_start_HHMMSS, "14:05:09");
}

TEST(ClockTexts, HhmmToMinutes) {
    struct Case {
        const char* text;
        int16_t minutes;
    } cases[] = {{"00:00", 0},   {"23:59", 1439}, {"9:05", 545}, {"12:30:45", 750},
                 {"10:00", 600}, {"", 0},         {"1230", 0},   {"12:", 720}};
    for (const auto& c : cases) EXPECT_EQ(hhmm_to_minutes(c.text), c.minutes) << c.text;
}

TEST(ClockAllowance, SessionAcrossMidnightExpires) {
    RuntimePc pc(at(23, 58));
    ClockSession s(pc);
    session.min_left = 5;
    struct Step {
        uint64_t advance;
        int16_t in_door;
        int16_t expired;
    } steps[] = {{4 * kMinute, 4, 0}, {kMinute, 5, 0}, {kMinute, 6, 1}};
    for (const auto& step : steps) {
        pc.clock().advance(step.advance);
        int16_t in_door = -1;
        pc.run([&] {
            in_door = minutes_in_door();
            check_time_left();
        });
        EXPECT_EQ(in_door, step.in_door);
        EXPECT_EQ(session.time_expired, step.expired) << session.system_time_HHMMSS;
        EXPECT_EQ(session.DUMP_USER, step.expired);
        EXPECT_EQ(s.word(kPcbMinLeftAt), 5 - step.in_door);
    }
    EXPECT_STREQ(session.system_time_HHMMSS, "00:04:00");
}

TEST(ClockAllowance, CreditKeepsTheCallerAndOlderLayoutKeepsItsImage) {
    RuntimePc pc(at(12, 0));
    ClockSession s(pc);
    session.PCB12 = 1;
    session.min_left = 10;
    session.time_credit = 3;
    s.image[kPcbMinLeftAt] = 0x5A;
    pc.clock().advance(13 * kMinute);
    pc.run([] { check_time_left(); });
    EXPECT_EQ(session.time_expired, 0);
    EXPECT_EQ(s.image[kPcbMinLeftAt], 0x5A)
        << "the current layout's minutes left are no field of the older one";
    pc.clock().advance(kMinute);
    pc.run([] { check_time_left(); });
    EXPECT_EQ(session.time_expired, 1);
}

TEST(ClockAllowance, TenMinutesShownThenDropped) {
    RuntimePc pc(at(12, 0));
    ClockSession s(pc);
    session.min_left = 10;
    pc.clock().advance(10 * kMinute);
    term_test::LocalTap tap;
    pc.run([] {
        display_time();
        check_time_left();
    });
    EXPECT_EQ(tap.text, "(10 used, 0 left) ");
    EXPECT_EQ(session.time_expired, 0);
    pc.clock().advance(kMinute);
    pc.run([] { check_time_left(); });
    EXPECT_EQ(session.time_expired, 1);
    EXPECT_EQ(session.DUMP_USER, 1);
}

TEST(ClockAllowance, DisplayTimeAcrossMidnight) {
    RuntimePc pc(at(23, 55));
    ClockSession s(pc);
    session.min_left = 30;
    pc.clock().advance(10 * kMinute);  // 00:05 the next day
    term_test::LocalTap tap;
    pc.run([] {
        check_time_left();
        display_time();
    });
    EXPECT_EQ(tap.text, "(10 used, 20 left) ");
    EXPECT_EQ(session.time_expired, 0);
}

TEST(ClockAllowance, DisplayTime) {
    struct Case {
        int16_t graphics;
        std::string text;
    } cases[] = {
        {0, "(12 used, 48 left) "},
        {1, std::string(color_table[14]) + color_table[14] + "(" + color_table[10] + "12 used, " +
                color_table[12] + "48 left" + color_table[14] + ") "},
    };
    for (const auto& c : cases) {
        RuntimePc pc(at(12, 0, 30));
        ClockSession s(pc);
        session.graphics = c.graphics;
        session.min_left = 50;
        session.time_credit = 8;
        session.prev_used = 2;
        session.time_on = 5;
        pc.clock().advance(10 * kMinute);
        term_test::LocalTap tap;
        pc.run([] { display_time(); });
        EXPECT_EQ(tap.text, c.text) << c.graphics;
        EXPECT_EQ(session.time_on, 720);
        EXPECT_STREQ(session.system_time_HHMMSS, "12:10:30");
    }
}

TEST(ClockEvents, EventAdjustAtOpen) {
    struct Case {
        const char* what;
        const char* event_time;
        int16_t active, slide, pcb12;
        uint8_t text_dropfile;
        int16_t min_left;
        bool warned;
    } cases[] = {
        {"fixed event after logon", "12:00", 1, 0, 0, 0, 120, true},
        {"event before logon", "09:00", 1, 0, 0, 0, 33, false},
        {"event at logon", "10:00", 1, 0, 0, 0, 33, false},
        {"sliding event", "12:00", 1, 1, 0, 0, 33, false},
        {"no event", "12:00", 0, 0, 0, 0, 33, false},
        {"older layout", "12:00", 1, 0, 1, 0, 33, false},
        {"line-per-field file", "12:00", 1, 0, 0, 1, 33, false},
    };
    for (const auto& c : cases) {
        RuntimePc pc(at(11, 0));
        ClockSession s(pc);
        std::strcpy(session.time_logged, "10:00");
        std::strcpy(session.event_time, c.event_time);
        session.event_active = c.active;
        session.event_slide = c.slide;
        session.PCB12 = c.pcb12;
        session.text_dropfile = c.text_dropfile;
        session.min_left = 33;
        session.time_credit = 7;
        term_test::LocalTap tap;
        pc.run([] { event_adjust(); });
        EXPECT_EQ(session.min_left, c.min_left) << c.what;
        EXPECT_EQ(
            tap.text.find("Warning, Time adjusted due to upcoming event!") != std::string::npos,
            c.warned)
            << c.what;
        EXPECT_EQ(session.time_credit_old, 7) << c.what;
        EXPECT_EQ(session.time_credit, 0) << c.what;
    }
}

TEST(ClockEvents, AdjustTimeAllowedIsBoundedByTheEvent) {
    struct Case {
        const char* what;
        int16_t pcb12;
        uint8_t text_dropfile;
        int16_t credit;
        size_t image_at;
        bool warned;
    } cases[] = {
        {"cut to the event", 0, 0, 10, kPcbCreditAt, true},
        {"older layout: not bounded", 1, 0, 15, kPcbCreditOldLayoutAt, false},
        {"line-per-field file: nothing", 0, 1, 0, 0, false},
    };
    for (const auto& c : cases) {
        RuntimePc pc(at(12, 0));
        ClockSession s(pc);
        session.min_left = 20;
        std::strcpy(session.event_time, "12:30");  // whether active or not
        session.PCB12 = c.pcb12;
        session.text_dropfile = c.text_dropfile;
        term_test::LocalTap tap;
        pc.run([] { adjust_time_allowed(15); });
        EXPECT_EQ(session.time_credit, c.credit) << c.what;
        EXPECT_EQ(tap.text.find("Warning, Time adjusted") != std::string::npos, c.warned) << c.what;
        if (c.image_at) {
            EXPECT_EQ(s.word(c.image_at), c.credit) << c.what;
        } else {
            for (uint8_t b : s.image) EXPECT_EQ(b, 0) << c.what;
        }
    }
}

TEST(ClockEvents, EventWarningInRed) {
    RuntimePc pc(at(12, 0));
    session.display = 1;
    session.graphics = 1;
    term_test::LocalTap tap;
    pc.run([] { event_warning(); });
    EXPECT_EQ(tap.text, std::string("\r\n") + color_table[12] +
                            "Warning, Time adjusted due to upcoming event!");
}

TEST(ClockEvents, MinutesToAndFromTheEvent) {
    RuntimePc pc(at(23, 0));
    ClockSession s(pc);
    std::strcpy(session.event_time, "01:30");
    std::strcpy(session.time_logged, "22:00");
    int16_t to_event = -1, from_logon = -1;
    pc.run([&] {
        to_event = minutes_to_event();
        from_logon = logon_to_event();
    });
    EXPECT_EQ(to_event, 150);
    EXPECT_EQ(from_logon, 0) << "an event not later than the logon gives 0";
}

TEST(ClockEvents, ComputeMinLeftForTheOlderLayout) {
    struct Case {
        pc::DateTime now;
        const char* logged;
        int16_t min_left;
    } cases[] = {{at(12, 0), "11:50", 50}, {at(0, 10), "23:50", 40}, {at(12, 0), "10:30", -30}};
    for (const auto& c : cases) {
        RuntimePc pc(c.now);
        session.time_limit = 60;
        std::strcpy(session.time_logged, c.logged);
        pc.run([] { compute_min_left(); });
        EXPECT_EQ(session.min_left, c.min_left) << c.logged;
    }
}

TEST(ClockImage, PutImageWordLowByteFirst) {
    RuntimePc pc;
    ClockSession s(pc);
    put_image_word(int16_t(-2), kPcbMinLeftAt);
    put_image_word(0x1234, kPcbCreditAt);
    EXPECT_EQ(s.image[kPcbMinLeftAt], 0xFE);
    EXPECT_EQ(s.image[kPcbMinLeftAt + 1], 0xFF);
    EXPECT_EQ(s.image[kPcbCreditAt], 0x34);
    EXPECT_EQ(s.image[kPcbCreditAt + 1], 0x12);
}

}  // namespace
