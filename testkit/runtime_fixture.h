// A virtual PC with the runtime's process-wide state back at its initial
// values, for tests of runtime code.
#pragma once

#include "testkit/harness.h"

// Puts the runtime's state back to its initial values.
void reset_runtime();
// Gives back the blocks a session took from the machine's heap (drop-file
// image, display buffer, conferences), which a real process keeps until it
// ends.
void release_session_blocks();

namespace testing_pc {

class RuntimePc : public VirtualPc {
   public:
    explicit RuntimePc(pc::DateTime start = {2026, 12, 22, 2, 12, 0, 0, 0}) : VirtualPc(start) {
        reset_runtime();
    }
    ~RuntimePc() {
        // Only while this machine is the current one (a test may have made
        // another since).
        if (pc::has_machine() && &pc::machine() == &machine()) release_session_blocks();
    }
};

}  // namespace testing_pc
