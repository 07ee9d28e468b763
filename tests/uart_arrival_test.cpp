// A caller's byte on a line of modeled speed is dated from when it reached
// the link, whenever the machine next looks: its echo can never leave sooner
// than its own character time, the 16550A's character time-out (a lone byte
// stays below the FIFO's trigger level) and the echo's character time.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host/telnet_link.h"
#include "host/utf8_link.h"
#include "pc/link.h"
#include "pc/uart.h"
#include "serial/serial.h"
#include "session/record.h"
#include "testkit/runtime_fixture.h"
#include "tests/connected_line.h"

namespace {

using pc::Uart;
using testing_pc::kMs;
using testing_pc::RuntimePc;

// A host line as the machine sees it: a byte that arrives is only found at
// the next look, a little later, and the link knows when it came.
class LateLookLine : public testing_pc::ConnectedLine {
   public:
    explicit LateLookLine(pc::Clock& clock) : clock_(clock) {}
    void arrive_at(uint64_t at_ns, uint8_t byte, uint64_t look_after_ns) {
        in_.push_back({at_ns, byte, at_ns + look_after_ns});
    }
    size_t writable() override { return 4096; }
    void write(const uint8_t* data, size_t n) override { write_at(data, n, clock_.now_ns()); }
    void write_at(const uint8_t* data, size_t n, uint64_t at_ns) override {
        for (size_t i = 0; i < n; ++i) out_.push_back({data[i], at_ns});
    }
    size_t readable() override {
        size_t n = 0;
        while (n < in_.size() && in_[n].seen_ns <= clock_.now_ns()) ++n;
        return n;
    }
    size_t read(uint8_t* buf, size_t max) override {
        size_t n = 0;
        while (n < max && readable() > 0) {
            buf[n++] = in_.front().byte;
            in_.pop_front();
        }
        return n;
    }
    uint64_t next_arrival_ns() override { return readable() ? in_.front().at_ns : 0; }
    Due due() const override { return every_look(next_event_ns()); }
    uint64_t next_event_ns() const {
        for (const In& i : in_)
            if (i.seen_ns > clock_.now_ns()) return i.seen_ns;
        return pc::kNever;
    }

    struct Out {
        uint8_t byte;
        uint64_t at_ns;
    };
    const std::vector<Out>& out() const { return out_; }

   private:
    struct In {
        uint64_t at_ns;
        uint8_t byte;
        uint64_t seen_ns;
    };
    pc::Clock& clock_;
    std::deque<In> in_;
    std::vector<Out> out_;
};

struct Case {
    Uart::Kind kind;
    uint32_t bps;
    int char_times;  // the least the echo takes, in character times
};

// What the caller's terminal speaks on top of the line; the wrappers keep
// each byte's arrival as the line told it.
enum class Wrap { none, telnet, utf8, telnet_utf8 };

const char* wrap_name(Wrap w) {
    switch (w) {
        case Wrap::none:
            return "plain";
        case Wrap::telnet:
            return "telnet";
        case Wrap::utf8:
            return "utf8";
        case Wrap::telnet_utf8:
            return "telnet,utf8";
    }
    return "?";
}

std::unique_ptr<pc::Link> wrapped(Wrap w, std::unique_ptr<pc::Link> line) {
    if (w == Wrap::telnet || w == Wrap::telnet_utf8)
        line = std::make_unique<host::TelnetLink>(std::move(line));
    if (w == Wrap::utf8 || w == Wrap::telnet_utf8)
        line = std::make_unique<host::Utf8Link>(std::move(line));
    return line;
}

class UartArrival : public ::testing::TestWithParam<Wrap> {};

TEST_P(UartArrival, AnEchoNeverBeatsTheLine) {
    // 16550A: the key's own frame, four for the time-out, the echo's frame.
    // 16450: the key's frame, then the echo's.
    for (Case c : {Case{Uart::k16550A, 38400, 6}, Case{Uart::k16550A, 9600, 6},
                   Case{Uart::k16450, 38400, 2}, Case{Uart::k16450, 9600, 2}}) {
        SCOPED_TRACE(std::string(Uart::kind_name(c.kind)) + " at " + std::to_string(c.bps));
        RuntimePc pc;
        auto owned = std::make_unique<LateLookLine>(pc.clock());
        LateLookLine& line = *owned;
        std::unique_ptr<pc::Link> link = wrapped(GetParam(), std::move(owned));
        Uart uart(pc.machine(), 0x3F8, 4, c.kind, link.get());
        uart.set_line_speed(c.bps);
        session.port = 1;
        sio_open(1);
        ASSERT_EQ(serial.com_open, 1);
        const uint64_t ct = uart.char_time_ns();
        delay(100);
        // Found half a character time after it came, and again long after.
        for (uint64_t late : {ct / 2, 3 * ct}) {
            const uint64_t sent = pc.now() + 10 * kMs;
            line.arrive_at(sent, 'k', late);
            size_t before = line.out().size();
            while (line.out().size() == before && pc.now() < sent + 200 * kMs) {
                int16_t b = sio_getbyte();
                if (b) transmit_char(uint8_t(b));
                wait_point();
            }
            ASSERT_GT(line.out().size(), before) << "echoed";
            EXPECT_EQ(line.out().back().byte, 'k');
            EXPECT_GE(line.out().back().at_ns - sent, uint64_t(c.char_times) * ct)
                << "found " << late << " ns after it came";
        }
        sio_close();
    }
}

INSTANTIATE_TEST_SUITE_P(Wrappers, UartArrival,
                         ::testing::Values(Wrap::none, Wrap::telnet, Wrap::utf8, Wrap::telnet_utf8),
                         [](const ::testing::TestParamInfo<Wrap>& i) {
                             std::string n = wrap_name(i.param);
                             for (char& ch : n)
                                 if (ch == ',') ch = '_';
                             return n;
                         });

}  // namespace
