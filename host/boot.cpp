#include "host/boot.h"

#include <cstdlib>

#include "host/event_loop.h"

namespace host {

namespace {
pc::HostClock* the_clock = nullptr;
EventLoop* the_loop = nullptr;
pc::Machine* the_machine = nullptr;
}  // namespace

pc::HostClock& host_clock() {
    if (!the_clock) std::abort();
    return *the_clock;
}

EventLoop& event_loop() {
    if (!the_loop) std::abort();
    return *the_loop;
}

void boot() {
    if (the_machine) return;
    // Never destroyed: handlers and hooks may use them until the very end.
    the_clock = new pc::HostClock();
    the_loop = new EventLoop();
    the_clock->set_waiter(the_loop);
    the_machine = new pc::Machine(*the_clock);
    pc::set_machine(the_machine);
}

}  // namespace host
