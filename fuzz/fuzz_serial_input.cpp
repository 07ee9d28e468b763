// Any bytes as the caller's, arriving on COM1 while the door reads lines and
// keys: the driver's interrupt handler and queues, the flow-control bytes,
// remote scan codes, Ctrl-K, and the line editor. The first byte chooses the
// chip, the line speed, how the door reads and whether the line has a modem.
// One PC serves every input (made once, put back before each), and the
// caller ends with Enter rather than a hang-up the door would take seconds
// to believe: the time goes to the bytes, not to waiting.
#include <cstring>
#include <vector>

#include "clock/clock.h"
#include "fuzz/fuzz_line.h"
#include "fuzz/fuzz_machine.h"
#include "pc/uart.h"
#include "serial/serial.h"
#include "term/input.h"
#include "term/output.h"

namespace {
// When the bytes are held back (the door's XOFF, a full queue) the caller
// hangs up at last: the session ends as after any lost carrier.
class HangUpAt : public pc::EventSource {
   public:
    HangUpAt(fuzzing::FuzzLine& line, uint64_t at_ns) : line_(line), at_(at_ns) {}
    void advance(pc::Machine&, uint64_t now_ns) override {
        if (now_ns < at_) return;
        line_.set_carrier(false);
        at_ = pc::kNever;
    }
    Due due() const override { return at(at_); }

   private:
    fuzzing::FuzzLine& line_;
    uint64_t at_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    fuzzing::FuzzPc& pc = fuzzing::FuzzPc::kept();
    pc.begin_input();
    pc::Machine& m = pc.machine();
    // The caller ends with Enter, so a last line without its CR is taken as
    // it stands and the run ends as soon as the bytes are used, with no wait
    // for a hang-up.
    static std::vector<uint8_t> bytes;
    bytes.assign(data + 1, data + size);
    bytes.push_back('\r');
    fuzzing::FuzzLine line(bytes.data(), bytes.size());
    line.hold();
    if (flags & 0x01) line.set_accept_limit(100);  // stops reading our output
    // A modem line believes a lost carrier after five seconds of samples; a
    // line without one at once (the close of a caller who stopped reading
    // waits for it).
    if (!(flags & 0x40)) line.set_modem(false);
    static const pc::Uart::Kind kinds[] = {pc::Uart::k8250, pc::Uart::k16450, pc::Uart::k16550A,
                                           pc::Uart::k16550A};
    pc::Uart uart(m, 0x3F8, 4, kinds[(flags >> 1) & 3], &line);
    if (flags & 0x08) uart.set_line_speed(2400);

    HangUpAt end(line, m.clock().now_ns() + 2'000'000'000 + uint64_t(size) * 5'000'000);
    m.add_source(&end);
    session.display = 1;
    session.text_dropfile = 1;
    session.min_left = 120;
    // The door's clock starts now, as open_door starts it: without it the
    // caller has been in the door since midnight, and the first time check
    // ends the session before a byte is read.
    take_date_time(session.system_time_HHMMSS, session.todays_date_MMDDYY);
    session.graphics = (flags >> 4) & 1;
    try {
        sio_open(1);
        if (session.DUMP_USER == 1) __builtin_trap();  // the line has carrier
        // Read until the caller's bytes are all in and used, or the door is
        // told to drop the caller.
        char buf[61];
        line.start_sending();
        for (int round = 0; round < 200 && session.DUMP_USER == 0; ++round) {
            if (flags & 0x20) {
                std::memset(buf, 'Q', sizeof buf);
                input(buf, 60);
                if (std::strlen(buf) > 60) __builtin_trap();
            } else {
                get_cmdline();
                if (std::strlen(session.cmdline) >= sizeof session.cmdline) __builtin_trap();
            }
            s_puts("\r\n> ");
            // Everything read: from the line, out of the UART, out of the queue.
            if (line.all_read() && !(in8(0x3F8 + 5) & 0x01) && serial.rq_count == 0) break;
            if (serial.rq_count > kRqueueSize) __builtin_trap();
            if (serial.tq_count > kTqueueSize) __builtin_trap();
        }
        // A caller who still reads gets the rest of the output, as at any
        // normal end; one who stopped reading hangs up, and the close waits
        // for the watchdog to believe it.
        if (flags & 0x01) line.set_carrier(false);
        session.DUMP_USER = 1;
        sio_close();
    } catch (const ProcessExit&) {
    }
    m.remove_source(&end);
    if (serial.rq_count > kRqueueSize || serial.tq_count > kTqueueSize) __builtin_trap();
    return 0;
}
