// A caller on a COM port for one fuzz input: the input's bytes arrive as the
// UART takes them, what the door sends is counted, and the far side may stop
// taking bytes after a given count (a caller who never reads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pc/link.h"

namespace fuzzing {

class FuzzLine : public pc::Link {
   public:
    FuzzLine(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // At most `n` more bytes are taken from the door (-1: no limit).
    void set_accept_limit(long n) { accept_limit_ = n; }
    void set_carrier(bool on) { carrier_ = on; }
    // A line without a modem (a socket, a pseudo terminal): its carrier,
    // once gone, is believed at the next sample.
    void set_modem(bool modem) { modem_ = modem; }
    bool has_modem() const override { return modem_; }
    size_t sent() const { return sent_; }
    bool all_read() const { return pos_ == size_; }

    size_t writable() override {
        if (accept_limit_ < 0) return 4096;
        return size_t(accept_limit_) < 4096 ? size_t(accept_limit_) : 4096;
    }
    void write(const uint8_t*, size_t n) override {
        if (n > writable()) __builtin_trap();  // the link was given more than it offered
        sent_ += n;
        if (accept_limit_ >= 0) accept_limit_ -= long(n);
    }
    // A caller who types only once the door reads: held until then, the
    // bytes do not race the door's own start (how far it has come when they
    // arrive is no part of the input).
    void hold() { sending_ = false; }
    void start_sending() { sending_ = true; }
    size_t readable() override { return sending_ ? size_ - pos_ : 0; }
    size_t read(uint8_t* buf, size_t max) override {
        if (!sending_) return 0;
        size_t n = size_ - pos_ < max ? size_ - pos_ : max;
        std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return n;
    }
    bool carrier() override { return carrier_; }
    bool cts() override { return true; }
    bool dsr() override { return true; }
    void set_dtr(bool) override {}
    void set_rts(bool) override {}

   private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    size_t sent_ = 0;
    long accept_limit_ = -1;
    bool carrier_ = true;
    bool modem_ = true;
    bool sending_ = true;
};

}  // namespace fuzzing
