#include "testkit/door_runner.h"

#include <tarnwell/door.h>

namespace door_test {

int run_door(testing_pc::RuntimePc& pc, std::vector<std::string> args) {
    return pc.run([&] {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        exit_process(door_main(int(args.size()), argv.data()));
    });
}

std::string last_line(testing_pc::RuntimePc& pc) {
    for (int r = 22; r >= 0; --r)
        if (!pc.row_trimmed(r).empty()) return pc.row_trimmed(r);
    return "";
}

}  // namespace door_test
