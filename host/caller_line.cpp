#include "host/caller_line.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/com_setting.h"
#include "host/line_descriptor.h"
#include "host/standard_descriptors.h"

namespace host {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// /dev/tty stands for the process's controlling terminal, whatever that is:
// the device it names is the one in /proc/self/stat (0: none).
dev_t controlling_terminal() {
    FILE* f = fopen("/proc/self/stat", "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The command name may hold blanks and parentheses: count from the last ')'.
    const char* p = strrchr(buf, ')');
    long tty_nr = 0;  // after the state, the parent, the group and the session
    if (!p || sscanf(p + 1, " %*c %*d %*d %*d %ld", &tty_nr) != 1) return 0;
    unsigned major = unsigned(tty_nr >> 8) & 0xFFF;
    unsigned minor = unsigned(tty_nr & 0xFF) | unsigned((tty_nr >> 12) & 0xFFF00);
    return makedev(major, minor);
}

// stat() of a device path, /dev/tty taken for the terminal it stands for.
bool stat_device(const std::string& path, struct stat& st) {
    if (stat(path.c_str(), &st) != 0) return false;
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 && minor(st.st_rdev) == 0) {
        dev_t own = controlling_terminal();
        if (own == 0) return false;
        st.st_rdev = own;
    }
    return true;
}

// Whether a COM port's setting puts the caller on the file `st`.
bool setting_is(const struct stat& st) {
    for (int com = 1; com <= 4; ++com) {
        const char* value = getenv(com_variable(com).c_str());
        std::string text = value ? value : "";
        std::string kind = value ? com_setting_kind(text) : "tty";
        struct stat other {};
        if (kind == "stdio") {
            // Refused when the board left either closed: then there is no line.
            if (standard_descriptor_was_closed(STDIN_FILENO) ||
                standard_descriptor_was_closed(STDOUT_FILENO))
                continue;
            for (int fd : {STDIN_FILENO, STDOUT_FILENO})
                if (fstat(fd, &other) == 0 && same_file(st, other)) return true;
        } else if (kind == "tty") {
            std::string path = value ? com_setting_argument(text) : com_default_device(com);
            if (!path.empty() && stat_device(path, other) && same_file(st, other)) return true;
        } else if (kind == "fd") {
            uint64_t fd = 0;
            // A descriptor refused as a line (a log file on standard error)
            // is not the caller's: the refusal is written there.
            if (parse_decimal(com_setting_argument(text), INT_MAX, fd) &&
                inherited_descriptor(int(fd)) && not_a_line(int(fd)).empty() &&
                fstat(int(fd), &other) == 0 && same_file(st, other))
                return true;
        }
    }
    return false;
}

}  // namespace

bool is_caller_line(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && setting_is(st);
}

bool is_caller_line(const std::string& device_path) {
    struct stat st {};
    return stat_device(device_path, st) && setting_is(st);
}

}  // namespace host
