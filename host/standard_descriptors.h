// The descriptors as the board left them. A descriptor of standard input,
// output and error that was closed is taken by /dev/null before the door
// opens anything of its own, so that none of its pipes, sockets or files
// lands on 0, 1 or 2 and passes for the caller's line or the sysop's
// terminal. Any other number the board left closed may well be taken by one
// of ours later: which ones the board left open is noted first, so a line
// named on a closed one is refused as not open instead of being ours.
#pragma once

namespace host {

// Call first, before any descriptor of the door's own is made. Once only.
void reserve_standard_descriptors();

// Whether `fd` (0, 1 or 2) was closed when the door started.
bool standard_descriptor_was_closed(int fd);

// Whether the board left `fd` open. Before reserve_standard_descriptors()
// (a test without the door's start) every open descriptor counts.
bool board_left_open(int fd);

}  // namespace host
