#include "testkit/door32_file.h"

namespace testing_pc {

std::string door32_sys(const Door32Fields& f) {
    const std::string lines[] = {
        std::to_string(f.comm_type),
        std::to_string(f.handle),
        std::to_string(f.bps),
        f.bbs,
        std::to_string(f.user_record),
        f.real_name,
        f.alias,
        std::to_string(f.security),
        std::to_string(f.minutes_left),
        std::to_string(f.emulation),
        std::to_string(f.node),
    };
    std::string out;
    for (const std::string& l : lines) out += l + f.line_end;
    return out;
}

}  // namespace testing_pc
