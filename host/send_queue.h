// The bytes a line has been given and has not yet written to its descriptor.
// A FIFO's worth goes in at a time and a few kilobytes leave in one write:
// appending is a copy, and what a write took is dropped by moving the start,
// not the bytes behind it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pc/copy_bytes.h"

namespace host {

class SendQueue {
   public:
    bool empty() const { return begin_ == end_; }
    size_t size() const { return end_ - begin_; }
    const uint8_t* data() const { return buf_.data() + begin_; }

    void append(const uint8_t* bytes, size_t n) {
        if (buf_.size() - end_ < n) make_room(n);
        pc::copy_bytes(buf_.data() + end_, bytes, n);
        end_ += n;
    }
    // The first `n` bytes were written.
    void drop(size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    void clear() { begin_ = end_ = 0; }

   private:
    // Out of line: the common append then needs no frame of its own.
    [[gnu::noinline]] void make_room(size_t n) {
        // What is left moves to the front; the storage grows only when that
        // is not enough.
        size_t left = size();
        if (begin_ != 0) {
            if (left) std::memmove(buf_.data(), buf_.data() + begin_, left);
            begin_ = 0;
            end_ = left;
        }
        if (buf_.size() - end_ < n) buf_.resize(std::max(buf_.size() * 2, end_ + n));
    }

    std::vector<uint8_t> buf_;
    size_t begin_ = 0, end_ = 0;
};

}  // namespace host
