// A scripted caller on a COM port for tests on the virtual PC: bytes sent at
// given virtual times, every byte the door sends captured with the virtual
// time it left the UART, carrier/CTS/DSR/RI switched by the test (at once or
// at a time), DTR and RTS observed with the history of their changes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "pc/clock.h"
#include "pc/link.h"
#include "pc/uart.h"

namespace testing_pc {

class VirtualPc;

class ScriptedLine : public pc::Link {
   public:
    // Times are read from `clock` (the VirtualPc's).
    explicit ScriptedLine(pc::Clock& clock);

    // --- the caller's side ---
    // Bytes that reach the line at `at_ns`, one every `spacing_ns` after the
    // first (0: all at once; the UART still takes them only as it has room).
    void send_at(uint64_t at_ns, const std::string& bytes, uint64_t spacing_ns = 0);
    void send_now(const std::string& bytes) { send_at(now(), bytes); }
    // One byte with line errors (Link::kParityError, kFramingError, kBreak).
    void send_error_at(uint64_t at_ns, uint8_t byte, uint8_t errors);
    // Bytes scripted but not yet taken by the UART.
    size_t pending_input() const;

    struct Byte {
        uint64_t at_ns;
        uint8_t byte;
    };
    // Everything the door sent, in order, with the time each byte left.
    const std::vector<Byte>& received() const { return received_; }
    std::string received_text() const;
    void clear_received() { received_.clear(); }

    // Whether the caller's side takes bytes now (a full window: false). While
    // it takes none, the UART holds its transmitter and nothing is lost.
    void set_accepting(bool on) { accepting_ = on; }
    // At most this many more bytes are taken, then none (-1: no limit).
    void set_accept_limit(long n) { accept_limit_ = n; }

    // --- modem inputs ---
    void set_carrier(bool on) { carrier_ = on; }
    // A line without a modem (a socket, say); lines have one unless told.
    void set_modem(bool on) { modem_ = on; }
    bool has_modem() const override { return modem_; }
    void set_cts(bool on) { cts_ = on; }
    void set_dsr(bool on) { dsr_ = on; }
    void set_ri(bool on) { ri_ = on; }
    void carrier_at(uint64_t at_ns, bool on) { schedule(at_ns, Signal::carrier, on); }
    void cts_at(uint64_t at_ns, bool on) { schedule(at_ns, Signal::cts, on); }
    void dsr_at(uint64_t at_ns, bool on) { schedule(at_ns, Signal::dsr, on); }
    void ri_at(uint64_t at_ns, bool on) { schedule(at_ns, Signal::ri, on); }

    // --- modem outputs ---
    struct Change {
        uint64_t at_ns;
        bool on;
    };
    bool dtr() const { return dtr_; }
    bool rts() const { return rts_; }
    // Every change seen, the first entry being the state at attach.
    const std::vector<Change>& dtr_history() const { return dtr_history_; }
    const std::vector<Change>& rts_history() const { return rts_history_; }

    // pc::Link.
    size_t writable() override;
    void write(const uint8_t* data, size_t n) override;
    void write_at(const uint8_t* data, size_t n, uint64_t at_ns) override;
    size_t readable() override;
    size_t read(uint8_t* buf, size_t max) override;
    uint8_t next_errors() override;
    bool carrier() override { return carrier_; }
    bool cts() override { return cts_; }
    bool dsr() override { return dsr_; }
    bool ri() override { return ri_; }
    void set_dtr(bool on) override;
    void set_rts(bool on) override;
    void advance(pc::Machine& m, uint64_t now_ns) override;
    Due due() const override { return every_look(next_event_ns()); }
    // When the next scripted byte or switch comes.
    virtual uint64_t next_event_ns() const;

   private:
    enum class Signal { carrier, cts, dsr, ri };
    struct Incoming {
        uint64_t at_ns;
        uint8_t byte;
        uint8_t errors;
    };
    struct Switch {
        uint64_t at_ns;
        Signal signal;
        bool on;
    };
    uint64_t now() const { return clock_.now_ns(); }
    void schedule(uint64_t at_ns, Signal s, bool on);
    void apply_due(uint64_t now_ns);

    pc::Clock& clock_;
    std::deque<Incoming> incoming_;  // sorted by time
    std::vector<Switch> switches_;   // sorted by time
    std::vector<Byte> received_;
    bool accepting_ = true;
    long accept_limit_ = -1;
    bool carrier_ = true, cts_ = true, dsr_ = true, ri_ = false;
    bool modem_ = true;
    bool dtr_ = false, rts_ = false;
    std::vector<Change> dtr_history_, rts_history_;
};

// The standard base address and IRQ of COM1-4 (3F8h/4, 2F8h/3, 3E8h/4,
// 2E8h/3); any other number is COM1.
uint16_t com_base(int com);
int com_irq(int com);

// A COM port of the virtual PC with a scripted caller on it: the UART at the
// port's standard base and IRQ (COM1 3F8h/4, COM2 2F8h/3, COM3 3E8h/4,
// COM4 2E8h/3). `bps` 0: no modeled line speed.
struct ScriptedPort {
    ScriptedPort(VirtualPc& pc, int com = 1, pc::Uart::Kind kind = pc::Uart::k16550A,
                 uint32_t bps = 0);
    ScriptedLine line;
    pc::Uart uart;
};

}  // namespace testing_pc
