// The console when there is no terminal: the page lives only in the video
// model, keys come from nowhere.
#pragma once

#include <cstdint>

#include "host/child_terminal.h"
#include "pc/machine.h"
#include "pc/video.h"

namespace host {

class HeadlessConsole : public pc::Console, public ChildTerminal {
   public:
    void present(const pc::Video& video) override { generation_ = video.generation(); }
    void bell() override { ++bells_; }
    void shutdown() override { shut_down_ = true; }
    // No terminal for a child either: the process's own descriptors may be
    // the caller's line.
    ChildStdio child_stdio() const override { return {-1, -1, -1, false, false}; }
    // Nothing comes from it: the machine never needs to look.
    Due due() const override { return kIdle; }

    uint64_t presented_generation() const { return generation_; }
    int bells() const { return bells_; }
    bool shut_down() const { return shut_down_; }

   private:
    uint64_t generation_ = 0;
    int bells_ = 0;
    bool shut_down_ = false;
};

}  // namespace host
