// Session open and close: the bracket around every door session.
#pragma once

#include <cstdint>

// Reads the drop file named by `path` (upper-cased in place), brings up the
// serial line, the hooks and the clock. Returns only with the session open;
// every failure ends the process with exit code 1. An absent (null) argument
// counts as empty text.
void open_door(char* path, const char* users_path = nullptr, const char* port_argument = nullptr);

// Writes the drop file back, reports why the session ended, hangs up after a
// lost carrier when asked to, and puts the machine back. The last runtime call.
// A write-back that fails is told on the local screen (and, by the host, on
// standard error), and the process then ends with kExitWriteBackFailed
// whatever exit code the door gives.
void close_door();
constexpr int kExitWriteBackFailed = 2;

// Logoff texts by `option`: 0 normal end (the current logoff_msg), 1 carrier
// lost, 2 keyboard timeout, 3 sysop request, 4 time expired.
extern const char* const logoff_table[5];
