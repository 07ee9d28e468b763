// Loopback addresses for tests that talk TCP to themselves.
#pragma once

#include <cstdint>

namespace loopback_test {

// A port on 127.0.0.1 that nobody listens on now.
uint16_t free_port();

}  // namespace loopback_test
