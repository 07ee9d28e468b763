// What the COM ports of the machine are on (the settings are read by
// com_setting.h). Each of TARNWELL_COM1 to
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
// 2F8h IRQ 3, COM3 3E8h IRQ 4, COM4 2E8h IRQ 3), and its endpoint only when
// the door first touches that UART: a local session takes no line at all, and
// a session on COM2 leaves COM1's device (often the system's console) alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/com_setting.h"

namespace pc {
class Machine;
class Uart;
}  // namespace pc

namespace host {

class EventLoop;

struct ComAddress {
    uint16_t base;
    int irq;
};
// COM1..COM4.
ComAddress com_address(int com);

// The setting of COMn (1-4) from the environment, the default included. On
// a malformed one returns false with `error` naming the variable.
bool com_setting_from_environment(int com, ComSetting& out, std::string& error);

// The machine's four COM ports: their UARTs and the endpoints on their
// lines. boot() owns the one of the process, which lives until it ends.
class ComPorts {
   public:
    ComPorts();
    ~ComPorts();
    ComPorts(const ComPorts&) = delete;
    ComPorts& operator=(const ComPorts&) = delete;

    // Reads TARNWELL_COM1..TARNWELL_COM4 and claims the four ports' registers.
    // Returns "" when all are well formed; otherwise the text to show the
    // sysop ("TARNWELL_COM2=...: ...") and nothing has been claimed.
    // The first access the door makes to a port's registers brings the port
    // up: its endpoint is taken (a descriptor, a device), its UART put on the
    // bus; a TCP endpoint dials once the door raises DTR, a listening one
    // waits there for its caller (Esc, Ctrl-C or a termination request gives
    // up). An endpoint that cannot be had ends the process through fail().
    std::string configure(pc::Machine& machine, EventLoop& loop);

    // Shows `error` on the local screen and, once the console has given the
    // terminal back, on standard error unless that is the caller's line;
    // ends the process with exit code 1.
    [[noreturn]] void fail(pc::Machine& machine, const std::string& error);
    // fail() ran: the reason is told, and nothing else need be.
    bool failed() const { return !last_words_.empty(); }

    // What the sysop is still to be told about the ports (notes on unusable
    // default devices, a failed call, the reason of a failure): written to
    // standard error at the very end, never onto the caller's line.
    void tell_sysop_at_exit() const;

    // A port the door has used that has nothing on its line, and why:
    // "COM1 has nothing on it (TARNWELL_COM1=none)". "" when every port the
    // door used has a line. The runtime sees such a port as a caller
    // without carrier; the sysop is told what it is.
    std::string empty_port_in_use() const;

    // One port's line: its endpoint and what to do with it at the end.
    struct Line;
    // What answers on a port's registers until the door first touches them.
    class Unclaimed;

   private:
    // Takes COMn's endpoint and puts its UART on the bus in place of the
    // Unclaimed registers; the UART, or no return (fail()).
    pc::Uart& bring_up(int com);

    pc::Machine* machine_ = nullptr;
    EventLoop* loop_ = nullptr;
    ComSetting settings_[4];
    std::unique_ptr<Unclaimed> unclaimed_[4];
    std::vector<std::shared_ptr<Line>> lines_;
    std::vector<std::unique_ptr<pc::Uart>> uarts_;
    // Shared with the machine's shutdown hooks, which may outlive us.
    std::shared_ptr<std::string> notes_;
    std::string last_words_;
    std::string empty_port_in_use_;
};

}  // namespace host
