// What a door says about itself on its command line, before any machine is
// brought up: --help (the argument, the settings, the exit codes) and
// --version, both on standard output and with exit code 0, so a sysop can
// ask the door at a shell and a board can log the answer; and an option it
// does not know, said as such instead of looked for as a drop file.
#pragma once

#include <optional>
#include <string>

namespace host {

// Answers the first argument where it is not a drop file: -h or --help,
// -V or --version (exit code 0), and any other argument beginning with '-',
// which is a usage error said on standard error with the usage lines (exit
// code 1) rather than taken for a drop file's name. Returns the exit code
// then; nothing, having printed nothing, when the door is to run. `name` is
// the door's display name with its version ("TARNWELL Ver 1.0"), `about` the
// door's own paragraph for --help (null: "A BBS door."). Also takes the
// program's name from argv[0].
std::optional<int> answer_command_line(int argc, char** argv, const char* name, const char* about);

// The usage text --help prints.
std::string usage_text(const char* about);

// The name the door was started by (the last part of argv[0]), for its
// messages; "tarnwell" until answer_command_line has seen the command line.
const std::string& program_name();

}  // namespace host
