#include "testkit/scripted_line.h"

#include <algorithm>

#include "testkit/harness.h"

namespace testing_pc {

ScriptedLine::ScriptedLine(pc::Clock& clock) : clock_(clock) {}

void ScriptedLine::send_at(uint64_t at_ns, const std::string& bytes, uint64_t spacing_ns) {
    for (unsigned char c : bytes) {
        Incoming in{at_ns, c, 0};
        auto pos = std::upper_bound(
            incoming_.begin(), incoming_.end(), in,
            [](const Incoming& a, const Incoming& b) { return a.at_ns < b.at_ns; });
        incoming_.insert(pos, in);
        at_ns += spacing_ns;
    }
}

void ScriptedLine::send_error_at(uint64_t at_ns, uint8_t byte, uint8_t errors) {
    Incoming in{at_ns, byte, errors};
    auto pos =
        std::upper_bound(incoming_.begin(), incoming_.end(), in,
                         [](const Incoming& a, const Incoming& b) { return a.at_ns < b.at_ns; });
    incoming_.insert(pos, in);
}

size_t ScriptedLine::pending_input() const {
    return incoming_.size();
}

std::string ScriptedLine::received_text() const {
    std::string s;
    s.reserve(received_.size());
    for (const Byte& b : received_) s += char(b.byte);
    return s;
}

void ScriptedLine::schedule(uint64_t at_ns, Signal s, bool on) {
    Switch sw{at_ns, s, on};
    auto pos = std::upper_bound(switches_.begin(), switches_.end(), sw,
                                [](const Switch& a, const Switch& b) { return a.at_ns < b.at_ns; });
    switches_.insert(pos, sw);
    apply_due(now());
}

void ScriptedLine::apply_due(uint64_t now_ns) {
    size_t n = 0;
    while (n < switches_.size() && switches_[n].at_ns <= now_ns) {
        const Switch& sw = switches_[n++];
        switch (sw.signal) {
            case Signal::carrier:
                carrier_ = sw.on;
                break;
            case Signal::cts:
                cts_ = sw.on;
                break;
            case Signal::dsr:
                dsr_ = sw.on;
                break;
            case Signal::ri:
                ri_ = sw.on;
                break;
        }
    }
    switches_.erase(switches_.begin(), switches_.begin() + long(n));
}

size_t ScriptedLine::writable() {
    if (!accepting_) return 0;
    if (accept_limit_ >= 0) return size_t(accept_limit_);
    return 4096;
}

void ScriptedLine::write(const uint8_t* data, size_t n) {
    write_at(data, n, now());
}

void ScriptedLine::write_at(const uint8_t* data, size_t n, uint64_t at_ns) {
    for (size_t i = 0; i < n; ++i) received_.push_back({at_ns, data[i]});
    if (accept_limit_ >= 0) accept_limit_ -= long(std::min<size_t>(n, size_t(accept_limit_)));
}

size_t ScriptedLine::readable() {
    uint64_t t = now();
    size_t n = 0;
    while (n < incoming_.size() && incoming_[n].at_ns <= t) ++n;
    return n;
}

size_t ScriptedLine::read(uint8_t* buf, size_t max) {
    uint64_t t = now();
    size_t n = 0;
    while (n < max && !incoming_.empty() && incoming_.front().at_ns <= t) {
        buf[n++] = incoming_.front().byte;
        incoming_.pop_front();
    }
    return n;
}

uint8_t ScriptedLine::next_errors() {
    if (incoming_.empty() || incoming_.front().at_ns > now()) return 0;
    return incoming_.front().errors;
}

void ScriptedLine::set_dtr(bool on) {
    if (dtr_history_.empty() || dtr_ != on) dtr_history_.push_back({now(), on});
    dtr_ = on;
}

void ScriptedLine::set_rts(bool on) {
    if (rts_history_.empty() || rts_ != on) rts_history_.push_back({now(), on});
    rts_ = on;
}

void ScriptedLine::advance(pc::Machine&, uint64_t now_ns) {
    apply_due(now_ns);
}

uint64_t ScriptedLine::next_event_ns() const {
    uint64_t t = clock_.now_ns();
    uint64_t next = pc::kNever;
    if (!switches_.empty()) next = switches_.front().at_ns;
    // Bytes already due wait for the UART's room; only later ones are events.
    auto later = std::upper_bound(incoming_.begin(), incoming_.end(), t,
                                  [](uint64_t v, const Incoming& in) { return v < in.at_ns; });
    if (later != incoming_.end()) next = std::min(next, later->at_ns);
    return next;
}

namespace {
struct ComRow {
    uint16_t base;
    int irq;
};
constexpr ComRow kComRows[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};
const ComRow& com_row(int com) {
    return kComRows[(com >= 1 && com <= 4 ? com : 1) - 1];
}
}  // namespace

uint16_t com_base(int com) {
    return com_row(com).base;
}
int com_irq(int com) {
    return com_row(com).irq;
}

ScriptedPort::ScriptedPort(VirtualPc& pc, int com, pc::Uart::Kind kind, uint32_t bps)
    : line(pc.clock()), uart(pc.machine(), com_base(com), com_irq(com), kind, &line) {
    if (bps) uart.set_line_speed(bps);
}

}  // namespace testing_pc
