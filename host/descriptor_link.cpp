#include "host/descriptor_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/event_loop.h"
#include "host/signals.h"
#include "host/standard_descriptors.h"
#include "pc/machine.h"

namespace host {

namespace {

// Output is written at once when this much has gathered: as much as stays
// under the CTS high-water mark by more than a FIFO's hand-over, so a caller
// who takes everything never sees CTS drop, in few writes.
constexpr size_t kWriteAtOnce = 3840;
static_assert(kWriteAtOnce + 64 <= DescriptorLink::kOutHighWater);

uint64_t steady_ms() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

DescriptorLink::DescriptorLink(EventLoop* loop) : loop_(loop) {}

DescriptorLink::~DescriptorLink() {
    finish(0);
}

bool DescriptorLink::open_side(Side& s, int fd, bool reading, std::string& error) {
    s.given = fd;
    int flags = fcntl(fd, F_GETFL);
    // One the board did not pass may be a pipe or file of the door's own.
    if (flags < 0 || (!owned_ && !inherited_descriptor(fd))) {
        error = "descriptor " + std::to_string(fd) + " is not open";
        return false;
    }
    int mode = flags & O_ACCMODE;
    if ((reading && mode == O_WRONLY) || (!reading && mode == O_RDONLY)) {
        error = "descriptor " + std::to_string(fd) +
                (reading ? " is not open for reading" : " is not open for writing");
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error = "descriptor " + std::to_string(fd) + ": " + strerror(errno);
        return false;
    }
    if (S_ISSOCK(st.st_mode)) {
        s.fd = fd;
        s.socket = true;
        return true;
    }
    if (S_ISREG(st.st_mode) || (flags & O_NONBLOCK)) {
        s.fd = fd;  // never blocks, or already does not
        return true;
    }
    if (owned_) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);  // ours alone
        s.fd = fd;
        return true;
    }
    // The board shares this file description: a fresh one of our own can be
    // made non-blocking without the board noticing.
    int open_mode = isatty(fd) ? O_RDWR : (reading ? O_RDONLY : O_WRONLY);
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    int mine = open(proc.c_str(), open_mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (mine >= 0) {
        s.fd = mine;
        s.private_fd = true;
        return true;
    }
    // No /proc: switch the shared one and put its flags back at the end.
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = "descriptor " + std::to_string(fd) + ": " + strerror(errno);
        return false;
    }
    s.restore_flags = flags;
    s.fd = fd;
    return true;
}

void DescriptorLink::close_side(Side& s) {
    if (s.fd < 0) return;
    if (loop_) loop_->remove_fd(s.fd);
    if (s.restore_flags >= 0) fcntl(s.given, F_SETFL, s.restore_flags);
    if (s.private_fd) close(s.fd);
    s.fd = -1;
}

bool DescriptorLink::adopt(int in_fd, int out_fd, bool owned, std::string& error) {
    if (adopted_) {
        error = "the line is already taken";
        return false;
    }
    owned_ = owned;
    struct stat a {};
    struct stat b {};
    bool one_terminal =
        in_fd == out_fd || (isatty(in_fd) && isatty(out_fd) && fstat(in_fd, &a) == 0 &&
                            fstat(out_fd, &b) == 0 && a.st_rdev == b.st_rdev);
    if (!open_side(rx_, in_fd, true, error)) {
        close_side(rx_);
        return false;
    }
    if (one_terminal && in_fd != out_fd) {
        // One device on two descriptors: read and write our one description.
        int flags = fcntl(out_fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
            error = "descriptor " + std::to_string(out_fd) + " is not open for writing";
            close_side(rx_);
            return false;
        }
        tx_ = rx_;
        tx_.private_fd = false;  // closed once, through rx_
        tx_.restore_flags = -1;
        tx_.given = out_fd;
    } else if (in_fd == out_fd) {
        int flags = fcntl(out_fd, F_GETFL);
        if ((flags & O_ACCMODE) != O_RDWR) {
            error = "descriptor " + std::to_string(out_fd) + " is not open for reading and writing";
            close_side(rx_);
            return false;
        }
        tx_ = rx_;
        tx_.private_fd = false;
        tx_.restore_flags = -1;
    } else if (!open_side(tx_, out_fd, false, error)) {
        close_side(rx_);
        close_side(tx_);
        return false;
    }
    if (isatty(rx_.fd)) {
        auto terminal = std::make_unique<TerminalLine>();
        if (!terminal->take(rx_.fd, error)) {
            close_side(rx_);
            if (!same_fd()) close_side(tx_);
            return false;
        }
        terminal_ = std::move(terminal);
    }
    adopted_ = true;
    up_ = true;
    why_down_.clear();
    in_.reserve(kInCapacity);
    update_watch();
    update_cts();
    // Carrier came up outside advance() (a caller answered a listening
    // line): the machine looks at the pins at its next safe point.
    pins_moved_ = true;
    pc::poke();
    return true;
}

