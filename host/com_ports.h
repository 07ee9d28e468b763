// What the COM ports of the machine are on. Each of TARNWELL_COM1 to
// TARNWELL_COM4 names an endpoint with options after commas:
//
//   tcp:HOST:PORT[,bps=N][,uart=8250|16450|16550a]
//
// bps=N models a line of N bits per second (the UART's divisor is set for
// it and characters take their time); without it characters move as fast as
// the endpoint takes them. uart= picks the chip, a 16550A unless told. HOST
// may be a name, an IPv4 address or an IPv6 address in brackets.
//
// Every port gets its UART at the standard address (COM1 3F8h IRQ 4, COM2
// 2F8h IRQ 3, COM3 3E8h IRQ 4, COM4 2E8h IRQ 3); a port without a setting has
// nothing on its line (no carrier).
#pragma once

#include <cstdint>
#include <string>

#include "pc/uart.h"

namespace pc {
class Machine;
}

namespace host {

class EventLoop;

struct ComSetting {
    enum class Endpoint { none, tcp };
    Endpoint endpoint = Endpoint::none;
    std::string host;
    uint16_t port = 0;
    uint32_t bps = 0;  // 0: no modeled line speed
    pc::Uart::Kind kind = pc::Uart::k16550A;
};

struct ComAddress {
    uint16_t base;
    int irq;
};
// COM1..COM4.
ComAddress com_address(int com);

// Parses one setting; an empty text is a port with nothing on it. On a
// malformed setting returns false with `error` saying what is wrong.
bool parse_com_setting(const std::string& text, ComSetting& out, std::string& error);

// Reads TARNWELL_COM1..TARNWELL_COM4, then puts the UARTs on the machine and
// their endpoints on the lines (a TCP endpoint dials at once: DTR is on at
// power-on). Returns "" when all is well; otherwise the text to show the
// sysop ("TARNWELL_COM2: ...") and nothing has been set up or connected.
std::string configure_com_ports(pc::Machine& machine, EventLoop& loop);

// Shows `error` on the local screen and on standard error, and ends the
// process with exit code 1.
[[noreturn]] void com_ports_failed(pc::Machine& machine, const std::string& error);

}  // namespace host
