// A COM port whose line is a TCP connection: the caller is at HOST:PORT.
// Raising DTR dials (a synchronous connect with a short timeout, because the
// runtime raises DTR and looks at carrier at once), dropping DTR hangs up.
// There is one call per link: after it ended, DTR raised again dials no one.
// Carrier is the connection being up; the far end closing or resetting it is
// carrier loss. CTS follows whether the socket takes more bytes: writes are
// non-blocking and whatever the socket refuses waits in the link, so nothing
// is lost. Bytes sent while there is no connection go nowhere, as bytes sent
// to a modem without carrier do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pc/link.h"

namespace host {

class EventLoop;

class TcpLink : public pc::Link {
   public:
    // Waits on `loop` when given (may be null: the link then polls its
    // socket itself at every advance).
    TcpLink(std::string host, uint16_t port, EventLoop* loop, int connect_timeout_ms = 3000);
    ~TcpLink() override;
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Why the last connection attempt failed or the connection ended.
    const std::string& last_error() const { return error_; }
    // Sends what is still waiting (up to `timeout_ms`), then hangs up: the
    // process is ending.
    void finish(int timeout_ms = 2000);

    // pc::Link.
    size_t writable() override;
    void write(const uint8_t* data, size_t n) override;
    size_t readable() override { return in_.size() - in_pos_; }
    size_t read(uint8_t* buf, size_t max) override;
    bool carrier() override { return fd_ >= 0; }
    bool cts() override { return !blocked_ || hurry_; }
    bool dsr() override { return true; }
    void set_dtr(bool on) override;
    void set_rts(bool) override {}
    void detached() override { hang_up(""); }
    void advance(pc::Machine& m, uint64_t now_ns) override;
    uint64_t next_event_ns() const override;

    // Bytes kept for a socket that refuses more; beyond this the line is full.
    static constexpr size_t kOutCapacity = 16384;
    // CTS drops while this much is waiting for the socket.
    static constexpr size_t kOutHighWater = 4096;
    static constexpr size_t kInCapacity = 4096;
    // Output is gathered this long before a send, so a run of characters
    // goes out in one segment.
    static constexpr uint64_t kFlushDelayNs = 1'000'000;

   private:
    void dial();
    void hang_up(const std::string& why);
    void flush();
    void fill();
    void update_watch();

    std::string host_;
    uint16_t port_;
    EventLoop* loop_;
    int timeout_ms_;
    int fd_ = -1;
    bool dtr_ = false;
    bool dialed_ = false;
    bool blocked_ = false;  // the socket refused bytes; waiting for POLLOUT
    bool hurry_ = false;    // the host wants the process ended
    std::string error_;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> in_;
    size_t in_pos_ = 0;
    uint64_t now_ns_ = 0;
    uint64_t flush_due_ns_ = pc::kNever;
    uint64_t last_poll_ns_ = 0;
    short watched_ = 0;
};

}  // namespace host
