// Turns the bytes a terminal sends for its keys into BIOS key words (PC scan
// code high, character low): plain and control characters, Alt-letters sent
// as ESC and the letter, and the function, cursor and editing keys in the
// escape-sequence forms of xterm, the Linux console, rxvt and tmux/screen.
// UTF-8 characters that the PC's character set has arrive with scan code 0,
// as Alt-keypad entry gives them.
//
// A lone ESC cannot be told from the start of a sequence until a short pause
// has passed: the decoder holds it, and expire() turns it into the Esc key
// once `esc_timeout_ns` has gone by without the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

class KeyDecoder {
   public:
    static constexpr uint64_t kDefaultEscTimeoutNs = 50'000'000;
    static constexpr uint64_t kNever = UINT64_MAX;

    explicit KeyDecoder(uint64_t esc_timeout_ns = kDefaultEscTimeoutNs)
        : esc_timeout_ns_(esc_timeout_ns) {}

    // Bytes read at `now_ns`; the keys they complete are appended to `out`.
    void feed(const uint8_t* data, size_t n, uint64_t now_ns, std::vector<uint16_t>& out);
    // Time has passed: an ESC or unfinished sequence held past its pause is
    // resolved into keys.
    void expire(uint64_t now_ns, std::vector<uint16_t>& out);
    // When expire() has something to do; kNever while nothing is held.
    uint64_t deadline_ns() const;
    bool holding() const { return state_ != State::Ground; }
    // Forgets anything held (the terminal was handed to another program).
    void reset();

   private:
    enum class State { Ground, Esc, Csi, Ss3, LinuxF, Utf8 };

    void byte(uint8_t b, std::vector<uint16_t>& out);
    void finish_csi(uint8_t final, std::vector<uint16_t>& out);
    void finish_ss3(uint8_t final, std::vector<uint16_t>& out);
    void finish_utf8(std::vector<uint16_t>& out);

    uint64_t esc_timeout_ns_;
    State state_ = State::Ground;
    uint64_t started_ns_ = 0;  // when the held ESC arrived
    uint64_t now_ns_ = 0;      // time of the bytes being fed
    std::string params_;       // parameter bytes of a CSI or SS3 sequence
    bool overflow_ = false;    // a sequence too long to be a key: dropped at its end
    char32_t utf8_code_ = 0;
    int utf8_left_ = 0;
    int utf8_len_ = 0;
};

// The key word the PC gives for an ASCII byte typed on its keyboard
// (control characters included: 01h is Ctrl-A, 1E01h).
uint16_t ascii_key(uint8_t c);
// Alt with a letter, digit, '-' or '=' (Alt-X 2D00h); 0 for other bytes.
uint16_t alt_key(uint8_t c);

}  // namespace host
