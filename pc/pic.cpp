#include "pc/pic.h"

namespace pc {

uint8_t Pic::io_read(uint16_t offset) {
    if (offset == 1) return imr_;
    if (poll_) {
        // A poll read is the CPU's acknowledge without a vector.
        poll_ = false;
        int irq = pending();
        if (irq < 0) return 0x00;
        acknowledge(irq);
        return uint8_t(0x80 | irq);
    }
    return read_isr_ ? isr_ : irr_;
}

void Pic::io_write(uint16_t offset, uint8_t value) {
    wake();  // an unmask or an end of interrupt can let a held request through
    if (offset == 1) {
        if (init_step_ != Init::none) {
            init_word(value);
            return;
        }
        imr_ = value;  // OCW1
        return;
    }
    if (value & 0x10) {
        // ICW1. Edge sense is reset: a line held high must fall and rise
        // again before it requests.
        icw1_ = value;
        init_step_ = Init::icw2;
        imr_ = 0;
        isr_ = 0;
        irr_ = 0;
        read_isr_ = false;
        poll_ = false;
        return;
    }
    if (value & 0x08) {
        // OCW3: poll command and register read select.
        poll_ = (value & 0x04) != 0;
        if ((value & 0x02) != 0) read_isr_ = (value & 0x01) != 0;
        return;
    }
    // OCW2. Rotation is not modelled (the PC runs fully nested); the rotating
    // forms still end the in-service level as their plain forms do.
    switch (value >> 5) {
        case 1:  // non-specific EOI: the highest-priority in-service level ends
        case 5:  // rotate on non-specific EOI
            for (int i = 0; i < 8; ++i) {
                if (isr_ & (1u << i)) {
                    isr_ &= ~(1u << i);
                    break;
                }
            }
            break;
        case 3:  // specific EOI
        case 7:  // rotate on specific EOI
            isr_ &= ~(1u << (value & 7));
            break;
        default:  // rotate in automatic EOI mode, set priority: no effect here
            break;
    }
}

void Pic::init_word(uint8_t value) {
    const bool single = icw1_ & 0x02, want_icw4 = icw1_ & 0x01;
    switch (init_step_) {
        case Init::icw2:
            vector_base_ = value & 0xF8;
            init_step_ = !single ? Init::icw3 : want_icw4 ? Init::icw4 : Init::none;
            break;
        case Init::icw3:  // cascade wiring: there is no second controller
            init_step_ = want_icw4 ? Init::icw4 : Init::none;
            break;
        case Init::icw4:  // 8086 mode, normal EOI: what the PC uses
        case Init::none:
            init_step_ = Init::none;
            break;
    }
}

void Pic::set_line(int irq, bool high) {
    uint8_t bit = 1u << irq;
    bool was = lines_ & bit;
    if (high) {
        lines_ |= bit;
        if (!was) {
            irr_ |= bit;  // edge triggered: the rising edge requests
            wake();
        }
    } else {
        lines_ &= ~bit;
        irr_ &= ~bit;  // withdrawn before the CPU took it
    }
}

void Pic::pulse(int irq) {
    irr_ |= 1u << irq;
    wake();
}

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
