// The caller on standard input and output, as a board passes them: a pseudo
// terminal it made (then also our controlling terminal), a serial line
// given to it by getty, a socket from inetd, or a pair of pipes. Whatever it
// is, it is the caller's: the local console never draws on it.
#pragma once

#include <string>

#include "host/descriptor_link.h"

namespace host {

class StdioLink : public DescriptorLink {
   public:
    explicit StdioLink(EventLoop* loop) : DescriptorLink(loop) {}
    // False with `error` set when standard input or output is unusable.
    bool open(std::string& error);
};

}  // namespace host
