#include "pc/keyboard.h"

#include "pc/machine.h"

namespace pc {

Keyboard::Keyboard(Machine& m) : m_(m) {}

void Keyboard::install() {
    m_.set_vector(0x16, &Keyboard::int16);
}

bool Keyboard::push_key(uint16_t word) {
    int next = (tail_ + 1) % kRingSlots;
    if (next == head_) {
        // The BIOS beeps at a full buffer and drops the key.
        if (m_.console()) m_.console()->bell();
        return false;
    }
    ring_[tail_] = word;
    tail_ = next;
    return true;
}

void Keyboard::ctrl_break() {
    // The BIOS throws the type-ahead away, then leaves 0000h as the only key.
    head_ = tail_;
    break_flag_ = true;
    push_key(0x0000);
}

uint16_t Keyboard::pop() {
    uint16_t w = ring_[head_];
    head_ = (head_ + 1) % kRingSlots;
    return w;
}

uint16_t Keyboard::wait_key() {
    // The BIOS waits with interrupts enabled until a key arrives.
    while (!peek()) {
        m_.sti();
        m_.idle_wait();
    }
    m_.note_activity();
    return pop();
}

int Keyboard::count() const {
    return (tail_ - head_ + kRingSlots) % kRingSlots;
}

void Keyboard::int16(Regs& r) {
    Machine& m = running_machine();
    Keyboard& k = m.keyboard();
    // The key check first: a display asks it before every byte.
    if (r.ah == 0x01 || r.ah == 0x11) {
        if (auto w = k.peek()) {
            r.ax = *w;
            r.zero = false;
        } else {
            r.zero = true;
            m.note_poll();
        }
        return;
    }
    if ((r.ah & 0xEF) == 0x00) return wait_key_into(k, r);  // 00h, 10h
}

void Keyboard::wait_key_into(Keyboard& k, Regs& r) {
    r.ax = k.wait_key();
}

}  // namespace pc
