#include "host/attach_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "host/attach_dir.h"
#include "host/attach_protocol.h"
#include "host/key_decoder.h"
#include "host/page_painter.h"
#include "host/usage.h"

namespace host {

namespace {

constexpr int kAskTimeoutMs = 500;
constexpr int kWelcomeTimeoutMs = 3000;
constexpr uint64_t kNoticeShownNs = 4'000'000'000;
// As the door's own usage error: 2 says a write-back failed.
constexpr int kUsageError = 1;

volatile sig_atomic_t window_changed = 1;
volatile sig_atomic_t stop_signal = 0;

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

void complain(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", program_name().c_str(), text.c_str());
}

bool write_all(int fd, const std::string& s) {
    for (size_t done = 0; done < s.size();) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Reads frames from `fd` until one arrives or `timeout_ms` passes.
attach::FrameReader::Result read_frame(int fd, attach::FrameReader& reader, attach::Frame* f,
                                       int timeout_ms) {
    uint64_t deadline = monotonic_ns() + uint64_t(timeout_ms) * 1'000'000;
    for (;;) {
        auto r = reader.next(f);
        if (r != attach::FrameReader::Result::more) return r;
        uint64_t now = monotonic_ns();
        if (now >= deadline) return attach::FrameReader::Result::more;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int((deadline - now) / 1'000'000) + 1) <= 0) continue;
        uint8_t buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return attach::FrameReader::Result::bad;
        reader.feed(buf, size_t(n));
    }
}

std::string node_of(const std::string& name) {
    return name.rfind("node-", 0) == 0 ? name.substr(5) : name;
}

struct Running {
    std::string name;  // node-N
    attach::Facts facts;
    bool answered = false;
};

// Every door that answers on `dir`'s sockets. A socket nobody listens on
// (a door that was killed) is not a running door.
std::vector<Running> running_doors(const std::string& dir) {
    std::vector<Running> doors;
    std::vector<int> fds;
    std::vector<attach::FrameReader> readers;
    std::string hello = attach::hello_frame(attach::Mode::ask);
    for (const std::string& name : attach_socket_names(dir)) {
        int fd = connect_unix(dir + "/" + name);
        // A door that takes no connection now (its queue is full) is running,
        // and does not answer.
        bool busy = fd < 0 && errno == EAGAIN;
        if (fd >= 0 && !send_all(fd, hello)) {
            close(fd);
            fd = -1;
        }
        if (fd < 0 && !busy) continue;
        doors.push_back({name, {}, false});
        fds.push_back(fd);
        readers.emplace_back(attach::From::door);
    }
    // All of them at once: the doors answer side by side.
    uint64_t deadline = monotonic_ns() + uint64_t(kAskTimeoutMs) * 1'000'000;
    size_t open = 0;
    for (int fd : fds)
        if (fd >= 0) ++open;
    while (open > 0) {
        uint64_t now = monotonic_ns();
        if (now >= deadline) break;
        std::vector<pollfd> p;
        std::vector<size_t> which;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i] >= 0) {
                p.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        if (poll(p.data(), nfds_t(p.size()), int((deadline - now) / 1'000'000) + 1) <= 0) continue;
        for (size_t j = 0; j < p.size(); ++j) {
            if (!p[j].revents) continue;
            size_t i = which[j];
            uint8_t buf[8192];
            ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
            bool done = n <= 0;
            if (n > 0) {
                readers[i].feed(buf, size_t(n));
                attach::Frame f;
                auto r = readers[i].next(&f);
                if (r == attach::FrameReader::Result::frame && f.type == attach::Type::facts)
                    doors[i].answered = attach::read_facts(f.payload, &doors[i].facts);
                done = r != attach::FrameReader::Result::more;
            }
            if (done) {
                close(fds[i]);
                fds[i] = -1;
                --open;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    return doors;
}

std::string visible(const std::string& cp437) {
    PagePainter painter(PagePainter::Glyphs::locale);
    std::string out;
    for (char c : cp437) out += painter.glyph(uint8_t(c));
    return out;
}

void print_doors(const std::vector<Running>& doors) {
    std::printf("%-6s %-25s %5s  %-18s %8s %8s\n", "NODE", "CALLER", "LEFT", "DOING", "ATTACHED",
                "PID");
    for (const Running& d : doors) {
        if (!d.answered) {
            std::printf("%-6s %-25s %5s  %-18s %8s %8s\n", node_of(d.name).c_str(), "?", "?",
                        "not answering", "?", "?");
            continue;
        }
        const attach::Facts& f = d.facts;
        std::string left = f.minutes_left == -32768 ? "-" : std::to_string(f.minutes_left);
        std::string caller = visible(f.caller);
        // printf pads by bytes; a name with glyphs of more than one byte is
        // padded by its characters.
        size_t chars = 0;
        for (unsigned char c : caller)
            if ((c & 0xC0) != 0x80) ++chars;
        if (chars < 25) caller += std::string(25 - chars, ' ');
        std::printf("%-6s %s %5s  %-18s %8d %8u\n", node_of(d.name).c_str(), caller.c_str(),
                    left.c_str(), attach::doing_text(f.doing), f.attachers, unsigned(f.pid));
    }
}

bool usable_directory(std::string* dir) {
    *dir = attach_directory();
    if (dir->empty()) {
        complain("TARNWELL_ATTACH is none: doors serve no screen to attach to");
        return false;
    }
    if (std::string why = check_attach_directory(*dir, false); !why.empty()) {
        if (why.find(std::strerror(ENOENT)) != std::string::npos)
            complain("no door is running (" + *dir + " does not exist)");
        else
            complain(why);
        return false;
    }
    return true;
}

// The terminal, raw, on the alternate screen, for the length of an attach.
class AttachTerminal {
   public:
    bool take(std::string* why) {
        if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
            *why = "attach needs a terminal on standard input and output";
            return false;
        }
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) {
            *why = std::string("terminal: ") + std::strerror(errno);
            return false;
        }
        termios t = saved_;
        t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                               IXOFF | IXANY);
        t.c_oflag &= ~tcflag_t(OPOST);
        t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
        taken_ = true;
        write_all(STDOUT_FILENO, "\x1b[?1049h\x1b[H\x1b[2J");
        return true;
    }
    ~AttachTerminal() { give_back(); }
    void give_back() {
        if (!taken_) return;
        taken_ = false;
        write_all(STDOUT_FILENO, "\x1b[0m\x1b[?25h\x1b[?1049l");
        tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
    }

