// What a door says about itself on its command line, before any machine is
// brought up: --help (the argument, the settings, the exit codes) and
// --version, both on standard output and with exit code 0, so a sysop can
// ask the door at a shell and a board can log the answer.
#pragma once

namespace host {

// Answers --help or --version in argv[1]; returns false, having printed
// nothing, for anything else. `name` is the door's display name with its
// version ("TARNWELL Ver 1.0").
bool answer_command_line(int argc, char** argv, const char* name);

// The usage text --help prints.
const char* usage_text();

}  // namespace host
