#include "host/attach_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/attach_dir.h"
#include "host/event_loop.h"
#include "host/signals.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/video.h"

namespace host {

namespace {

constexpr uint16_t kShellKey = 0x3F00;  // F5
constexpr size_t kReadChunk = 4096;
// What one look at a connection reads at most: a flood of keys cannot hold
// the main line.
constexpr size_t kReadPerLook = 16 * 1024;

}  // namespace

struct AttachServer::Client {
    explicit Client(int f) : fd(f), reader(attach::From::attacher) {}
    int fd;
    uid_t uid = 0;
    bool hello = false;
    attach::Mode mode = attach::Mode::watch;
    attach::FrameReader reader;
    std::string out;
    size_t sent = 0;
    bool behind = false;       // changes were skipped: the whole page is owed
    bool close_after = false;  // hang up once everything is sent
    bool dead = false;         // to be dropped
    bool writing = false;      // the loop watches for room to write
    uint64_t connected_ns = 0;
    bool attached() const { return hello && mode != attach::Mode::ask && !dead; }
};

AttachServer::AttachServer(pc::Machine& machine, EventLoop* loop, std::string dir)
    : machine_(machine), loop_(loop), dir_(std::move(dir)) {}

AttachServer::~AttachServer() {
    stop("");
}

uint64_t AttachServer::now_ns() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

void AttachServer::note(const std::string& line) {
    if (note_)
        note_(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

int AttachServer::attachers() const {
    int n = 0;
    for (const auto& c : clients_)
        if (c->attached()) ++n;
    return n;
}

AttachServer::Client* AttachServer::find(int fd) {
    for (auto& c : clients_)
        if (c->fd == fd) return c.get();
    return nullptr;
}

bool AttachServer::start(const std::string& node) {
    tried_ = true;
    if (dir_.empty()) return false;
    // The directory was judged when the door started; a door that said why
    // it does not serve says nothing more.
    if (!check_attach_directory(dir_, false).empty()) return false;
    std::string why;
    if (!bind_free_name(dir_ + "/" + node_socket_name(node), &why)) {
        note("not serving the local screen: " + why);
        return false;
    }
    set_socket_removal(path_);
    if (loop_) loop_->add_fd(listen_fd_, POLLIN, [this](short) { accept_all(); });
    return true;
}

// The directory locked while a door chooses its name or gives it up, so
// doors do both one at a time.
struct AttachServer::Turn {
    int fd;
    explicit Turn(const std::string& dir)
        : fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        while (fd >= 0 && flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~Turn() {
        if (fd >= 0) close(fd);  // and the lock with it
    }
};

// The lock a serving door holds on its name for as long as it lives:
// node-N's is .node-N.lock beside it. The kernel lets go of it when the
// process ends, however it ends.
std::string AttachServer::name_lock_path(const std::string& socket_path) {
    size_t slash = socket_path.rfind('/');
    size_t at = slash == std::string::npos ? 0 : slash + 1;
    return socket_path.substr(0, at) + "." + socket_path.substr(at) + ".lock";
}

// node-N, else node-N.2, node-N.3, ...: a name nobody serves on. A name
// whose lock is held is a live door's, and is passed over without a word
// to that door: a connect would wake it (and a node's doors would wake each
// other once for every door that starts beside them). A socket whose lock
// nobody holds was left by a door that was killed, or is served by one that
// takes no lock: it is taken over only once a connection to it is refused.
// Anything else at a name is left alone. Doors choose their names one at a
// time: two that start together beside a stale socket would otherwise both
// find it refused, and the second's takeover would remove the first one's
// live socket.
bool AttachServer::bind_free_name(const std::string& base, std::string* why) {
    Turn turn(dir_);
    for (int k = 1; k <= kMaxDoorsPerNode; ++k) {
        std::string path = k == 1 ? base : base + "." + std::to_string(k);
        sockaddr_un a{};
        if (path.size() >= sizeof a.sun_path) {
            *why = path + ": the path is too long for a socket";
            return false;
        }
        struct stat st {};
        bool found = lstat(path.c_str(), &st) == 0;
        if (found && !S_ISSOCK(st.st_mode)) continue;
        std::string lock_path = name_lock_path(path);
        int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) {
            close(lock);
            continue;  // a live door's
        }
        // Passing the name over: the lock file goes as well (in turn, and
        // with its lock held, it is nobody else's).
        auto pass = [&lock, &lock_path] {
            if (lock < 0) return;
            unlink(lock_path.c_str());
            close(lock);
        };
        if (found) {
            int probe = connect_unix(path);
            if (probe >= 0) {
                close(probe);
                pass();
                continue;  // a live door's that takes no lock
            }
            if (errno != ECONNREFUSED || (unlink(path.c_str()) != 0 && errno != ENOENT)) {
                pass();
                continue;
            }
        }
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *why = std::string("socket: ") + std::strerror(errno);
            pass();
            return false;
        }
        mode_t old = umask(077);
        int bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int e = errno;
        umask(old);
        if (bound != 0) {
            close(fd);
            pass();
            if (e == EADDRINUSE) continue;  // another door took it meanwhile
            *why = path + ": " + std::strerror(e);
            return false;
        }
        chmod(path.c_str(), 0600);
        if (listen(fd, 16) != 0 || lstat(path.c_str(), &st) != 0) {
            *why = path + ": " + std::strerror(errno);
            unlink(path.c_str());
            close(fd);
            pass();
            return false;
        }
        lock_fd_ = lock;
        lock_path_ = lock_path;
        listen_fd_ = fd;
        path_ = path;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        return true;
    }
    *why = base + ": every name for this node is taken";
    return false;
}

void AttachServer::accept_all() {
    if (listen_fd_ < 0) return;
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN: none left (or a passing error)
        ucred cred{};
        socklen_t len = sizeof cred;
        bool allowed = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                       (cred.uid == geteuid() || cred.uid == 0);
        std::string refusal;
        if (!allowed)
            refusal = "refused: this door belongs to another user";
        else if (clients_.size() >= size_t(kMaxConnections))
            refusal = "refused: too many attachers on this door";
        if (!refusal.empty()) {
            std::string bye = attach::frame(attach::Type::ended, refusal);
            ssize_t n = ::send(fd, bye.data(), bye.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)n;
            close(fd);
            continue;
        }
        auto c = std::make_unique<Client>(fd);
        c->uid = cred.uid;
        c->connected_ns = now_ns();
        clients_.push_back(std::move(c));
        if (loop_) loop_->add_fd(fd, POLLIN, [this, fd](short) { service(fd); });
    }
}

void AttachServer::service(int fd) {
    Client* c = find(fd);
    if (!c) return;
    read_from(*c);
    if (!c->dead) flush(*c);
    drop_marked();
    feed_ring();
}

void AttachServer::read_from(Client& c) {
    size_t taken = 0;
    uint8_t buf[kReadChunk];
    while (!c.dead && taken < kReadPerLook) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            c.dead = true;
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
            return;
        }
        taken += size_t(n);
        c.reader.feed(buf, size_t(n));
        attach::Frame f;
        for (;;) {
            auto r = c.reader.next(&f);
            if (r == attach::FrameReader::Result::more) break;
            if (r == attach::FrameReader::Result::bad) {
                c.dead = true;
                return;
            }
            take(c, f);
            if (c.dead) return;
        }
        if (size_t(n) < sizeof buf) return;
    }
}

