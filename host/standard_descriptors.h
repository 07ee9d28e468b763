// Standard input, output and error as the board left them. A descriptor of
// the three that was closed is taken by /dev/null before the door opens
// anything of its own, so that none of its pipes, sockets or files lands on
// 0, 1 or 2 and passes for the caller's line or the sysop's terminal; a
// line or console named on one of them is refused as not open. The same
// holds for any other number the board did not pass.
#pragma once

namespace host {

// Call first, before any descriptor of the door's own is made. Once only.
void reserve_standard_descriptors();

// Whether `fd` (0, 1 or 2) was closed when the door started.
bool standard_descriptor_was_closed(int fd);

// Whether `fd` is one the board left open for the door: open when
// reserve_standard_descriptors ran (0, 1 and 2 unless closed then), never
// one the door has made since, which may have taken a number the board did
// not pass. Before that call, any open descriptor.
bool inherited_descriptor(int fd);

}  // namespace host
