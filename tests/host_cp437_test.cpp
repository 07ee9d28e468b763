#include <gtest/gtest.h>

#include <set>

#include "host/cp437.h"

namespace {

TEST(HostCp437, GlyphsOfTheWholePage) {
    struct {
        uint8_t b;
        char32_t c;
    } const table[] = {{0x01, U'☺'}, {0x02, U'☻'}, {0x0A, U'◙'}, {0x1A, U'→'},     {0x1F, U'▼'},
                       {0x20, U' '}, {0x41, U'A'}, {0x7E, U'~'}, {0x7F, U'⌂'},     {0x80, U'Ç'},
                       {0xB0, U'░'}, {0xB3, U'│'}, {0xC4, U'─'}, {0xC9, U'╔'},     {0xDB, U'█'},
                       {0xE1, U'ß'}, {0xE6, U'µ'}, {0xFE, U'■'}, {0xFF, U'\u00A0'}};
    for (auto& t : table)
        EXPECT_EQ(uint32_t(host::cp437_to_unicode(t.b)), uint32_t(t.c)) << int(t.b);
}

TEST(HostCp437, NoControlCharacterReachesTheTerminal) {
    std::set<char32_t> seen;
    for (int b = 1; b < 256; ++b) {
        char32_t c = host::cp437_to_unicode(uint8_t(b));
        EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c < 0xA0)) << b;
        EXPECT_TRUE(seen.insert(c).second) << "glyph of " << b << " used twice";
    }
    EXPECT_EQ(host::cp437_to_unicode(0), U' ');
}

TEST(HostCp437, EveryGlyphMapsBackToItsByte) {
    for (int b = 1; b < 256; ++b)
        EXPECT_EQ(host::unicode_to_cp437(host::cp437_to_unicode(uint8_t(b))), b) << b;
    EXPECT_EQ(host::unicode_to_cp437(U'€'), -1);
    EXPECT_EQ(host::unicode_to_cp437(U'ł'), -1);
}

}  // namespace