   private:
    termios saved_{};
    bool taken_ = false;
};

void on_window_change(int) {
    window_changed = 1;
}
void on_stop(int sig) {
    stop_signal = sig;
}

class Attacher {
   public:
    Attacher(int fd, std::string name, bool typing)
        : fd_(fd), name_(std::move(name)), typing_(typing) {}

    int run(attach::FrameReader& reader, const attach::Frame& first_page);
    // Why the door let go of us; empty when the sysop detached.
    const std::string& ended() const { return ended_; }

   private:
    void fit();
    void draw();
    void show_info(const std::string& text, bool lasting);
    void repaint_all();
    bool take(const attach::Frame& f);
    bool read_keys(uint64_t now);

    int fd_;
    std::string name_;
    bool typing_;
    attach::Page page_;
    PagePainter painter_{PagePainter::Glyphs::locale};
    KeyDecoder decoder_;
    int rows_ = attach::kRows, cols_ = attach::kCols;
    bool info_row_ = false;  // a row below the page for the attacher's own lines
    std::string lasting_;    // what that row says when nothing else is shown
    uint64_t notice_until_ = 0;
    bool need_info_ = false;
    std::string ended_;
    bool detached_ = false;
};

void Attacher::fit() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        rows_ = ws.ws_row;
        cols_ = ws.ws_col;
    }
    bool small = rows_ < attach::kRows || cols_ < attach::kCols;
    info_row_ = rows_ > attach::kRows;
    // A terminal too small for the page gives its last row to saying so; a
    // larger one shows the page at its top left.
    painter_.set_view(small && !info_row_ ? rows_ - 1 : attach::kRows, cols_);
    if (small) {
        // Short enough for a narrow terminal's one row.
        std::string hidden;
        if (cols_ < attach::kCols) hidden = "columns " + std::to_string(cols_ + 1) + "-80";
        if (!info_row_)
            hidden += (hidden.empty() ? "rows " : ", rows ") + std::to_string(rows_) + "-25";
        lasting_ = "80x25 page: " + hidden + " not shown (" + kDetachKeyName + " detaches)";
    } else {
        lasting_ = info_row_ ? name_ + (typing_ ? ": typing." : ": watching (read-only).") + " " +
                                   kDetachKeyName + " detaches."
                             : "";
    }
    notice_until_ = 0;
    need_info_ = true;
}

void Attacher::show_info(const std::string& text, bool lasting) {
    if (!lasting) notice_until_ = monotonic_ns() + kNoticeShownNs;
    std::string line = text.substr(0, size_t(cols_ > 1 ? cols_ - 1 : 1));
    int row = info_row_ ? attach::kRows + 1 : rows_;
    // Saved and restored around it: the painter's pen and cursor stay where
    // it left them.
    write_all(STDOUT_FILENO,
              "\x1b"
              "7\x1b[" +
                  std::to_string(row) + ";1H\x1b[0;7m" + line +
                  "\x1b[0m\x1b[K\x1b"
                  "8");
}

