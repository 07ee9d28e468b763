// For the chip tests: a virtual clock that moves a little with every read,
// as the host's does while the program runs.
#pragma once

#include <cstdint>

#include "pc/clock.h"

namespace testing_pc {

// `costly` says whether the machine may skip reading it (and so lets its
// time move in steps).
class RunningClock : public pc::VirtualClock {
   public:
    explicit RunningClock(bool costly) : costly_(costly) {}
    uint64_t now_ns() override {
        advance(40);
        return VirtualClock::now_ns();
    }
    bool cheap_reads() const override { return !costly_; }

   private:
    bool costly_;
};

}  // namespace testing_pc
