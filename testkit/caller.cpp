#include "testkit/caller.h"

#include <cstdio>

#include "pc/machine.h"

namespace testing_pc {

namespace {

// Bytes as a C string literal would spell them, so a failure shows what
// came, control bytes and all.
std::string visible(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += char(c);
                }
        }
    }
    return out;
}

std::string seconds(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", double(ns) / double(kSec));
    return text;
}

}  // namespace

Caller::Caller(VirtualPc& pc, int com, pc::Uart::Kind kind, uint32_t bps)
    : line(pc.clock(), *this), uart(pc.machine(), com_base(com), com_irq(com), kind, &line) {
    if (bps) uart.set_line_speed(bps);
}

Caller& Caller::expect(const std::string& text, uint64_t within) {
    steps_.push_back({Kind::expect, text, within});
    return *this;
}
Caller& Caller::send(const std::string& bytes, uint64_t spacing) {
    steps_.push_back({Kind::send, bytes, spacing});
    return *this;
}
Caller& Caller::wait(uint64_t duration) {
    steps_.push_back({Kind::wait, "", duration});
    return *this;
}
Caller& Caller::hang_up() {
    steps_.push_back({Kind::hang_up, "", 0});
    return *this;
}

void Caller::play(uint64_t now_ns) {
    if (playing_) return;  // a send's bytes do not come back into the script
    playing_ = true;
    while (next_ < steps_.size() && failed_.empty()) {
        const Step& s = steps_[next_];
        if (step_started_ == pc::kNever) {
            step_started_ = now_ns;
            searched_ = mark_;
        }
        bool met = false;
        switch (s.kind) {
            case Kind::expect: {
                // Only what came since the last look, and the text's length
                // before it for a match that straddles the two.
                const std::string& got = line.text();
                size_t at = std::string::npos;
                if (got.size() > searched_ || s.text.empty()) {
                    size_t back = s.text.empty() ? 0 : s.text.size() - 1;
                    size_t from = std::max(mark_, searched_ > back ? searched_ - back : 0);
                    at = got.find(s.text, from);
                    searched_ = got.size();
                }
                if (at != std::string::npos) {
                    mark_ = at + s.text.size();
                    met = true;
                } else if (now_ns >= step_started_ + s.ns) {
                    failed_ = describe_waiting(s, now_ns, false);
                    line.set_carrier(false);
                }
                break;
            }
            case Kind::send: {
                // Never due at once: the bytes are events of their own.
                uint64_t first = now_ns + (s.ns ? s.ns : 1);
                line.send_at(first, s.text, s.ns);
                if (pc::has_machine()) pc::machine().advance_all_by(first);
                met = true;
                break;
            }
            case Kind::wait:
                met = now_ns >= step_started_ + s.ns;
                break;
            case Kind::hang_up:
                line.set_carrier(false);
                met = true;
                break;
        }
        if (!met) break;
        ++next_;
        step_started_ = pc::kNever;
    }
    playing_ = false;
}

uint64_t Caller::next_deadline() const {
    if (next_ >= steps_.size() || !failed_.empty() || step_started_ == pc::kNever)
        return pc::kNever;
    const Step& s = steps_[next_];
    if (s.kind == Kind::expect || s.kind == Kind::wait) return step_started_ + s.ns;
    return pc::kNever;
}

std::string Caller::describe_waiting(const Step& s, uint64_t until_ns, bool ended) const {
    const std::string& got = line.text();
    std::string since = got.substr(std::min(mark_, got.size()));
    constexpr size_t kShown = 600;
    std::string before;
    if (since.size() > kShown) {
        before = "(" + std::to_string(since.size() - kShown) + " bytes before) ";
        since.erase(0, since.size() - kShown);
    }
    std::string what = "the caller waited for \"" + visible(s.text) + "\" (step " +
                       std::to_string(next_ + 1) + " of " + std::to_string(steps_.size()) + ")";
    std::string when =
        ended ? " from " + seconds(step_started_) + " until the door's run ended at " +
                    seconds(until_ns)
              : " from " + seconds(step_started_) + " for " + seconds(s.ns) + " of virtual time";
    std::string came = since.empty() ? "nothing arrived after the last match"
                                     : "what arrived after the last match: " + before + "\"" +
                                           visible(since) + "\"";
    return what + when + "; " + came;
}

std::string Caller::failure() const {
    if (!failed_.empty()) return failed_;
    if (next_ == steps_.size()) return "";
    if (next_ == 0 && step_started_ == pc::kNever)
        return "Caller::failure: the caller's script has not started, as no door has run on "
               "its RuntimePc yet: look at the caller after run_door";
    const Step& s = steps_[next_];
    uint64_t now = line.received().empty() ? 0 : line.received().back().at_ns;
    if (pc::has_machine()) now = std::max(now, pc::machine().now_ns());
    if (s.kind == Kind::expect) return describe_waiting(s, now, true);
    return "the door's run ended before step " + std::to_string(next_ + 1) + " of " +
           std::to_string(steps_.size()) + " (" +
           (s.kind == Kind::wait   ? "a wait"
            : s.kind == Kind::send ? "a send"
                                   : "a hang-up") +
           ") was played";
}

void Caller::Line::write_at(const uint8_t* data, size_t n, uint64_t at_ns) {
    ScriptedLine::write_at(data, n, at_ns);
    text_.append(reinterpret_cast<const char*>(data), n);
    for (size_t i = 0; i < n; ++i) terminal_.put(data[i]);
    owner_.play(std::max(at_ns, pc::has_machine() ? pc::machine().now_ns() : at_ns));
}

void Caller::Line::advance(pc::Machine& m, uint64_t now_ns) {
    ScriptedLine::advance(m, now_ns);
    owner_.play(now_ns);
}

uint64_t Caller::Line::next_event_ns() const {
    return std::min(ScriptedLine::next_event_ns(), owner_.next_deadline());
}

}  // namespace testing_pc
