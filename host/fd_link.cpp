#include "host/fd_link.h"

namespace host {

bool FdLink::open(int fd, std::string& error) {
    if (!adopt(fd, fd, false, error)) {
        if (error.rfind("descriptor", 0) != 0)
            error = "descriptor " + std::to_string(fd) + ": " + error;
        return false;
    }
    return true;
}

}  // namespace host
