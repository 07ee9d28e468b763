// What the COM ports of the machine are on. Each of TARNWELL_COM1 to
// TARNWELL_COM4 names an endpoint, KIND[:ARGS], with options after commas:
//
//   stdio            the caller on standard input and output (as a board
//                    passes a pseudo terminal, a serial line or a socket)
//   fd:N             the caller on descriptor N, left open for us
//   tty:PATH         a serial (or any terminal) device
//   listen:HOST:PORT wait for one caller on that TCP address
//   tcp:HOST:PORT    call HOST:PORT when DTR goes up
//   none             nothing on the line
//
//   ,bps=N                    models a line of N bits per second (the UART's
//                             divisor is set for it and characters take their
//                             time); without it characters move as fast as the
//                             endpoint takes them
//   ,uart=8250|16450|16550a   the chip, a 16550A unless told
//   ,telnet                   speak telnet on the socket (not for tty:)
//
// HOST may be a name, an IPv4 address or an IPv6 address in brackets.
// A setting left unset is tty:/dev/ttyS0 for COM1 (ttyS1 for COM2, ...)
// when that device exists, else nothing; a setting set to "" is nothing.
//
// Every port gets its UART at the standard address (COM1 3F8h IRQ 4, COM2
// 2F8h IRQ 3, COM3 3E8h IRQ 4, COM4 2E8h IRQ 3).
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
    enum class Endpoint { none, tcp, stdio, fd, tty, listen };
    Endpoint endpoint = Endpoint::none;
    std::string host;  // tcp, listen
    uint16_t port = 0;
    int fd = -1;       // fd
    std::string path;  // tty
    bool telnet = false;
    bool by_default = false;  // the setting was unset: the port's usual device
    uint32_t bps = 0;         // 0: no modeled line speed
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

// The setting of COMn (1-4) from the environment, the default included. On
// a malformed one returns false with `error` naming the variable.
bool com_setting_from_environment(int com, ComSetting& out, std::string& error);

// Reads TARNWELL_COM1..TARNWELL_COM4, then puts the UARTs on the machine and
// their endpoints on the lines: descriptors and devices are taken, a TCP
// endpoint dials at once (DTR is on at power-on), a listening one waits here
// for its caller (Esc, Ctrl-C or a termination request gives up). Returns ""
// when all is well; otherwise the text to show the sysop
// ("TARNWELL_COM2=...: ...") and nothing has been set up, connected or sent.
std::string configure_com_ports(pc::Machine& machine, EventLoop& loop);

// Whether `fd` is (a descriptor of) the device a COM port's setting puts the
// caller on: standard input and output for stdio, the device of tty:PATH,
// the descriptor of fd:N. The local console and messages keep off it. Also
// answers for settings that do not parse, as far as their kind tells.
bool is_caller_line(int fd);
bool is_caller_line(const std::string& device_path);

// Shows `error` on the local screen and, unless that is the caller's line,
// on standard error; ends the process with exit code 1.
[[noreturn]] void com_ports_failed(pc::Machine& machine, const std::string& error);

}  // namespace host
