#include "host/event_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace host {

EventLoop::EventLoop() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        wake_read_ = fds[0];
        wake_write_ = fds[1];
    }
}

EventLoop::~EventLoop() {
    if (wake_read_ >= 0) close(wake_read_);
    if (wake_write_ >= 0) close(wake_write_);
}

EventLoop::Watch* EventLoop::find(int fd) {
    for (Watch& w : watches_)
        if (w.fd == fd) return &w;
    return nullptr;
}

const EventLoop::Watch* EventLoop::find(int fd) const {
    for (const Watch& w : watches_)
        if (w.fd == fd) return &w;
    return nullptr;
}

void EventLoop::add_fd(int fd, short events, Handler handler) {
    if (fd < 0) return;
    if (Watch* w = find(fd)) {
        w->events = events;
        w->ready = 0;
        w->serial = next_serial_++;
        w->handler = std::move(handler);
        return;
    }
    watches_.push_back(Watch{fd, events, 0, next_serial_++, std::move(handler)});
}

void EventLoop::set_events(int fd, short events) {
    if (Watch* w = find(fd)) {
        w->events = events;
        if (events == 0) w->ready = 0;
    }
}

void EventLoop::remove_fd(int fd) {
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->fd == fd) {
            watches_.erase(it);
            return;
        }
    }
}

bool EventLoop::watching(int fd) const {
    return find(fd) != nullptr;
}

short EventLoop::take_ready(int fd) {
    Watch* w = find(fd);
    if (!w) return 0;
    short r = w->ready;
    w->ready = 0;
    return r;
}

void EventLoop::wake() {
    if (wake_write_ < 0) return;
    const char b = 1;
    int saved = errno;
    // A full pipe already holds a wake-up: nothing is lost.
    ssize_t n = write(wake_write_, &b, 1);
    (void)n;
    errno = saved;
}

void EventLoop::wait_for_events(uint64_t timeout_ns) {
    pollfds_.clear();
    if (wake_read_ >= 0) pollfds_.push_back(pollfd{wake_read_, POLLIN, 0});
    const size_t first_watch = pollfds_.size();
    for (const Watch& w : watches_) {
        // A paused descriptor still sits in the set with no events, so its
        // hang-up is not reported over and over: leave it out entirely.
        if (w.events == 0) continue;
        pollfds_.push_back(pollfd{w.fd, w.events, 0});
    }

    timespec ts;
    timespec* tsp = nullptr;
    if (timeout_ns != pc::kNever) {
        ts.tv_sec = time_t(timeout_ns / 1'000'000'000u);
        ts.tv_nsec = long(timeout_ns % 1'000'000'000u);
        tsp = &ts;
    }
    int n = ppoll(pollfds_.data(), nfds_t(pollfds_.size()), tsp, nullptr);
    if (n >= 0) ++waits_;
    if (n <= 0) return;  // timeout, or a signal (EINTR): the caller looks again

    if (wake_read_ >= 0 && pollfds_[0].revents) {
        char buf[64];
        while (read(wake_read_, buf, sizeof buf) > 0) {
        }
    }

    // Record first, then run handlers: a handler may add or remove watches.
    struct Seen {
        int fd;
        uint64_t serial;
        short revents;
    };
    Seen seen[16];
    std::vector<Seen> more;
    size_t count = 0;
    for (size_t i = first_watch; i < pollfds_.size(); ++i) {
        short rev = pollfds_[i].revents;
        if (!rev) continue;
        Watch* w = find(pollfds_[i].fd);
        if (!w) continue;
        if (rev & POLLNVAL) {
            remove_fd(pollfds_[i].fd);
            continue;
        }
        w->ready = short(w->ready | rev);
        if (!w->handler) continue;
        Seen s{w->fd, w->serial, rev};
        if (count < 16)
            seen[count++] = s;
        else
            more.push_back(s);
    }
    auto run = [this](const Seen& s) {
        Watch* w = find(s.fd);
        if (w && w->serial == s.serial && w->handler) {
            Handler h = w->handler;  // the handler may remove its own watch
            h(s.revents);
        }
    };
    for (size_t i = 0; i < count; ++i) run(seen[i]);
    for (const Seen& s : more) run(s);
}

}  // namespace host
