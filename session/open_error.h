// A drop-file reader's failure report. Apart from session open and close so
// the readers can report without knowing who called them.
#pragma once

#include <cstdint>

// What a drop-file reader could not do.
enum class OpenError : uint8_t { memory, open, read };

// The report, on the local screen only, `detail` (when given) after the
// name. After an open or read failure the drop-file image is given back.
void open_error(OpenError kind, const char* name, const char* detail = nullptr);
