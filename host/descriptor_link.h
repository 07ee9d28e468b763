// A COM port's line on descriptors the process holds: a socket, a serial or
// pseudo terminal, a pipe pair. What the stdio, fd, tty and listen endpoints
// have in common lives here.
//
//  - Carrier is the line being up. End of input, a reset, an I/O error (the
//    far side of a pseudo terminal gone), a write that finds no reader, and
//    a hang-up signal to the process all drop it for good: a caller who has
//    gone does not come back on the same line. A terminal that has modem
//    lines adds its DCD to that.
//  - DTR low hangs up: a terminal with modem lines gets its DTR dropped (the
//    modem hangs up and DCD follows); a socket is shut down both ways; any
//    other line is let go of. Raising DTR again calls no one back.
//  - CTS is the line taking bytes: it drops while output the descriptor
//    refuses piles up, and on a terminal with modem lines it is also the
//    real CTS.
//  - A terminal is put in raw mode with its speed, format and modem-control
//    flags as the board set them, and given its modes back at the end.
//  - The descriptors are never switched to non-blocking mode where the board
//    shares them: a terminal or pipe is opened afresh for our own use, and a
//    socket is read and written with MSG_DONTWAIT.
//  - Output is gathered for a moment so a run of characters leaves in one
//    write; what the line refuses waits here, so the platform loses nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host/send_queue.h"
#include "host/terminal_line.h"
#include "pc/link.h"

namespace host {

class EventLoop;

class DescriptorLink : public pc::Link {
   public:
    // Waits on `loop` when given; without one it looks at its descriptors at
    // every advance.
    explicit DescriptorLink(EventLoop* loop);
    ~DescriptorLink() override;
    DescriptorLink(const DescriptorLink&) = delete;
    DescriptorLink& operator=(const DescriptorLink&) = delete;

    // Takes the line on `in_fd` (caller's bytes) and `out_fd` (ours; may be
    // the same). `owned`: the descriptors are closed at the end. False with
    // `error` set when they are not usable.
    bool adopt(int in_fd, int out_fd, bool owned, std::string& error);

    bool up() const { return up_; }
    // Why the line went down ("" while it is up).
    const std::string& why_down() const { return why_down_; }
    // The line is a terminal (raw mode while we hold it) / has modem lines.
    bool is_terminal() const { return terminal_ != nullptr; }
    bool has_modem_lines() const { return terminal_ && terminal_->has_modem_lines(); }
    bool is_socket() const { return rx_.socket; }
    // A modem: a device with modem lines, or one named as a serial line
    // (tty:), where the board's modem may sit behind a device without them.
    bool has_modem() const override { return has_modem_lines() || serial_line_; }

    // Sends what is still waiting (at most `timeout_ms`), gives a terminal its
    // modes and modem lines back, closes what it opened. The process is
    // ending; safe to call twice.
    void finish(int timeout_ms = 2000);

    // pc::Link.
    size_t writable() override;
    void write(const uint8_t* data, size_t n) override;
    void write_at(const uint8_t* data, size_t n, uint64_t at_ns) override;
    void write_timed(const uint8_t* data, const uint64_t* at_ns, size_t n) override;
    size_t readable() override { return in_.size() - in_pos_; }
    size_t read(uint8_t* buf, size_t max) override;
    uint64_t next_arrival_ns() override;
    // Final: modem_inputs() reads these four without a virtual call.
    bool carrier() final;
    bool cts() final;
    bool dsr() final;
    bool ri() final;
    uint8_t modem_inputs() override;
    void set_dtr(bool on) override;
    void set_rts(bool on) override;
    void advance(pc::Machine& m, uint64_t now_ns) override;
    Due due() const override;
    void set_char_time(uint64_t ns) override { char_ns_ = ns; }
    void transmitter_idle(uint64_t at_ns) override;

