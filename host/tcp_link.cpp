#include "host/tcp_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/signals.h"

namespace host {

namespace {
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
        // The door is being ended or the line hung up: no call is waited for.
        if (termination_signal() != 0 || hangup_received()) {
            error = "the call was given up";
            break;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = strerror(errno);
            break;
        }
        if (n == 0) continue;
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
    : DescriptorLink(loop), host_(std::move(host)), port_(port), timeout_ms_(connect_timeout_ms) {}

void TcpLink::set_dtr(bool on) {
    // One call per session: once it has ended, raising DTR again (as the
    // hang-up sequence does) readies the line but calls no one back.
    if (on && !dialed_) dial();
    DescriptorLink::set_dtr(on);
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
        dial_error_ = host_ + ": " + gai_strerror(rc);
        return;
    }
    std::string why = "no address";
    int fd = -1;
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next)
        fd = connect_one(ai, timeout_ms_, why);
    freeaddrinfo(list);
    if (fd < 0) {
        dial_error_ = host_ + ":" + service + ": " + why;
        return;
    }
    // Output is gathered in the link already; the kernel need not wait as well.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string error;
    if (!adopt(fd, fd, true, error)) {
        close(fd);
        dial_error_ = host_ + ":" + service + ": " + error;
    }
}

}  // namespace host
