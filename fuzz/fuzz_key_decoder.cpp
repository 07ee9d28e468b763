// Any bytes as a terminal's keys, fed in pieces at times the input chooses,
// with the pauses that resolve a held ESC.
#include <vector>

#include "host/key_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host::KeyDecoder decoder;
    std::vector<uint16_t> keys;
    uint64_t now = 0;
    size_t i = 0;
    while (i < size) {
        // A control byte: how many bytes come in this read, and the pause before it.
        uint8_t control = data[i++];
        size_t piece = 1 + (control & 0x0F);
        now += uint64_t(control >> 4) * 10'000'000;  // 0-150 ms
        decoder.expire(now, keys);
        if (piece > size - i) piece = size - i;
        decoder.feed(data + i, piece, now, keys);
        i += piece;
        uint64_t due = decoder.deadline_ns();
        if (decoder.holding() && due == host::KeyDecoder::kNever) __builtin_trap();
        if (!decoder.holding() && due != host::KeyDecoder::kNever) __builtin_trap();
    }
    // Whatever is held comes out once its pause is over, and nothing is held after.
    decoder.expire(now + host::KeyDecoder::kDefaultEscTimeoutNs + 1, keys);
    if (decoder.holding()) __builtin_trap();
    // Every key is something: no key word is 0.
    for (uint16_t k : keys)
        if (k == 0) __builtin_trap();
    if (keys.size() > size) __builtin_trap();  // no byte gives more than one key
    return 0;
}
