// Why a session cannot start, said where it arises. Apart from session open
// and close so the readers can report without knowing who called them.
#pragma once

#include <cstdint>

// What a drop-file reader could not do.
enum class OpenError : uint8_t { memory, open, read };

// The reason a start fails for want of memory.
constexpr const char* kNoMemory = "Unable to allocate memory";

// The reader's report, on the local screen only, `detail` (when given) after
// the name, and the reason handed on (start_failure). After an open or read
// failure the drop-file image is given back.
void open_error(OpenError kind, const char* name, const char* detail = nullptr);

// Says why the session cannot start: `why` and then `after` on the local
// screen (never to the caller), and the same words, trailing blanks aside, to
// whoever started the door (set_exit_reason), which on the real host end up
// in one line on standard error.
void start_failure(const char* why, const char* after = "\n");
