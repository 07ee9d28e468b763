// The door program run on the virtual PC, and what its screen shows last.
#pragma once

#include <string>
#include <vector>

#include "testkit/runtime_fixture.h"

namespace door_test {

// door_main with these arguments (program name first); the exit code.
int run_door(testing_pc::RuntimePc& pc, std::vector<std::string> args);

// The last line of text in the scrolling window (the status rows below it
// are the sysop's).
std::string last_line(testing_pc::RuntimePc& pc);

}  // namespace door_test
