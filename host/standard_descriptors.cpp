#include "host/standard_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace host {

namespace {
bool closed_at_start[3] = {false, false, false};
bool reserved = false;
std::vector<int>* open_at_start = nullptr;  // sorted

// What is open now, from /proc; without it, every number up to the limit
// is asked (bounded, as a huge limit would take long).
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            long fd = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || fd == own) continue;
            fds.push_back(int(fd));
        }
        closedir(d);
    } else {
        rlimit lim{};
        long top = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? long(lim.rlim_cur) : 1024;
        top = std::min(top, 65536L);
        for (int fd = 0; fd < top; ++fd)
            if (fcntl(fd, F_GETFD) >= 0) fds.push_back(fd);
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}
}  // namespace

void reserve_standard_descriptors() {
    if (reserved) return;
    reserved = true;
    open_at_start = new std::vector<int>(open_descriptors());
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

bool board_left_open(int fd) {
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) return false;
    if (!open_at_start) return true;
    return std::binary_search(open_at_start->begin(), open_at_start->end(), fd);
}

}  // namespace host
