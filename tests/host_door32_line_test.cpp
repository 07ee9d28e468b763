// The caller's line a DOOR32.SYS names, read by the host before the door
// starts: it must split lines exactly as the door's own reader does, or a
// file the reader takes as a telnet caller leaves COM1 without its socket.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dropfiles/line_dropfile.h"
#include "dropfiles/text_lines.h"
#include "host/door32_line.h"
#include "session/record.h"
#include "session/session.h"
#include "testkit/door32_file.h"
#include "testkit/runtime_fixture.h"
#include "tests/session_blocks.h"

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
        const char* error = "";  // part of the reason a remote file cannot run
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
        {"local, by a comm type of words", "none\r\n5\r\n", ""},
        {"local, an empty file", "", ""},
        {"no handle", "2\r\n-1\r\n", "", "handle line \"-1\" is no descriptor"},
        {"a handle past 65535", "1\r\n65536\r\n", "", "\"65536\""},
        {"a handle in hex", "2\r\n0x3\r\n", "", "\"0x3\""},
        {"eleven digits", "2\r\n12345678901\r\n", "", "\"12345678901\""},
        {"a handle line of words", "2\r\nnone\r\n", "", "\"none\""},
        {"a handle line with controls", "2\r\n\x1b[2J\r\n", "", "\"?[2J\""},
        {"one line only", "2\r\n\x1a", "", "handle line \"\""},
        {"^Z before the handle",
         "2\r\n\x1a"
         "5\r\n",
         "", "handle line \"\""},
        {"comm type 3", "3\r\n5\r\n", "", "comm type 3,"},
        {"comm type -1", "-1\r\n5\r\n", "", "comm type -1,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_EQ(host::door32_setting(c.text, &is_socket, error), c.setting);
        if (*c.error == '\0')
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// The host and the door's reader look at the same file: where the host finds
// a caller's line, the reader takes the session as remote, and the handle the
// host puts on COM1 is the reader's line 2; where the reader takes the
// session as local, the host finds no line.
TEST(Door32Line, AgreesWithTheDoorsReader) {
    std::vector<std::string> files;
    for (const std::string& end : {"\r\n"s, "\n"s, "\r"s, "\r\r\n"s, "\r\0\n"s})
        for (int type : {0, 1, 2}) {
            testing_pc::Door32Fields f;
            f.comm_type = type;
            f.handle = 5;
            f.line_end = end;
            files.push_back(testing_pc::door32_sys(f));
        }
    for (std::string odd :
         {"2\r\n\0\0005\r\n38400"s, " 2 \r\n\t5  \r\nBBS\r\n"s, "2\r\r\n5\r\0\0\n"s,
          "2\r\n\x1a"
          "5\r\n"s,
          "none\r\n5\r\n"s, "3\r\n5\r\n"s, "-1\r\n5\r\n"s, "+2\r\n5\r\n"s, "\r\n\r\n"s,
          "\x1a"
          "2\r\n5\r\n"s})
        files.push_back(odd +
                        "38400\r\nExample BBS\r\n7\r\nSam Caller\r\nSam\r\n50\r\n45\r\n1\r\n2\r\n");
    for (const std::string& file : files) {
        SCOPED_TRACE(testing::PrintToString(file));
        std::string error;
        const std::string setting = host::door32_setting(file, &is_socket, error);
        const bool host_remote = !setting.empty() || !error.empty();

        testing_pc::RuntimePc pc;
        SessionBlocks blocks;
        pc.write_file("DOOR32.SYS", file);
        char path[] = "DOOR32.SYS";
        if (pc.run([&] { open_door(path); }) != -1) {
            // A file the reader refuses (nothing in it before the ^Z, or too
            // few lines to be the file) puts no caller's line on COM1.
            EXPECT_EQ(setting, "") << error;
            continue;
        }
        EXPECT_EQ(host_remote, session.port == 1) << "host: \"" << setting << "\" " << error;

        // The reader's lines 1 and 2, as its own splitter leaves them.
        std::vector<char> text(file.begin(), file.end());
        text.resize(file.size() + 1);
        split_lines(text.data(), uint16_t(file.size()));
        int32_t type = 0;
        leading_number(line_at(text.data(), 1), type);
        std::string handle = line_at(text.data(), 2);
        handle.erase(0, handle.find_first_not_of(" \t"));
        handle.erase(handle.find_last_not_of(" \t") + 1);
        const bool a_line = (type == 1 || type == 2) && !handle.empty() && handle.size() <= 5 &&
                            handle.find_first_not_of("0123456789") == std::string::npos &&
                            std::stol(handle) <= 65535;
        if (a_line)
            EXPECT_EQ(setting.substr(0, setting.find(',')),
                      "fd:" + std::to_string(std::stol(handle)));
        else
            EXPECT_EQ(setting, "") << "the reader's line 2: " << handle;
    }
}

}  // namespace
