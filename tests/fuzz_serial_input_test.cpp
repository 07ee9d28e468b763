// The caller-stream fuzz target as it runs under the fuzzer: the door reads
// what the input sends, and one kept machine gives every input the same
// start, whatever the input before it left behind.
#include <gtest/gtest.h>

#include <string>

// The target itself, its entry point called as libFuzzer calls it.
#include "fuzz/fuzz_serial_input.cpp"  // NOLINT(bugprone-suspicious-include)
#include "pc/video.h"

namespace {

int run(const std::string& input) {
    return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string screen() {
    const pc::Video& v = fuzzing::FuzzPc::kept().machine().video();
    std::string text;
    for (int row = 0; row < pc::Video::kRows; ++row)
        for (int col = 0; col < pc::Video::kCols; ++col) {
            text += char(v.cell(row, col).ch);
            text += char(v.cell(row, col).attr);
        }
    return text;
}

TEST(FuzzSerialInput, TheDoorReadsTheCallersLines) {
    run(std::string("\x00", 1) + "first\rlast");
    EXPECT_STREQ(session.cmdline, "LAST") << "the last line, ended by the caller's Enter";
}

TEST(FuzzSerialInput, EveryInputStartsFromTheSameMachine) {
    const std::string plain = std::string("\x10", 1) + "hello\rthere";
    run(plain);
    std::string first = screen();
    // A caller who stops reading, holds the line with XOFF and sends half
    // an escape sequence, at a modelled 2400 bps on a modem line.
    run(std::string("\x49", 1) + std::string(300, 'x') + "\x13\x1b[3" + std::string(50, '\x0b'));
    run(plain);
    EXPECT_EQ(screen(), first);
    EXPECT_STREQ(session.cmdline, "THERE");
}

}  // namespace
