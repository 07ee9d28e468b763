#include "pc/pic.h"

#include <bit>

namespace pc {

namespace {
// Counting from the highest-priority level (place 0), the place of the first
// level set in `levels`; 8 if none is. Its level is (place + highest) & 7.
int place_by_priority(uint8_t levels, uint8_t highest) {
    return std::countr_zero(std::rotr(levels, highest));
}
}  // namespace

uint8_t Pic::io_read(uint16_t offset) {
    if (poll_) {
        // A poll read is the CPU's acknowledge without a vector: the next
        // read of the chip, at either port.
        poll_ = false;
        int irq = pending();
        if (irq < 0) return 0x00;
        acknowledge(irq);
        return uint8_t(0x80 | irq);
    }
    if (offset == 1) return imr_;
    return read_isr_ ? isr_ : irr_;
}

void Pic::io_write(uint16_t offset, uint8_t value) {
    write_register(offset, value);
    // An unmask or an end of interrupt can let a latched request through.
    if (requesting_) wake();
}

void Pic::write_register(uint16_t offset, uint8_t value) {
    if (offset == 1) {
        if (init_step_ != Init::none) {
            init_word(value);
            return;
        }
        imr_ = value;  // OCW1
        requests_changed();
        return;
    }
    if (value & 0x10) {
        // ICW1. Edge sense is reset: a line held high must fall and rise
        // again before it requests. IRQ 7 becomes the lowest priority, the
        // special mask mode ends, and without an ICW4 its modes are off.
        icw1_ = value;
        init_step_ = Init::icw2;
        imr_ = 0;
        isr_ = 0;
        irr_ = 0;
        requests_changed();
        read_isr_ = false;
        poll_ = false;
        special_mask_ = false;
        auto_eoi_ = false;
        rotate_on_auto_eoi_ = false;
        highest_ = 0;
        return;
    }
    if (value & 0x08) {
        // OCW3: special mask mode, poll command and register read select.
        if (value & 0x40) special_mask_ = (value & 0x20) != 0;
        poll_ = (value & 0x04) != 0;
        if ((value & 0x02) != 0) read_isr_ = (value & 0x01) != 0;
        return;
    }
    command(value);
}

// OCW2: the EOI, rotation and priority commands.
void Pic::command(uint8_t ocw2) {
    int level = ocw2 & 7;
    switch (ocw2 >> 5) {
        case 0:  // rotate in automatic EOI mode: clear
        case 4:  // rotate in automatic EOI mode: set
            rotate_on_auto_eoi_ = (ocw2 & 0x80) != 0;
            break;
        case 1:  // non-specific EOI: the highest-priority in-service level ends
        case 5:  // rotate on non-specific EOI: and becomes the lowest
            level = highest_in_service();
            if (level < 0) break;
            isr_ &= uint8_t(~(1u << level));
            if (ocw2 & 0x80) make_lowest(level);
            break;
        case 3:  // specific EOI
        case 7:  // rotate on specific EOI
            isr_ &= uint8_t(~(1u << level));
            if (ocw2 & 0x80) make_lowest(level);
            break;
        case 6:  // set priority
            make_lowest(level);
            break;
        default:  // 2: no operation
            break;
    }
}

int Pic::highest_in_service() const {
    // In the special mask mode a masked level's in-service bit is left for
    // a specific EOI to end.
    uint8_t in_service = special_mask_ ? uint8_t(isr_ & ~imr_) : isr_;
    int place = place_by_priority(in_service, highest_);
    return place < 8 ? (place + highest_) & 7 : -1;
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
        case Init::icw4:  // 8086 mode is all the PC has; AEOI is bit 1
            auto_eoi_ = (value & 0x02) != 0;
            init_step_ = Init::none;
            break;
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
            requests_changed();
            if (requesting_) wake();  // a masked request waits for its unmask
        }
    } else {
        lines_ &= ~bit;
        irr_ &= ~bit;  // withdrawn before the CPU took it
        requests_changed();
    }
}

void Pic::pulse(int irq) {
    irr_ |= 1u << irq;
    requests_changed();
    if (requesting_) wake();
}

int Pic::pending() const {
    uint8_t requests = irr_ & ~imr_;
    if (!requests) return -1;
    // In the special mask mode a level masked while in service holds
    // nothing back: lower levels come in past it.
    uint8_t blocking = special_mask_ ? uint8_t(isr_ & ~imr_) : isr_;
    // A level in service holds back itself and everything below it.
    int first_request = place_by_priority(requests, highest_);
    if (place_by_priority(blocking, highest_) <= first_request) return -1;
    return (first_request + highest_) & 7;
}

void Pic::acknowledge(int irq) {
    uint8_t bit = uint8_t(1u << irq);
    irr_ &= uint8_t(~bit);
    requests_changed();
    if (!auto_eoi_) {
        isr_ |= bit;
    } else if (rotate_on_auto_eoi_) {
        make_lowest(irq);
    }
}

}  // namespace pc
