// The BIOS keyboard: the ring of key words (scan code high, character low)
// and INT 16h functions 00h (wait for a key) and 01h (peek, ZF when empty).
// Ctrl-Break sets the break flag that DOS turns into INT 23h.
#pragma once

#include <cstdint>
#include <optional>

#include "pc/pc.h"

namespace pc {

class Machine;

class Keyboard {
   public:
    static constexpr int kRingSlots = 16;  // one slot stays free: 15 keys

    explicit Keyboard(Machine& m);
    void install();  // INT 16h default handler
    static void int16(Regs& r);

    // A key arriving from the keyboard; false (and a beep) when the ring is full.
    bool push_key(uint16_t word);
    // Ctrl-Break: the BIOS empties the ring, puts 0000h in it and sets the
    // break flag.
    void ctrl_break();
    // DOS's break check: true once per Ctrl-Break.
    bool take_break() {
        bool was = break_flag_;
        break_flag_ = false;
        return was;
    }
    // No key in the ring and no Ctrl-Break to take.
    bool quiet() const { return !break_flag_ && head_ == tail_; }
    // Asked before every byte a display sends: inline.
    std::optional<uint16_t> peek() const {
        if (head_ == tail_) return std::nullopt;
        return ring_[head_];
    }
    uint16_t pop();  // the ring must not be empty
    // INT 16h 00h: out of line, so that the key check (01h) stays small.
    [[gnu::noinline]] uint16_t wait_key();
    [[gnu::noinline]] static void wait_key_into(Keyboard& k, Regs& r);
    int count() const;

   private:
    Machine& m_;
    uint16_t ring_[kRingSlots] = {};
    int head_ = 0, tail_ = 0;
    bool break_flag_ = false;
};

}  // namespace pc
