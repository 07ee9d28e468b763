// Showing a text or ANSI screen file with "More: " paging.
#pragma once

#include <cstdint>

// 1 when the file cannot be opened, else 0 (also when stopped or aborted).
int16_t display_file(const char* name);
// The page prompt: 0 nonstop, 1 continue, 2 stop.
int16_t nomore();
