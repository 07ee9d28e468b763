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
//   ,utf8                     the caller's terminal is UTF-8 (charset=utf8)
//   ,charset=cp437|utf8|auto  what the caller's terminal takes; auto asks a
//                             telnet or stdio caller's terminal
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

namespace host {

struct ComSetting {
    enum class Endpoint { none, tcp, stdio, fd, tty, listen };
    Endpoint endpoint = Endpoint::none;
    std::string host;  // tcp, listen
    uint16_t port = 0;
    int fd = -1;       // fd
    std::string path;  // tty
    bool telnet = false;
    // What the caller's terminal takes: CP437 bytes as they are, UTF-8, or
    // found out when the line comes up.
    enum class Charset { cp437, utf8, detect };
    Charset charset = Charset::cp437;
    bool by_default = false;  // the setting was unset: the port's usual device
    uint32_t bps = 0;         // 0: no modeled line speed
    pc::Uart::Kind kind = pc::Uart::k16550A;
};

// Parses one setting; an empty text is a port with nothing on it. On a
// malformed setting returns false with `error` saying what is wrong.
bool parse_com_setting(const std::string& text, ComSetting& out, std::string& error);

// The environment variable of COMn (1-4): "TARNWELL_COMn".
std::string com_variable(int com);
// The device an unset setting of COMn stands for.
std::string com_default_device(int com);

// What a setting's kind word and argument are, whether or not the rest of
// it parses: "tty:/dev/ttyS1,bps=2400" is "tty" with "/dev/ttyS1".
std::string com_setting_kind(const std::string& text);
std::string com_setting_argument(const std::string& text);

// A decimal number of at most 10 digits and at most `limit`.
bool parse_decimal(const std::string& s, uint64_t limit, uint64_t& out);

}  // namespace host
