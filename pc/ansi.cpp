#include "pc/ansi.h"

#include <algorithm>
#include <utility>

#include "pc/machine.h"
#include "pc/video.h"

namespace pc {

namespace {
// ANSI colour numbers (black red green yellow blue magenta cyan white) as PC colours.
constexpr uint8_t kPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr uint8_t kEsc = 0x1B, kCan = 0x18, kSub = 0x1A;
constexpr int kParamLimit = 9999;
}  // namespace

Ansi::Ansi(Machine& m) : m_(m), video_(m.video()) {}

uint8_t Ansi::rendition_attr() const {
    uint8_t fg = kPcColour[fg_], bg = kPcColour[bg_];
    if (reverse_) std::swap(fg, bg);
    uint8_t a = uint8_t(bg << 4 | (blink_ ? 0x80 : 0));
    if (concealed_) return uint8_t(a | bg);  // no intensity: it would show the text
    return uint8_t(a | fg | (bold_ ? 0x08 : 0));
}

void Ansi::sequence_or_control(uint8_t ch) {
    // Inside a sequence most bytes are its parameters: tested first.
    if (state_ == State::csi) [[likely]]
        return csi_byte(ch);
    switch (state_) {
        case State::text:
            if (ch == kEsc)
                state_ = State::escape;
            else
                control(m_, ch);  // below 20h: put() took the rest
            return;
        case State::escape:
        case State::escape_intermediate:
            if (ch == kEsc) {
                state_ = State::escape;
            } else if (ch == '[' && state_ == State::escape) {
                state_ = State::csi;
                std::fill(std::begin(params_), std::end(params_), 0);
                nparams_ = 1;
                param_ = params_;
                started_ = false;
                private_ = 0;
                odd_ = false;
            } else if (ch < 0x20) {
                // A control character breaks the sequence off and still acts.
                state_ = State::text;
                if (ch != kCan && ch != kSub) control(m_, ch);
            } else if (ch >= 0x80) {
                state_ = State::text;
                glyph(ch);
            } else if (ch < 0x30) {
                state_ = State::escape_intermediate;
            } else if (ch != 0x7F) {
                state_ = State::text;  // ESC x: nothing this console does
            }
            return;
        case State::csi:
            return;  // taken above
    }
}

void Ansi::csi_byte(uint8_t ch) {
    if (unsigned(ch - '0') <= 9) {
        // Most of a sequence: its digits. Beyond kMaxParams they go to the
        // spare slot; the limit keeps a runaway number in range.
        started_ = true;
        *param_ = std::min(*param_ * 10 + (ch - '0'), kParamLimit);
        return;
    }
    if (ch == ';') {
        started_ = true;
        if (nparams_ <= kMaxParams) {
            ++nparams_;
            ++param_;
        }
        return;
    }
    if (ch == kEsc) {
        state_ = State::escape;
        return;
    }
    if (ch < 0x20) {
        state_ = State::text;
        if (ch != kCan && ch != kSub) control(m_, ch);
        return;
    }
    if (ch >= 0x80) {
        state_ = State::text;
        glyph(ch);
        return;
    }
    if (ch == 0x7F) return;
    bool first = !started_;
    started_ = true;
    if (ch >= '<' && ch <= '?') {
        if (first)
            private_ = ch;
        else
            odd_ = true;
    } else if (ch < 0x40) {
        odd_ = true;  // intermediates or ':' sub-parameters
    } else {
        state_ = State::text;
        if (odd_) return;
        // The colour changes, most sequences by far, need none of dispatch().
        if (ch == 'm' && !private_) return sgr();
        dispatch(ch);
    }
}

int Ansi::param(int i, int fallback) const {
    if (i >= std::min(nparams_, kMaxParams) || params_[i] == 0) return fallback;
    return params_[i];
}

void Ansi::dispatch(uint8_t final) {
    if (private_) {
        if ((final == 'h' || final == 'l') && (private_ == '?' || private_ == '=')) {
            for (int i = 0; i < std::min(nparams_, kMaxParams); ++i)
                if (params_[i] == 7) wrap_ = final == 'h';
        }
        return;
    }
    int row, col;
    switch (final) {  // 'm' is csi_byte()'s
        case 'H':
        case 'f':
            move(std::clamp(param(0, 1), 1, Video::kRows) - 1,
                 std::clamp(param(1, 1), 1, Video::kCols) - 1);
            break;
        case 'A':
        case 'B':
        case 'C':
        case 'D': {
            int n = param(0, 1);
            cursor(row, col);
            if (final == 'A') row = std::max(row - n, 0);
            if (final == 'B') row = std::min(row + n, Video::kRows - 1);
            if (final == 'C') col = std::min(col + n, Video::kCols - 1);
            if (final == 'D') col = std::max(col - n, 0);
            move(row, col);
            break;
        }
        case 's':
            cursor(saved_row_, saved_col_);
            break;
        case 'u':
            move(saved_row_, saved_col_);
            break;
        case 'J':
            if (param(0, 0) == 2) {
                Regs r;
                r.ax = 0x0600;
                r.bh = attr();
                r.dh = Video::kRows - 1;
                r.dl = Video::kCols - 1;
                bios(m_, r);
                move(0, 0);
            }
            break;
        case 'K':
            if (param(0, 0) == 0) {
                cursor(row, col);
                Regs r;
                r.ah = 0x09;
                r.al = ' ';
                r.bl = attr();
                r.cx = uint16_t(Video::kCols - col);
                bios(m_, r);
            }
            break;
        default:
            break;
    }
}

void Ansi::sgr() {
    int n = std::clamp(nparams_, 1, kMaxParams);
    for (int i = 0; i < n; ++i) {
        int p = params_[i];
        if (p >= 30 && p <= 37)
            fg_ = uint8_t(p - 30);
        else if (p >= 40 && p <= 47)
            bg_ = uint8_t(p - 40);
        else if (p == 0) {
            fg_ = 7;
            bg_ = 0;
            bold_ = blink_ = reverse_ = concealed_ = false;
        } else if (p == 1)
            bold_ = true;
        else if (p == 5)
            blink_ = true;
        else if (p == 7)
            reverse_ = true;
        else if (p == 8)
            concealed_ = true;
        else if (p == 22)
            bold_ = false;
        else if (p == 25)
            blink_ = false;
        else if (p == 27)
            reverse_ = false;
        else if (p == 28)
            concealed_ = false;
        else if (p == 39)
            fg_ = 7;
        else if (p == 49)
            bg_ = 0;
    }
    attr_ = rendition_attr();
}

void Ansi::glyph(uint8_t ch) {
    Machine& m = m_;
    uint16_t dx = video_.cursor_dx();
    // Where the cursor goes next is worked out before the cell is drawn, so
    // that it is all the call has to keep: the next column's DH:DL, or at
    // the last column a line end (wrap on) or nothing (wrap off).
    int next = (dx & 0xFF) < Video::kCols - 1 ? dx + 1 : wrap_ ? kLineEnd : kStay;
    Regs r;
    r.ah = 0x09;
    r.al = ch;
    r.bl = attr_;
    r.cx = 1;
    bios(m, r);
    if (next >= 0) [[likely]] {
        // The same registers again, each set as a fresh call would have
        // them: a hook sees what it would see.
        r.ax = 0x0200;
        r.bx = 0;
        r.cx = 0;
        r.dx = uint16_t(next);
        bios(m, r);
    } else if (next == kLineEnd) {
        line_end(m);
    }
    // Without wrap the cursor stays on the last column and the next glyph overwrites it.
}

void Ansi::line_end(Machine& m) {
    control(m, '\r');
    control(m, '\n');
}

void Ansi::bios(Machine& m, Regs& r) {
    // The driver runs inside INT 21h, whose INT left the interrupt flag
    // clear: its own INT 10h then changes no flag and no interrupt can be
    // taken at it, so it is a call through the vector; the devices move at
    // the safe point of the next INT 21h. Only a caller that reaches the
    // driver with the flag set gets the full INT.
    if (m.iflag()) [[unlikely]]
        return m.int86(0x10, r);
    m.vector(0x10)(r);
    m.cli();  // IRET: a handler that set the flag leaves it as it found it
}

void Ansi::control(Machine& m, uint8_t ch) {
    Regs r;
    r.ah = 0x0E;
    r.al = ch;
    bios(m, r);
}

void Ansi::cursor(int& row, int& col) {
    // The BIOS keeps the cursor in its data area, and a console driver reads
    // it there rather than asking INT 10h 03h: a call a glyph saved, and never
    // a stale copy, whoever moved the cursor last (a program's own INT 10h
    // 02h, or a hook that sent one of the driver's moves elsewhere).
    row = video_.cursor_row();
    col = video_.cursor_col();
}

void Ansi::move(int row, int col) {
    Regs r;
    r.ah = 0x02;
    r.dh = uint8_t(row);
    r.dl = uint8_t(col);
    bios(m_, r);
}

}  // namespace pc
