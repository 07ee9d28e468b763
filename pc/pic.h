// The master 8259A programmable interrupt controller at ports 20h/21h, as the
// PC BIOS leaves it: edge triggered, vector base 08h, fully nested mode, IRQ 0
// the highest priority. A program may reprogram it: automatic EOI, rotated
// priorities and the special mask mode work as on the chip.
#pragma once

#include <cstdint>

#include "pc/device.h"

namespace pc {

class Pic : public IoDevice {
   public:
    static constexpr uint8_t kVectorBase = 0x08;

    uint8_t io_read(uint16_t offset) override;
    void io_write(uint16_t offset, uint8_t value) override;

    // An IRQ input line. A rising edge latches the request; a line that falls
    // before the request is acknowledged withdraws it.
    void set_line(int irq, bool high);
    // One edge on a line that is not held (the timer's output).
    void pulse(int irq);

    // The request the CPU would take now (fully nested: nothing waits behind a
    // request of equal or higher priority in service; in the special mask
    // mode a masked level in service holds nothing back), or -1.
    int pending() const;
    // Some unmasked request is latched (pending() may still hold it back).
    // Asked whenever IF is set again, at every IRET among them: kept.
    bool requesting() const { return requesting_; }
    // The CPU's acknowledge: moves the request from IRR to ISR (with
    // automatic EOI the level is not left in service).
    void acknowledge(int irq);

    uint8_t irr() const { return irr_; }
    uint8_t isr() const { return isr_; }
    uint8_t imr() const { return imr_; }
    // The vector of IRQ 0, as the last ICW2 set it (08h from the BIOS).
    uint8_t vector_base() const { return vector_base_; }

    // Called whenever a latched request may have become one the CPU takes:
    // the machine looks at the controller only then, not at every safe point.
    void on_wake(void (*wake)(void*), void* context) {
        wake_ = wake;
        wake_context_ = context;
    }

   private:
    void wake() {
        if (wake_) wake_(wake_context_);
    }
    // After every change of IRR or IMR.
    void requests_changed() { requesting_ = (irr_ & ~imr_) != 0; }
    enum class Init { none, icw2, icw3, icw4 };
    void write_register(uint16_t offset, uint8_t value);
    void init_word(uint8_t value);
    void command(uint8_t ocw2);
    // The in-service level a non-specific EOI ends, or -1.
    int highest_in_service() const;
    // Makes a level the lowest priority, the one after it the highest.
    void make_lowest(int irq) { highest_ = uint8_t((irq + 1) & 7); }

    Init init_step_ = Init::none;
    uint8_t icw1_ = 0;
    uint8_t vector_base_ = kVectorBase;
    bool poll_ = false;  // OCW3 poll: the next read, at either port, acknowledges
    uint8_t irr_ = 0;
    uint8_t isr_ = 0;
    // As the BIOS leaves it: timer, keyboard, COM1/COM2 lines decided by drivers.
    uint8_t imr_ = 0xB8;
    bool requesting_ = false;  // IRR & ~IMR
    uint8_t lines_ = 0;
    bool read_isr_ = false;  // OCW3 register select
    bool auto_eoi_ = false;  // ICW4 AEOI
    bool rotate_on_auto_eoi_ = false;
    bool special_mask_ = false;  // OCW3 special mask mode
    uint8_t highest_ = 0;        // the level of highest priority; the rest follow in turn
    void (*wake_)(void*) = nullptr;
    void* wake_context_ = nullptr;
};

}  // namespace pc
