#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/key_decoder.h"

namespace {

using host::KeyDecoder;

constexpr uint64_t kMs = 1'000'000;

std::vector<uint16_t> decode_all(const std::string& bytes) {
    KeyDecoder d;
    std::vector<uint16_t> out;
    d.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, out);
    d.expire(1000 * kMs, out);
    return out;
}

struct Case {
    const char* name;
    std::string bytes;
    std::vector<uint16_t> keys;
};

std::string show(const std::vector<uint16_t>& v) {
    std::string s;
    char buf[8];
    for (uint16_t w : v) {
        snprintf(buf, sizeof buf, "%04X ", w);
        s += buf;
    }
    return s;
}

const Case kCases[] = {
    // Plain and control characters with their scan codes.
    {"letters", "aZ", {0x1E61, 0x2C5A}},
    {"digits and symbols", "1!=+ ", {0x0231, 0x0221, 0x0D3D, 0x0D2B, 0x3920}},
    {"punctuation",
     "[\\]`~;'\",./",
     {0x1A5B, 0x2B5C, 0x1B5D, 0x2960, 0x297E, 0x273B, 0x2827, 0x2822, 0x332C, 0x342E, 0x352F}},
    {"enter", "\r", {0x1C0D}},
    {"backspace as DEL", "\x7f", {0x0E08}},
    {"backspace as BS", "\b", {0x0E08}},
    {"tab", "\t", {0x0F09}},
    {"ctrl-c", "\x03", {0x2E03}},
    {"ctrl-a and ctrl-z", "\x01\x1a", {0x1E01, 0x2C1A}},
    {"ctrl-j", "\n", {0x240A}},
    {"ctrl-backslash and ctrl-rbracket", "\x1c\x1d", {0x2B1C, 0x1B1D}},
    {"ctrl-@", std::string(1, '\0'), {0x0300}},
    // Function keys, every common form.
    {"xterm F1-F4", "\x1bOP\x1bOQ\x1bOR\x1bOS", {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
    {"vt F1-F4", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~", {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
    {"linux F1-F5",
     "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E",
     {0x3B00, 0x3C00, 0x3D00, 0x3E00, 0x3F00}},
    {"F5-F10",
     "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~",
     {0x3F00, 0x4000, 0x4100, 0x4200, 0x4300, 0x4400}},
    {"F11 F12", "\x1b[23~\x1b[24~", {0x8500, 0x8600}},
    {"shift-F1 ctrl-F5 alt-F10", "\x1b[1;2P\x1b[15;5~\x1b[21;3~", {0x5400, 0x6200, 0x7100}},
    {"ss3 with modifier", "\x1bO5P\x1bO2Q", {0x5E00, 0x5500}},
    {"rxvt ctrl-F3 shift-F4", "\x1b[13^\x1b[14$", {0x6000, 0x5700}},
    // Cursor and editing keys.
    {"arrows csi", "\x1b[A\x1b[B\x1b[D\x1b[C", {0x4800, 0x5000, 0x4B00, 0x4D00}},
    {"arrows ss3", "\x1bOA\x1bOB\x1bOD\x1bOC", {0x4800, 0x5000, 0x4B00, 0x4D00}},
    {"home end xterm", "\x1b[H\x1b[F\x1bOH\x1bOF", {0x4700, 0x4F00, 0x4700, 0x4F00}},
    {"home end vt/screen", "\x1b[1~\x1b[4~", {0x4700, 0x4F00}},
    {"home end rxvt", "\x1b[7~\x1b[8~", {0x4700, 0x4F00}},
    {"ins del pgup pgdn", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {0x5200, 0x5300, 0x4900, 0x5100}},
    {"ctrl arrows xterm", "\x1b[1;5D\x1b[1;5C\x1b[1;5A", {0x7300, 0x7400, 0x8D00}},
    {"ctrl arrows rxvt", "\x1bOd\x1bOc", {0x7300, 0x7400}},
    {"shift arrows rxvt", "\x1b[a", {0x4800}},
    {"alt arrows", "\x1b[1;3A\x1b[1;9B", {0x9800, 0xA000}},
    {"ctrl home, ctrl pgup", "\x1b[1;5H\x1b[5;5~", {0x7700, 0x8400}},
    {"shift-tab", "\x1b[Z", {0x0F00}},
    {"keypad application mode", "\x1bOM\x1bOp\x1bOy\x1bOk", {0x1C0D, 0x5230, 0x4939, 0x4E2B}},
    // Alt keys sent as ESC and the key.
    {"alt-h alt-n alt-x", "\x1bh\x1bn\x1bx", {0x2300, 0x3100, 0x2D00}},
    {"alt with capital", "\x1bH", {0x2300}},
    {"alt digits",
     "\x1b"
     "1\x1b"
     "0\x1b-",
     {0x7800, 0x8100, 0x8200}},
    {"alt-backspace", "\x1b\x7f", {0x0E00}},
    // Esc itself.
    {"lone esc", "\x1b", {0x011B}},
    {"esc esc", "\x1b\x1b", {0x011B, 0x011B}},
    {"esc then arrow", "\x1b\x1b[A", {0x011B, 0x4800}},
    {"esc then ctrl-a", "\x1b\x01", {0x011B, 0x1E01}},
    {"esc [ alone is alt-[", "\x1b[", {0x1A00}},
    {"esc O alone is alt-o", "\x1bO", {0x1800}},
    // Things that are not keys are dropped.
    {"focus reports", "\x1b[I\x1b[Oa", {0x1E61}},
    {"private report", "\x1b[?1;2cb", {0x3062}},
    {"unknown tilde", "\x1b[99~c", {0x2E63}},
    {"overlong sequence", "\x1b[" + std::string(200, '1') + "~d", {0x2064}},
    {"sequence broken by control byte", "\x1b[1\r", {0x1C0D}},
    // Keys reported by character and modifiers.
    {"csi u ctrl-c, alt-x", "\x1b[99;5u\x1b[120;3u", {0x2E03, 0x2D00}},
    {"modifyOtherKeys ctrl-enter", "\x1b[27;5;13~", {0x1C0A}},
    // UTF-8 input of characters the PC has.
    {"utf-8 latin", "\xc3\xa9\xc3\x9f", {0x0082, 0x00E1}},
    {"utf-8 box drawing", "\xe2\x95\x94", {0x00C9}},
    {"utf-8 without a pc glyph",
     "\xe2\x82\xac"
     "a",
     {0x1E61}},
    {"stray continuation byte",
     "\x80"
     "a",
     {0x1E61}},
    {"utf-8 broken off",
     "\xc3"
     "a",
     {0x1E61}},
    {"overlong utf-8",
     "\xe0\x80\xaf"
     "a",
     {0x1E61}},
};

TEST(HostKeyDecoder, TableOfSequences) {
    for (const Case& c : kCases) {
        EXPECT_EQ(show(decode_all(c.bytes)), show(c.keys)) << c.name;
    }
}

TEST(HostKeyDecoder, EverySequenceSplitAtEveryByteDecodesTheSame) {
    for (const Case& c : kCases) {
        if (c.bytes.size() > 40) continue;
        std::vector<uint16_t> whole = decode_all(c.bytes);
        for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
            KeyDecoder d;
            std::vector<uint16_t> out;
            auto p = reinterpret_cast<const uint8_t*>(c.bytes.data());
            d.feed(p, cut, 0, out);
            d.feed(p + cut, c.bytes.size() - cut, 10 * kMs, out);  // well within the pause
            d.expire(1000 * kMs, out);
            EXPECT_EQ(show(out), show(whole)) << c.name << " cut at " << cut;
        }
    }
}

TEST(HostKeyDecoder, LoneEscWaitsForThePauseThenIsEsc) {
    KeyDecoder d(50 * kMs);
    std::vector<uint16_t> out;
    const uint8_t esc = 0x1B;
    d.feed(&esc, 1, 100 * kMs, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(d.holding());
    EXPECT_EQ(d.deadline_ns(), 150 * kMs);
    d.expire(149 * kMs, out);
    EXPECT_TRUE(out.empty());
    d.expire(150 * kMs, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], 0x011B);
    EXPECT_FALSE(d.holding());
    EXPECT_EQ(d.deadline_ns(), KeyDecoder::kNever);
}

TEST(HostKeyDecoder, BytesAfterThePauseAreNotPartOfTheSequence) {
    KeyDecoder d(50 * kMs);
    std::vector<uint16_t> out;
    const uint8_t esc = 0x1B;
    const uint8_t rest[] = {'[', 'A'};
    d.feed(&esc, 1, 0, out);
    d.feed(rest, 2, 80 * kMs, out);  // Esc, then the two characters as typed
    EXPECT_EQ(show(out), show({0x011B, 0x1A5B, 0x1E41}));
}

TEST(HostKeyDecoder, EscFollowedByLetterWithinThePauseIsAlt) {
    KeyDecoder d(50 * kMs);
    std::vector<uint16_t> out;
    const uint8_t esc = 0x1B, x = 'x';
    d.feed(&esc, 1, 0, out);
    d.feed(&x, 1, 49 * kMs, out);
    EXPECT_EQ(show(out), show({0x2D00}));
}

TEST(HostKeyDecoder, ResetForgetsAHeldSequence) {
    KeyDecoder d;
    std::vector<uint16_t> out;
    const uint8_t part[] = {0x1B, '[', '1'};
    d.feed(part, 3, 0, out);
    d.reset();
    const uint8_t tilde = '~';
    d.feed(&tilde, 1, 0, out);
    EXPECT_EQ(show(out), show({0x297E}));
}

TEST(HostKeyDecoder, EveryAsciiByteHasTheScanCodeOfItsKey) {
    // Spot checks across the table against the PC keyboard's layout.
    struct {
        uint8_t c;
        uint16_t word;
    } const table[] = {{'q', 0x1071}, {'p', 0x1970}, {'a', 0x1E61},  {'l', 0x266C}, {'z', 0x2C7A},
                       {'m', 0x326D}, {'0', 0x0B30}, {'9', 0x0A39},  {'-', 0x0C2D}, {'@', 0x0340},
                       {'^', 0x075E}, {'_', 0x0C5F}, {'?', 0x353F},  {':', 0x273A}, {'<', 0x333C},
                       {'|', 0x2B7C}, {'}', 0x1B7D}, {0x11, 0x1011}, {0x13, 0x1F13}};
    for (auto& t : table) EXPECT_EQ(host::ascii_key(t.c), t.word) << int(t.c);
    for (char c = 'a'; c <= 'z'; ++c) {
        EXPECT_EQ(host::alt_key(uint8_t(c)), host::ascii_key(uint8_t(c)) & 0xFF00) << c;
        // Ctrl-H, Ctrl-I and Ctrl-M are the bytes of Backspace, Tab and Enter.
        if (c == 'h' || c == 'i' || c == 'm') continue;
        EXPECT_EQ(host::ascii_key(uint8_t(c - 0x60)) >> 8, host::ascii_key(uint8_t(c)) >> 8) << c;
    }
}

}  // namespace