void Attacher::draw() {
    write_all(STDOUT_FILENO, painter_.paint(page_));
    if (need_info_) {
        need_info_ = false;
        if (!lasting_.empty()) show_info(lasting_, true);
    }
}

void Attacher::repaint_all() {
    painter_.invalidate();
    need_info_ = true;
}

bool Attacher::take(const attach::Frame& f) {
    switch (f.type) {
        case attach::Type::page:
            attach::read_page(f.payload, &page_);
            repaint_all();
            break;
        case attach::Type::cells:
            attach::read_cells(f.payload, &page_);
            break;
        case attach::Type::notice:
            show_info(f.payload, false);
            break;
        case attach::Type::bell:
            write_all(STDOUT_FILENO, "\a");
            break;
        case attach::Type::welcome: {
            bool typing = false;
            attach::read_welcome(f.payload, &typing, nullptr);
            typing_ = typing;
            break;
        }
        case attach::Type::ended:
            ended_ = f.payload.empty() ? "The door has ended." : f.payload;
            return false;
        default:
            break;
    }
    return true;
}

bool Attacher::read_keys(uint64_t now) {
    uint8_t buf[512];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        detached_ = true;  // the sysop's terminal is gone
        return false;
    }
    std::vector<uint16_t> keys;
    size_t from = 0;
    for (size_t i = 0; i < size_t(n); ++i) {
        if (buf[i] != kDetachByte) continue;
        decoder_.feed(buf + from, i - from, now, keys);
        detached_ = true;
        break;
    }
    if (!detached_) decoder_.feed(buf, size_t(n), now, keys);
    if (typing_ && !keys.empty()) send_all(fd_, attach::keys_frame(keys));
    if (!typing_ && !keys.empty())
        show_info("Watching only: keys are not passed to the door. " + std::string(kDetachKeyName) +
                      " detaches.",
                  false);
    return !detached_;
}

int Attacher::run(attach::FrameReader& reader, const attach::Frame& first_page) {
    take(first_page);
    for (;;) {
        if (stop_signal) {
            detached_ = true;
            break;
        }
        uint64_t now = monotonic_ns();
        if (window_changed) {
            window_changed = 0;
            fit();
        }
        if (notice_until_ && now >= notice_until_) {
            notice_until_ = 0;
            if (!lasting_.empty())
                show_info(lasting_, true);
            else
                repaint_all();  // the notice covered the page's last row
        }
        draw();
        int timeout = 1000;
        uint64_t due = decoder_.deadline_ns();
        if (due != KeyDecoder::kNever) timeout = due > now ? int((due - now) / 1'000'000) + 1 : 0;
        if (notice_until_) {
            int until = int((notice_until_ - now) / 1'000'000) + 1;
            if (until < timeout) timeout = until;
        }
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {fd_, POLLIN, 0}};
        int ready = poll(p, 2, timeout);
        now = monotonic_ns();
        std::vector<uint16_t> expired;
        decoder_.expire(now, expired);
        if (typing_ && !expired.empty()) send_all(fd_, attach::keys_frame(expired));
        if (ready <= 0) continue;
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !read_keys(now)) break;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t buf[16384];
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                if (ended_.empty()) ended_ = "The door closed the connection.";
                break;
            }
            if (n > 0) reader.feed(buf, size_t(n));
            attach::Frame f;
            bool go_on = true;
            for (;;) {
                auto r = reader.next(&f);
                if (r == attach::FrameReader::Result::more) break;
                if (r == attach::FrameReader::Result::bad) {
                    ended_ = "The door sent what this attacher cannot read.";
                    go_on = false;
                    break;
                }
                if (!take(f)) {
                    go_on = false;
                    break;
                }
            }
            if (!go_on) break;
        }
    }
    draw();
    return 0;
}

}  // namespace

std::string attach_usage() {
    return std::string(R"(Watching a node (the sysop's side, from any shell of the door's user):
  )") + program_name() +
           R"( nodes
      One line per running door: node, caller, minutes left, what the door
      is doing, how many are attached, process id.
  )" + program_name() +
           R"( attach [--read-only] [NODE|PATH]
      The door's local screen (80x25, status rows included) in this
      terminal; keys go to the door's sysop keyboard (F3-F9, Alt-H, Alt-N,
      Alt-X, Alt-C, ...), never onto the caller's line. )" +
           kDetachKeyName + R"( detaches and leaves the
      door running. --read-only watches: the door ignores the keys. One
      attacher at a time types; others watch. F5 (the shell) works at the
      door's own keyboard only. With no NODE and one door running, that one.
  TARNWELL_ATTACH
      The directory of the doors' sockets (node-N): a path, or "none" to
      serve nothing. Unset: $XDG_RUNTIME_DIR/tarnwell, else /tmp/tarnwell-UID.
      It must be the user's own and closed to others (0700).
  TARNWELL_RECORD
      A directory: each session's local page is recorded there as an
      asciicast, node-N-YYYYMMDD-HHMMSS.cast (asciinema play, asciinema cat).
)";
}

