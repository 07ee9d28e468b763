// The console the machine draws on when the door runs on the real host: the
// local console (a terminal, or none) and whoever else looks at the same
// page, all drawing from the one video model. An attacher and a recording
// see exactly what the local screen shows, and nothing is ever typed into
// the door to make it draw.
#pragma once

#include <cstdint>
#include <vector>

#include "host/child_terminal.h"
#include "pc/machine.h"

namespace host {

// One more looker at the page besides the local console.
class PageWatcher {
   public:
    virtual ~PageWatcher() = default;
    // The page as it is now (called as often as the console is drawn).
    virtual void page_changed(const pc::Video& video) = 0;
    virtual void bell() {}
    // The door is ending: the page it left is the last.
    virtual void door_ended() = 0;
};

class FanOutConsole : public pc::Console, public ChildTerminal {
   public:
    explicit FanOutConsole(pc::Console* local) : local_(local) {}
    void add_watcher(PageWatcher* w) { watchers_.push_back(w); }
    pc::Console* local() const { return local_; }
    // The local console behind `console`, which may be a fan-out or not.
    static pc::Console* local_of(pc::Console* console);

    void present(const pc::Video& video) override;
    void bell() override;
    void suspend() override { local_->suspend(); }
    void resume() override { local_->resume(); }
    void shutdown() override;
    ChildStdio child_stdio() const override;

    void advance(pc::Machine& m, uint64_t now_ns) override { local_->advance(m, now_ns); }
    Due due() const override { return local_->due(); }

   private:
    pc::Console* local_;
    std::vector<PageWatcher*> watchers_;
    bool ended_ = false;
};

}  // namespace host
