// Any bytes as a telnet caller's stream, through the telnet layer and on
// through a UART to a polling reader, with our own output going the other
// way. The first byte chooses the chip and FIFO, whether the caller reads
// what we send, and what we send.
#include <memory>

#include "fuzz/fuzz_line.h"
#include "fuzz/fuzz_machine.h"
#include "host/telnet_link.h"
#include "pc/uart.h"

namespace {
constexpr uint16_t kBase = 0x3F8;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    fuzzing::FuzzPc pc;
    pc::Machine& m = pc.machine();
    auto owned = std::make_unique<fuzzing::FuzzLine>(data + 1, size - 1);
    fuzzing::FuzzLine* line = owned.get();
    // A caller who never reads takes a few bytes and then nothing.
    if (flags & 0x01) line->set_accept_limit(flags & 0x02 ? 0 : 64);
    host::TelnetLink telnet(std::move(owned));
    static const pc::Uart::Kind kinds[] = {pc::Uart::k8250, pc::Uart::k16450, pc::Uart::k16550A,
                                           pc::Uart::k16550A};
    pc::Uart uart(m, kBase, 4, kinds[(flags >> 2) & 3], &telnet);
    if (flags & 0x10) uart.set_line_speed(2400);
    if (((flags >> 2) & 3) == 3) m.out8(kBase + 2, 0xC1);

    size_t got = 0;
    const uint8_t ours[] = {'a', 0xFF, '\r', 'b', '\n', 0x00, '\r', '\r'};
    size_t sent = 0;
    // Bounded: the input is finite and the line paces it.
    for (int step = 0; step < 20000; ++step) {
        while (m.in8(kBase + 5) & 0x01) {
            m.in8(kBase);
            ++got;
        }
        if ((flags & 0x20) && (m.in8(kBase + 5) & 0x20)) m.out8(kBase, ours[sent++ % sizeof ours]);
        if (telnet.pending() > host::TelnetLink::kPendingLimit) __builtin_trap();
        if (line->all_read() && !(m.in8(kBase + 5) & 0x01) && telnet.readable() == 0) break;
        if (!telnet.carrier()) break;
        m.idle_wait(m.clock().now_ns() + 1'000'000);
    }
    // The protocol is taken out, never added: the door gets no more than was sent.
    if (got > size - 1) __builtin_trap();
    // A caller who does not read is hung up, not buffered for.
    if (telnet.hung_up() && telnet.carrier()) __builtin_trap();
    return 0;
}
