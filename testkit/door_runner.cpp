#include "testkit/door_runner.h"

#include <tarnwell/door.h>

#include <stdexcept>

namespace door_test {

int run_door(testing_pc::RuntimePc& pc, std::vector<std::string> args) {
    if (pc.door_ran())
        throw std::logic_error(
            "run_door: a door has run on this RuntimePc already. A door runs once per "
            "process, as a board starts it once per caller: make a new RuntimePc for each "
            "run.");
    pc.set_door_ran();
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
