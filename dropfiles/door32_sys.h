// DOOR32.SYS, the eleven-line drop file that boards on Linux (and their
// 32-bit forebears) write for native doors. Read only.
#pragma once

#include <cstdint>

// Comm types of line 1.
constexpr int16_t kDoor32Local = 0;
constexpr int16_t kDoor32Serial = 1;
constexpr int16_t kDoor32Telnet = 2;

// Reads the DOOR32.SYS at `path` into the session record and sets DOOR32.
// A remote caller (comm type 1 or 2) is on COM1. 0 on success; 1 after the
// failure has been reported through open_error.
int16_t read_door32_sys(const char* path);
