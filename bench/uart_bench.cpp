// How close the transmit path comes to the line rate: the runtime's
// transmit queue, its UART interrupt handler and the UART model, with the
// line modeled at a given speed and a sink on the far end that takes every
// byte at once.
//  (a) on the virtual clock: the model's own timing, free of host noise;
//  (b) on the host clock: real time, the machine sleeping between character
//      times, with the CPU it costs.
// Goals: a 16550A with its FIFO at 115200 bps keeps at least 99% of the line
// rate; a 16450 (no FIFO) at 2400 bps keeps all of it.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/event_loop.h"
#include "pc/clock.h"
#include "pc/link.h"
#include "pc/machine.h"
#include "pc/pc.h"
#include "pc/uart.h"
#include "serial/serial.h"
#include "session/record.h"

namespace {

// The far end: takes everything, notes when the first and last bytes left.
class Sink : public pc::Link {
   public:
    explicit Sink(pc::Clock& c) : clock_(c) {}
    size_t writable() override { return 1 << 20; }
    void write(const uint8_t* data, size_t n) override { write_at(data, n, clock_.now_ns()); }
    void write_at(const uint8_t*, size_t n, uint64_t t) override {
        if (count_ == 0) first_ns_ = t;
        last_ns_ = t;
        count_ += n;
    }
    size_t readable() override { return 0; }
    size_t read(uint8_t*, size_t) override { return 0; }
    bool carrier() override { return true; }
    bool cts() override { return true; }
    bool dsr() override { return true; }
    void set_dtr(bool) override {}
    void set_rts(bool) override {}
    size_t count() const { return count_; }
    uint64_t span_ns() const { return last_ns_ - first_ns_; }

   private:
    pc::Clock& clock_;
    size_t count_ = 0;
    uint64_t first_ns_ = 0, last_ns_ = 0;
};

double cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
    double share;  // of the line rate
    double cps;
    double cpu;  // CPU seconds per second of line time
};

// Sends `bytes` through transmit_string and waits until the last is out.
Result run(pc::Clock& clock, pc::Uart::Kind kind, uint32_t bps, size_t bytes) {
    auto machine = std::make_unique<pc::Machine>(clock);
    pc::set_machine(machine.get());
    Sink sink(clock);
    pc::Uart uart(*machine, 0x3F8, 4, kind, &sink);
    uart.set_line_speed(bps);
    session = SessionRecord{};
    serial = SerialState{};
    session.port = 1;
    sio_open(1);

    std::string chunk(256, 'x');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char('A' + i % 26);
    double cpu0 = cpu_seconds();
    size_t sent = 0;
    while (sent < bytes) {
        size_t n = std::min(chunk.size(), bytes - sent);
        transmit_string(chunk.substr(0, n).c_str());
        sent += n;
    }
    while (sink.count() < bytes) wait_point();
    double cpu = cpu_seconds() - cpu0;

    uint64_t frame = uart.char_time_ns();
    double ideal = double(sink.count() - 1) * double(frame);
    Result r{ideal / double(sink.span_ns()),
             1e9 * double(sink.count() - 1) / double(sink.span_ns()),
             cpu / (double(sink.span_ns()) / 1e9)};
    sio_close();
    pc::set_machine(nullptr);
    return r;
}

void report(const char* what, const Result& r, double goal) {
    printf("%-44s %8.1f chars/s  %6.2f%% of the line (goal %.0f%%)  CPU %.2f%%  %s\n", what, r.cps,
           100 * r.share, 100 * goal, 100 * r.cpu, r.share >= goal - 1e-9 ? "ok" : "BELOW GOAL");
}

}  // namespace

int main() {
    bool ok = true;
    {
        pc::VirtualClock vclock;
        Result a = run(vclock, pc::Uart::k16550A, 115200, 64 * 1024);
        report("virtual clock, 16550A FIFO, 115200 bps", a, 0.99);
        vclock = pc::VirtualClock();
        Result b = run(vclock, pc::Uart::k16450, 2400, 4096);
        report("virtual clock, 16450, 2400 bps", b, 1.0 - 1e-6);
        ok = ok && a.share >= 0.99 && b.share >= 1.0 - 1e-6;
    }
    {
        // Real time shares the host with everything else running: five
        // rounds, the median decides.
        host::EventLoop loop;
        host::HostClock hclock;
        hclock.set_waiter(&loop);
        struct Case {
            const char* what;
            pc::Uart::Kind kind;
            uint32_t bps;
            size_t bytes;
            double goal;
        };
        const Case cases[] = {
            {"host clock, 16550A FIFO, 115200 bps (2 s)", pc::Uart::k16550A, 115200, 2 * 11520,
             0.99},
            {"host clock, 16450, 2400 bps (2 s)", pc::Uart::k16450, 2400, 2 * 240, 0.999}};
        for (const Case& c : cases) {
            std::vector<Result> rounds;
            for (int i = 0; i < 5; ++i) rounds.push_back(run(hclock, c.kind, c.bps, c.bytes));
            std::sort(rounds.begin(), rounds.end(),
                      [](const Result& a, const Result& b) { return a.share < b.share; });
            report(c.what, rounds[2], c.goal);
            printf("%-44s rounds from %.2f%% to %.2f%%\n", "", 100 * rounds.front().share,
                   100 * rounds.back().share);
            ok = ok && rounds[2].share >= c.goal;
        }
    }
    return ok ? 0 : 1;
}
