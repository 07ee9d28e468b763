// DOOR32.SYS for tests and door authors' tests: the eleven lines from their
// fields, as a board on Linux writes them.
#pragma once

#include <string>

namespace testing_pc {

struct Door32Fields {
    int comm_type = 1;  // 0 local, 1 serial, 2 telnet: 1 and 2 put the caller on COM1
    int handle = 0;     // the board's descriptor of the line (the host's business)
    long bps = 38400;
    std::string bbs = "TARNWELL TEST BBS";
    int user_record = 1;
    std::string real_name = "ALICE WALKER";
    std::string alias = "ALICE";
    int security = 10;
    int minutes_left = 45;
    int emulation = 1;  // 0 ASCII, 1 ANSI, 2 Avatar, 3 RIP, 4 the most graphics
    int node = 1;
    std::string line_end = "\r\n";
};

std::string door32_sys(const Door32Fields& f);

}  // namespace testing_pc
