// A look at the console on a real terminal: coloured text through DOS and the
// ANSI driver and straight through the BIOS, the glyphs of the character set,
// and the key word of every key typed. F5 runs the command interpreter (the
// terminal is handed over and taken back); Esc ends it.
#include <cstdio>
#include <cstring>

#include "host/boot.h"
#include "pc/dos.h"
#include "pc/machine.h"
#include "pc/pc.h"

namespace {

void dos_puts(const char* s) {
    for (; *s; ++s) {
        Regs r;
        r.ah = 0x02;
        r.dl = uint8_t(*s);
        int86(0x21, r);
    }
}

void bios_at(int row, int col) {
    Regs r;
    r.ah = 0x02;
    r.bh = 0;
    r.dh = uint8_t(row);
    r.dl = uint8_t(col);
    int86(0x10, r);
}

// Characters with an attribute, BIOS 09h one cell at a time.
void bios_put(int row, int col, const uint8_t* text, size_t n, uint8_t attr) {
    for (size_t i = 0; i < n; ++i) {
        bios_at(row, col + int(i));
        Regs r;
        r.ah = 0x09;
        r.al = text[i];
        r.bh = 0;
        r.bl = attr;
        r.cx = 1;
        int86(0x10, r);
    }
}

const char* key_name(uint16_t w) {
    static const struct {
        uint16_t word;
        const char* name;
    } names[] = {{0x3B00, "F1"},    {0x3C00, "F2"},   {0x3D00, "F3"},    {0x3E00, "F4"},
                 {0x3F00, "F5"},    {0x4000, "F6"},   {0x4100, "F7"},    {0x4200, "F8"},
                 {0x4300, "F9"},    {0x4400, "F10"},  {0x2300, "Alt-H"}, {0x3100, "Alt-N"},
                 {0x2D00, "Alt-X"}, {0x4800, "Up"},   {0x5000, "Down"},  {0x4B00, "Left"},
                 {0x4D00, "Right"}, {0x4700, "Home"}, {0x4F00, "End"},   {0x4900, "PgUp"},
                 {0x5100, "PgDn"},  {0x5200, "Ins"},  {0x5300, "Del"},   {0x1C0D, "Enter"},
                 {0x0E08, "BS"},    {0x0F09, "Tab"},  {0x011B, "Esc"},   {0x2E03, "Ctrl-C"}};
    for (auto& n : names)
        if (n.word == w) return n.name;
    return "";
}

}  // namespace

int main() {
    host::boot();

    dos_puts(
        "\x1b[2J\x1b[1;33;44m Tarnwell console check \x1b[0m  "
        "\x1b[1;37mDOS and ANSI:\x1b[0m \x1b[31mred \x1b[1;32mgreen \x1b[0;36mcyan "
        "\x1b[5;35mblinking\x1b[0m\r\n");

    // Every attribute of one character: foreground across, background down.
    const uint8_t block[] = {' ', 'A', 'b', ' '};
    for (int bg = 0; bg < 8; ++bg)
        for (int fg = 0; fg < 16; ++fg)
            bios_put(2 + bg, 2 + fg * 4, block, 4, uint8_t(bg << 4 | fg));

    uint8_t glyphs[32];
    for (int i = 0; i < 32; ++i) glyphs[i] = uint8_t(i);
    glyphs[0] = 0x7F;
    bios_put(11, 2, glyphs, 32, 0x0F);
    for (int part = 0; part < 4; ++part) {
        for (int i = 0; i < 32; ++i) glyphs[i] = uint8_t(0x80 + part * 32 + i);
        bios_put(12 + part, 2, glyphs, 32, part == 1 || part == 2 ? 0x1E : 0x0A);
    }
    const uint8_t box[] = {0xC9, 0xCD, 0xCD, 0xCD, 0xBB, ' ',  0xDA, 0xC4, 0xBF, ' ', 0xDB,
                           0xB2, 0xB1, 0xB0, ' ',  0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    bios_put(17, 2, box, sizeof box, 0x4F);
    const uint8_t blink[] = {'b', 'l', 'i', 'n', 'k'};
    bios_put(17, 30, blink, 5, 0x8E);

    bios_at(19, 0);
    dos_puts(
        "\x1b[0;37mType keys; \x1b[1mF5\x1b[0;37m runs a shell, \x1b[1mEsc\x1b[0;37m ends.\r\n");

    char line[96];
    for (int n = 1;; ++n) {
        Regs r;
        r.ah = 0x00;
        int86(0x16, r);
        uint16_t w = r.ax;
        snprintf(line, sizeof line, "\x1b[21;1H\x1b[K\x1b[1;33mkey %d: %04X\x1b[0;37m  %s", n, w,
                 key_name(w));
        if (w & 0xFF && (w & 0xFF) >= 0x20) {
            size_t len = strlen(line);
            snprintf(line + len, sizeof line - len, " '%c'", char(w & 0xFF));
        }
        dos_puts(line);
        if (w == 0x011B) break;
        if (w == 0x3F00) {
            const char* comspec = pc::machine().dos().getenv("COMSPEC");
            if (!comspec) continue;
            Regs x;
            x.ah = 0x4B;
            x.al = 0x00;
            x.ds_dx = const_cast<char*>(comspec);
            int86(0x21, x);
            snprintf(line, sizeof line, "\x1b[22;1H\x1b[K\x1b[0;36mback from %s%s", comspec,
                     x.carry ? " (it did not start)" : "");
            dos_puts(line);
        }
    }
    dos_puts("\x1b[23;1H\x1b[0mbye\r\n");
    exit_process(0);
}
