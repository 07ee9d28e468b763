// Where a user's doors serve their local pages: one directory of Unix
// sockets, node-N for the door on node N (node-N.2, node-N.3, ... for more
// doors on the same node). The directory is the user's own and no one
// else's: created 0700, and one that is not the user's, grants group or
// other any access, or is a symbolic link is not used at all.
#pragma once

#include <string>
#include <vector>

namespace host {

// TARNWELL_ATTACH when it is set to a path, else $XDG_RUNTIME_DIR/tarnwell,
// else /tmp/tarnwell-UID; empty when TARNWELL_ATTACH is "none".
std::string attach_directory();

// Checks `dir` (creating it 0700 first when `create` and it is missing):
// empty when it may be used, else why not, as a line for the sysop.
std::string check_attach_directory(const std::string& dir, bool create);

// The socket's name for a node as the drop file gives it: node-N, N with
// anything but letters, digits, '-' and '_' left out ("node-0" for none).
std::string node_socket_name(const std::string& node);

// The names in `dir` that are door sockets, in node order.
std::vector<std::string> attach_socket_names(const std::string& dir);

// A connection to the socket at `path` (close-on-exec), or -1 with errno set:
// EAGAIN for a door whose listen queue is full, which never waits.
int connect_unix(const std::string& path);

// Sends all of `bytes` on a connected socket; false once the other end is
// gone. A door that hangs up between our connect and our write is a failed
// send, never a SIGPIPE that ends the sysop's command without a word.
bool send_all(int fd, const std::string& bytes);

}  // namespace host
