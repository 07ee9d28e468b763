// What a console hands a child program: the descriptors it gets as standard
// input, output and error, and how it takes the terminal.
#pragma once

namespace host {

struct ChildStdio {
    // The console's terminal, or -1 for /dev/null (never the caller's line).
    int in = 0, out = 1, err = 2;
    // The terminal is not the process's own: the child starts a session with
    // it as its controlling terminal.
    bool own_session = false;
    // It is the process's own: the child's process group is given it (the
    // console takes it back after).
    bool foreground = false;
};

// A console of ours (terminal or headless) says what its child gets. A
// console that does not leaves the child the process's own descriptors.
class ChildTerminal {
   public:
    virtual ~ChildTerminal() = default;
    virtual ChildStdio child_stdio() const = 0;
};

}  // namespace host