int nodes_command(const std::vector<std::string>& args) {
    if (!args.empty()) {
        if (args[0] == "--help" || args[0] == "-h") {
            std::fputs(attach_usage().c_str(), stdout);
            return 0;
        }
        complain("nodes takes no argument (" + args[0] + ")");
        return kUsageError;
    }
    std::string dir = attach_directory();
    // No directory yet: no door has served on this machine.
    if (struct stat st{}; !dir.empty() && lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        std::printf("No door is running (%s does not exist).\n", dir.c_str());
        return 0;
    }
    if (!usable_directory(&dir)) return 1;
    std::vector<Running> doors = running_doors(dir);
    if (doors.empty()) {
        std::printf("No door is running (%s).\n", dir.c_str());
        return 0;
    }
    print_doors(doors);
    return 0;
}

int attach_command(const std::vector<std::string>& args) {
    std::setlocale(LC_ALL, "");
    bool read_only = false;
    std::string target;
    for (const std::string& a : args) {
        if (a == "--read-only" || a == "-r") {
            read_only = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(attach_usage().c_str(), stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            complain("attach: unknown option " + a + " (" + program_name() + " attach --help)");
            return kUsageError;
        } else if (target.empty()) {
            target = a;
        } else {
            complain("attach takes one NODE or PATH");
            return kUsageError;
        }
    }
    std::string path;
    if (target.find('/') != std::string::npos) {
        path = target;
    } else {
        std::string dir;
        if (!usable_directory(&dir)) return 1;
        if (!target.empty()) {
            path = dir + "/node-" + target;
        } else {
            std::vector<Running> doors = running_doors(dir);
            if (doors.empty()) {
                complain("no door is running (" + dir + ")");
                return 1;
            }
            if (doors.size() > 1) {
                print_doors(doors);
                complain("more than one door is running: name its node (" + program_name() +
                         " attach NODE)");
                return 1;
            }
            path = dir + "/" + doors[0].name;
        }
    }
    std::string name = path.substr(path.rfind('/') + 1);
    // Before the door is asked: a typist without a terminal would hold the
    // typing from another sysop for nothing.
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        complain("attach needs a terminal on standard input and output");
        return 1;
    }
    int fd = connect_unix(path);
    if (fd < 0) {
        if (errno == ECONNREFUSED)
            complain(path + ": no door is running there any more");
        else if (errno == EAGAIN)
            complain(path + ": the door does not answer");
        else if (errno == ENOENT)
            complain(path + ": no door serves there");
        else
            complain(path + ": " + std::strerror(errno));
        return 1;
    }
    send_all(fd, attach::hello_frame(read_only ? attach::Mode::watch : attach::Mode::type));
    attach::FrameReader reader(attach::From::door);
    attach::Frame welcome;
    auto r = read_frame(fd, reader, &welcome, kWelcomeTimeoutMs);
    if (r == attach::FrameReader::Result::frame && welcome.type == attach::Type::ended) {
        complain(path + ": " + welcome.payload);
        close(fd);
        return 1;
    }
    if (r != attach::FrameReader::Result::frame || welcome.type != attach::Type::welcome) {
        complain(path + (r == attach::FrameReader::Result::more
                             ? ": the door does not answer"
                             : ": the door closed the connection"));
        close(fd);
        return 1;
    }
    bool typing = false;
    attach::read_welcome(welcome.payload, &typing, nullptr);
    attach::Frame page;
    if (read_frame(fd, reader, &page, kWelcomeTimeoutMs) != attach::FrameReader::Result::frame ||
        page.type != attach::Type::page) {
        complain(path + ": the door sent no page");
        close(fd);
        return 1;
    }
    std::printf("Attached to %s%s. %s detaches.\n", name.c_str(),
                typing ? "" : " (watching, read-only)", kDetachKeyName);
    std::fflush(stdout);

    AttachTerminal terminal;
    std::string why;
    if (!terminal.take(&why)) {
        complain(why);
        close(fd);
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = &on_window_change;
    sigaction(SIGWINCH, &sa, nullptr);
    sa.sa_handler = &on_stop;
    for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Attacher attacher(fd, name, typing);
    attacher.run(reader, page);
    terminal.give_back();
    close(fd);
    if (attacher.ended().empty())
        std::printf("Detached from %s; the door runs on.\n", name.c_str());
    else
        std::printf("%s: %s\n", name.c_str(), attacher.ended().c_str());
    return 0;
}

}  // namespace host
