// The "PORT:base:irq" argument that names a UART outside the COM table.
#pragma once

#include <cstdint>

// Looks for the override in port_argument, then in users_path (either may be
// null). 1: go on (override applied, or none present); 0: malformed, the
// usage message has been printed.
int16_t parse_port_override(const char* port_argument, const char* users_path);
