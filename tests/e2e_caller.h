// What the end-to-end tests use to be the caller and the sysop's terminal:
// a pseudo terminal, a collector of what arrives on a descriptor, what a
// terminal shows of it, and telnet as a client answers it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tests/door_process.h"

namespace e2e {

constexpr int IAC = 255;

// What a terminal shows, roughly: the text without escape sequences and
// control bytes (a wrapped line joins up again).
inline std::string plain(const std::string& t) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
        unsigned char c = uint8_t(t[i]);
        if (c == 0x1B && i + 1 < t.size()) {
            char k = t[i + 1];
            ++i;
            if (k == '[') {
                while (i + 1 < t.size() && !(t[i + 1] >= 0x40 && t[i + 1] <= 0x7E)) ++i;
                ++i;
            } else if (k == '(' || k == ')') {
                ++i;
            }
            continue;
        }
        if (c >= 0x20) out.push_back(char(c));
    }
    return out;
}

// Everything that arrives on a descriptor, gathered by a thread of its own
// (a console or a caller who stops reading would hold the door up).
class Collector {
   public:
    explicit Collector(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Collector() {
        stop_ = true;
        thread_.join();
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    bool ended() const { return ended_; }
    bool wait_for(const std::string& what, double seconds) {
        auto from = Clock::now();
        while (seconds_since(from) < seconds) {
            if (text().find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The same, in what the terminal shows.
    bool wait_for_shown(const std::string& what, double seconds) {
        auto from = Clock::now();
        while (seconds_since(from) < seconds) {
            if (plain(text()).find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool wait_for_end(double seconds) {
        auto from = Clock::now();
        while (!ended_ && seconds_since(from) < seconds)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ended_;
    }

   private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ended_ = true;  // the other side closed (or the pty hung up)
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(buf, size_t(n));
        }
    }
    int fd_;
    std::mutex mutex_;
    std::string text_;
    std::atomic<bool> stop_{false}, ended_{false};
    std::thread thread_;
};

struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        char name[128];
        winsize ws{25, 80, 0, 0};
        if (openpty(&master, &slave, name, nullptr, &ws) == 0) path = name;
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    ~Pty() {
        close_master();
        close_slave();
    }
    void close_master() {
        if (master >= 0) close(master);
        master = -1;
    }
    void close_slave() {
        if (slave >= 0) close(slave);
        slave = -1;
    }
};

// Telnet as a client speaks it: yes to everything the door offers.
inline std::string telnet_yes() {
    return std::string{char(IAC), char(253), 1, char(IAC), char(253), 3, char(IAC), char(251), 3,
                       char(IAC), char(253), 0, char(IAC), char(251), 0};
}

// The caller's bytes with the telnet layer taken off; false when something of
// the protocol is left in the data.
inline bool untelnet(const std::string& raw, std::string& data, std::string& why) {
    const std::string offer = {char(IAC), char(251), 1,         char(IAC), char(251),
                               3,         char(IAC), char(253), 3,         char(IAC),
                               char(251), 0,         char(IAC), char(253), 0};
    if (raw.compare(0, offer.size(), offer) != 0) {
        why = "the door did not begin with its offers";
        return false;
    }
    for (size_t i = offer.size(); i < raw.size(); ++i) {
        if (uint8_t(raw[i]) != IAC) {
            data.push_back(raw[i]);
            continue;
        }
        if (i + 1 < raw.size() && uint8_t(raw[i + 1]) == IAC) {
            data.push_back(raw[i]);
            ++i;
            continue;
        }
        why = "a command in the data at byte " + std::to_string(i);
        return false;
    }
    return true;
}

}  // namespace e2e
