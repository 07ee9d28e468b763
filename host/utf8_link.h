// A caller whose terminal speaks UTF-8, on any line: the runtime's CP437
// bytes go out as UTF-8 and the caller's UTF-8 comes in as CP437, so the
// box drawing, the accented letters and the blocks look as they do on a PC.
// Bytes below 20h, 7Fh and escape sequences pass untouched; a character
// with no CP437 form arrives as '?'; a sequence split across reads is put
// together. Everything else of the line (carrier, flow control, hang-up)
// is the wrapped line's: the UART above still counts CP437 bytes.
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
    explicit Utf8Link(std::unique_ptr<pc::Link> line);

    pc::Link& line() { return *line_; }

    size_t writable() override;
    void write(const uint8_t* data, size_t n) override;
    size_t readable() override;
    size_t read(uint8_t* buf, size_t max) override;
    bool carrier() override { return line_->carrier(); }
    bool cts() override { return line_->cts(); }
    bool dsr() override { return line_->dsr(); }
    bool ri() override { return line_->ri(); }
    void set_dtr(bool on) override { line_->set_dtr(on); }
    void set_rts(bool on) override { line_->set_rts(on); }
    bool has_modem() const override { return line_->has_modem(); }
    void detached() override { line_->detached(); }
    void advance(pc::Machine& m, uint64_t now_ns) override;
    uint64_t next_event_ns() const override { return line_->next_event_ns(); }

    static constexpr size_t kInCapacity = 4096;

   private:
    void pull();

    std::unique_ptr<pc::Link> line_;
    Utf8Encoder encoder_;
    Utf8Decoder decoder_;
    std::vector<uint8_t> out_;  // scratch for one write
    std::vector<uint8_t> in_;   // the caller's bytes as CP437
    size_t in_pos_ = 0;
};

}  // namespace host
