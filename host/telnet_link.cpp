#include "host/telnet_link.h"

#include <libtelnet.h>

#include <algorithm>
#include <cstring>

namespace host {

namespace {
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};
}  // namespace

TelnetLink::TelnetLink(std::unique_ptr<pc::Link> line) : line_(std::move(line)) {}

TelnetLink::~TelnetLink() {
    if (telnet_) telnet_free(telnet_);
}

void TelnetLink::on_event(telnet_t*, telnet_event_t* ev, void* self) {
    static_cast<TelnetLink*>(self)->event(ev);
}

void TelnetLink::event(telnet_event_t* ev) {
    switch (ev->type) {
        case TELNET_EV_DATA:
            take_data(reinterpret_cast<const uint8_t*>(ev->data.buffer), ev->data.size);
            break;
        case TELNET_EV_SEND:
            queue(reinterpret_cast<const uint8_t*>(ev->data.buffer), ev->data.size);
            break;
        case TELNET_EV_DO:
            if (ev->neg.telopt == TELNET_TELOPT_BINARY) us_binary_ = true;
            break;
        case TELNET_EV_DONT:
            if (ev->neg.telopt == TELNET_TELOPT_BINARY) us_binary_ = false;
            break;
        case TELNET_EV_WILL:
            if (ev->neg.telopt == TELNET_TELOPT_BINARY) him_binary_ = true;
            break;
        case TELNET_EV_WONT:
            if (ev->neg.telopt == TELNET_TELOPT_BINARY) {
                him_binary_ = false;
                cr_in_ = false;
            }
            break;
        default:
            // Commands (BREAK, IP, AYT...), subnegotiations, warnings: nothing
            // for the door.
            break;
    }
}

void TelnetLink::queue(const uint8_t* p, size_t n) {
    if (hung_up_) return;
    if (raw_.size() + n > kPendingLimit) {
        hung_up_ = true;
        raw_.clear();
        raw_.shrink_to_fit();
        data_.clear();
        data_at_.clear();
        data_pos_ = 0;
        line_->set_dtr(false);
        return;
    }
    raw_.insert(raw_.end(), p, p + n);
}

void TelnetLink::take_data(const uint8_t* p, size_t n) {
    if (hung_up_) return;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        if (!him_binary_) {
            // A network virtual terminal's Return is CR LF or CR NUL.
            bool after_cr = cr_in_;
            cr_in_ = b == '\r';
            if (after_cr && (b == 0 || b == '\n')) continue;
        }
        data_.push_back(b);
        data_at_.push_back(taking_at_);
    }
}

void TelnetLink::start() {
    if (hung_up_) return;
    if (telnet_) telnet_free(telnet_);
    telnet_ = telnet_init(kOptions, &TelnetLink::on_event, 0, this);
    us_binary_ = him_binary_ = false;
    cr_in_ = cr_out_ = false;
    raw_.clear();
    if (!telnet_) return;
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
    pump();
}

void TelnetLink::pump() {
    if (raw_.empty()) return;
    size_t n = std::min(raw_.size(), line_->writable());
    if (n == 0) return;
    line_->write(raw_.data(), n);
    raw_.erase(raw_.begin(), raw_.begin() + long(n));
}

size_t TelnetLink::writable() {
    pump();
    if (!carrier()) return line_->writable();  // into nothing
    if (!raw_.empty()) return 0;
    // Every byte may go out as two (IAC IAC, CR NUL).
    return line_->writable() / 2;
}

void TelnetLink::write(const uint8_t* data, size_t n) {
    if (!was_up_ && line_->carrier()) {
        start();
        was_up_ = true;
    }
    if (hung_up_) return;
    if (!telnet_ || !line_->carrier()) {
        line_->write(data, std::min(n, line_->writable()));
        return;
    }
    scratch_.clear();
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = data[i];
        if (!us_binary_) {
            if (cr_out_ && b != '\n') scratch_.push_back(0);
            cr_out_ = b == '\r';
        }
        scratch_.push_back(b);
    }
    telnet_send(telnet_, reinterpret_cast<const char*>(scratch_.data()), scratch_.size());
    pump();
}

void TelnetLink::pull() {
    if (!telnet_) return;
    while (!hung_up_ && data_.size() - data_pos_ < kDataCapacity && line_->readable() > 0) {
        uint8_t buf[256];
        size_t n = line_->read_arrived_together(
            buf, std::min(sizeof buf, kDataCapacity - (data_.size() - data_pos_)), taking_at_);
        if (n == 0) break;
        telnet_recv(telnet_, reinterpret_cast<const char*>(buf), n);
    }
    pump();
}

size_t TelnetLink::readable() {
    pull();
    return data_.size() - data_pos_;
}

size_t TelnetLink::read(uint8_t* buf, size_t max) {
    pull();
    size_t n = std::min(max, data_.size() - data_pos_);
    if (n == 0) return 0;
    std::memcpy(buf, data_.data() + data_pos_, n);
    data_pos_ += n;
    if (data_pos_ == data_.size()) {
        data_.clear();
        data_at_.clear();
        data_pos_ = 0;
    }
    return n;
}

uint64_t TelnetLink::next_arrival_ns() {
    pull();
    return data_pos_ < data_.size() ? data_at_[data_pos_] : 0;
}

void TelnetLink::advance(pc::Machine& m, uint64_t now_ns) {
    line_->advance(m, now_ns);
    bool up = carrier();
    if (up && !was_up_) start();
    was_up_ = up;
    pull();
    pump();
    cts_ = raw_.empty();
    hung_up_seen_ = hung_up_;
}

}  // namespace host
