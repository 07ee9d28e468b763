// A COM port whose line is a TCP connection: the caller is at HOST:PORT.
// Raising DTR dials (a synchronous connect with a short timeout, because the
// runtime raises DTR and looks at carrier at once); once connected, the
// socket is a line like any other the process holds (see DescriptorLink):
// carrier is the connection being up, the far end closing or resetting it is
// carrier loss, DTR low hangs up, CTS follows whether the socket takes more.
// There is one call per link: after it ended, DTR raised again dials no one.
// Bytes sent while there is no connection go nowhere, as bytes sent to a
// modem without carrier do.
#pragma once

#include <cstdint>
#include <string>

#include "host/descriptor_link.h"

namespace host {

class TcpLink : public DescriptorLink {
   public:
    // Waits on `loop` when given (may be null: the link then polls its
    // socket itself at every advance).
    TcpLink(std::string host, uint16_t port, EventLoop* loop, int connect_timeout_ms = 3000);

    bool connected() const { return up(); }
    // Why the connection attempt failed or the connection ended.
    const std::string& last_error() const { return dial_error_.empty() ? why_down() : dial_error_; }
    // Why the call could not be made ("" when it was, or was not tried).
    const std::string& dial_error() const { return dial_error_; }

    void set_dtr(bool on) override;

   private:
    void dial();

    std::string host_;
    uint16_t port_;
    int timeout_ms_;
    bool dialed_ = false;
    std::string dial_error_;
};

}  // namespace host