void AttachServer::take(Client& c, const attach::Frame& f) {
    if (f.type == attach::Type::hello) {
        if (c.hello) {
            c.dead = true;  // one hello per connection
            return;
        }
        attach::read_hello(f.payload, &c.mode);
        c.hello = true;
        if (c.mode == attach::Mode::ask) {
            send(c, attach::facts_frame(facts()));
            c.close_after = true;
            return;
        }
        bool typing = false;
        std::string why;
        if (c.mode == attach::Mode::type) {
            if (typist_fd_ < 0) {
                typist_fd_ = c.fd;
                typing = true;
            } else {
                c.mode = attach::Mode::watch;
                why = "Another sysop is typing on this node: you are watching (read-only).";
            }
        }
        // The first attacher starts the record of what they were shown.
        if (!have_shown_) {
            shown_ = attach::page_of(machine_.video());
            shown_generation_ = machine_.video().generation();
            have_shown_ = true;
        }
        send(c, attach::welcome_frame(typing, path_.substr(path_.rfind('/') + 1)));
        send(c, attach::page_frame(shown_));
        if (!why.empty()) send(c, attach::frame(attach::Type::notice, why));
        return;
    }
    // Keys: only a typist's reach the door, and never the shell key.
    if (!c.hello) {
        c.dead = true;
        return;
    }
    if (c.fd != typist_fd_) return;
    std::vector<uint16_t> keys;
    attach::read_keys(f.payload, &keys);
    for (uint16_t k : keys) {
        if (k == kShellKey) {
            send(c, attach::frame(attach::Type::notice, kShellRefused));
            continue;
        }
        if (waiting_keys_.size() < kMaxWaitingKeys) waiting_keys_.push_back(k);
    }
}

