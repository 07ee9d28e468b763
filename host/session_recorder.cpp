#include "host/session_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/attach_dir.h"
#include "pc/machine.h"
#include "pc/video.h"

namespace host {

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

SessionRecorder::SessionRecorder(pc::Machine& machine, std::string dir)
    : machine_(machine), dir_(std::move(dir)) {}

SessionRecorder::~SessionRecorder() {
    if (fd_ >= 0) close(fd_);
}

void SessionRecorder::fail(const std::string& why) {
    std::string line = "recording stopped: " + why;
    if (note_)
        note_(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
    if (fd_ >= 0) {
        // What the file holds stays a recording: no half a line at its end.
        if (ftruncate(fd_, kept_) != 0) {
        }
        close(fd_);
    }
    fd_ = -1;
}

bool SessionRecorder::write_all(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fail(path_ + ": " + std::strerror(n < 0 ? errno : ENOSPC));
            return false;
        }
        done += size_t(n);
    }
    kept_ += (long long)text.size();
    return true;
}

bool SessionRecorder::start() {
    tried_ = true;
    const pc::DoorFacts& facts = machine_.door_facts();
    pc::DateTime t = machine_.clock().wall();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "-%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    std::string base = dir_ + "/" + node_socket_name(facts.node) + stamp;
    int e = 0;
    for (int k = 1; k <= 99 && fd_ < 0; ++k) {
        path_ = base + (k == 1 ? "" : "-" + std::to_string(k)) + ".cast";
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        e = errno;
        if (fd_ < 0 && e != EEXIST) break;
    }
    if (fd_ < 0) {
        fail(path_ + ": " + std::strerror(e));
        return false;
    }
    start_ns_ = machine_.clock().now_ns();
    // The drop file's texts are the PC's code page; the file is UTF-8.
    auto glyphs = [this](const std::string& text) {
        std::string out;
        for (char c : text) out += painter_.glyph(uint8_t(c));
        return out;
    };
    std::string header =
        "{\"version\": 2, \"width\": " + std::to_string(attach::kCols) +
        ", \"height\": " + std::to_string(attach::kRows) +
        ", \"timestamp\": " + std::to_string(long(std::time(nullptr))) +
        ", \"title\": " + json_string("node " + glyphs(facts.node) + ": " + glyphs(facts.caller)) +
        ", \"env\": {\"TERM\": \"xterm-256color\"}}\n";
    return write_all(header);
}

void SessionRecorder::record(const pc::Video& video) {
    if (generation_ == video.generation()) return;
    generation_ = video.generation();
    std::string out = painter_.paint(attach::page_of(video));
    if (out.empty()) return;
    double at = double(machine_.clock().now_ns() - start_ns_) / 1e9;
    char t[32];
    std::snprintf(t, sizeof t, "%.6f", at);
    write_all(std::string("[") + t + ", \"o\", " + json_string(out) + "]\n");
}

void SessionRecorder::page_changed(const pc::Video& video) {
    if (!tried_) {
        if (!machine_.door_facts().told) return;
        if (!start()) return;
    }
    if (fd_ >= 0) record(video);
}

void SessionRecorder::door_ended() {
    page_changed(machine_.video());
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    tried_ = true;
}

}  // namespace host
