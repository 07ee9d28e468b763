#include "testkit/dropfile_texts.h"

#include <initializer_list>

namespace testing_pc {

namespace {

std::string lines(std::initializer_list<std::string> each, const std::string& end) {
    std::string out;
    for (const std::string& l : each) out += l + end;
    return out;
}

std::string n(int v) {
    return std::to_string(v);
}

}  // namespace

std::string dorinfo_def(const DorinfoFields& f) {
    return lines({f.bbs, f.sysop_first, f.sysop_last, f.port, f.speed, f.network, f.first_name,
                  f.last_name, f.city, n(f.graphics), n(f.security), n(f.minutes_left), f.fossil},
                 f.line_end);
}

std::string callinfo_bbs(const CallinfoFields& f) {
    return lines({f.fullname,
                  n(f.speed_code),
                  f.city,
                  n(f.security),
                  n(f.minutes_left),
                  f.monitor,
                  f.password,
                  n(f.user_record),
                  n(f.times_on),
                  f.logon_time,
                  "0",
                  f.conferences,
                  "0",
                  "100",
                  "0",
                  n(f.dload_limit),
                  f.phone,
                  "12-20-26",
                  f.expert,
                  f.protocol,
                  "12-20-26",
                  n(f.times_on),
                  n(f.page_length),
                  "0",
                  "0",
                  "0",
                  "8",
                  "0",
                  f.local,
                  f.port,
                  "01-01-70",
                  f.bps_open,
                  "FALSE",
                  "Y",
                  "12-22-26 14:30",
                  "1",
                  f.node,
                  "14:30"},
                 f.line_end);
}

std::string door_sys(const DoorSysFields& f) {
    return lines({f.port,
                  f.baud_rate,
                  "8",
                  f.node,
                  f.bps_open,
                  "Y",
                  "N",
                  "Y",
                  "Y",
                  f.fullname,
                  f.city,
                  "555-555-1212",
                  "555-555-1313",
                  f.password,
                  n(f.security),
                  "12",
                  "12-20-26",
                  n(f.minutes_left * 60),
                  n(f.minutes_left),
                  f.graphics,
                  n(f.page_length),
                  f.expert,
                  "1,2,3",
                  "1",
                  "12-31-27",
                  n(f.user_record),
                  "Z",
                  "0",
                  "0",
                  "0",
                  "9999",
                  "01-01-70",
                  "C:\\BBS",
                  "C:\\BBS\\GEN",
                  f.sysop_name,
                  f.alias,
                  f.event_time,
                  "Y",
                  "N",
                  "Y",
                  "7",
                  n(f.time_credit),
                  "12-20-26",
                  "14:30",
                  "11:15",
                  "0",
                  "999",
                  "0",
                  "0",
                  "A CALLER WHO TRIES DOORS",
                  "0",
                  "0"},
                 f.line_end);
}

}  // namespace testing_pc
