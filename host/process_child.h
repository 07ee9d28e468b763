// The machine's child programs as host processes. Each runs in a process
// group of its own (so that all it starts can be ended together, and Ctrl-C
// typed at the terminal reaches it alone) with the console's terminal as
// its standard descriptors, the terminal's foreground when it is the door's
// own, default signal dispositions and none of the door's other
// descriptors. While it runs the door ignores Ctrl-C, Ctrl-\ and the
// terminal's background stops, as the C library's system() does, and the
// console is suspended.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "pc/child.h"

namespace pc {
class Console;
class Machine;
}  // namespace pc

namespace host {

class ProcessChild : public pc::Child {
   public:
    // The console handed over is the machine's at each start.
    explicit ProcessChild(pc::Machine& machine);
    ProcessChild(const ProcessChild&) = delete;
    ProcessChild& operator=(const ProcessChild&) = delete;

    StartError start(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment) override;
    Status poll() override;
    // SIGHUP (then SIGCONT, so a stopped one sees it) / SIGKILL to the
    // child's group, and to the child itself in case it left the group.
    void hang_up() override;
    void kill() override;
    // A program started is still running (the sysop is in the shell).
    bool running() const { return pid_ > 0; }

   private:
    // Gives the terminal and the door's signal dispositions back.
    void done();

    pc::Machine& machine_;
    pc::Console* console_ = nullptr;  // the one that handed over its terminal
    int pid_ = -1;
    // The door's own dispositions while the child runs.
    struct sigaction old_int_ {};
    struct sigaction old_quit_ {};
    struct sigaction old_ttou_ {};
    struct sigaction old_ttin_ {};
};

}  // namespace host
