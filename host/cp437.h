// The PC's character set (code page 437) as Unicode, for drawing the text
// page on a terminal and for taking typed characters back.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// The glyph the PC shows for byte `b`, control bytes included (01h is a
// smiling face, 7Fh a house); 00h shows as a blank.
char32_t cp437_to_unicode(uint8_t b);

// The glyph of byte `b` in UTF-8.
std::string glyph_utf8(uint8_t b);

// The byte whose glyph is `c`, or -1 when the page has no such glyph.
int unicode_to_cp437(char32_t c);

}  // namespace host
