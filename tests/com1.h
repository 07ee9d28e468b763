// For the chip tests: COM1's registers as a driver addresses them, and a
// wait in virtual time while interrupts go on.
#pragma once

#include <cstdint>

#include "pc/machine.h"
#include "testkit/harness.h"

namespace testing_pc {

constexpr uint16_t kCom1Base = 0x3F8;
namespace com1 {
constexpr uint16_t RBR = kCom1Base + 0, THR = kCom1Base + 0, IER = kCom1Base + 1,
                   IIR = kCom1Base + 2, FCR = kCom1Base + 2, LCR = kCom1Base + 3,
                   MCR = kCom1Base + 4, LSR = kCom1Base + 5, MSR = kCom1Base + 6,
                   SCR = kCom1Base + 7;
}  // namespace com1

inline void wait_ns(VirtualPc& vpc, uint64_t ns) {
    uint64_t until = vpc.now() + ns;
    while (vpc.now() < until) vpc.machine().idle_wait(until);
}

}  // namespace testing_pc
