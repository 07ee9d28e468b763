#include "host/tcp_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/event_loop.h"
#include "pc/machine.h"

namespace host {

namespace {
// While the machine is busy and never waits, the socket is still looked at
// this often.
constexpr uint64_t kPollIntervalNs = 1'000'000;

uint64_t steady_ms() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Non-blocking connect to one address, bounded by `timeout_ms`.
int connect_one(const addrinfo* ai, int timeout_ms, std::string& error) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        error = strerror(errno);
        return -1;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        error = strerror(errno);
        close(fd);
        return -1;
    }
    uint64_t deadline = steady_ms() + uint64_t(timeout_ms);
    for (;;) {
        uint64_t now = steady_ms();
        if (now >= deadline) {
            error = "connection timed out";
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, int(deadline - now));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr == 0) return fd;
        error = strerror(soerr);
        break;
    }
    close(fd);
    return -1;
}
}  // namespace

TcpLink::TcpLink(std::string host, uint16_t port, EventLoop* loop, int connect_timeout_ms)
    : host_(std::move(host)), port_(port), loop_(loop), timeout_ms_(connect_timeout_ms) {}

TcpLink::~TcpLink() {
    hang_up("");
}

void TcpLink::set_dtr(bool on) {
    bool was = dtr_;
    dtr_ = on;
    // One call per session: once it has ended, raising DTR again (as the
    // hang-up sequence does) readies the line but calls no one back.
    if (on && !was && fd_ < 0 && !dialed_) dial();
    if (!on && was) hang_up("DTR dropped");
}

void TcpLink::dial() {
    dialed_ = true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port_);
    int rc = getaddrinfo(host_.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        error_ = std::string(host_) + ": " + gai_strerror(rc);
        return;
    }
    std::string why = "no address";
    for (addrinfo* ai = list; ai && fd_ < 0; ai = ai->ai_next)
        fd_ = connect_one(ai, timeout_ms_, why);
    freeaddrinfo(list);
    if (fd_ < 0) {
        error_ = host_ + ":" + service + ": " + why;
        return;
    }
    // Output is gathered here already; the kernel need not wait as well.
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    error_.clear();
    blocked_ = false;
    in_.clear();
    in_pos_ = 0;
    out_.clear();
    flush_due_ns_ = pc::kNever;
    watched_ = 0;
    if (loop_) loop_->add_fd(fd_, POLLIN);
    watched_ = POLLIN;
}

void TcpLink::hang_up(const std::string& why) {
    if (fd_ < 0) return;
    if (loop_) loop_->remove_fd(fd_);
    close(fd_);
    fd_ = -1;
    watched_ = 0;
    blocked_ = false;
    out_.clear();  // no carrier: what was not sent is gone with the call
    flush_due_ns_ = pc::kNever;
    if (!why.empty()) error_ = why;
}

void TcpLink::finish(int timeout_ms) {
    if (fd_ < 0) return;
    uint64_t deadline = steady_ms() + uint64_t(timeout_ms);
    while (fd_ >= 0 && !out_.empty()) {
        flush();
        if (fd_ < 0 || out_.empty()) break;
        uint64_t now = steady_ms();
        if (now >= deadline) break;
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, int(deadline - now));
    }
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
    hang_up("");
}

size_t TcpLink::writable() {
    if (fd_ < 0 || hurry_) return kOutCapacity;  // into the void, or the door is being ended
    return kOutCapacity - std::min(out_.size(), kOutCapacity);
}

void TcpLink::write(const uint8_t* data, size_t n) {
    if (fd_ < 0) return;
    // Once the host wants the process ended, a caller who stops reading must
    // not hold the close: what the socket does not take is dropped.
    if (hurry_) n = std::min(n, kOutCapacity - std::min(out_.size(), kOutCapacity));
    if (out_.empty()) flush_due_ns_ = now_ns_ + kFlushDelayNs;
    out_.insert(out_.end(), data, data + n);
    if (out_.size() >= kOutHighWater / 4 && !blocked_) flush();
}

size_t TcpLink::read(uint8_t* buf, size_t max) {
    size_t n = std::min(max, in_.size() - in_pos_);
    std::memcpy(buf, in_.data() + in_pos_, n);
    in_pos_ += n;
    if (in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
        update_watch();  // room again: listen for the caller
    }
    return n;
}

void TcpLink::flush() {
    while (fd_ >= 0 && !out_.empty()) {
        ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            out_.erase(out_.begin(), out_.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            blocked_ = true;
            update_watch();
            return;
        }
        hang_up(n < 0 ? strerror(errno) : "connection closed");
        return;
    }
    blocked_ = false;
    flush_due_ns_ = pc::kNever;
    update_watch();
}

void TcpLink::fill() {
    while (fd_ >= 0 && in_.size() < kInCapacity) {
        uint8_t buf[1024];
        size_t room = std::min(sizeof buf, kInCapacity - in_.size());
        ssize_t n = recv(fd_, buf, room, MSG_DONTWAIT);
        if (n > 0) {
            in_.insert(in_.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // End of input or a reset: the caller hung up. What arrived stays readable.
        hang_up(n == 0 ? "the caller hung up" : strerror(errno));
        return;
    }
    update_watch();
}

void TcpLink::update_watch() {
    if (fd_ < 0) return;
    short want = 0;
    if (in_.size() < kInCapacity) want |= POLLIN;
    if (blocked_) want |= POLLOUT;
    if (want == watched_) return;
    watched_ = want;
    if (loop_) loop_->set_events(fd_, want);
}

void TcpLink::advance(pc::Machine& m, uint64_t now_ns) {
    now_ns_ = now_ns;
    hurry_ = m.hurry();
    if (fd_ < 0) return;
    short ready = loop_ ? loop_->take_ready(fd_) : short(POLLIN | POLLOUT);
    bool look = ready != 0 || now_ns - last_poll_ns_ >= kPollIntervalNs;
    if (look) {
        last_poll_ns_ = now_ns;
        fill();
    }
    if (fd_ < 0) return;
    if (!out_.empty() && (blocked_ ? (ready & POLLOUT) != 0 || look : now_ns >= flush_due_ns_))
        flush();
}

uint64_t TcpLink::next_event_ns() const {
    // Input and a socket that takes bytes again wake the event loop; only
    // gathered output has a time of its own.
    if (fd_ >= 0 && !out_.empty() && !blocked_) return flush_due_ns_;
    return pc::kNever;
}

}  // namespace host
