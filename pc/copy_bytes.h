// A copy of a few bytes, a FIFO's worth at most as a rule, without a call
// into the C library: two fixed-size copies that overlap cover any length
// from 8 to 16 (or 4 to 8, or 1 to 3), and the compiler makes each a move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pc {

inline void copy_bytes(void* to, const void* from, size_t n) {
    auto* d = static_cast<uint8_t*>(to);
    auto* s = static_cast<const uint8_t*>(from);
    if (n >= 8 && n <= 16) {
        uint64_t a, b;
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else if (n > 0 && n < 4) {
        uint8_t first = s[0], middle = s[n / 2], last = s[n - 1];
        d[0] = first;
        d[n / 2] = middle;
        d[n - 1] = last;
    } else if (n > 16) {
        std::memcpy(d, s, n);
    }
}

}  // namespace pc
