#include "pc/pic.h"

namespace pc {

uint8_t Pic::io_read(uint16_t offset) {
    if (offset == 1) return imr_;
    return read_isr_ ? isr_ : irr_;
}

void Pic::io_write(uint16_t offset, uint8_t value) {
    if (offset == 1) {
        imr_ = value;  // OCW1
        return;
    }
    if (value & 0x10) {
        // ICW1 starts an initialisation; the BIOS set-up (base 08h, edge
        // triggered, single, fully nested) is what everything here assumes,
        // so only the clearing side effects are kept.
        imr_ = 0;
        isr_ = 0;
        irr_ &= lines_;
        read_isr_ = false;
        return;
    }
    if (value & 0x08) {
        // OCW3: register read select.
        if ((value & 0x02) != 0) read_isr_ = (value & 0x01) != 0;
        return;
    }
    // OCW2.
    switch (value >> 5) {
        case 1:  // non-specific EOI: the highest-priority in-service level ends
            for (int i = 0; i < 8; ++i) {
                if (isr_ & (1u << i)) {
                    isr_ &= ~(1u << i);
                    break;
                }
            }
            break;
        case 3:  // specific EOI
            isr_ &= ~(1u << (value & 7));
            break;
        default:  // rotation commands: not used on the PC
            break;
    }
}

void Pic::set_line(int irq, bool high) {
    uint8_t bit = 1u << irq;
    bool was = lines_ & bit;
    if (high) {
        lines_ |= bit;
        if (!was) irr_ |= bit;  // edge triggered: the rising edge requests
    } else {
        lines_ &= ~bit;
        irr_ &= ~bit;  // withdrawn before the CPU took it
    }
}

void Pic::pulse(int irq) { irr_ |= 1u << irq; }

int Pic::pending() const {
    for (int i = 0; i < 8; ++i) {
        uint8_t bit = 1u << i;
        if (isr_ & bit) return -1;  // this level and everything below it wait
        if ((irr_ & bit) && !(imr_ & bit)) return i;
    }
    return -1;
}

void Pic::acknowledge(int irq) {
    uint8_t bit = 1u << irq;
    irr_ &= ~bit;
    isr_ |= bit;
}

}  // namespace pc