void DescriptorLink::watch(int fd, short events, short& watched) {
    if (fd < 0 || events == watched) return;
    if (loop_) {
        if (!loop_->watching(fd))
            loop_->add_fd(fd, events);
        else
            loop_->set_events(fd, events);
    }
    watched = events;
}

void DescriptorLink::update_watch() {
    if (!up_) return;
    short want_in = (in_.size() - in_pos_ < kInCapacity) ? POLLIN : 0;
    short want_out = blocked_ ? POLLOUT : 0;
    if (same_fd()) {
        watch(rx_.fd, short(want_in | want_out), in_watched_);
    } else {
        watch(rx_.fd, want_in, in_watched_);
        watch(tx_.fd, want_out, out_watched_);
    }
}

void DescriptorLink::go_down(const std::string& why) {
    if (!up_) return;
    up_ = false;
    why_down_ = why;
    if (loop_) {
        if (rx_.fd >= 0) loop_->remove_fd(rx_.fd);
        if (tx_.fd >= 0) loop_->remove_fd(tx_.fd);
    }
    in_watched_ = out_watched_ = 0;
    pins_moved_ = true;
    // No carrier: what was not sent is gone with the call.
    out_.clear();
    blocked_ = false;
    flush_due_ns_ = pc::kNever;
}

