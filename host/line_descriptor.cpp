#include "host/line_descriptor.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace host {

std::string not_a_line(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return "";
    if (S_ISREG(st.st_mode)) return "a regular file";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISSOCK(st.st_mode)) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening)
            return "a listening socket";
        return "";
    }
    if (S_ISCHR(st.st_mode) && !isatty(fd)) {
        if (major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return "/dev/null";
        return "a character device that is not a terminal";
    }
    return "";
}

}  // namespace host