    static constexpr size_t kOutCapacity = 16384;
    // CTS drops while this much waits for the line.
    static constexpr size_t kOutHighWater = 4096;
    static constexpr size_t kInCapacity = 4096;
    // Output is gathered until the UART has been quiet this long (a key's
    // echo leaves well inside a millisecond), but never longer than
    // kMaxGatherNs, so a run of characters leaves in few writes.
    static constexpr uint64_t kGatherNs = 50'000;
    static constexpr uint64_t kMaxGatherNs = 1'000'000;
    // On a line of modeled speed, output is gathered until the UART's
    // transmitter runs empty, but never longer than a quarter of how long
    // the line has been sending, within these bounds: a long paced run
    // leaves in a few writes, not one per character, and the machine need
    // not wake between the UART's own events to send it, while the start
    // of a screen reaches the caller at once.
    static constexpr uint64_t kPacedShareOfRun = 4;  // as the UART's late wakes
    static constexpr uint64_t kPacedMinGatherNs = 4'000'000;
    static constexpr uint64_t kPacedMaxGatherNs = 64'000'000;
    // While the machine is busy and never waits, the line is still looked at
    // this often.
    static constexpr uint64_t kLookIntervalNs = 1'000'000;
    // Modem lines are read at most this often.
    static constexpr uint64_t kModemIntervalNs = TerminalLine::kModemIntervalNs;

   protected:
    void set_serial_line() { serial_line_ = true; }
    // Marks the line down for good and lets go of its descriptors' watches.
    void go_down(const std::string& why);

   private:
    struct Side {
        int fd = -1;     // what we read or write
        int given = -1;  // the descriptor we were handed
        bool socket = false;
        bool private_fd = false;  // opened afresh by us: close at the end
        int restore_flags = -1;   // file status flags to put back, if we changed them
    };
    bool open_side(Side& s, int fd, bool reading, std::string& error);
    void close_side(Side& s);
    void update_cts();
    void fill();
    void flush();
    void update_watch();
    uint64_t paced_gather_ns() const;
    void watch(int fd, short events, short& watched);
    bool same_fd() const { return rx_.fd >= 0 && rx_.fd == tx_.fd; }

    EventLoop* loop_;
    Side rx_, tx_;  // the caller's bytes come in on rx_, ours go out on tx_

    bool adopted_ = false;
    bool finished_ = false;
    bool owned_ = false;
    bool up_ = false;
    std::string why_down_;

    // Its modes and modem lines, when the line is a terminal.
    std::unique_ptr<TerminalLine> terminal_;
    bool serial_line_ = false;

    std::vector<uint8_t> in_;
    size_t in_pos_ = 0;
    // When each run of the caller's bytes came in: the count of bytes ever
    // taken in at its end, and the time. A byte is dated from its arrival,
    // not from when the UART got round to it.
    struct Arrival {
        uint64_t end;
        uint64_t at_ns;
    };
    std::deque<Arrival> arrivals_;
    uint64_t taken_in_ = 0, given_out_ = 0;
    SendQueue out_;
    bool blocked_ = false;  // the line refused bytes: waiting for POLLOUT
    uint64_t now_ns_ = 0;
    uint64_t arrival_ns_ = 0;  // what a byte taken in now is dated
    uint64_t flush_due_ns_ = pc::kNever;
    uint64_t first_pending_ns_ = 0;
    uint64_t last_look_ns_ = 0;
    uint64_t waits_at_look_ = 0;  // the event loop's waits() then
    uint64_t char_ns_ = 0;        // the UART's character time; 0: not modeled
    bool paced_run_ = false;      // has sent: since paced_run_ns_, the last at paced_last_ns_
    uint64_t paced_run_ns_ = 0, paced_last_ns_ = 0;
    bool hurry_ = false;  // the process is ending: the line never holds output back
    bool cts_ = true;     // as of the last advance
    // The pins changed outside advance() (the line went down, output piled
    // up or drained): the UART must look again at the next safe point.
    bool pins_moved_ = false;
    short in_watched_ = 0, out_watched_ = 0;
};

}  // namespace host
