// The line-per-field drop files for tests and door authors' tests, line by
// line as boards write them: DORINFOn.DEF, CALLINFO.BBS and DOOR.SYS (the
// 52-line layout). DOOR32.SYS is in door32_file.h, PCBOARD.SYS in
// pcboard_images.h. The defaults are a caller on COM1 with ANSI graphics
// and 45 minutes left; every field can be changed.
#pragma once

#include <string>

namespace testing_pc {

struct DorinfoFields {
    std::string bbs = "TARNWELL TEST BBS";
    std::string sysop_first = "SAM", sysop_last = "SYSOP";
    std::string port = "COM1";  // COM0: a local session
    std::string speed = "38400 BAUD,N,8,1";
    std::string network = "0";
    std::string first_name = "ALICE", last_name = "WALKER";
    std::string city = "HOMETOWN, ST";
    int graphics = 1;  // 0 ASCII, 1 ANSI, 2 ANSI (some boards), 3 Avatar
    int security = 10;
    int minutes_left = 45;
    std::string fossil = "-1";
    std::string line_end = "\r\n";
};
std::string dorinfo_def(const DorinfoFields& f);

struct CallinfoFields {
    std::string fullname = "ALICE WALKER";
    int speed_code = 3;  // 0 2400, 1 300, 2 1200, 3 9600, 4 19200, 5 local
    std::string city = "HOMETOWN, ST";
    int security = 10;
    int minutes_left = 45;
    std::string monitor = "COLOR";  // or "MONO": no ANSI
    std::string password = "SECRET";
    int user_record = 3;
    int times_on = 17;
    std::string logon_time = "14:30";
    std::string conferences = "1,2";
    int dload_limit = 2048;
    std::string phone = "555-555-1414";
    std::string expert = "N";
    std::string protocol = "Z";
    int page_length = 23;
    std::string local = "REMOTE";  // "LOCAL": a local session
    std::string port = "COM1";
    std::string bps_open = "38400";
    std::string node = "1";
    std::string line_end = "\r\n";
};
std::string callinfo_bbs(const CallinfoFields& f);

struct DoorSysFields {
    std::string port = "COM1:";  // COM0: a local session
    std::string baud_rate = "38400";
    std::string node = "1";
    std::string bps_open = "38400";
    std::string fullname = "ALICE WALKER";
    std::string city = "HOMETOWN, ST";
    std::string password = "SECRET";
    int security = 10;
    int minutes_left = 45;
    std::string graphics = "GR";  // GR ANSI, NG plain text, RIP, 7E
    int page_length = 23;
    std::string expert = "N";
    int user_record = 2;
    std::string sysop_name = "SAM SYSOP";
    std::string alias = "ALICE";  // the caller's handle
    std::string event_time = "00:05";
    int time_credit = 0;
    std::string line_end = "\r\n";
};
std::string door_sys(const DoorSysFields& f);

}  // namespace testing_pc
