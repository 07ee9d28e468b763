// A UTF-8 caller: the CP437 screen goes out as UTF-8 with control bytes and
// escape sequences untouched, and what the caller types comes back as CP437,
// one byte per character, whole even when a character is split across reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dropfiles/pcboard_sys.h"
#include "host/utf8_link.h"
#include "session/record.h"
#include "session/session.h"
#include "term/input.h"
#include "term/output.h"
#include "testkit/pcboard_images.h"
#include "testkit/runtime_fixture.h"
#include "testkit/scripted_line.h"
#include "tests/session_blocks.h"

namespace {

using testing_pc::kMs;
using testing_pc::kSec;
using testing_pc::RuntimePc;
using testing_pc::ScriptedPort;

std::string encode(const std::string& cp437) {
    host::Utf8Encoder e;
    std::vector<uint8_t> out;
    for (unsigned char c : cp437) e.put(c, out);
    return std::string(out.begin(), out.end());
}

std::string decode(const std::vector<std::string>& reads) {
    host::Utf8Decoder d;
    std::vector<uint8_t> out;
    for (const std::string& r : reads)
        for (unsigned char c : r) d.put(c, out);
    return std::string(out.begin(), out.end());
}

TEST(Utf8Link, TheScreenGoesOutAsUtf8) {
    struct Case {
        const char* what;
        std::string cp437, utf8;
    } cases[] = {
        {"box corners and lines", "\xC9\xCD\xBB\xBA\xC8\xBC", "╔═╗║╚╝"},
        {"shades and blocks", "\xB0\xB1\xB2\xDB", "░▒▓█"},
        {"accented letters", "\x82\x87\x81", "éçü"},
        {"control bytes untouched", "\x07\x08\x0c\r\n\x01", "\x07\x08\x0c\r\n\x01"},
        {"7Fh as the terminal takes it", "\x7f", "\x7f"},
        {"a colour sequence untouched", "\x1b[1;37;40m\xC9", "\x1b[1;37;40m╔"},
        {"cursor position and clear", "\x1b[5;7H\x1b[2J\x1b[K", "\x1b[5;7H\x1b[2J\x1b[K"},
        {"ESC then a byte that is no sequence", "\x1b\xC9", "\x1b╔"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.cp437), c.utf8) << c.what;
}

TEST(Utf8Link, WhatTheCallerTypesComesInAsCp437) {
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::string cp437;
    } cases[] = {
        {"plain text and keys", {"abc\r\x1b[A\x08"}, "abc\r\x1b[A\x08"},
        {"é", {"\xC3\xA9"}, "\x82"},
        {"é split across reads", {"a\xC3", "\xA9z"}, "a\x82z"},
        {"a three-byte character split twice", {"\xE2", "\x95", "\x94"}, "\xC9"},
        {"no CP437 form", {"\xE2\x82\xAC"}, "?"},  // the euro sign
        {"a four-byte character", {"\xF0\x9F\x98\x80"}, "?"},
        {"a stray continuation byte", {"\xA9x"}, "?x"},
        {"a sequence cut short", {"\xC3x"}, "?x"},
        {"an overlong form", {"\xE0\x80\xA9"}, "?"},
        {"a byte no UTF-8 has", {"\xFF"}, "?"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.reads), c.cp437) << c.what;
}

// The port's line seen through a UTF-8 layer the test does not own.
class Borrowed : public pc::Link {
   public:
    explicit Borrowed(pc::Link& l) : l_(l) {}
    size_t writable() override { return l_.writable(); }
    void write(const uint8_t* d, size_t n) override { l_.write(d, n); }
    void write_at(const uint8_t* d, size_t n, uint64_t at) override { l_.write_at(d, n, at); }
    size_t readable() override { return l_.readable(); }
    size_t read(uint8_t* b, size_t m) override { return l_.read(b, m); }
    bool carrier() override { return l_.carrier(); }
    bool cts() override { return l_.cts(); }
    bool dsr() override { return l_.dsr(); }
    void set_dtr(bool on) override { l_.set_dtr(on); }
    void set_rts(bool on) override { l_.set_rts(on); }
    void advance(pc::Machine& m, uint64_t t) override { l_.advance(m, t); }
    Due due() const override { return l_.due(); }

