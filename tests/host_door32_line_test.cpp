// The caller's line a DOOR32.SYS names, read by the host before the door
// starts: it must split lines exactly as the door's own reader does, or a
// file the reader takes as a telnet caller leaves COM1 without its socket.
#include <gtest/gtest.h>

#include <string>

#include "host/door32_line.h"

namespace {

using namespace std::string_literals;

bool is_socket(int fd) {
    return fd == 5 || fd == 0;
}

std::string tail() {
    return "38400\r\nExample BBS\r\n7\r\nSam Caller\r\nSam\r\n50\r\n45\r\n1\r\n2\r\n";
}

TEST(Door32Line, TheSettingTheFileAsksFor) {
    struct Case {
        const char* what;
        std::string text;
        std::string setting;
    } cases[] = {
        {"telnet on a socket, CR LF", "2\r\n5\r\n" + tail(), "fd:5,telnet"},
        {"telnet, LF", "2\n5\n38400\n", "fd:5,telnet"},
        {"telnet, CR", "2\r5\r38400\r", "fd:5,telnet"},
        {"telnet, CR CR LF", "2\r\r\n5\r\r\n38400\r\r\n", "fd:5,telnet"},
        {"NULs between the lines", "2\r\n\0\0005\r\n38400"s, "fd:5,telnet"},
        {"a NUL inside a CR LF", "2\r\0\n5\r\n"s, "fd:5,telnet"},
        {"blanks about the numbers", " 2 \r\n\t5  \r\n", "fd:5,telnet"},
        {"two lines and no line end", "2\r\n5", "fd:5,telnet"},
        {"telnet on what is no socket", "2\r\n6\r\n", "fd:6"},
        {"serial", "1\r\n5\r\n", "fd:5"},
        {"handle 0", "2\r\n0\r\n", "fd:0,telnet"},
        {"local", "0\r\n5\r\n" + tail(), ""},
        {"no handle", "2\r\n-1\r\n", ""},
        {"a handle line of words", "2\r\nnone\r\n", ""},
        {"one line only", "2\r\n\x1a", ""},
        {"^Z before the handle",
         "2\r\n\x1a"
         "5\r\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(host::door32_setting(c.text, &is_socket), c.setting);
    }
}

}  // namespace
