// `tarnwell attach` and `tarnwell nodes`: the sysop's side of the attach
// socket, run from any shell of the door's user (or root). Every door built
// on the kit answers them, as it answers --help.
#pragma once

#include <string>
#include <vector>

namespace host {

// Ctrl-]: the one key the attacher keeps for itself.
constexpr unsigned char kDetachByte = 0x1D;
constexpr const char* kDetachKeyName = "Ctrl-]";

// Each takes the arguments after its own name and gives the exit code.
int attach_command(const std::vector<std::string>& args);
int nodes_command(const std::vector<std::string>& args);

// What --help says of them.
std::string attach_usage();

}  // namespace host
