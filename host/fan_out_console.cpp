#include "host/fan_out_console.h"

namespace host {

pc::Console* FanOutConsole::local_of(pc::Console* console) {
    auto* fan = dynamic_cast<FanOutConsole*>(console);
    return fan ? fan->local() : console;
}

void FanOutConsole::present(const pc::Video& video) {
    local_->present(video);
    if (ended_) return;
    for (PageWatcher* w : watchers_) w->page_changed(video);
}

void FanOutConsole::bell() {
    local_->bell();
    if (ended_) return;
    for (PageWatcher* w : watchers_) w->bell();
}

void FanOutConsole::shutdown() {
    // The lookers first: they get the last page while the terminal is still
    // drawn, and the socket is gone before the process is.
    if (!ended_)
        for (PageWatcher* w : watchers_) w->door_ended();
    ended_ = true;
    local_->shutdown();
}

ChildStdio FanOutConsole::child_stdio() const {
    if (auto* t = dynamic_cast<const ChildTerminal*>(local_)) return t->child_stdio();
    return {};
}

}  // namespace host
