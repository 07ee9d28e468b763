// The ANSI console driver behind DOS console output: interprets ESC [ ...
// sequences and draws everything through INT 10h, so that hooks on INT 10h see
// what it does.
#pragma once

#include <cstdint>
#include <string>

namespace pc {

class Machine;

class Ansi {
   public:
    explicit Ansi(Machine& m);
    // One byte of console output.
    void put(uint8_t ch);
    uint8_t attr() const { return attr_; }

   private:
    Machine& m_;
    uint8_t attr_ = 0x07;
    int state_ = 0;
    std::string params_;
    int saved_row_ = 0, saved_col_ = 0;
};

}  // namespace pc
