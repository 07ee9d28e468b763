// The one place the process blocks: poll(2) over the descriptors of the
// host's endpoints (the console's terminal, caller links), so an idle machine
// costs nothing and wakes the moment a key or a caller's byte arrives.
//
// How an endpoint uses it:
//  - add_fd(fd, POLLIN) when it is opened, remove_fd(fd) before closing it.
//  - Its EventSource::advance() asks take_ready(fd): non-zero means the last
//    wait saw the descriptor ready (POLLIN/POLLOUT/POLLHUP/POLLERR bits), so a
//    read or write now will not block. A source that must also notice bytes
//    while the machine is busy (never waiting) polls its descriptor itself
//    now and then (about once a millisecond is plenty).
//  - Or give a handler: it runs inside the wait, on the main line, with the
//    revents; it must not block and must not call back into the machine's
//    safe points (pushing a key or filling a queue is fine).
//  - Ask only for what you will act on at once. Poll is level-triggered: a
//    descriptor left readable but unread, or POLLOUT asked while there is
//    nothing to send, makes every wait return at once and burns a core. Use
//    set_events(fd, 0) to pause a descriptor (the receive side full, the
//    terminal handed to a child program), set_events(fd, POLLIN|POLLOUT) when
//    bytes are waiting to go out.
//  - POLLHUP and POLLERR are reported whether asked for or not: the owner
//    must then remove or pause the descriptor. A descriptor closed without
//    remove_fd (POLLNVAL) is dropped by the loop itself.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "host/host_clock.h"

namespace host {

class EventLoop : public HostWaiter {
   public:
    using Handler = std::function<void(short revents)>;

    EventLoop();
    ~EventLoop() override;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Watches `fd` for `events` (POLLIN, POLLOUT). Adding a descriptor that is
    // already watched replaces its events and handler.
    void add_fd(int fd, short events, Handler handler = {});
    // Changes what `fd` is watched for; 0 keeps it registered but silent.
    void set_events(int fd, short events);
    void remove_fd(int fd);
    bool watching(int fd) const;

    // The readiness bits seen for `fd` since the last call, then cleared.
    short take_ready(int fd);

    // Blocks at most `timeout_ns` (pc::kNever: no limit) or until a watched
    // descriptor is ready or wake() is called. A signal also ends the wait.
    void wait_for_events(uint64_t timeout_ns) override;

    // Ends the current wait, or the next one if none is in progress.
    // Async-signal-safe: a signal handler may call it.
    void wake();

    // How many waits have looked at the descriptors so far: a watch whose
    // bits stayed clear since then was not ready when the last one looked.
    uint64_t waits() const { return waits_; }

   private:
    struct Watch {
        int fd;
        short events;
        short ready;
        uint64_t serial;  // tells a re-added descriptor from the one it replaced
        Handler handler;
    };
    Watch* find(int fd);
    const Watch* find(int fd) const;

    std::vector<Watch> watches_;
    std::vector<pollfd> pollfds_;  // kept to avoid allocating on every wait
    uint64_t next_serial_ = 1;
    uint64_t waits_ = 0;
    int wake_read_ = -1;
    int wake_write_ = -1;
};

}  // namespace host
