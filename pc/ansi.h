// The ANSI console driver behind DOS console output: interprets ESC [ ...
// sequences and draws everything through INT 10h, so that hooks on INT 10h see
// what it does. The calls it makes, each through the vector:
//   a glyph         09h (the character in the current attribute, CX=1), then
//                   02h to the next column; on the last column with wrap on,
//                   0Eh CR and 0Eh LF instead of the 02h
//   below 20h       0Eh with the character (the teletype acts on CR, LF,
//                   BS and BEL, and draws the others)
//   ESC[H ESC[f ESC[A-D ESC[u   02h
//   ESC[2J          06h over the page in the current attribute, then 02h home
//   ESC[K           09h of blanks to the row's end
//   (wrap off: on the last column a glyph is the 09h alone)
// It reads the cursor from the BIOS's data area, as DOS console drivers do,
// never through INT 10h 03h. Nothing else: ESC[s, SGR, modes and whatever it
// does not know make no call. Inside INT 21h, where the interrupt flag is
// already clear, a call is the vector's handler called as it stands; with
// the flag set (the driver reached from outside DOS), a full INT.
#pragma once

#include <cstdint>

#include "pc/pc.h"

namespace pc {

class Machine;
class Video;

class Ansi {
   public:
    explicit Ansi(Machine& m);
    Ansi(const Ansi&) = delete;  // param_ points into its own parameters
    Ansi& operator=(const Ansi&) = delete;
    // One byte of console output. A printable character outside a sequence,
    // what a display sends most, goes straight to the screen; whatever the
    // state machine has to look at goes out of line.
    void put(uint8_t ch) {
        if (state_ == State::text && ch >= 0x20) [[likely]]
            return glyph(ch);
        sequence_or_control(ch);
    }
    // The attribute printable characters are drawn with now (reverse and
    // concealed already applied).
    uint8_t attr() const { return attr_; }
    bool wrap() const { return wrap_; }

   private:
    enum class State : uint8_t { text, escape, escape_intermediate, csi };
    static constexpr int kMaxParams = 16;

    Machine& m_;
    const Video& video_;  // where the BIOS keeps the cursor
    [[gnu::noinline]] void glyph(uint8_t ch);
    [[gnu::noinline]] void sequence_or_control(uint8_t ch);
    static void bios(Machine& m, Regs& r);  // INT 10h
    static void control(Machine& m, uint8_t ch);
    [[gnu::noinline]] static void line_end(Machine& m);
    static constexpr int kLineEnd = -1, kStay = -2;  // glyph()'s cursor after the last column
    void csi_byte(uint8_t ch);
    [[gnu::noinline]] void dispatch(uint8_t final);  // once per sequence but SGR, not per byte
    void sgr();
    int param(int i, int fallback) const;
    uint8_t rendition_attr() const;
    void cursor(int& row, int& col);
    void move(int row, int col);

    // Graphic rendition in ANSI terms; attr() maps it to a PC attribute.
    uint8_t fg_ = 7, bg_ = 0;
    bool bold_ = false, blink_ = false, reverse_ = false, concealed_ = false;
    bool wrap_ = true;
    uint8_t attr_ = 0x07;  // rendition_attr(), kept up to date by sgr()

    State state_ = State::text;
    // The parameters of the sequence being read; the last one, past
    // kMaxParams, takes the digits of those beyond it, which mean nothing.
    int params_[kMaxParams + 1] = {};
    // Parameters begun: 1 from ESC [ on (an empty one reads as its default),
    // at most kMaxParams + 1.
    int nparams_ = 1;
    int* param_ = params_;  // &params_[nparams_ - 1]: where digits go
    bool started_ = false;  // a byte after ESC [ has come
    uint8_t private_ = 0;   // '<' '=' '>' '?' leading a parameter list
    bool odd_ = false;      // intermediates or misplaced bytes: the sequence means nothing
    int saved_row_ = 0, saved_col_ = 0;
};

}  // namespace pc
