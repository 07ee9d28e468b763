#include "host/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace host {

namespace {
bool closed_at_start[3] = {false, false, false};
bool reserved = false;
}  // namespace

void reserve_standard_descriptors() {
    if (reserved) return;
    reserved = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        closed_at_start[fd] = true;
        // The lowest free number is this one: the lower ones are open by now.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

bool standard_descriptor_was_closed(int fd) {
    return fd >= 0 && fd <= 2 && closed_at_start[fd];
}

}  // namespace host
