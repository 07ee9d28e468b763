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

// The first part of a RuntimePc to be made: the runtime's state is the
// process's, so a second RuntimePc while one is alive would share it. It is
// refused with a std::logic_error that says so, before a second machine
// takes the first one's place.
class OneRuntimeAtATime {
   protected:
    OneRuntimeAtATime();
    ~OneRuntimeAtATime();
    OneRuntimeAtATime(const OneRuntimeAtATime&) = delete;
    OneRuntimeAtATime& operator=(const OneRuntimeAtATime&) = delete;
};

// A virtual PC that is one process of a door: the runtime's state at its
// initial values, for one run of a door.
class RuntimePc : private OneRuntimeAtATime, public VirtualPc {
   public:
    explicit RuntimePc(pc::DateTime start = {2026, 12, 22, 2, 12, 0, 0, 0}) : VirtualPc(start) {
        reset_runtime();
    }
    ~RuntimePc() {
        // Only while this machine is the current one (a test may have made
        // another since).
        if (pc::has_machine() && &pc::machine() == &machine()) release_session_blocks();
    }
    // Whether a door has been run on it (run_door runs one once).
    bool door_ran() const { return door_ran_; }
    void set_door_ran() { door_ran_ = true; }

   private:
    bool door_ran_ = false;
};

}  // namespace testing_pc
