// The session the end-to-end line tests run: a remote caller on COM1 with an
// event half an hour after logon that may not slide, so the door writes 30
// minutes left (29 when a minute turns while it runs) over the 45 in the
// file, and the credit back as it found it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "dropfiles/pcboard_sys.h"
#include "testkit/pcboard_images.h"
#include "tests/door_process.h"

namespace e2e {

constexpr int16_t kMinLeftInFile = 45;
constexpr int16_t kCredit = 10;

inline std::string line_session_image() {
    pcb_test::CurrentLayout f;
    f.baud_rate = "38400";
    f.port = '1';
    f.graphics = 'Y';
    f.time_logged = "10:00";
    f.event_time = "10:30";
    f.event_active = "-1";
    f.event_slide = " 0";
    f.min_left = kMinLeftInFile;
    f.time_credit = kCredit;
    return pcb_test::image(f);
}

inline void expect_written_back(const DoorProcess& door) {
    EXPECT_TRUE(door.drop_file_rewritten());
    std::string img = door.drop_file();
    ASSERT_EQ(img.size(), 128u);
    EXPECT_EQ(pcb_test::word_at(img, kPcbCreditAt), kCredit) << "credit minutes";
    int16_t left = pcb_test::word_at(img, kPcbMinLeftAt);
    EXPECT_TRUE(left == 30 || left == 29) << "minutes left: " << left;
}

}  // namespace e2e
