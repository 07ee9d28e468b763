// The BIOS video service INT 10h on one 80x25 colour text page of
// (character, attribute) cells, text mode 3: functions 01h, 02h, 03h, 06h,
// 07h, 08h, 09h, 0Ah, 0Eh and 0Fh. Only page 0 exists.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "pc/pc.h"

namespace pc {

class Machine;

class Video {
   public:
    static constexpr int kCols = 80;
    static constexpr int kRows = 25;
    static constexpr uint16_t kCursorShape = 0x0607;  // colour text mode default
    struct Cell {
        uint8_t ch = ' ';
        uint8_t attr = 0x07;
    };

    explicit Video(Machine& m);
    void install();  // INT 10h default handler
    static void int10(Regs& r);

    const Cell& cell(int row, int col) const { return cells_[row_start_[row] + col]; }
    // The row's characters as text (CP437 bytes, trailing blanks kept).
    std::string row_text(int row) const;
    int cursor_row() const { return cursor_ >> 8; }
    int cursor_col() const { return cursor_ & 0xFF; }
    // The cursor as INT 10h 02h and 03h carry it in DX: the row in the high
    // byte, the column in the low.
    uint16_t cursor_dx() const { return cursor_; }
    // Changes on every change of cells or cursor, so a console redraws only then.
    uint64_t generation() const { return generation_; }
    // Bells rung by teletype BEL (whether or not a console sounded them).
    uint64_t bells() const { return bells_; }

    // The BIOS functions themselves (what INT 10h dispatches to). Coordinates
    // outside the page are clamped to it.
    void set_cursor(int row, int col);
    void read_cursor(Regs& r) const;  // INT 10h 03h
    void scroll_up(int lines, uint8_t attr, int top, int left, int bottom, int right);
    void scroll_down(int lines, uint8_t attr, int top, int left, int bottom, int right);
    // From the cursor on, across row ends, up to the end of the page; the
    // cursor does not move. Out of line, so that INT 10h, which writes a
    // single cell itself, keeps a small frame.
    [[gnu::noinline]] void write_char_attr(uint8_t ch, uint8_t attr, int count);
    [[gnu::noinline]] void write_char(uint8_t ch, int count);  // keeps each cell's attribute
    // Teletype output. Like the PC BIOS it moves the cursor and scrolls
    // through INT 10h itself, so hooks on the vector see those steps.
    [[gnu::noinline]] void teletype(uint8_t ch);

   private:
    void changed() { ++generation_; }
    void move_cursor(int row, int col);  // set_cursor() but for the activity
    void move_cursor_to(uint8_t row, uint8_t col);
    Cell* row_cells(int row) { return &cells_[row_start_[row]]; }
    void find_cursor_cell() { at_ = row_start_[cursor_row()] + cursor_col(); }
    // `f(cells, n)` on each row's run of the `count` cells from the cursor
    // on, up to the page's end; false when there are none.
    template <typename F>
    bool each_cell_on(int count, F f) {
        if (count <= 0) return false;
        for (int row = cursor_row(), col = cursor_col(); count > 0 && row < kRows; ++row, col = 0) {
            int n = std::min(count, kCols - col);
            f(row_cells(row) + col, n);
            count -= n;
        }
        return true;
    }
    // Out of line, like teletype(): INT 10h's cursor and cell calls stay
    // small, as they run for every character drawn.
    [[gnu::noinline]] void scroll(bool up, int lines, uint8_t attr, int top, int left, int bottom,
                                  int right);

    Machine& m_;
    // The rows' cells, each row's where row_start_ says: a scroll of whole rows
    // (a console window's at every line feed on its last row) moves the
    // rows' places, not their cells.
    std::array<Cell, kCols * kRows> cells_{};
    std::array<uint16_t, kRows> row_start_;  // the index of its first cell
    uint16_t cursor_ = 0;                    // cursor_dx()
    int at_ = 0;                             // the cursor's cell in cells_
    uint16_t cursor_shape_ = kCursorShape;
    uint64_t generation_ = 1;
    uint64_t bells_ = 0;
};

}  // namespace pc
