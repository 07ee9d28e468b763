// main() of every door built on the kit: the machine is brought up on the
// real host, then the door program runs.
#include <tarnwell/door.h>

#include "host/boot.h"
#include "host/usage.h"

int main(int argc, char** argv) {
    if (auto code = host::answer_command_line(argc, argv, progname, door_about)) return *code;
    host::boot(argc > 1 ? argv[1] : nullptr);
    // A door that returns instead of ending the process still ends through
    // the one exit, so the terminal and the lines are given back.
    exit_process(door_main(argc, argv));
}
