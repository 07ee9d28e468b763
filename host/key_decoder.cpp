#include "host/key_decoder.h"

#include "host/cp437.h"

namespace host {

namespace {

constexpr uint16_t kEsc = 0x011B;
constexpr size_t kMaxParams = 24;  // no key sequence is longer; a longer one is noise

// PC scan codes of the keys that make ASCII 00h-60h. The lower-case letters and
// { | } share the keys of their upper-case partners 20h below; ~ shares `.
// clang-format off
constexpr uint8_t kScan[0x61] = {
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x0E, 0x0F, 0x24, 0x25, 0x26, 0x1C, 0x31, 0x18,  // Ctrl with @, A-O
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x01, 0x2B, 0x1B, 0x07, 0x0C,  // Ctrl with P-Z, [ \ ] 6 -
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28, 0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,  // ' ' to '/'
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,  // 0 to ?
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // @ to O
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,  // P to _
    0x29,  // `
};
// clang-format on

uint8_t scan_of(uint8_t c) {
    if (c <= 0x60) return kScan[c];
    return c == '~' ? kScan[uint8_t('`')] : kScan[c - 0x20];
}

enum Key { Up, Down, Left, Right, Home, End, PgUp, PgDn, Ins, Del, F1 };  // F1..F12 follow F1
enum Mod { Plain, Shift, Ctrl, Alt };

// Key words by key and modifier; the enhanced keyboard's codes where the
// original one had none (Ctrl-Up, Alt with the grey keys, F11, F12).
constexpr uint16_t kKeys[F1 + 12][4] = {
    {0x4800, 0x4800, 0x8D00, 0x9800},  // Up
    {0x5000, 0x5000, 0x9100, 0xA000},  // Down
    {0x4B00, 0x4B00, 0x7300, 0x9B00},  // Left
    {0x4D00, 0x4D00, 0x7400, 0x9D00},  // Right
    {0x4700, 0x4700, 0x7700, 0x9700},  // Home
    {0x4F00, 0x4F00, 0x7500, 0x9F00},  // End
    {0x4900, 0x4900, 0x8400, 0x9900},  // PgUp
    {0x5100, 0x5100, 0x7600, 0xA100},  // PgDn
    {0x5200, 0x5200, 0x9200, 0xA200},  // Ins
    {0x5300, 0x5300, 0x9300, 0xA300},  // Del
    {0x3B00, 0x5400, 0x5E00, 0x6800},  // F1
    {0x3C00, 0x5500, 0x5F00, 0x6900}, {0x3D00, 0x5600, 0x6000, 0x6A00},
    {0x3E00, 0x5700, 0x6100, 0x6B00}, {0x3F00, 0x5800, 0x6200, 0x6C00},
    {0x4000, 0x5900, 0x6300, 0x6D00}, {0x4100, 0x5A00, 0x6400, 0x6E00},
    {0x4200, 0x5B00, 0x6500, 0x6F00}, {0x4300, 0x5C00, 0x6600, 0x7000},
    {0x4400, 0x5D00, 0x6700, 0x7100},  // F10
    {0x8500, 0x8700, 0x8900, 0x8B00},  // F11
    {0x8600, 0x8800, 0x8A00, 0x8C00},  // F12
};

// xterm's modifier parameter: 1 + (1 shift, 2 alt, 4 ctrl, 8 meta).
Mod xterm_mod(int m) {
    if (m < 2) return Plain;
    int bits = m - 1;
    if (bits & (2 | 8)) return Alt;
    if (bits & 4) return Ctrl;
    if (bits & 1) return Shift;
    return Plain;
}

void emit(std::vector<uint16_t>& out, int key, Mod mod) {
    out.push_back(kKeys[key][mod]);
}

// Parameters of a sequence: numbers separated by ';' (sub-parameters after
// ':' are ignored). Missing numbers are 0.
std::vector<int> numbers(const std::string& s) {
    std::vector<int> v(1, 0);
    bool sub = false;
    for (char c : s) {
        if (c == ';') {
            v.push_back(0);
            sub = false;
        } else if (c == ':') {
            sub = true;
        } else if (c >= '0' && c <= '9' && !sub) {
            if (v.back() < 100000) v.back() = v.back() * 10 + (c - '0');
        }
    }
    return v;
}

// A key reported by its character and modifiers (CSI u, xterm's
// modifyOtherKeys): what the PC gives for that character with those keys.
void other_key(int code, int modparam, std::vector<uint16_t>& out) {
    Mod mod = xterm_mod(modparam);
    if (code <= 0) return;
    if (code >= 0x80) {
        int b = unicode_to_cp437(char32_t(code));
        if (b > 0) out.push_back(uint16_t(b));
        return;
    }
    uint8_t c = uint8_t(code);
    if (mod == Alt) {
        if (uint16_t k = alt_key(c)) out.push_back(k);
        return;
    }
    if (mod == Ctrl) {
        if (c == 0x0D)
            out.push_back(0x1C0A);
        else if (c == 0x08 || c == 0x7F)
            out.push_back(0x0E7F);
        else if ((c >= '@' && c <= '_') || (c >= 'a' && c <= 'z'))
            out.push_back(ascii_key(c & 0x1F));
        else
            out.push_back(ascii_key(c));
        return;
    }
    if (mod == Shift && c == 0x09) {
        out.push_back(0x0F00);
        return;
    }
    out.push_back(ascii_key(c));
}

// Number of a "CSI n ~" key, as one of ours; -1 if it is not a key.
int tilde_key(int n) {
    switch (n) {
        case 1:
        case 7:
            return Home;
        case 2:
            return Ins;
        case 3:
            return Del;
        case 4:
        case 8:
            return End;
        case 5:
            return PgUp;
        case 6:
            return PgDn;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
            return F1 + (n - 11);
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
            return F1 + 5 + (n - 17);
        case 23:
        case 24:
            return F1 + 10 + (n - 23);
        default:
            return -1;
    }
}

}  // namespace

uint16_t ascii_key(uint8_t c) {
    switch (c) {
        case 0x00:
            return 0x0300;  // Ctrl-@ is an extended key on the PC
        case 0x08:
        case 0x7F:
            return 0x0E08;  // terminals send either for Backspace
        case 0x09:
            return 0x0F09;
        case 0x0D:
            return 0x1C0D;
        case 0x1B:
            return kEsc;
        default:
            break;
    }
    if (c > 0x7F) return c;
    return uint16_t(scan_of(c) << 8 | c);
}

uint16_t alt_key(uint8_t c) {
    if (c >= 0x21 && c < 0x7F) {
        uint8_t scan = scan_of(c);
        // The top row's Alt codes moved to 78h-83h to stay clear of the others.
        if (scan >= 0x02 && scan <= 0x0D) return uint16_t((scan + 0x76) << 8);
        return uint16_t(scan << 8);
    }
    switch (c) {
        case ' ':
            return 0x3920;
        case 0x08:
        case 0x7F:
            return 0x0E00;
        case 0x09:
            return 0xA500;
        case 0x0D:
            return 0x1C00;
        default:
            return 0;
    }
}

void KeyDecoder::reset() {
    state_ = State::Ground;
    params_.clear();
    overflow_ = false;
    utf8_left_ = 0;
}

uint64_t KeyDecoder::deadline_ns() const {
    if (state_ == State::Ground) return kNever;
    if (started_ns_ > kNever - esc_timeout_ns_) return kNever;
    return started_ns_ + esc_timeout_ns_;
}

void KeyDecoder::feed(const uint8_t* data, size_t n, uint64_t now_ns, std::vector<uint16_t>& out) {
    // What was held has waited too long: bytes arriving now are not its rest.
    expire(now_ns, out);
    now_ns_ = now_ns;
    for (size_t i = 0; i < n; ++i) byte(data[i], out);
}

void KeyDecoder::expire(uint64_t now_ns, std::vector<uint16_t>& out) {
    if (state_ == State::Ground || now_ns < deadline_ns()) return;
    switch (state_) {
        case State::Esc:
            out.push_back(kEsc);
            break;
        // ESC [ and ESC O alone are Alt-[ and Alt-O.
        case State::Csi:
            if (params_.empty()) out.push_back(alt_key('['));
            break;
        case State::Ss3:
            if (params_.empty()) out.push_back(alt_key('O'));
            break;
        default:
            break;
    }
    reset();
}

void KeyDecoder::byte(uint8_t b, std::vector<uint16_t>& out) {
    switch (state_) {
        case State::Ground:
            if (b == 0x1B) {
                state_ = State::Esc;
                started_ns_ = now_ns_;
            } else if (b < 0x80) {
                out.push_back(ascii_key(b));
            } else if (b >= 0xC2 && b <= 0xF4) {
                utf8_len_ = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
                utf8_left_ = utf8_len_ - 1;
                utf8_code_ = b & (b < 0xE0 ? 0x1F : b < 0xF0 ? 0x0F : 0x07);
                state_ = State::Utf8;
                started_ns_ = now_ns_;
            }
            // Other bytes above 7Fh cannot start a character: dropped.
            return;

        case State::Utf8:
            if ((b & 0xC0) != 0x80) {
                reset();
                byte(b, out);
                return;
            }
            utf8_code_ = (utf8_code_ << 6) | (b & 0x3F);
            if (--utf8_left_ == 0) {
                finish_utf8(out);
                reset();
            }
            return;

        case State::Esc:
            if (b == '[') {
                state_ = State::Csi;
            } else if (b == 'O') {
                state_ = State::Ss3;
            } else if (b == 0x1B) {
                out.push_back(kEsc);  // Esc pressed twice; the second may start a sequence
                started_ns_ = now_ns_;
            } else if (uint16_t k = alt_key(b)) {
                out.push_back(k);
                reset();
            } else {
                out.push_back(kEsc);
                reset();
                byte(b, out);
            }
            return;

        case State::Csi:
        case State::Ss3:
            if (state_ == State::Csi && b == '[' && params_.empty() && !overflow_) {
                state_ = State::LinuxF;
                return;
            }
            if (b >= 0x20 && b <= 0x3F && b != '$') {
                if (params_.size() < kMaxParams)
                    params_.push_back(char(b));
                else
                    overflow_ = true;
                return;
            }
            if ((b >= 0x40 && b <= 0x7E) || b == '$') {
                bool drop = overflow_;
                State s = state_;
                if (!drop) {
                    if (s == State::Csi)
                        finish_csi(b, out);
                    else
                        finish_ss3(b, out);
                }
                reset();
                return;
            }
            // A control byte or a byte above 7Eh breaks the sequence off.
            reset();
            byte(b, out);
            return;

        case State::LinuxF:
            reset();
            if (b >= 'A' && b <= 'E')
                emit(out, F1 + (b - 'A'), Plain);
            else if (b < 0x20 || b >= 0x7F)
                byte(b, out);
            return;
    }
}

void KeyDecoder::finish_utf8(std::vector<uint16_t>& out) {
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (utf8_code_ < kMin[utf8_len_] || utf8_code_ > 0x10FFFF) return;  // overlong or too large
    int b = unicode_to_cp437(utf8_code_);
    if (b > 0) out.push_back(uint16_t(b));
}

void KeyDecoder::finish_csi(uint8_t final, std::vector<uint16_t>& out) {
    // Private markers and intermediates belong to reports and mouse events,
    // which we never ask the terminal for.
    for (char c : params_)
        if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return;
    std::vector<int> p = numbers(params_);
    const bool has_params = !params_.empty();
    int modparam = p.size() >= 2 ? p[1] : (has_params && p[0] > 1 ? p[0] : 1);

    switch (final) {
        case 'A':
            emit(out, Up, xterm_mod(modparam));
            return;
        case 'B':
            emit(out, Down, xterm_mod(modparam));
            return;
        case 'C':
            emit(out, Right, xterm_mod(modparam));
            return;
        case 'D':
            emit(out, Left, xterm_mod(modparam));
            return;
        case 'H':
            emit(out, Home, xterm_mod(modparam));
            return;
        case 'F':
            emit(out, End, xterm_mod(modparam));
            return;
        case 'P':
        case 'Q':
        case 'R':
        case 'S':
            emit(out, F1 + (final - 'P'), xterm_mod(modparam));
            return;
        case 'Z':
            out.push_back(0x0F00);
            return;  // Shift-Tab
        // rxvt: shifted cursor keys
        case 'a':
            emit(out, Up, Shift);
            return;
        case 'b':
            emit(out, Down, Shift);
            return;
        case 'c':
            emit(out, Right, Shift);
            return;
        case 'd':
            emit(out, Left, Shift);
            return;
        case 'u':
            other_key(p[0], p.size() >= 2 ? p[1] : 1, out);
            return;
        case '~':
        case '^':
        case '$':
        case '@': {
            if (p[0] == 27 && final == '~' && p.size() >= 3) {
                other_key(p[2], p[1], out);
                return;
            }
            int key = tilde_key(p[0]);
            if (key < 0) return;
            Mod mod = xterm_mod(p.size() >= 2 ? p[1] : 1);
            if (final == '^' || final == '@') mod = Ctrl;  // rxvt: Ctrl, Ctrl-Shift
            if (final == '$') mod = Shift;
            emit(out, key, mod);
            return;
        }
        default:
            return;  // focus reports, keypad 5 and the like
    }
}

void KeyDecoder::finish_ss3(uint8_t final, std::vector<uint16_t>& out) {
    for (char c : params_)
        if (!((c >= '0' && c <= '9') || c == ';')) return;
    std::vector<int> p = numbers(params_);
    Mod mod = xterm_mod(p.size() >= 2 ? p[1] : p[0]);
    switch (final) {
        case 'A':
            emit(out, Up, mod);
            return;
        case 'B':
            emit(out, Down, mod);
            return;
        case 'C':
            emit(out, Right, mod);
            return;
        case 'D':
            emit(out, Left, mod);
            return;
        case 'H':
            emit(out, Home, mod);
            return;
        case 'F':
            emit(out, End, mod);
            return;
        case 'P':
        case 'Q':
        case 'R':
        case 'S':
            emit(out, F1 + (final - 'P'), mod);
            return;
        // rxvt: Ctrl with the cursor keys
        case 'a':
            emit(out, Up, Ctrl);
            return;
        case 'b':
            emit(out, Down, Ctrl);
            return;
        case 'c':
            emit(out, Right, Ctrl);
            return;
        case 'd':
            emit(out, Left, Ctrl);
            return;
        // The keypad in application mode.
        case 'M':
            out.push_back(0x1C0D);
            return;
        case 'j':
            out.push_back(0x372A);
            return;
        case 'k':
            out.push_back(0x4E2B);
            return;
        case 'm':
            out.push_back(0x4A2D);
            return;
        case 'n':
            out.push_back(0x532E);
            return;
        case 'o':
            out.push_back(0x352F);
            return;
        case 'X':
            out.push_back(ascii_key('='));
            return;
        default:
            if (final >= 'p' && final <= 'y') {
                static constexpr uint8_t kPad[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B,
                                                     0x4C, 0x4D, 0x47, 0x48, 0x49};
                int d = final - 'p';
                out.push_back(uint16_t(kPad[d] << 8 | ('0' + d)));
            }
            return;
    }
}

}  // namespace host
