// DORINFOn.DEF (n a digit or a letter), the thirteen-line drop file of the
// older boards that many boards on Linux still write. Read only.
#pragma once

#include <cstdint>

// Reads the DORINFOn.DEF at `path` into the session record and sets
// DORINFO. 0 on success; 1 after the failure has been reported through
// open_error.
int16_t read_dorinfo_def(const char* path);

// Whether the upper-cased `path` names a DORINFOn.DEF file.
bool is_dorinfo_name(const char* path);
