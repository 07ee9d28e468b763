#include "host/standard_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace host {

namespace {
bool closed_at_start[3] = {false, false, false};
bool reserved = false;
// The descriptors above 2 that were open at start, sorted; without /proc
// only those below kScanned are known.
std::vector<int>* inherited = nullptr;
bool all_listed = false;
constexpr int kScanned = 1024;

void note_inherited() {
    inherited = new std::vector<int>();
    if (DIR* dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent* e = readdir(dir)) {
            char* end = nullptr;
            long fd = std::strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
            inherited->push_back(int(fd));
        }
        closedir(dir);
        all_listed = true;
    } else {
        // No /proc: the numbers boards use for what they pass are small.
        for (int fd = 3; fd < kScanned; ++fd)
            if (fcntl(fd, F_GETFD) >= 0) inherited->push_back(fd);
    }
    std::sort(inherited->begin(), inherited->end());
}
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
    note_inherited();
}

bool standard_descriptor_was_closed(int fd) {
    return fd >= 0 && fd <= 2 && closed_at_start[fd];
}

bool inherited_descriptor(int fd) {
    if (fd < 0) return false;
    if (fd <= 2) return !closed_at_start[fd];
    if (!inherited) return fcntl(fd, F_GETFD) >= 0;
    if (std::binary_search(inherited->begin(), inherited->end(), fd)) return true;
    // Past what a scan without /proc looked at, the door's own are unlikely.
    return !all_listed && fd >= kScanned && fcntl(fd, F_GETFD) >= 0;
}

}  // namespace host
