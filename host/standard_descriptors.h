// Standard input, output and error as the board left them. A descriptor of
// the three that was closed is taken by /dev/null before the door opens
// anything of its own, so that none of its pipes, sockets or files lands on
// 0, 1 or 2 and passes for the caller's line or the sysop's terminal; a
// line or console named on one of them is refused as not open.
#pragma once

namespace host {

// Call first, before any descriptor of the door's own is made. Once only.
void reserve_standard_descriptors();

// Whether `fd` (0, 1 or 2) was closed when the door started.
bool standard_descriptor_was_closed(int fd);

}  // namespace host
