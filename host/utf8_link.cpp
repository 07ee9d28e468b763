#include "host/utf8_link.h"

#include <algorithm>
#include <cstring>

#include "host/cp437.h"

namespace host {

namespace {

constexpr uint8_t kEsc = 0x1B;

void append_utf8(char32_t c, std::vector<uint8_t>& out) {
    if (c < 0x80) {
        out.push_back(uint8_t(c));
    } else if (c < 0x800) {
        out.push_back(uint8_t(0xC0 | (c >> 6)));
        out.push_back(uint8_t(0x80 | (c & 0x3F)));
    } else {
        out.push_back(uint8_t(0xE0 | (c >> 12)));
        out.push_back(uint8_t(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(uint8_t(0x80 | (c & 0x3F)));
    }
}

}  // namespace

void Utf8Encoder::put(uint8_t b, std::vector<uint8_t>& out) {
    switch (state_) {
        case State::escape:
            // ESC [ opens a control sequence; another printable byte ends a
            // two-byte one; anything else was no sequence and is text.
            if (b >= 0x20 && b <= 0x7E) {
                state_ = b == '[' ? State::csi : State::text;
                out.push_back(b);
                return;
            }
            state_ = State::text;
            break;
        case State::csi:
            // Parameters and intermediates (20h-3Fh) up to the final byte (40h-7Eh).
            if (b >= 0x20 && b <= 0x7E) {
                if (b >= 0x40) state_ = State::text;
                out.push_back(b);
                return;
            }
            state_ = State::text;
            break;
        case State::text:
            break;
    }
    if (b == kEsc) {
        state_ = State::escape;
        out.push_back(b);
        return;
    }
    // Control bytes are the terminal's to act on; 7Fh too, as it takes it.
    if (b < 0x80) {
        out.push_back(b);
        return;
    }
    append_utf8(cp437_to_unicode(b), out);
}

void Utf8Decoder::put(uint8_t b, std::vector<uint8_t>& out) {
    if (need_ > 0) {
        if ((b & 0xC0) == 0x80) {
            code_ = (code_ << 6) | (b & 0x3F);
            if (++have_ < need_) return;
            need_ = 0;
            char32_t c = code_;
            bool valid = c >= min_ && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
            int cp = valid ? unicode_to_cp437(c) : -1;
            out.push_back(cp >= 0 ? uint8_t(cp) : uint8_t('?'));
            return;
        }
        // Cut short: the broken character is one '?', the byte counts anew.
        need_ = 0;
        out.push_back('?');
    }
    if (b < 0x80) {
        out.push_back(b);
        return;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        code_ = b & 0x1F;
        need_ = 1;
        min_ = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        code_ = b & 0x0F;
        need_ = 2;
        min_ = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        code_ = b & 0x07;
        need_ = 3;
        min_ = 0x10000;
    } else {
        out.push_back('?');  // a stray continuation byte, or no UTF-8 at all
        return;
    }
    have_ = 0;
}

namespace {
// CR, "é" as UTF-8, where is the cursor?
constexpr uint8_t kProbe[] = {'\r', 0xC3, 0xA9, 0x1B, '[', '6', 'n'};
// Over the two glyphs a CP437 terminal shows, and what it makes of the request.
constexpr uint8_t kWipe[] = {'\r', ' ', ' ', ' ', ' ', ' ', ' ', '\r'};

// The column of a cursor-position report ESC [ row ; col R in `b`, and where
// the report lies; -1 while there is none.
int find_report(const std::vector<uint8_t>& b, size_t& at, size_t& length) {
    for (size_t i = 0; i + 1 < b.size(); ++i) {
        if (b[i] != 0x1B || b[i + 1] != '[') continue;
        size_t j = i + 2;
        int row = 0, col = 0;
        bool row_digits = false, col_digits = false;
        while (j < b.size() && b[j] >= '0' && b[j] <= '9' && row < 10000) {
            row = row * 10 + (b[j++] - '0');
            row_digits = true;
        }
        if (j >= b.size() || b[j] != ';' || !row_digits) continue;
        ++j;
        while (j < b.size() && b[j] >= '0' && b[j] <= '9' && col < 10000) {
            col = col * 10 + (b[j++] - '0');
            col_digits = true;
        }
        if (j >= b.size() || b[j] != 'R' || !col_digits) continue;
        at = i;
        length = j + 1 - i;
        return col;
    }
    return -1;
}
}  // namespace

Utf8Link::Utf8Link(std::unique_ptr<pc::Link> line, Mode mode) : line_(std::move(line)) {
    in_.reserve(kInCapacity);
    if (mode == Mode::detect) {
        utf8_ = false;
        probe_ = Probe::not_started;
    }
}

void Utf8Link::probe(uint64_t now_ns) {
    if (probe_ == Probe::not_started) {
        if (!line_->carrier()) return;
        if (line_->writable() < sizeof kProbe) return;
        line_->write(kProbe, sizeof kProbe);
        deadline_ns_ = now_ns + kProbeNs;
        probe_ = Probe::waiting;
    }
    while (line_->readable() > 0 && held_.size() < kInCapacity) {
        uint8_t buf[256];
        uint64_t arrived = 0;
        size_t got = line_->read_arrived_together(
            buf, std::min(sizeof buf, kInCapacity - held_.size()), arrived);
        if (got == 0) break;
        held_.insert(held_.end(), buf, buf + got);
        held_at_.insert(held_at_.end(), got, arrived);
    }
    size_t at = 0, length = 0;
    int col = find_report(held_, at, length);
    if (col >= 0) {
        held_.erase(held_.begin() + long(at), held_.begin() + long(at + length));
        held_at_.erase(held_at_.begin() + long(at), held_at_.begin() + long(at + length));
        decide(col == 2);
    } else if (now_ns >= deadline_ns_ || !line_->carrier()) {
        decide(false);
    }
}

void Utf8Link::decide(bool utf8) {
    utf8_ = utf8;
    probe_ = Probe::done;
    deadline_ns_ = pc::kNever;
    if (line_->carrier() && line_->writable() >= sizeof kWipe) line_->write(kWipe, sizeof kWipe);
    // What the caller typed meanwhile comes in after all.
    for (size_t i = 0; i < held_.size(); ++i) take(&held_[i], 1, held_at_[i]);
    held_.clear();
    held_.shrink_to_fit();
    held_at_.clear();
    held_at_.shrink_to_fit();
}

void Utf8Link::take(const uint8_t* p, size_t n, uint64_t at_ns) {
    for (size_t i = 0; i < n; ++i) {
        if (utf8_)
            decoder_.put(p[i], in_);
        else
            in_.push_back(p[i]);
    }
    in_at_.resize(in_.size(), at_ns);
}

size_t Utf8Link::writable() {
    // The door's output waits for the terminal's answer.
    if (probe_ != Probe::done) return 0;
    if (!utf8_) return line_->writable();
    // Every byte we are given must fit the line as UTF-8.
    return line_->writable() / Utf8Encoder::kMaxExpansion;
}

void Utf8Link::write(const uint8_t* data, size_t n) {
    if (!utf8_) {
        line_->write(data, n);
        return;
    }
    out_.clear();
    for (size_t i = 0; i < n; ++i) encoder_.put(data[i], out_);
    if (!out_.empty()) line_->write(out_.data(), out_.size());
}

void Utf8Link::pull() {
    if (in_pos_ > 0 && in_pos_ == in_.size()) {
        in_.clear();
        in_at_.clear();
        in_pos_ = 0;
    }
    while (in_.size() - in_pos_ < kInCapacity && line_->readable() > 0) {
        uint8_t buf[256];
        size_t room = std::min(sizeof buf, kInCapacity - (in_.size() - in_pos_));
        uint64_t at = 0;
        size_t got = line_->read_arrived_together(buf, room, at);
        if (got == 0) break;
        take(buf, got, at);
    }
}

size_t Utf8Link::readable() {
    if (probe_ != Probe::done) return 0;
    if (in_pos_ == in_.size()) pull();
    return in_.size() - in_pos_;
}

size_t Utf8Link::read(uint8_t* buf, size_t max) {
    if (probe_ != Probe::done) return 0;
    if (in_pos_ == in_.size()) pull();
    size_t n = std::min(max, in_.size() - in_pos_);
    std::memcpy(buf, in_.data() + in_pos_, n);
    in_pos_ += n;
    return n;
}

uint64_t Utf8Link::next_arrival_ns() {
    if (probe_ != Probe::done) return 0;
    if (in_pos_ == in_.size()) pull();
    return in_pos_ < in_.size() ? in_at_[in_pos_] : 0;
}

void Utf8Link::advance(pc::Machine& m, uint64_t now_ns) {
    line_->advance(m, now_ns);
    if (probe_ != Probe::done) probe(now_ns);
}

}  // namespace host
