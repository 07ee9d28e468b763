// The host's clock: monotonic time from the system's steady clock, the
// local wall-clock time from the system's, and waits that block on the
// host's events.
#pragma once

#include <cstdint>

#include "pc/clock.h"

namespace host {

// Waits for the host: something that knows the descriptors the machine's
// endpoints live on. The host clock blocks through it.
class HostWaiter {
   public:
    virtual ~HostWaiter() = default;
    // Blocks at most `timeout_ns` or until an endpoint has something for us.
    virtual void wait_for_events(uint64_t timeout_ns) = 0;
};

class HostClock : public pc::Clock {
   public:
    HostClock();
    uint64_t now_ns() override;
    pc::DateTime wall() override;
    void wait_until(uint64_t deadline_ns) override;
    bool cheap_reads() const override { return false; }
    void set_waiter(HostWaiter* w) { waiter_ = w; }

   private:
    uint64_t origin_;
    HostWaiter* waiter_ = nullptr;
};

}  // namespace host
