// Whether a descriptor can be a caller's line at all. A board that names a
// file, a listening socket or /dev/null (by fd:N or a DOOR32.SYS handle) has
// made a mistake: a session run on it would read nothing, or write the
// caller's screen into a file, and end as if all went well.
#pragma once

#include <string>

namespace host {

// What `fd` is when it cannot carry a caller ("a regular file", "a
// directory", "a listening socket", "/dev/null", "a character device that is
// not a terminal"), or "" when it can (a terminal, a connected socket, a
// pipe) or is not open (the opening reports that).
std::string not_a_line(int fd);

}  // namespace host
