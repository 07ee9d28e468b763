// Telnet over a socket line, as a board speaks it to its callers: we offer
// to echo (the caller's client stops echoing locally), suppress go-ahead
// both ways, and binary both ways. Commands and negotiation are taken out of
// the caller's bytes and answered here; 0FFh in our output goes out doubled.
// Nothing of the protocol reaches the door or the caller's screen.
//
// Until binary is agreed in a direction, that direction is a network virtual
// terminal: the caller's CR NUL and CR LF arrive as one CR, and a CR of ours
// not followed by LF goes out as CR NUL.
//
// The negotiation starts whenever the line comes up (at once for a caller
// already connected).
//
// Replies wait here only while the line refuses them. A caller who keeps
// asking and never reads would make them pile up without end: past
// kPendingLimit the caller is taken for gone, the line is hung up and
// carrier drops, as for any caller who leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pc/link.h"

struct telnet_t;
union telnet_event_t;

namespace host {

class TelnetLink : public pc::Link {
   public:
    // Speaks telnet on `line`, which it owns.
    explicit TelnetLink(std::unique_ptr<pc::Link> line);
    ~TelnetLink() override;
    TelnetLink(const TelnetLink&) = delete;
    TelnetLink& operator=(const TelnetLink&) = delete;

    pc::Link& line() { return *line_; }
    // Hands what the line refused so far to it again (before the line's own
    // last flush at the end).
    void pump();

    // What the two sides agreed so far.
    bool sending_binary() const { return us_binary_; }
    bool receiving_binary() const { return him_binary_; }

    // pc::Link.
    size_t writable() override;
    void write(const uint8_t* data, size_t n) override;
    size_t readable() override;
    size_t read(uint8_t* buf, size_t max) override;
    uint64_t next_arrival_ns() override;
    void set_char_time(uint64_t ns) override { line_->set_char_time(ns); }
    void transmitter_idle(uint64_t at_ns) override { line_->transmitter_idle(at_ns); }
    bool carrier() override { return !hung_up_ && line_->carrier(); }
    bool cts() override { return line_->cts() && cts_; }
    bool dsr() override { return line_->dsr(); }
    bool ri() override { return line_->ri(); }
    void set_dtr(bool on) override { line_->set_dtr(on); }
    void set_rts(bool on) override { line_->set_rts(on); }
    void detached() override { line_->detached(); }
    bool has_modem() const override { return line_->has_modem(); }
    void advance(pc::Machine& m, uint64_t now_ns) override;
    // Protocol bytes the line has not taken, and a hang-up on a flood, move
    // its pins outside advance(): the UART looks at every safe point then.
    Due due() const override {
        Due d = line_->due();
        if (!raw_.empty() || !cts_ || hung_up_ != hung_up_seen_) d.advance_ns = 0;
        return d;
    }

    static constexpr size_t kDataCapacity = 4096;
    static constexpr size_t kPendingLimit = 4096;

    // Protocol bytes waiting for the line to take them.
    size_t pending() const { return raw_.size(); }
    // The caller left so much unread that the line was given up.
    bool hung_up() const { return hung_up_; }

   private:
    static void on_event(telnet_t* t, telnet_event_t* ev, void* self);
    void event(telnet_event_t* ev);
    void start();
    void pull();
    void take_data(const uint8_t* p, size_t n);
    void queue(const uint8_t* p, size_t n);

    std::unique_ptr<pc::Link> line_;
    telnet_t* telnet_ = nullptr;
    bool was_up_ = false;
    bool hung_up_ = false;
    bool cts_ = true;  // nothing of ours held back, as of the last advance
    bool us_binary_ = false, him_binary_ = false;
    bool cr_in_ = false;             // the caller's last byte was CR (NVT)
    bool cr_out_ = false;            // our last byte was CR (NVT)
    std::vector<uint8_t> data_;      // the caller's bytes, protocol taken out
    std::vector<uint64_t> data_at_;  // when each reached the line
    size_t data_pos_ = 0;
    uint64_t taking_at_ = 0;     // the arrival of the bytes being parsed
    std::vector<uint8_t> raw_;   // protocol bytes the line has not taken yet
    bool hung_up_seen_ = false;  // hung_up_ as of the last advance
    std::vector<uint8_t> scratch_;
};

}  // namespace host
