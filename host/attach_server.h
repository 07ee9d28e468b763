// The door's local page served on a Unix socket, for `tarnwell attach` and
// `tarnwell nodes` (the protocol is in attach_protocol.h). The page is the
// video model's, the same cells a terminal console draws: an attacher gets
// it whole, then each change. One attacher at a time types; its keys go
// into the BIOS keyboard ring exactly as the local keyboard's do, never onto
// the caller's line. Read-only is the door's rule: a watcher's keys are
// dropped here.
//
// Who may connect: the door's own user and root, asked of the kernel for
// every connection (SO_PEERCRED), whatever the socket's mode says. An
// attacher costs the door nothing it would notice: every descriptor is
// non-blocking, and one that stops reading has its changes skipped once
// kMaxBuffered bytes wait for it, and is sent the whole current page when it
// reads again. A frame it sends that the door cannot read drops it alone.
//
// Everything runs on the main line: in the event loop's wait (handlers), and
// from the console's present() while the machine is too busy to wait.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/attach_protocol.h"
#include "host/fan_out_console.h"

namespace pc {
class Machine;
class Video;
}  // namespace pc

namespace host {

class EventLoop;

class AttachServer : public PageWatcher {
   public:
    static constexpr size_t kMaxBuffered = 64 * 1024;
    static constexpr int kMaxConnections = 32;
    // Names for doors on one node: node-N, node-N.2 ... node-N.999.
    static constexpr int kMaxDoorsPerNode = 999;
    // A connection that has not said hello by then is let go.
    static constexpr uint64_t kHelloTimeoutNs = 10'000'000'000;
    static constexpr const char* kShellRefused =
        "The shell key (F5) works at the door's own keyboard only.";

    // Serves `machine`'s page from the socket in `dir` once the door has
    // told its node (`loop` may be null: then pump() does all the work).
    AttachServer(pc::Machine& machine, EventLoop* loop, std::string dir);
    ~AttachServer() override;
    AttachServer(const AttachServer&) = delete;
    AttachServer& operator=(const AttachServer&) = delete;

    // Whether the sysop is in the shell (a child program runs).
    void set_in_shell(std::function<bool()> in_shell) { in_shell_ = std::move(in_shell); }
    // Where a failure to serve is told (one line); none: standard error.
    void set_note(std::function<void(const std::string&)> note) { note_ = std::move(note); }

    // The page as it is now: starts serving once the node is known, and
    // sends what changed to every attacher. Cheap when nothing changed.
    void page_changed(const pc::Video& video) override;
    void bell() override;
    void door_ended() override { stop("The door has ended."); }
    // Accepts, reads and writes whatever is ready, without waiting.
    void pump();
    // The door is ending: the last page and `why` to every attacher, then
    // every connection closed and the socket removed.
    void stop(const std::string& why);

    bool serving() const { return listen_fd_ >= 0; }
    const std::string& socket_path() const { return path_; }
    int attachers() const;
    size_t connections() const { return clients_.size(); }
    // Keys from the typist not yet in the BIOS ring.
    size_t keys_waiting() const { return waiting_keys_.size(); }

   private:
    struct Client;
    struct Turn;

    static std::string name_lock_path(const std::string& socket_path);

    bool start(const std::string& node);
    bool bind_free_name(const std::string& base, std::string* why);
    void accept_all();
    void service(int fd);
    void read_from(Client& c);
    void take(Client& c, const attach::Frame& f);
    void send(Client& c, const std::string& bytes);
    void flush(Client& c);
    void drop(int fd);
    void drop_marked();
    void feed_ring();
    attach::Facts facts() const;
    Client* find(int fd);
    uint64_t now_ns() const;
    void note(const std::string& line);

    pc::Machine& machine_;
    EventLoop* loop_;
    std::string dir_;
    bool tried_ = false;
    int listen_fd_ = -1;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    int lock_fd_ = -1;  // held while serving: the name is taken
    std::string lock_path_;
    std::vector<std::unique_ptr<Client>> clients_;
    int typist_fd_ = -1;
    std::deque<uint16_t> waiting_keys_;
    static constexpr size_t kMaxWaitingKeys = 4096;
    attach::Page shown_;  // what the attachers were last sent
    uint64_t shown_generation_ = 0;
    bool have_shown_ = false;
    std::function<bool()> in_shell_;
    std::function<void(const std::string&)> note_;
    uint64_t last_loop_waits_ = 0;
    uint64_t last_wait_seen_ns_ = 0;  // when last_loop_waits_ last moved, or the last look
    static constexpr uint64_t kBusyLookNs = 15'000'000;
};

}  // namespace host
