#include "host/fd_link.h"

#include "host/line_descriptor.h"
#include "host/standard_descriptors.h"

namespace host {

bool FdLink::open(int fd, std::string& error) {
    // One the board did not pass is refused as not open, whatever the door
    // itself has on that number.
    if (std::string what = inherited_descriptor(fd) ? not_a_line(fd) : ""; !what.empty()) {
        error = "descriptor " + std::to_string(fd) + " is " + what + ", not a caller's line";
        return false;
    }
    if (!adopt(fd, fd, false, error)) {
        if (error.rfind("descriptor", 0) != 0)
            error = "descriptor " + std::to_string(fd) + ": " + error;
        return false;
    }
    return true;
}

}  // namespace host