void AttachServer::send(Client& c, const std::string& bytes) {
    if (c.dead || bytes.empty()) return;
    if (c.behind) return;
    if (c.out.size() - c.sent + bytes.size() > kMaxBuffered) {
        // It does not read: what it missed is skipped, and it gets the whole
        // page once it has taken what waits.
        c.behind = true;
        return;
    }
    if (c.sent > 0 && c.sent == c.out.size()) {
        c.out.clear();
        c.sent = 0;
    }
    c.out += bytes;
    flush(c);
}

void AttachServer::flush(Client& c) {
    while (!c.dead) {
        while (c.sent < c.out.size()) {
            ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.sent += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (loop_ && !c.writing) loop_->set_events(c.fd, POLLIN | POLLOUT);
                c.writing = true;
                return;
            }
            c.dead = true;
            return;
        }
        c.out.clear();
        c.sent = 0;
        if (c.writing && loop_) loop_->set_events(c.fd, POLLIN);
        c.writing = false;
        if (c.close_after) {
            c.dead = true;
            return;
        }
        if (!c.behind) return;
        // Caught up: the whole page as the others were last sent it, then
        // changes again.
        c.behind = false;
        c.out = attach::page_frame(shown_);
    }
}

void AttachServer::drop(int fd) {
    if (loop_) loop_->remove_fd(fd);
    close(fd);
    if (typist_fd_ == fd) typist_fd_ = -1;
}

