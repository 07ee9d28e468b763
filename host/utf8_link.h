// A caller whose terminal speaks UTF-8, on any line: the runtime's CP437
// bytes go out as UTF-8 and the caller's UTF-8 comes in as CP437, so the
// box drawing, the accented letters and the blocks look as they do on a PC.
// Bytes below 20h, 7Fh and escape sequences pass untouched; a character
// with no CP437 form arrives as '?'; a sequence split across reads is put
// together. Everything else of the line (carrier, flow control, hang-up)
// is the wrapped line's: the UART above still counts CP437 bytes.
//
// Asked to find out, it asks the caller's terminal as boards do once the line
// is up: a carriage return, "é" in UTF-8 and a cursor-position request. A
// UTF-8 terminal answers column 2, any other column 3; the answer is taken
// out of the caller's bytes and the probe wiped with blanks. Until then the
// door's output waits, at most kProbeNs; a terminal that never answers is
// taken as CP437.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pc/link.h"

namespace host {

// The CP437 -> UTF-8 half, one byte at a time, with the state of an escape
// sequence in progress.
class Utf8Encoder {
   public:
    // Appends the UTF-8 form of CP437 byte `b` to `out`.
    void put(uint8_t b, std::vector<uint8_t>& out);
    // The most bytes one CP437 byte becomes.
    static constexpr size_t kMaxExpansion = 3;

   private:
    enum class State : uint8_t { text, escape, csi };
    State state_ = State::text;
};

// The UTF-8 -> CP437 half, one byte at a time, keeping a sequence that has
// not been completed yet.
class Utf8Decoder {
   public:
    // Appends the CP437 byte(s) for input byte `b` to `out`.
    void put(uint8_t b, std::vector<uint8_t>& out);

   private:
    char32_t code_ = 0;
    uint8_t need_ = 0;  // continuation bytes still to come
    uint8_t have_ = 0;  // continuation bytes taken
    char32_t min_ = 0;  // the least code this sequence length may carry
};

class Utf8Link : public pc::Link {
   public:
    enum class Mode { utf8, detect };
    explicit Utf8Link(std::unique_ptr<pc::Link> line, Mode mode = Mode::utf8);

    // Whether the caller gets UTF-8 (after a probe: what the terminal said).
    bool converting() const { return utf8_; }
    // The probe has been answered or given up on (always so without one).
    bool decided() const { return probe_ == Probe::done; }

    pc::Link& line() { return *line_; }

    size_t writable() override;
    void write(const uint8_t* data, size_t n) override;
    size_t readable() override;
    size_t read(uint8_t* buf, size_t max) override;
    uint64_t next_arrival_ns() override;
    bool carrier() override { return line_->carrier(); }
    bool cts() override { return line_->cts(); }
    bool dsr() override { return line_->dsr(); }
    bool ri() override { return line_->ri(); }
    uint8_t modem_inputs() override { return line_->modem_inputs(); }
    void set_dtr(bool on) override { line_->set_dtr(on); }
    void set_rts(bool on) override { line_->set_rts(on); }
    bool has_modem() const override { return line_->has_modem(); }
    void detached() override { line_->detached(); }
    void set_char_time(uint64_t ns) override { line_->set_char_time(ns); }
    void transmitter_idle(uint64_t at_ns) override { line_->transmitter_idle(at_ns); }
    void advance(pc::Machine& m, uint64_t now_ns) override;
    // Everything but the probe's deadline is the line's: bytes come in and
    // pins move only in its advance, and this one's own work runs there too.
    Due due() const override {
        Due d = line_->due();
        return {with_probe(d.advance_ns), with_probe(d.wake_ns), with_probe(d.latest_ns)};
    }

    static constexpr size_t kInCapacity = 4096;
    // Under the half second the screen may be held, with room for the wake-up.
    static constexpr uint64_t kProbeNs = 400'000'000;

   private:
    enum class Probe : uint8_t { not_started, waiting, done };
    uint64_t with_probe(uint64_t line_ns) const {
        if (probe_ == Probe::not_started) return 0;  // asks as soon as the line is up
        return probe_ == Probe::waiting && deadline_ns_ < line_ns ? deadline_ns_ : line_ns;
    }
    void pull();
    void probe(uint64_t now_ns);
    void decide(bool utf8);
    void take(const uint8_t* p, size_t n, uint64_t at_ns);

    std::unique_ptr<pc::Link> line_;
    Utf8Encoder encoder_;
    Utf8Decoder decoder_;
    std::vector<uint8_t> out_;     // scratch for one write
    std::vector<uint8_t> in_;      // the caller's bytes as CP437
    std::vector<uint64_t> in_at_;  // when each reached the line (its last UTF-8 byte)
    size_t in_pos_ = 0;
    bool utf8_ = true;
    Probe probe_ = Probe::done;
    uint64_t deadline_ns_ = pc::kNever;
    std::vector<uint8_t> held_;  // the caller's bytes while the answer is awaited
    std::vector<uint64_t> held_at_;
};

}  // namespace host
