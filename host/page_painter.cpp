#include "host/page_painter.h"

#include <climits>
#include <cwchar>

#include "host/cp437.h"

namespace host {

namespace {

// PC colour number (blue 1, green 2, cyan 3, red 4, ...) to ANSI's (red 1,
// green 2, yellow 3, blue 4, ...).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr char kLatin[] = "CueaaaaceeeiiiAAEaAooouuyOUcLYPfaiounNao?--?\?!<>";
static_assert(sizeof kLatin - 1 == 0xB0 - 0x80);
constexpr char kGreekAndMaths[] = "aBGpSsutFTOd8fen=+><()/~o..vn2# ";
static_assert(sizeof kGreekAndMaths - 1 == 0x100 - 0xE0);

void move_to(std::string& out, int row, int col) {
    out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

}  // namespace

char ascii_for_glyph(uint8_t ch) {
    if (ch >= 0x20 && ch < 0x7F) return char(ch);
    if (ch >= 0x80 && ch < 0xB0) return kLatin[ch - 0x80];
    if (ch >= 0xE0) return kGreekAndMaths[ch - 0xE0];
    if ((ch >= 0xB0 && ch <= 0xB2) || (ch >= 0xDB && ch <= 0xDF)) return '#';
    if (ch >= 0xB3 && ch <= 0xDA) {
        char32_t c = cp437_to_unicode(ch);
        if (c == U'─' || c == U'═') return '-';
        if (c == U'│' || c == U'║') return '|';
        return '+';
    }
    switch (ch) {
        case 0x00:
            return ' ';
        case 0x07:
        case 0x09:
            return '.';
        case 0x10:
        case 0x1A:
            return '>';
        case 0x11:
        case 0x1B:
            return '<';
        case 0x18:
        case 0x1E:
        case 0x7F:
            return '^';
        case 0x19:
        case 0x1F:
            return 'v';
        default:
            return '*';
    }
}

void PagePainter::set_view(int rows, int cols) {
    rows_ = rows < attach::kRows ? rows : attach::kRows;
    cols_ = cols < attach::kCols ? cols : attach::kCols;
    if (rows_ < 0) rows_ = 0;
    if (cols_ < 0) cols_ = 0;
    have_drawn_ = false;
}

std::string PagePainter::glyph(uint8_t ch) const {
    std::string out;
    char32_t c = cp437_to_unicode(ch);
    if (c < 0x80) {
        out += char(c);
    } else if (glyphs_ == Glyphs::utf8) {
        out += glyph_utf8(ch);
    } else {
        char buf[MB_LEN_MAX];
        std::mbstate_t state{};
        size_t n = std::wcrtomb(buf, wchar_t(c), &state);
        if (n == size_t(-1))
            out += ascii_for_glyph(ch);
        else
            out.append(buf, n);
    }
    return out;
}

void PagePainter::sgr(std::string& out, uint8_t attr) {
    if (pen_attr_ == attr) return;
    pen_attr_ = attr;
    int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
    out += "\x1b[0;";
    if (attr & 0x80) out += "5;";
    out += std::to_string((fg & 8 ? 90 : 30) + kAnsiColour[fg & 7]);
    out += ";" + std::to_string(40 + kAnsiColour[bg]) + "m";
}

std::string PagePainter::paint(const attach::Page& page) {
    std::string out;
    bool all = !have_drawn_;
    if (all) {
        // Whatever the terminal held is forgotten, and so is its pen.
        pen_attr_ = -1;
        out += "\x1b[0m\x1b[H\x1b[2J";
    }
    int pen_row = -1, pen_col = -1;
    for (int r = 0; r < rows_; ++r) {
        for (int c = 0; c < cols_; ++c) {
            const pc::Video::Cell& now = page.at(r, c);
            pc::Video::Cell& was = drawn_.at(r, c);
            if (!all && now.ch == was.ch && now.attr == was.attr) continue;
            was = now;
            if (pen_row != r || pen_col != c) move_to(out, r, c);
            sgr(out, now.attr);
            out += glyph(now.ch);
            pen_row = r;
            pen_col = c + 1;
        }
    }
    bool on = page.cursor_row >= 0 && page.cursor_row < rows_ && page.cursor_col >= 0 &&
              page.cursor_col < cols_;
    bool moved = page.cursor_row != drawn_.cursor_row || page.cursor_col != drawn_.cursor_col;
    bool wrote = pen_row >= 0;
    have_drawn_ = true;
    if (!all && !wrote && !moved && on == cursor_shown_) return {};
    drawn_.cursor_row = page.cursor_row;
    drawn_.cursor_col = page.cursor_col;
    if (on) move_to(out, page.cursor_row, page.cursor_col);
    if (all || on != cursor_shown_) out += on ? "\x1b[?25h" : "\x1b[?25l";
    cursor_shown_ = on;
    return out;
}

}  // namespace host