void DescriptorLink::fill() {
    if (!up_ || rx_.fd < 0) return;
    if (in_pos_ > 0 && in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
    }
    while (up_ && in_.size() - in_pos_ < kInCapacity) {
        if (in_pos_ > 0) {
            in_.erase(in_.begin(), in_.begin() + long(in_pos_));
            in_pos_ = 0;
        }
        uint8_t buf[1024];
        size_t room = std::min(sizeof buf, kInCapacity - in_.size());
        ssize_t n = rx_.socket ? recv(rx_.fd, buf, room, MSG_DONTWAIT) : ::read(rx_.fd, buf, room);
        if (n > 0) {
            in_.insert(in_.end(), buf, buf + n);
            taken_in_ += uint64_t(n);
            if (!arrivals_.empty() && arrivals_.back().at_ns == arrival_ns_)
                arrivals_.back().end = taken_in_;
            else
                arrivals_.push_back({taken_in_, arrival_ns_});
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // What arrived before the end stays readable.
        go_down(n == 0 ? "the caller hung up" : strerror(errno));
        return;
    }
    update_watch();
}

void DescriptorLink::flush() {
    while (up_ && !out_.empty()) {
        ssize_t n = tx_.socket ? send(tx_.fd, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                               : ::write(tx_.fd, out_.data(), out_.size());
        if (n > 0) {
            out_.drop(size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            blocked_ = true;
            update_watch();
            return;
        }
        go_down(strerror(errno));
        return;
    }
    blocked_ = false;
    flush_due_ns_ = pc::kNever;
    update_watch();
}

size_t DescriptorLink::writable() {
    // Down, bytes go nowhere; ending, the line never holds the close up.
    if (!up_ || hurry_) return kOutCapacity;
    return kOutCapacity - std::min(out_.size(), kOutCapacity);
}

void DescriptorLink::write_at(const uint8_t* data, size_t n, uint64_t at_ns) {
    // The machine advances the line only now and then: the quiet that ends
    // gathering counts from this character, not from the last advance.
    now_ns_ = std::max(now_ns_, at_ns);
    write(data, n);
}

void DescriptorLink::write_timed(const uint8_t* data, const uint64_t* at_ns, size_t n) {
    // A paced line hands over a FIFO's characters each at its own time. When
    // no flush can fall among them, what write_at() would note for each
    // goes through their times alone and the bytes go in at once.
    if (!up_ || hurry_ || char_ns_ == 0 || n == 0 || out_.size() + n >= kWriteAtOnce)
        return pc::Link::write_timed(data, at_ns, n);
    if (out_.empty()) first_pending_ns_ = std::max(now_ns_, at_ns[0]);
    // The first character may start a new run, one after it only after a
    // pause longer than the gathering: characters that span less than the
    // shortest gathering leave none.
    bool spread = at_ns[n - 1] - at_ns[0] > kPacedMinGatherNs;
    size_t i = 0;
    do {
        now_ns_ = std::max(now_ns_, at_ns[i]);
        if (!paced_run_ || now_ns_ - paced_last_ns_ > paced_gather_ns()) paced_run_ns_ = now_ns_;
        paced_run_ = true;
        paced_last_ns_ = now_ns_;
    } while (++i < n && spread);
    now_ns_ = paced_last_ns_ = std::max(now_ns_, at_ns[n - 1]);
    size_t first_run = 1;
    while (first_run < n && at_ns[first_run] == at_ns[0]) ++first_run;
    flush_due_ns_ = first_pending_ns_ + paced_gather_ns();
    // CTS as each run would have left it: the queue only grows, so the
    // first run and the last tell whether it moved.
    bool terminal_cts = !terminal_ || terminal_->cts();
    bool first_cts = out_.size() + first_run < kOutHighWater && terminal_cts;
    out_.append(data, n);
    bool last_cts = out_.size() < kOutHighWater && terminal_cts;
    if (first_cts != cts_ || last_cts != cts_) pins_moved_ = true;
}

void DescriptorLink::write(const uint8_t* data, size_t n) {
    if (!up_ || n == 0) return;
    if (hurry_) n = std::min(n, kOutCapacity - std::min(out_.size(), kOutCapacity));
    if (n == 0) return;
    if (out_.empty()) first_pending_ns_ = now_ns_;
    if (char_ns_ == 0) {
        flush_due_ns_ = std::min(now_ns_ + kGatherNs, first_pending_ns_ + kMaxGatherNs);
    } else {
        // A pause longer than the gathering so far starts a new run; the
        // program refilling its queue as soon as the line ran dry does not.
        if (!paced_run_ || now_ns_ - paced_last_ns_ > paced_gather_ns()) paced_run_ns_ = now_ns_;
        paced_run_ = true;
        paced_last_ns_ = now_ns_;
        flush_due_ns_ = first_pending_ns_ + paced_gather_ns();
    }
    out_.append(data, n);
    if (out_.size() >= kWriteAtOnce && !blocked_) flush();
    bool cts = (hurry_ || out_.size() < kOutHighWater) && (!terminal_ || terminal_->cts());
    if (cts != cts_) pins_moved_ = true;
}

uint64_t DescriptorLink::paced_gather_ns() const {
    uint64_t sending = now_ns_ > paced_run_ns_ ? now_ns_ - paced_run_ns_ : 0;
    return std::clamp(sending / kPacedShareOfRun, kPacedMinGatherNs, kPacedMaxGatherNs);
}

void DescriptorLink::transmitter_idle(uint64_t at_ns) {
    if (char_ns_ == 0 || out_.empty()) return;
    flush_due_ns_ = std::min(flush_due_ns_, at_ns);
    pins_moved_ = true;  // the machine must look at once, not at the old due time
}

uint64_t DescriptorLink::next_arrival_ns() {
    if (in_.size() == in_pos_ || arrivals_.empty()) return 0;
    return arrivals_.front().at_ns;
}

size_t DescriptorLink::read(uint8_t* buf, size_t max) {
    size_t n = std::min(max, in_.size() - in_pos_);
    if (n == 0) return 0;
    std::memcpy(buf, in_.data() + in_pos_, n);
    in_pos_ += n;
    given_out_ += n;
    while (!arrivals_.empty() && arrivals_.front().end <= given_out_) arrivals_.pop_front();
    if (in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
        update_watch();  // room again: listen for the caller
    }
    return n;
}

// The modem lines are read in advance(), never in the middle of a register
// read: a change first seen by the MSR read itself would clear its own delta
// before the UART could raise its interrupt, and a transmitter waiting for
// CTS would wait for good.
bool DescriptorLink::carrier() {
    if (!up_) return false;
    return !terminal_ || terminal_->dcd();
}

bool DescriptorLink::cts() {
    if (!up_) return true;  // a modem without carrier still takes bytes (into nothing)
    return cts_;
}

bool DescriptorLink::dsr() {
    return !terminal_ || terminal_->dsr();
}

bool DescriptorLink::ri() {
    return terminal_ && terminal_->ri();
}

uint8_t DescriptorLink::modem_inputs() {
    return inputs(DescriptorLink::cts(), DescriptorLink::dsr(), DescriptorLink::ri(),
                  DescriptorLink::carrier());
}

void DescriptorLink::update_cts() {
    cts_ = (hurry_ || out_.size() < kOutHighWater) && (!terminal_ || terminal_->cts());
}

void DescriptorLink::set_dtr(bool on) {
    if (!adopted_ || finished_) return;
    if (has_modem_lines()) {
        terminal_->set_dtr(on, now_ns_);
        update_cts();
        return;
    }
    if (on || !up_) return;
    if (rx_.socket) shutdown(rx_.fd, SHUT_RDWR);
    if (tx_.socket && !same_fd()) shutdown(tx_.fd, SHUT_RDWR);
    go_down("hung up (DTR dropped)");
}

void DescriptorLink::set_rts(bool on) {
    if (!adopted_ || finished_ || !has_modem_lines()) return;
    terminal_->set_rts(on, now_ns_);
    update_cts();
}

void DescriptorLink::advance(pc::Machine& m, uint64_t now_ns) {
    now_ns_ = now_ns;
    hurry_ = m.hurry();
    pins_moved_ = false;  // the UART samples them right after this
    if (!up_) return;
    if (hangup_received()) {
        go_down("hang-up signal");
        return;
    }
    if (termination_overdue()) {
        go_down("ended by a termination request");
        return;
    }
    short ready = 0;
    if (loop_) {
        ready = loop_->take_ready(rx_.fd);
        if (!same_fd()) ready = short(ready | loop_->take_ready(tx_.fd));
    } else {
        ready = POLLIN | POLLOUT;
    }
    bool look = ready != 0 || now_ns - last_look_ns_ >= kLookIntervalNs;
    if (look && ready == 0 && m.catching_up()) {
        // Missed events are playing: the event loop has just looked.
        look = false;
        last_look_ns_ = now_ns;
    }
    if (look && ready == 0 && loop_ && (in_watched_ & POLLIN) && loop_->waits() != waits_at_look_) {
        // The event loop has looked since, and the line was not readable.
        look = false;
        last_look_ns_ = now_ns;
        waits_at_look_ = loop_->waits();
    }
    if (look) {
        last_look_ns_ = now_ns;
        if (loop_) waits_at_look_ = loop_->waits();
        // While the machine plays what it missed asleep, its time lies
        // behind the host's: a byte found now came no sooner than now. The
        // host's clock is read only for a look, which is all that dates bytes.
        arrival_ns_ = m.catching_up() ? std::max(now_ns, m.clock().now_ns()) : now_ns;
        fill();
        if (!up_) return;
    }
    if (terminal_) terminal_->refresh(now_ns, false);
    if (!out_.empty() && (blocked_ ? (ready & POLLOUT) != 0 || look : now_ns >= flush_due_ns_))
        flush();
    update_cts();
}

pc::EventSource::Due DescriptorLink::due() const {
    Due d;
    // Input and a line that takes bytes again wake the event loop; only
    // gathered output has a time of its own.
    d.wake_ns = up_ && !out_.empty() && !blocked_ ? flush_due_ns_ : pc::kNever;
    // Paced output may leave a little later, with the UART's own progress;
    // a wake just for it would cost the host more than the wait saves.
    d.latest_ns =
        char_ns_ == 0 || d.wake_ns == pc::kNever ? d.wake_ns : d.wake_ns + paced_gather_ns();
    if (pins_moved_) {
        d.advance_ns = 0;
    } else if (!up_) {
        d.advance_ns = pc::kNever;
    } else {
        // Readiness the event loop saw is followed by a look of its own;
        // while the machine never waits, the line is looked at now and then.
        d.advance_ns = last_look_ns_ + kLookIntervalNs;
        if (terminal_) d.advance_ns = std::min(d.advance_ns, terminal_->refresh_due_ns());
        if (!out_.empty() && !blocked_) d.advance_ns = std::min(d.advance_ns, flush_due_ns_);
    }
    return d;
}

void DescriptorLink::finish(int timeout_ms) {
    if (!adopted_ || finished_) return;
    uint64_t deadline = steady_ms() + uint64_t(std::max(timeout_ms, 0));
    while (up_ && !out_.empty()) {
        flush();
        if (!up_ || out_.empty()) break;
        uint64_t now = steady_ms();
        if (now >= deadline) break;
        pollfd p{tx_.fd, POLLOUT, 0};
        poll(&p, 1, int(deadline - now));
    }
    finished_ = true;
    if (terminal_) {
        int queued = terminal_->queued_output(up_ && hurry_);
        terminal_->refresh(now_ns_, true);
        terminal_->give_back(!up_ || !carrier() || (hurry_ && queued > 0));
    }
    if (owned_ && rx_.socket && up_) {
        // Our own connection ends here: the caller sees the end of our output,
        // not a reset for what they typed after it.
        shutdown(rx_.fd, SHUT_WR);
        uint64_t give_up = steady_ms() + uint64_t(std::min(std::max(timeout_ms, 0) / 4, 500));
        for (;;) {
            uint8_t buf[512];
            ssize_t n = recv(rx_.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            // A caller who never stops sending gets the same moment.
            uint64_t now = steady_ms();
            if (now >= give_up) break;
            if (n > 0) continue;
            pollfd p{rx_.fd, POLLIN, 0};
            poll(&p, 1, int(give_up - now));
        }
    }
    up_ = false;
    if (why_down_.empty()) why_down_ = "the line was closed";
    out_.clear();
    bool one = same_fd();
    close_side(rx_);
    if (!one) close_side(tx_);
    tx_.fd = -1;
    if (owned_) {
        if (rx_.given >= 0) close(rx_.given);
        if (tx_.given >= 0 && tx_.given != rx_.given) close(tx_.given);
        rx_.given = tx_.given = -1;
    }
}

}  // namespace host
