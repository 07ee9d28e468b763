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

Utf8Link::Utf8Link(std::unique_ptr<pc::Link> line) : line_(std::move(line)) {
    in_.reserve(kInCapacity);
}

size_t Utf8Link::writable() {
    // Every byte we are given must fit the line as UTF-8.
    return line_->writable() / Utf8Encoder::kMaxExpansion;
}

void Utf8Link::write(const uint8_t* data, size_t n) {
    out_.clear();
    for (size_t i = 0; i < n; ++i) encoder_.put(data[i], out_);
    if (!out_.empty()) line_->write(out_.data(), out_.size());
}

void Utf8Link::pull() {
    if (in_pos_ > 0 && in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
    }
    while (in_.size() - in_pos_ < kInCapacity && line_->readable() > 0) {
        uint8_t buf[256];
        size_t room = std::min(sizeof buf, kInCapacity - (in_.size() - in_pos_));
        size_t got = line_->read(buf, room);
        if (got == 0) break;
        for (size_t i = 0; i < got; ++i) decoder_.put(buf[i], in_);
    }
}

size_t Utf8Link::readable() {
    if (in_pos_ == in_.size()) pull();
    return in_.size() - in_pos_;
}

size_t Utf8Link::read(uint8_t* buf, size_t max) {
    if (in_pos_ == in_.size()) pull();
    size_t n = std::min(max, in_.size() - in_pos_);
    std::memcpy(buf, in_.data() + in_pos_, n);
    in_pos_ += n;
    return n;
}

void Utf8Link::advance(pc::Machine& m, uint64_t now_ns) {
    line_->advance(m, now_ns);
}

}  // namespace host
