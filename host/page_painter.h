// Draws the door's 80x25 page on an ANSI terminal, or into a recording of
// one: the bytes that turn what was drawn last into the page as it is now
// (the whole page the first time), with the 16 PC colours and blink as SGR
// attributes and the code page 437 glyphs in the terminal's encoding.
// `tarnwell attach` and the session recorder draw through it.
#pragma once

#include <string>

#include "host/attach_protocol.h"

namespace host {

class PagePainter {
   public:
    enum class Glyphs {
        utf8,    // always UTF-8 (a recording)
        locale,  // the locale's encoding; a glyph it cannot show becomes its nearest ASCII
    };
    explicit PagePainter(Glyphs glyphs) : glyphs_(glyphs) {}

    // Only this much of the page is drawn (a smaller terminal).
    void set_view(int rows, int cols);
    // The next paint() draws everything, as on a terminal that was cleared.
    void invalidate() { have_drawn_ = false; }
    std::string paint(const attach::Page& page);

    // The bytes for one glyph as the terminal shows it.
    std::string glyph(uint8_t ch) const;

   private:
    void sgr(std::string& out, uint8_t attr);

    Glyphs glyphs_;
    int rows_ = attach::kRows, cols_ = attach::kCols;
    bool have_drawn_ = false;
    attach::Page drawn_;
    int pen_attr_ = -1;
    bool cursor_shown_ = false;
};

// The plain ASCII character nearest to a code page 437 glyph: box drawing as
// + - |, shades and blocks as #, accented letters as their letter.
char ascii_for_glyph(uint8_t ch);

}  // namespace host
