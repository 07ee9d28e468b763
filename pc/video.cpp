#include "pc/video.h"

#include <algorithm>
#include <cstring>

#include "pc/machine.h"

namespace pc {

namespace {
// A row of one cell, written a register's width at a time, which a fill of
// the two-byte cells themselves is not.
void fill_row(Video::Cell* row, Video::Cell c) {
    static_assert(sizeof(Video::Cell) == sizeof(uint16_t));
    uint16_t v;
    std::memcpy(&v, &c, sizeof v);
    for (int i = 0; i < Video::kCols; ++i) std::memcpy(static_cast<void*>(row + i), &v, sizeof v);
}
int clamp_row(int r) {
    return std::clamp(r, 0, Video::kRows - 1);
}
int clamp_col(int c) {
    return std::clamp(c, 0, Video::kCols - 1);
}
}  // namespace

Video::Video(Machine& m) : m_(m) {
    for (int r = 0; r < kRows; ++r) row_start_[r] = uint16_t(r * kCols);
}

void Video::install() {
    m_.set_vector(0x10, &Video::int10);
}

void Video::int10(Regs& r) {
    Machine& m = running_machine();
    Video& v = m.video();
    // A console driver draws a character as a cell write and a cursor move,
    // and a hook reads the cursor: tested first, ahead of the others, and the
    // driver's single cell and move done here with no more than they need.
    if (r.ah == 0x09) {
        if (r.bh != 0) return;
        if (r.cx != 1) return v.write_char_attr(r.al, r.bl, r.cx);
        m.note_activity();
        // set_cursor() keeps the cursor on the page, so one cell always fits.
        v.cells_[v.at_] = Cell{r.al, r.bl};
        return v.changed();
    }
    if (r.ah == 0x02) {
        if (r.bh != 0) return;
        m.note_activity();
        if (r.dh >= kRows || r.dl >= kCols) [[unlikely]]
            return v.move_cursor(r.dh, r.dl);
        return v.move_cursor_to(r.dh, r.dl);
    }
    if (r.ah == 0x03) {
        v.read_cursor(r);
        return;
    }
    switch (r.ah) {  // the rest
        case 0x01:
            v.cursor_shape_ = r.cx;
            break;
        case 0x06:
            v.scroll_up(r.al, r.bh, r.ch, r.cl, r.dh, r.dl);
            break;
        case 0x07:
            v.scroll_down(r.al, r.bh, r.ch, r.cl, r.dh, r.dl);
            break;
        case 0x08:
            if (r.bh == 0) {
                const Cell& c = v.cells_[v.at_];
                r.al = c.ch;
                r.ah = c.attr;
            } else {
                r.ax = 0x0720;
            }
            break;
        case 0x0A:
            if (r.bh == 0) v.write_char(r.al, r.cx);
            break;
        case 0x0E:
            v.teletype(r.al);  // always the active page
            break;
        case 0x0F:
            r.al = 0x03;  // 80x25 colour text
            r.ah = kCols;
            r.bh = 0;
            break;
        default:
            break;  // graphics, palette and page functions mean nothing here
    }
}

void Video::read_cursor(Regs& r) const {
    r.cx = cursor_shape_;
    if (r.bh == 0) {
        r.dx = cursor_;
    } else {
        r.dx = 0;  // a page that is never shown keeps its cursor at home
    }
}

std::string Video::row_text(int row) const {
    std::string s;
    s.reserve(kCols);
    for (int c = 0; c < kCols; ++c) s += char(cell(row, c).ch);
    return s;
}

void Video::set_cursor(int row, int col) {
    m_.note_activity();
    move_cursor(row, col);
}

void Video::move_cursor(int row, int col) {
    move_cursor_to(uint8_t(clamp_row(row)), uint8_t(clamp_col(col)));
}

void Video::move_cursor_to(uint8_t row, uint8_t col) {
    uint16_t dx = uint16_t(row << 8 | col);
    if (dx == cursor_) return;
    cursor_ = dx;
    at_ = row_start_[row] + col;
    changed();
}

void Video::scroll_up(int lines, uint8_t attr, int top, int left, int bottom, int right) {
    scroll(true, lines, attr, top, left, bottom, right);
}

void Video::scroll_down(int lines, uint8_t attr, int top, int left, int bottom, int right) {
    scroll(false, lines, attr, top, left, bottom, right);
}

void Video::scroll(bool up, int lines, uint8_t attr, int top, int left, int bottom, int right) {
    m_.note_activity();
    top = clamp_row(top);
    bottom = clamp_row(bottom);
    left = clamp_col(left);
    right = clamp_col(right);
    if (top > bottom || left > right) return;
    int height = bottom - top + 1;
    if (lines <= 0 || lines > height) lines = height;  // 0: blank the window
    const Cell blank{' ', attr};
    if (left == 0 && right == kCols - 1) {
        // Whole rows: the rows that stay change places, and those that come
        // in are blanked.
        auto first = row_start_.begin() + top, last = row_start_.begin() + bottom + 1;
        if (up) {
            std::rotate(first, first + lines, last);
            for (int r = bottom - lines + 1; r <= bottom; ++r) fill_row(row_cells(r), blank);
        } else {
            std::rotate(first, last - lines, last);
            for (int r = top; r < top + lines; ++r) fill_row(row_cells(r), blank);
        }
        find_cursor_cell();
        return changed();
    }
    for (int i = 0; i < height; ++i) {
        // Walk away from the side the text moves to, so no source is overwritten first.
        int row = up ? top + i : bottom - i;
        int from = up ? row + lines : row - lines;
        bool inside = up ? from <= bottom : from >= top;
        Cell* to = row_cells(row) + left;
        if (inside)
            std::copy_n(row_cells(from) + left, right - left + 1, to);
        else
            std::fill_n(to, right - left + 1, blank);
    }
    changed();
}

void Video::write_char_attr(uint8_t ch, uint8_t attr, int count) {
    m_.note_activity();
    if (!each_cell_on(count, [&](Cell* c, int n) { std::fill_n(c, n, Cell{ch, attr}); })) return;
    changed();
}

void Video::write_char(uint8_t ch, int count) {
    m_.note_activity();
    if (!each_cell_on(count, [&](Cell* c, int n) {
            for (int i = 0; i < n; ++i) c[i].ch = ch;
        }))
        return;
    changed();
}

void Video::teletype(uint8_t ch) {
    m_.note_activity();
    Regs r;
    r.ah = 0x03;
    m_.int86(0x10, r);
    int row = r.dh, col = r.dl;
    bool scroll = false;
    switch (ch) {
        case 0x07:
            ++bells_;
            if (m_.console()) m_.console()->bell();
            return;
        case 0x08:
            if (col > 0) --col;
            break;
        case 0x0D:
            col = 0;
            break;
        case 0x0A:
            if (row < kRows - 1)
                ++row;
            else
                scroll = true;
            break;
        default: {
            Regs w;
            w.ah = 0x0A;
            w.al = ch;
            w.cx = 1;
            m_.int86(0x10, w);
            if (++col < kCols) break;
            col = 0;
            if (row < kRows - 1)
                ++row;
            else
                scroll = true;
            break;
        }
    }
    Regs s;
    s.ah = 0x02;
    s.dh = uint8_t(row);
    s.dl = uint8_t(col);
    m_.int86(0x10, s);
    if (!scroll) return;
    // The new bottom line takes the attribute of the cell the cursor is on.
    Regs a;
    a.ah = 0x08;
    m_.int86(0x10, a);
    Regs u;
    u.ax = 0x0601;
    u.bh = a.ah;
    u.dh = kRows - 1;
    u.dl = kCols - 1;
    m_.int86(0x10, u);
}

}  // namespace pc
