// A line that waits for one caller on a TCP address, so a sysop can try the
// door with any telnet client: the door starts its session once someone has
// connected. The listening socket is closed as soon as the caller is in; at
// the end of the session the connection is closed (the caller sees the end
// of our output, then the close).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/descriptor_link.h"

namespace host {

class ListenLink : public DescriptorLink {
   public:
    explicit ListenLink(EventLoop* loop) : DescriptorLink(loop) {}
    ~ListenLink() override;

    // Binds and listens on HOST:PORT (HOST a name, an IPv4 address or an
    // IPv6 address; port 0 takes any free port).
    bool listen(const std::string& host, uint16_t port, std::string& error);
    // The address actually bound, e.g. "127.0.0.1:2323".
    const std::string& address() const { return address_; }
    uint16_t bound_port() const { return bound_port_; }

    // Takes the caller if one is knocking (never blocks). True once the
    // caller is on the line; false with `error` set if accepting failed.
    bool accept_caller(std::string& error);
    // The listening socket to wait on (-1 once the caller is in).
    int listen_fd() const { return listen_fd_; }

    // Waits for the caller. `give_up` is asked about every 100 ms (and
    // whenever the wait is interrupted); true ends the wait without a caller.
    // False with `error` set when no caller came.
    bool wait_for_caller(const std::function<bool()>& give_up, std::string& error);

   private:
    int listen_fd_ = -1;
    std::string address_;
    uint16_t bound_port_ = 0;
};

}  // namespace host
