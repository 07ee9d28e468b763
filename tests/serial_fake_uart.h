// A bare register file standing in for a UART where a test only needs to
// steer the modem status and see what was written: THR writes are captured,
// LSR always reports the holding register empty (or not, on request).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pc/device.h"
#include "pc/machine.h"

namespace serial_test {

class FakeUart : public pc::IoDevice {
   public:
    FakeUart(pc::Machine& m, uint16_t base) : m_(m) { m.map_io(base, 8, this); }
    ~FakeUart() override { m_.unmap_io(this); }

    uint8_t io_read(uint16_t offset) override {
        switch (offset) {
            case 1:
                return ier;
            case 2:
                return 0x01;  // nothing pending
            case 3:
                return lcr;
            case 4:
                return mcr;
            case 5:
                ++lsr_reads;
                return thre ? 0x60 : 0x00;
            case 6:
                return msr;
            default:
                return 0;
        }
    }
    void io_write(uint16_t offset, uint8_t value) override {
        switch (offset) {
            case 0:
                if (sent.empty()) first_sent_at = m_.clock().now_ns();
                sent.push_back(char(value));
                break;
            case 1:
                ier = value;
                break;
            case 3:
                lcr = value;
                break;
            case 4:
                mcr = value;
                mcr_writes.push_back(value);
                mcr_write_at.push_back(m_.clock().now_ns());
                break;
            default:
                break;
        }
    }

    uint8_t msr = 0xB0;  // DCD, DSR, CTS
    uint8_t mcr = 0x0B;
    uint8_t lcr = 0x03;
    uint8_t ier = 0;
    bool thre = true;
    int lsr_reads = 0;
    std::string sent;
    std::vector<uint8_t> mcr_writes;
    std::vector<uint64_t> mcr_write_at;  // virtual time of each MCR write
    uint64_t first_sent_at = 0;

   private:
    pc::Machine& m_;
};

}  // namespace serial_test
