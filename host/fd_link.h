// The caller on a descriptor the board left open for us: a connected socket
// or a terminal line, read and written both ways. It stays the board's: at
// the end we let go of it without closing the call.
#pragma once

#include <string>

#include "host/descriptor_link.h"

namespace host {

class FdLink : public DescriptorLink {
   public:
    explicit FdLink(EventLoop* loop) : DescriptorLink(loop) {}
    bool open(int fd, std::string& error);
};

}  // namespace host
