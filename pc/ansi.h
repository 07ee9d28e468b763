// The ANSI console driver behind DOS console output: interprets ESC [ ...
// sequences and draws everything through INT 10h, so that hooks on INT 10h see
// what it does.
#pragma once

#include <cstdint>

namespace pc {

class Machine;

class Ansi {
   public:
    explicit Ansi(Machine& m);
    // One byte of console output.
    void put(uint8_t ch);
    // The attribute printable characters are drawn with now (reverse and
    // concealed already applied).
    uint8_t attr() const { return attr_; }
    bool wrap() const { return wrap_; }

   private:
    enum class State : uint8_t { text, escape, escape_intermediate, csi };
    static constexpr int kMaxParams = 16;

    Machine& m_;
    void glyph(uint8_t ch);
    void control(uint8_t ch);
    void csi_byte(uint8_t ch);
    [[gnu::noinline]] void dispatch(uint8_t final);  // once per sequence, not per byte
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
    int params_[kMaxParams] = {};
    int nparams_ = 0;
    bool started_ = false;  // a byte after ESC [ has come
    uint8_t private_ = 0;   // '<' '=' '>' '?' leading a parameter list
    bool odd_ = false;      // intermediates or misplaced bytes: the sequence means nothing
    int saved_row_ = 0, saved_col_ = 0;
};

}  // namespace pc
