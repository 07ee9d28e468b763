// A program that DOS 4Bh runs: the host starts it, tells whether it still
// runs, and hangs it up or kills it when asked. While it runs it has the
// console's terminal; the machine goes on meanwhile.
#pragma once

#include <string>
#include <vector>

namespace pc {

class Child {
   public:
    // Why a program could not be started.
    enum class StartError { none, no_such_program, no_such_path, no_memory, not_a_program, denied };

    struct Status {
        // `lost`: it ended, but how is not known.
        enum class State { running, exited, signaled, lost };
        State state = State::running;
        int code = 0;  // the exit status, or the signal that ended it
    };

    virtual ~Child() = default;
    // Starts `program` (a host path) with `args` (argv[1..], as they are) and
    // `environment` ("NAME=value" each). One child at a time.
    virtual StartError start(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& environment) = 0;
    // Whether the child still runs; once it has ended, how (then there is no
    // child any more).
    virtual Status poll() = 0;
    // The child and all it started are hung up (told the line is gone) /
    // killed outright.
    virtual void hang_up() = 0;
    virtual void kill() = 0;
};

}  // namespace pc
