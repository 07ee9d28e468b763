// A caller who reacts: waits for text the door sends and answers it, step by
// step, while the door runs. The caller's own screen is drawn as they go.
//
//     Caller caller(pc);                    // on COM1
//     caller.expect("Your choice: ").send("3\r").expect("Goodbye");
//     run_door(pc, {"door", "PCBOARD.SYS"});
//     EXPECT_EQ(caller.failure(), "");
//     EXPECT_EQ(caller.screen().row_trimmed(0), "Welcome");
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pc/uart.h"
#include "testkit/harness.h"
#include "testkit/screen.h"
#include "testkit/scripted_line.h"

namespace testing_pc {

class Caller {
   public:
    // How long an expect waits, unless told, in virtual time.
    static constexpr uint64_t kDefaultWait = 60 * kSec;
    // How far apart the bytes of an answer arrive, unless told (a caller at
    // about 2400 bps, typing as fast as the line goes).
    static constexpr uint64_t kDefaultSpacing = 5 * kMs;

    // A caller on COM1-4 (the port's standard base and IRQ); `bps` models
    // the line's speed, 0 moves bytes as fast as the door sends them.
    explicit Caller(VirtualPc& pc, int com = 1, pc::Uart::Kind kind = pc::Uart::k16550A,
                    uint32_t bps = 0);

    // --- the script, played in order while the door runs ---
    // Waits until `text` has arrived (after what the previous expect
    // matched), for at most `within` of virtual time. Bytes may come one at
    // a time. When it does not come, the script stops there, failure() says
    // what arrived instead, and the caller hangs up so the door ends.
    Caller& expect(const std::string& text, uint64_t within = kDefaultWait);
    // Sends `bytes`, the first `spacing` after the step is reached.
    Caller& send(const std::string& bytes, uint64_t spacing = kDefaultSpacing);
    // Does nothing for `duration` of virtual time (a caller thinking).
    Caller& wait(uint64_t duration);
    // Drops carrier.
    Caller& hang_up();

    // "" when every step was met; else what went wrong: the step, how long
    // it waited, and what the door sent since the last match.
    std::string failure() const;
    // Every step has been met.
    bool done() const { return next_ == steps_.size() && failed_.empty(); }

    // What the caller's terminal shows now, and the bytes as they came.
    const Screen& screen() const { return line.terminal().screen(); }
    const std::string& received_text() const { return line.text(); }
    // The line's speed from now on (0: as fast as the door sends).
    void set_line_speed(uint32_t bps) { uart.set_line_speed(bps); }

    // The scripted line underneath: send_at, carrier_at, received() ... as
    // ScriptedPort's.
    class Line : public ScriptedLine {
       public:
        Line(pc::Clock& clock, Caller& owner) : ScriptedLine(clock), owner_(owner) {}
        void write_at(const uint8_t* data, size_t n, uint64_t at_ns) override;
        void advance(pc::Machine& m, uint64_t now_ns) override;
        uint64_t next_event_ns() const override;  // the script's deadlines too
        const Terminal& terminal() const { return terminal_; }
        // Everything the door sent, as text.
        const std::string& text() const { return text_; }

       private:
        Caller& owner_;
        Terminal terminal_;
        std::string text_;
    };
    Line line;
    pc::Uart uart;

   private:
    enum class Kind : uint8_t { expect, send, wait, hang_up };
    struct Step {
        Kind kind;
        std::string text;
        uint64_t ns;
    };
    void play(uint64_t now_ns);
    uint64_t next_deadline() const;
    std::string describe_waiting(const Step& s, uint64_t until_ns, bool ended) const;

    std::vector<Step> steps_;
    size_t next_ = 0;
    uint64_t step_started_ = pc::kNever;  // when the current step began
    size_t mark_ = 0;                     // where the next expect looks from
    size_t searched_ = 0;                 // how far the current expect has looked
    std::string failed_;
    bool playing_ = false;
};

}  // namespace testing_pc
