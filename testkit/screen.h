// Screens as a test looks at them: 80 x 25 cells of a character (CP437) and
// a PC attribute (foreground in the low nibble, bright 08h, background in
// bits 4-6, blink 80h), and the cursor. The local screen is one (a copy of
// the video page at a moment); the caller's screen is another, drawn by a
// terminal model from the bytes the door sent.
#pragma once

#include <cstdint>
#include <string>

namespace testing_pc {

struct Screen {
    static constexpr int kRows = 25;
    static constexpr int kCols = 80;
    struct Cell {
        uint8_t ch = ' ';
        uint8_t attr = 0x07;
    };

    Cell cells[kRows][kCols];
    int cursor_row = 0;  // counted from 0
    int cursor_col = 0;

    uint8_t ch(int r, int c) const { return cells[r][c].ch; }
    uint8_t attr(int r, int c) const { return cells[r][c].attr; }
    std::string row(int r) const;          // 80 characters
    std::string row_trimmed(int r) const;  // trailing blanks removed
    std::string text() const;              // every row trimmed, joined with '\n'
    // The first row holding `s`, -1 when none does.
    int find_row(const std::string& s) const;
};

// The caller's terminal: an ANSI terminal of 80 x 25 as BBS callers use
// (colours and bold, blink, reverse; cursor moves and position; erase in
// display and line; save and restore), CR, LF, BS, TAB, BEL and form feed
// (clears and homes). Text wraps at the 80th column and the screen scrolls
// at the bottom. Bytes 80h-FFh are CP437 glyphs; DEL and other controls
// draw nothing.
class Terminal {
   public:
    void put(uint8_t byte);
    void put(const std::string& bytes) {
        for (unsigned char b : bytes) put(b);
    }
    const Screen& screen() const { return screen_; }
    // BEL bytes received.
    int bells() const { return bells_; }

   private:
    enum class State : uint8_t { text, escape, csi };
    static constexpr int kMaxParams = 16;

    void glyph(uint8_t ch);
    void line_feed();
    void clear(int from_row, int from_col, int to_row, int to_col);
    void dispatch(uint8_t final);
    void sgr();
    int param(int i, int fallback) const;
    uint8_t attr() const;

    Screen screen_;
    int bells_ = 0;
    State state_ = State::text;
    int params_[kMaxParams] = {};
    int nparams_ = 0;
    bool private_ = false;
    uint8_t fg_ = 7, bg_ = 0;  // ANSI colour numbers 0-7
    bool bold_ = false, blink_ = false, reverse_ = false;
    int saved_row_ = 0, saved_col_ = 0;
};

}  // namespace testing_pc
