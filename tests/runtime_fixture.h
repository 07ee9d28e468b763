// A virtual PC with the runtime's process-wide state back at its initial
// values, for tests of runtime code.
#pragma once

#include "tests/harness.h"

// Puts the runtime's state back to its initial values.
void reset_runtime();

namespace testing_pc {

class RuntimePc : public VirtualPc {
   public:
    explicit RuntimePc(pc::DateTime start = {2026, 12, 22, 2, 12, 0, 0, 0}) : VirtualPc(start) {
        reset_runtime();
    }
};

}  // namespace testing_pc
