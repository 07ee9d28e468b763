// Loopback addresses for tests that talk TCP to themselves.
#pragma once

#include <cstdint>
#include <string>

namespace loopback_test {

// A port on 127.0.0.1 that nobody listens on now.
uint16_t free_port();

// Calls the door's listening port on 127.0.0.1 until it answers or `seconds`
// have passed: the connected descriptor, or -1.
int dial(uint16_t port, double seconds);

// Appends to `got` what arrived on `fd` within `wait_ms`; false once the
// other end hung up (true when nothing came in time).
bool take_arrived(int fd, std::string& got, int wait_ms);

}  // namespace loopback_test