void AttachServer::drop_marked() {
    uint64_t now = 0;
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client& c = **it;
        if (!c.dead && !c.hello) {
            if (now == 0) now = now_ns();
            if (now - c.connected_ns > kHelloTimeoutNs) c.dead = true;
        }
        if (c.dead) {
            drop(c.fd);
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
    if (attachers() == 0) have_shown_ = false;
}

void AttachServer::feed_ring() {
    pc::Keyboard& keyboard = machine_.keyboard();
    bool fed = false;
    while (!waiting_keys_.empty() && keyboard.count() < pc::Keyboard::kRingSlots - 1) {
        keyboard.push_key(waiting_keys_.front());
        waiting_keys_.pop_front();
        fed = true;
    }
    if (fed) pc::poke();
}

attach::Facts AttachServer::facts() const {
    const pc::DoorFacts& told = machine_.door_facts();
    attach::Facts f;
    switch (told.doing) {
        case DoorDoing::starting:
            f.doing = attach::Doing::starting;
            break;
        case DoorDoing::showing_file:
            f.doing = attach::Doing::showing_file;
            break;
        case DoorDoing::waiting_for_input:
            f.doing = attach::Doing::waiting_for_input;
            break;
        case DoorDoing::closing:
            f.doing = attach::Doing::closing;
            break;
    }
    if (f.doing != attach::Doing::closing && in_shell_ && in_shell_())
        f.doing = attach::Doing::in_shell;
    f.minutes_left = told.minutes_left;
    f.attachers = attachers();
    f.pid = uint32_t(getpid());
    f.node = told.node;
    f.caller = told.caller;
    return f;
}

void AttachServer::page_changed(const pc::Video& video) {
    if (!tried_ && machine_.door_facts().told) start(machine_.door_facts().node);
    if (listen_fd_ < 0) return;
    // A machine too busy to wait never runs the loop's handlers: look here
    // once it has gone a while without a wait. A look in a machine that
    // waits would only find what its next wait finds, a system call sooner.
    if (!loop_) {
        pump();
    } else if (loop_->waits() != last_loop_waits_) {
        last_loop_waits_ = loop_->waits();
        last_wait_seen_ns_ = now_ns();
    } else if (uint64_t now = now_ns(); now - last_wait_seen_ns_ >= kBusyLookNs) {
        last_wait_seen_ns_ = now;
        pump();
    }
    if (!have_shown_ || video.generation() == shown_generation_) return;
    attach::Page now = attach::page_of(video);
    std::string changes = attach::cells_frames(shown_, now);
    shown_ = now;
    shown_generation_ = video.generation();
    for (auto& c : clients_)
        if (c->attached()) send(*c, changes);
    drop_marked();
}

void AttachServer::bell() {
    if (listen_fd_ < 0) return;
    std::string b = attach::frame(attach::Type::bell);
    for (auto& c : clients_)
        if (c->attached()) send(*c, b);
}

void AttachServer::pump() {
    if (listen_fd_ < 0) return;
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    for (auto& c : clients_)
        fds.push_back({c->fd, short(POLLIN | (c->sent < c->out.size() ? POLLOUT : 0)), 0});
    if (poll(fds.data(), nfds_t(fds.size()), 0) > 0) {
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            if (Client* c = find(fds[i].fd)) {
                read_from(*c);
                if (!c->dead) flush(*c);
            }
        }
        if (fds[0].revents) accept_all();
    }
    drop_marked();
    feed_ring();
}

void AttachServer::stop(const std::string& why) {
    if (listen_fd_ >= 0) {
        if (have_shown_) {
            attach::Page now = attach::page_of(machine_.video());
            std::string changes = attach::cells_frames(shown_, now);
            for (auto& c : clients_)
                if (c->attached()) send(*c, changes);
        }
        std::string bye = attach::frame(attach::Type::ended, why);
        for (auto& c : clients_) {
            if (c->attached()) send(*c, bye);
            // One last try for whatever waits; an attacher that does not
            // read loses it.
            if (!c->dead) flush(*c);
            c->dead = true;
        }
        drop_marked();
        if (loop_) loop_->remove_fd(listen_fd_);
        close(listen_fd_);
        listen_fd_ = -1;
        // Only our own socket and lock: another door may have taken the name
        // since. In turn, so no door choosing a name finds the lock file
        // going from under it.
        Turn turn(dir_);
        struct stat st {};
        if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
            unlink(path_.c_str());
        clear_socket_removal();
        if (lock_fd_ >= 0) {
            struct stat held {};
            if (fstat(lock_fd_, &held) == 0 && lstat(lock_path_.c_str(), &st) == 0 &&
                st.st_dev == held.st_dev && st.st_ino == held.st_ino)
                unlink(lock_path_.c_str());
            close(lock_fd_);
            lock_fd_ = -1;
        }
    }
    tried_ = true;
}

}  // namespace host