   private:
    pc::Link& l_;
};

TEST(Utf8Link, AnAccentTypedAtAPromptArrivesAsItsCp437Byte) {
    RuntimePc pc;
    SessionBlocks blocks;
    ScriptedPort com1(pc, 1, pc::Uart::k16550A, 0);
    host::Utf8Link utf8(std::make_unique<Borrowed>(com1.line));
    com1.uart.attach(&utf8);
    pcb_test::CurrentLayout f;
    f.graphics = 'Y';
    f.baud_rate = "38400";
    f.port = '1';
    pc.write_file("PCBOARD.SYS", pcb_test::image(f));
    // é as two bytes that arrive apart, then a box corner.
    com1.line.send_at(1 * kSec, "\xC3");
    com1.line.send_at(1 * kSec + 30 * kMs, "\xA9\xE2\x95\x94");
    std::vector<int16_t> keys;
    pc.run([&] {
        char path[] = "PCBOARD.SYS";
        open_door(path);
        prompt_def("Key? \xC9", "");
        keys.push_back(wait_keypress());
        keys.push_back(wait_keypress());
    });
    EXPECT_EQ(keys, (std::vector<int16_t>{0x82, 0xC9}));
    std::string sent = com1.line.received_text();
    EXPECT_NE(sent.find("Key? ╔"), std::string::npos) << "the prompt went out as UTF-8";
    com1.uart.attach(nullptr);  // the layer goes before the port
}

TEST(Utf8Link, AutoAsksTheTerminalAndACallerWhoNeverAnswersGetsCp437) {
    struct Case {
        const char* what;
        std::string answer;  // sent 100 ms in; empty: none
        bool utf8;
        uint64_t screen_by;  // the door's first byte no later than this
    } cases[] = {
        {"a UTF-8 terminal: column 2", "x\x1b[24;2R", true, 150 * kMs},
        {"a CP437 terminal: column 3", "x\x1b[1;3R", false, 150 * kMs},
        {"no answer", "x", false, 510 * kMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RuntimePc pc;
        SessionBlocks blocks;
        ScriptedPort com1(pc, 1, pc::Uart::k16550A, 0);
        host::Utf8Link link(std::make_unique<Borrowed>(com1.line), host::Utf8Link::Mode::detect);
        com1.uart.attach(&link);
        pcb_test::CurrentLayout f;
        f.graphics = 'Y';
        f.baud_rate = "38400";
        f.port = '1';
        pc.write_file("PCBOARD.SYS", pcb_test::image(f));
        uint64_t start = pc.now();
        com1.line.send_at(start + 100 * kMs, c.answer);
        int16_t key = 0;
        pc.run([&] {
            char path[] = "PCBOARD.SYS";
            open_door(path);
            s_puts("\xC9");
            key = wait_keypress();
        });
        EXPECT_EQ(link.converting(), c.utf8);
        EXPECT_EQ(key, 'x') << "what the caller typed before the answer still arrives";
        std::string sent = com1.line.received_text();
        const std::string probe = "\r\xC3\xA9\x1b[6n";
        ASSERT_EQ(sent.compare(0, probe.size(), probe), 0) << "the question comes first";
        const std::string wipe = "\r      \r";
        ASSERT_EQ(sent.compare(probe.size(), wipe.size(), wipe), 0) << "then the probe is wiped";
        EXPECT_NE(sent.find(c.utf8 ? "\xE2\x95\x94" : "\xC9"), std::string::npos);
        EXPECT_EQ(sent.find("R"), std::string::npos) << "the answer is not echoed";
        const auto& bytes = com1.line.received();
        ASSERT_GT(bytes.size(), probe.size() + wipe.size());
        EXPECT_LE(bytes[probe.size() + wipe.size()].at_ns - start, c.screen_by)
            << "the screen is held no longer than the answer takes, 0.5 s at most";
        com1.uart.attach(nullptr);
    }
}

}  // namespace
