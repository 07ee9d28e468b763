#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "pc/copy_bytes.h"

// Every length a FIFO hands over and some beyond: the bytes arrive in
// order, and nothing around them is touched.
TEST(CopyBytes, EveryLengthCopiesExactlyItsBytes) {
    std::array<uint8_t, 48> from{};
    for (size_t i = 0; i < from.size(); ++i) from[i] = uint8_t(i + 1);
    for (size_t n = 0; n <= 40; ++n) {
        std::array<uint8_t, 48> to;
        to.fill(0xEE);
        pc::copy_bytes(to.data() + 3, from.data() + 2, n);
        for (size_t i = 0; i < to.size(); ++i) {
            bool inside = i >= 3 && i < 3 + n;
            EXPECT_EQ(to[i], inside ? from[i - 1] : 0xEE) << "length " << n << ", byte " << i;
        }
    }
}
