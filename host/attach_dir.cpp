#include "host/attach_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace host {

namespace {

std::string octal_mode(mode_t m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", unsigned(m & 07777));
    return buf;
}

// node-N or node-N.K: the node's text, and K (1 for the first door).
bool parse_socket_name(const std::string& name, std::string* node, int* serial) {
    if (name.rfind("node-", 0) != 0 || name.size() == 5) return false;
    std::string rest = name.substr(5);
    int k = 1;
    size_t dot = rest.find('.');
    if (dot != std::string::npos) {
        std::string tail = rest.substr(dot + 1);
        if (tail.empty() || tail.size() > 4 ||
            tail.find_first_not_of("0123456789") != std::string::npos)
            return false;
        k = std::atoi(tail.c_str());
        rest = rest.substr(0, dot);
    }
    if (rest.empty() || rest.find_first_not_of(
                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") !=
                            std::string::npos)
        return false;
    *node = rest;
    *serial = k;
    return true;
}

}  // namespace

std::string attach_directory() {
    const char* set = std::getenv("TARNWELL_ATTACH");
    if (set && std::strcmp(set, "none") == 0) return {};
    if (set && *set) return set;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') return std::string(runtime) + "/tarnwell";
    return "/tmp/tarnwell-" + std::to_string(geteuid());
}

std::string check_attach_directory(const std::string& dir, bool create) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) return dir + ": " + std::strerror(errno);
        mode_t old = umask(077);
        int made = mkdir(dir.c_str(), 0700);
        int e = errno;
        umask(old);
        if (made != 0 && e != EEXIST) return dir + ": " + std::strerror(e);
        if (lstat(dir.c_str(), &st) != 0) return dir + ": " + std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) return dir + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    if (st.st_uid != geteuid())
        return dir + " belongs to user " + std::to_string(st.st_uid) + ", not to " +
               std::to_string(geteuid());
    if (st.st_mode & 077)
        return dir + " is open to others (mode " + octal_mode(st.st_mode) + ", not 0700)";
    return {};
}

std::string node_socket_name(const std::string& node) {
    std::string kept;
    for (char c : node)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') kept += c;
    return "node-" + (kept.empty() ? std::string("0") : kept);
}

std::vector<std::string> attach_socket_names(const std::string& dir) {
    struct Entry {
        bool numeric;
        long number;
        std::string node;
        int serial;
        std::string name;
    };
    std::vector<Entry> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name, node;
            int serial = 0;
            if (!parse_socket_name(name, &node, &serial)) continue;
            if (e->d_type != DT_SOCK && e->d_type != DT_UNKNOWN) continue;
            bool numeric = node.find_first_not_of("0123456789") == std::string::npos;
            found.push_back(
                {numeric, numeric ? std::atol(node.substr(0, 9).c_str()) : 0, node, serial, name});
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
        if (a.numeric != b.numeric) return a.numeric;
        if (a.number != b.number) return a.number < b.number;
        return std::tie(a.node, a.serial) < std::tie(b.node, b.serial);
    });
    std::vector<std::string> names;
    for (const Entry& e : found) names.push_back(e.name);
    return names;
}

int connect_unix(const std::string& path) {
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking for the connect alone: a door that no longer accepts
    // (stopped, hung) with its listen queue full is EAGAIN at once, where a
    // blocking connect would wait for it for ever.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace host
