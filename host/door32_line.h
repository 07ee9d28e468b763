// A DOOR32.SYS names the caller's line itself: comm type 1 (serial) or 2
// (telnet) with the descriptor the board left open for the door on line 2.
// That descriptor becomes COM1's endpoint, exactly as TARNWELL_COM1=fd:N
// (with ",telnet" for a telnet caller on a socket) would make it; a
// TARNWELL_COM1 the sysop set, to anything at all, is left as it is.
#pragma once

#include <string>

namespace pc {
class Machine;
}

namespace host {

// The COM1 setting a DOOR32.SYS text asks for ("fd:N", "fd:N,telnet"), or
// "" for a local session. `is_socket` says whether descriptor N is one. A
// file that says the caller is remote (any comm type but 0) and gives no line
// this door can use (a comm type other than 1 and 2, a handle that is no
// number from 0 to 65535) gives "" with `error` saying why: there is no
// other line to take the caller's session to.
std::string door32_setting(const std::string& text, bool (*is_socket)(int fd), std::string& error);

// Reads the drop file at `path` (a DOS name, resolved as the door would) when
// it is a DOOR32.SYS and TARNWELL_COM1 is unset, and sets TARNWELL_COM1 for
// the host and the machine's environment. Anything unreadable is left to the
// door's own reader to report. Returns "" or, when the file says remote and
// names no descriptor open in this process, the reason the door cannot start.
std::string take_door32_line(pc::Machine& machine, const char* path);

}  // namespace host
