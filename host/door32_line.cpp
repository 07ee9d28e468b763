#include "host/door32_line.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dropfiles/text_lines.h"
#include "host/line_descriptor.h"
#include "host/standard_descriptors.h"
#include "pc/dos.h"
#include "pc/machine.h"

namespace host {

namespace {

bool descriptor_is_socket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The first `n` lines, split as the door's own reader splits them.
std::vector<std::string> first_lines(const std::string& text, size_t n) {
    std::vector<std::string> lines;
    std::string line;
    const bool open = split_text_lines(
        text.data(), text.size(), [&](char c) { line += c; },
        [&] {
            lines.push_back(line);
            line.clear();
        });
    if (open) lines.push_back(line);
    if (lines.size() > n) lines.resize(n);
    return lines;
}

bool whole_number(std::string s, long& out) {
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t");
    if (a == std::string::npos) return false;
    s = s.substr(a, b - a + 1);
    size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
    if (i == s.size() || s.size() > 10) return false;
    for (size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    out = std::strtol(s.c_str(), nullptr, 10);
    return true;
}

// The comm type as the door's reader takes it (none at all is a local
// session), so that the two agree on whether there is a caller's line to find.
long comm_type(const std::string& line) {
    int32_t type = 0;
    return leading_number(line.c_str(), type) ? type : 0;
}

}  // namespace

std::string door32_setting(const std::string& text, bool (*is_socket)(int fd), std::string& error) {
    error.clear();
    std::vector<std::string> lines = first_lines(text, 2);
    long type = lines.empty() ? 0 : comm_type(lines[0]);
    if (type == 0) return "";
    if (type != 1 && type != 2) {
        error = "DOOR32.SYS gives comm type " + std::to_string(type) +
                ", which is none of 0 (local), 1 (serial) and 2 (telnet)";
        return "";
    }
    long handle = -1;
    if (lines.size() < 2 || !whole_number(lines[1], handle) || handle < 0 || handle > 65535) {
        // Shown as the sysop can read it, whatever the board wrote.
        std::string shown;
        for (char c : lines.size() < 2 ? std::string() : lines[1].substr(0, 24))
            shown += c >= ' ' && c <= '~' ? c : '?';
        error = "DOOR32.SYS says the caller is remote, and its handle line \"" + shown +
                "\" is no descriptor number (0-65535)";
        return "";
    }
    std::string setting = "fd:" + std::to_string(handle);
    if (type == 2 && is_socket(int(handle))) setting += ",telnet";
    return setting;
}

std::string take_door32_line(pc::Machine& machine, const char* path) {
    if (!path || std::getenv("TARNWELL_COM1")) return "";
    std::string name = upper(path);
    if (name.find("DOOR32.SYS") == std::string::npos) return "";
    std::string host_path = machine.dos().resolve(path);
    // A named pipe would hold the open until someone writes to it; the
    // reader refuses what is no file.
    struct stat st {};
    if (host_path.empty() || stat(host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    std::ifstream f(host_path, std::ios::binary);
    if (!f) return "";
    std::string text(4096, '\0');
    f.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(f.gcount()));
    std::string error;
    std::string setting = door32_setting(text, &descriptor_is_socket, error);
    if (setting.empty()) return error;
    int fd = std::atoi(setting.c_str() + 3);
    // Not merely open now: this file, or a pipe of the door's own, may have
    // taken the number of a descriptor the board never passed.
    if (!inherited_descriptor(fd))
        return "DOOR32.SYS names descriptor " + std::to_string(fd) +
               " as the caller's line, and the board left no such descriptor open";
    if (std::string what = not_a_line(fd); !what.empty())
        return "DOOR32.SYS names descriptor " + std::to_string(fd) +
               " as the caller's line, and it is " + what;
    ::setenv("TARNWELL_COM1", setting.c_str(), 1);
    machine.dos().setenv("TARNWELL_COM1", setting);
    return "";
}

}  // namespace host
