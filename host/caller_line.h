// Which of the process's files is the caller's line, so the local console
// and the sysop's messages keep off it.
#pragma once

#include <string>

namespace host {

// Whether `fd` is (a descriptor of) the device a COM port's setting puts the
// caller on: standard input and output for stdio, the device of tty:PATH,
// the descriptor of fd:N. Also answers for settings that do not parse, as
// far as their kind tells.
bool is_caller_line(int fd);
// The same for a device named by path; /dev/tty stands for the process's
// controlling terminal.
bool is_caller_line(const std::string& device_path);

}  // namespace host
