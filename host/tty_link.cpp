#include "host/tty_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

bool TtyLink::open(const std::string& path, std::string& error) {
    path_ = path;
    // O_NONBLOCK: a line without carrier and without CLOCAL would hold the
    // open until someone calls.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failure_errno_ = errno;
        error = path + ": " + strerror(errno);
        return false;
    }
    if (!isatty(fd)) {
        failure_errno_ = ENOTTY;
        close(fd);
        error = path + ": not a terminal device";
        return false;
    }
    set_serial_line();
    if (!adopt(fd, fd, true, error)) {
        failure_errno_ = errno;
        close(fd);
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace host
