#include "testkit/screen.h"

#include <algorithm>

namespace testing_pc {

std::string Screen::row(int r) const {
    std::string s(kCols, ' ');
    for (int c = 0; c < kCols; ++c) s[size_t(c)] = char(cells[r][c].ch);
    return s;
}

std::string Screen::row_trimmed(int r) const {
    std::string s = row(r);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string Screen::text() const {
    std::string out;
    for (int r = 0; r < kRows; ++r) {
        if (r) out += '\n';
        out += row_trimmed(r);
    }
    return out;
}

int Screen::find_row(const std::string& s) const {
    for (int r = 0; r < kRows; ++r)
        if (row(r).find(s) != std::string::npos) return r;
    return -1;
}

namespace {
// ANSI's colour order (black, red, green, yellow, blue, magenta, cyan,
// white) in the PC's (blue is bit 0, red bit 2).
constexpr uint8_t kPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
}  // namespace

uint8_t Terminal::attr() const {
    uint8_t fg = kPcColour[fg_], bg = kPcColour[bg_];
    if (reverse_) std::swap(fg, bg);
    return uint8_t(fg | (bold_ ? 0x08 : 0) | (bg << 4) | (blink_ ? 0x80 : 0));
}

void Terminal::put(uint8_t b) {
    switch (state_) {
        case State::escape:
            if (b == '[') {
                state_ = State::csi;
                nparams_ = 0;
                private_ = false;
                std::fill(params_, params_ + kMaxParams, -1);
            } else {
                state_ = State::text;  // ESC and one more byte: nothing a door sends
            }
            return;
        case State::csi:
            if (b >= '0' && b <= '9') {
                if (nparams_ == 0) nparams_ = 1;
                int& p = params_[nparams_ - 1];
                p = std::min((p < 0 ? 0 : p) * 10 + (b - '0'), 9999);
            } else if (b == ';') {
                if (nparams_ == 0) nparams_ = 1;
                if (nparams_ < kMaxParams) ++nparams_;
            } else if (b == '?' || b == '=' || b == '<' || b == '>') {
                private_ = true;
            } else if (b >= 0x40 && b <= 0x7E) {
                state_ = State::text;
                if (!private_) dispatch(b);
            } else if (b < 0x20 || b > 0x7E) {
                state_ = State::text;  // a broken sequence ends here
            }
            return;
        case State::text:
            break;
    }
    Screen& s = screen_;
    switch (b) {
        case 0x1B:
            state_ = State::escape;
            return;
        case '\r':
            s.cursor_col = 0;
            return;
        case '\n':
            line_feed();
            return;
        case '\b':
            if (s.cursor_col > 0) --s.cursor_col;
            return;
        case '\t':
            s.cursor_col = std::min((s.cursor_col / 8 + 1) * 8, Screen::kCols - 1);
            return;
        case '\a':
            ++bells_;
            return;
        case '\f':
            clear(0, 0, Screen::kRows - 1, Screen::kCols - 1);
            s.cursor_row = s.cursor_col = 0;
            return;
        default:
            break;
    }
    if (b < 0x20 || b == 0x7F) return;
    glyph(b);
}

void Terminal::glyph(uint8_t ch) {
    Screen& s = screen_;
    s.cells[s.cursor_row][s.cursor_col] = {ch, attr()};
    if (++s.cursor_col == Screen::kCols) {
        s.cursor_col = 0;
        line_feed();
    }
}

void Terminal::line_feed() {
    Screen& s = screen_;
    if (s.cursor_row < Screen::kRows - 1) {
        ++s.cursor_row;
        return;
    }
    std::copy(&s.cells[1][0], &s.cells[0][0] + Screen::kRows * Screen::kCols, &s.cells[0][0]);
    for (Screen::Cell& c : s.cells[Screen::kRows - 1]) c = {' ', attr()};
}

void Terminal::clear(int from_row, int from_col, int to_row, int to_col) {
    for (int r = from_row; r <= to_row; ++r)
        for (int c = (r == from_row ? from_col : 0);
             c <= (r == to_row ? to_col : Screen::kCols - 1); ++c)
            screen_.cells[r][c] = {' ', attr()};
}

int Terminal::param(int i, int fallback) const {
    return i < nparams_ && params_[i] >= 0 ? params_[i] : fallback;
}

void Terminal::dispatch(uint8_t final) {
    Screen& s = screen_;
    auto clamp_cursor = [&] {
        s.cursor_row = std::clamp(s.cursor_row, 0, Screen::kRows - 1);
        s.cursor_col = std::clamp(s.cursor_col, 0, Screen::kCols - 1);
    };
    const int n = std::max(param(0, 1), 1);
    switch (final) {
        case 'm':
            sgr();
            break;
        case 'H':
        case 'f':
            s.cursor_row = param(0, 1) - 1;
            s.cursor_col = param(1, 1) - 1;
            clamp_cursor();
            break;
        case 'A':
            s.cursor_row -= n;
            clamp_cursor();
            break;
        case 'B':
            s.cursor_row += n;
            clamp_cursor();
            break;
        case 'C':
            s.cursor_col += n;
            clamp_cursor();
            break;
        case 'D':
            s.cursor_col -= n;
            clamp_cursor();
            break;
        case 'J':
            switch (param(0, 0)) {
                case 0:
                    clear(s.cursor_row, s.cursor_col, Screen::kRows - 1, Screen::kCols - 1);
                    break;
                case 1:
                    clear(0, 0, s.cursor_row, s.cursor_col);
                    break;
                default:
                    // As the terminals of BBS callers do: the whole screen, and home.
                    clear(0, 0, Screen::kRows - 1, Screen::kCols - 1);
                    s.cursor_row = s.cursor_col = 0;
                    break;
            }
            break;
        case 'K':
            switch (param(0, 0)) {
                case 0:
                    clear(s.cursor_row, s.cursor_col, s.cursor_row, Screen::kCols - 1);
                    break;
                case 1:
                    clear(s.cursor_row, 0, s.cursor_row, s.cursor_col);
                    break;
                default:
                    clear(s.cursor_row, 0, s.cursor_row, Screen::kCols - 1);
                    break;
            }
            break;
        case 's':
            saved_row_ = s.cursor_row;
            saved_col_ = s.cursor_col;
            break;
        case 'u':
            s.cursor_row = saved_row_;
            s.cursor_col = saved_col_;
            break;
        default:
            break;  // what a terminal does not know, it ignores
    }
}

void Terminal::sgr() {
    if (nparams_ == 0) nparams_ = 1;  // ESC[m is ESC[0m
    for (int i = 0; i < nparams_; ++i) {
        int p = param(i, 0);
        if (p == 0) {
            fg_ = 7;
            bg_ = 0;
            bold_ = blink_ = reverse_ = false;
        } else if (p == 1) {
            bold_ = true;
        } else if (p == 22) {
            bold_ = false;
        } else if (p == 5) {
            blink_ = true;
        } else if (p == 25) {
            blink_ = false;
        } else if (p == 7) {
            reverse_ = true;
        } else if (p == 27) {
            reverse_ = false;
        } else if (p >= 30 && p <= 37) {
            fg_ = uint8_t(p - 30);
        } else if (p == 39) {
            fg_ = 7;
        } else if (p >= 40 && p <= 47) {
            bg_ = uint8_t(p - 40);
        } else if (p == 49) {
            bg_ = 0;
        }
    }
}

}  // namespace testing_pc
