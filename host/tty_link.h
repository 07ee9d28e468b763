// The caller on a serial device (or any terminal device) opened by path.
// The line keeps the speed and format the board gave it; carrier, CTS, DSR
// and RI come from the modem lines where the device has them, and DTR and
// RTS drive them. Opening does not wait for carrier.
#pragma once

#include <string>

#include "host/descriptor_link.h"

namespace host {

class TtyLink : public DescriptorLink {
   public:
    explicit TtyLink(EventLoop* loop) : DescriptorLink(loop) {}
    bool open(const std::string& path, std::string& error);
    const std::string& path() const { return path_; }
    // The system's error number behind the last failed open.
    int failure_errno() const { return failure_errno_; }

   private:
    std::string path_;
    int failure_errno_ = 0;
};

}  // namespace host
