#include "host/listen_link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {
std::string describe(const sockaddr* sa) {
    char text[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
        return std::string(text) + ":" + std::to_string(port);
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
        return "[" + std::string(text) + "]:" + std::to_string(port);
    }
    return text;
}
}  // namespace

ListenLink::~ListenLink() {
    if (listen_fd_ >= 0) close(listen_fd_);
}

bool ListenLink::listen(const std::string& host, uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        error = host + ": " + gai_strerror(rc);
        return false;
    }
    std::string why = "no address to listen on";
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        int fd =
            socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            why = strerror(errno);
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
            why = strerror(errno);
            close(fd);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        address_ = describe(reinterpret_cast<sockaddr*>(&bound));
        bound_port_ = bound.ss_family == AF_INET6
                          ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                          : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        listen_fd_ = fd;
        break;
    }
    freeaddrinfo(list);
    if (listen_fd_ < 0) {
        error = (host.empty() ? std::string("*") : host) + ":" + service + ": " + why;
        return false;
    }
    return true;
}

bool ListenLink::accept_caller(std::string& error) {
    error.clear();
    if (up()) return true;
    if (listen_fd_ < 0) {
        error = "not listening";
        return false;
    }
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
            error = std::string("accept: ") + strerror(errno);
        return false;
    }
    // One caller: nobody else gets through while the session runs.
    close(listen_fd_);
    listen_fd_ = -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!adopt(fd, fd, true, error)) {
        close(fd);
        return false;
    }
    return true;
}

bool ListenLink::wait_for_caller(const std::function<bool()>& give_up, std::string& error) {
    for (;;) {
        if (accept_caller(error)) return true;
        if (!error.empty() || listen_fd_ < 0) break;
        if (give_up && give_up()) {
            error = "no caller came";
            break;
        }
        pollfd p{listen_fd_, POLLIN, 0};
        poll(&p, 1, 100);  // a caller, the time to ask again, or a signal
    }
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    return false;
}

}  // namespace host
