// PCBOARD.SYS images for tests and for the files in examples/: each layout's
// fields by name, encoded byte by byte as a board writes them.
#pragma once

#include <cstdint>
#include <string>

namespace pcb_test {

// A float as a 4-byte Microsoft Binary Format single.
std::string mbf(float value);

struct CurrentLayout {
    std::string display = "-1", printer = " 0", pagebell = "-1", callalarm = " 0";
    char sysop_next = ' ';
    std::string error_connection = "-1";
    char graphics = 'Y';
    char netchat = 'U';
    std::string bps_open = "38400", baud_rate = "Local";
    int16_t user_record = 42;
    std::string firstname = "ALICE", password = "MOONLIGHT";
    int16_t time_on = 600;  // 10:00
    int16_t used_negated = -10;
    std::string time_logged = "10:00";
    int16_t time_limit = 60, dload_limit = 1024;
    uint8_t current_conf = 3;
    std::string raw_66 = "ABCDE", raw_71 = "FGHIJ";
    int16_t time_added = 5, time_credit = 0;
    std::string language = "";
    std::string fullname = "ALICE WALKER";
    int16_t min_left = 45;
    uint8_t node = 1;
    std::string event_time = "23:30";
    std::string event_active = " 0", event_slide = " 0";
    std::string mem_msg = std::string("\x01\x02\x03\x04", 4);
    char port = '0';
    // Boards that write the longer file pad text fields with zero bytes.
    char pad = ' ';
};

struct OlderLayout {
    std::string display = "-1", printer = " 0", pagebell = " 0", callalarm = "-1";
    char sysop_next = ' ';
    std::string baud_rate = "2400";  // four characters in the file
    std::string fullname = "BOB OAKES";
    std::string firstname = "BOB";
    std::string graphics = " 0";
    std::string password = "HARBOUR";
    int16_t user_record = 7;
    float time_on_seconds = 36000.0f;    // 10:00
    float time_limit_seconds = 3600.0f;  // 60 minutes
    std::string time_logged = "10:00";
    int16_t current_conf = 2;
    int16_t time_added = 0;
    int16_t time_credit = 0;
    std::string language = "";
    std::string error_connection = " 0";
    char netchat = 'A';
};

// 128 bytes.
std::string image(const CurrentLayout& f);
std::string image(const OlderLayout& f);

// 16-bit little-endian word of `bytes` at `at`.
int16_t word_at(const std::string& bytes, size_t at);

}  // namespace pcb_test
