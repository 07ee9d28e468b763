// What a door learns of its caller beyond the Parts' fields: the alias when
// the board gives one, the terminal emulation as the board wrote it, the
// node; and a DOOR32.SYS or DORINFOn.DEF too short to be one is refused,
// saying which line is missing.
#include <gtest/gtest.h>
#include <tarnwell/door.h>
#include <tarnwell/testkit.h>

#include <string>

namespace {

using namespace tarnwell::testkit;

Door32Fields door32(int emulation) {
    Door32Fields f;
    f.emulation = emulation;
    f.alias = "ZEPHYR";
    f.node = 7;
    return f;
}

DorinfoFields dorinfo(int graphics) {
    DorinfoFields f;
    f.graphics = graphics;
    return f;
}

DoorSysFields door_sys_with(const std::string& graphics) {
    DoorSysFields f;
    f.graphics = graphics;
    f.alias = "QUILL";
    f.node = "12";
    return f;
}

TEST(DropFileFacts, AliasEmulationAndNodeOfEveryKind) {
    CurrentLayout plain;
    plain.graphics = 'N';
    plain.node = 4;
    CallinfoFields mono;
    mono.monitor = "MONO";
    struct Case {
        const char* what;
        const char* name;
        std::string bytes;
        const char* alias;
        const char* emulation;
        int16_t graphics;
        const char* node;
    } cases[] = {
        {"DOOR32 ASCII", "DOOR32.SYS", door32_sys(door32(0)), "ZEPHYR", "ASCII", 0, "7"},
        {"DOOR32 ANSI", "DOOR32.SYS", door32_sys(door32(1)), "ZEPHYR", "ANSI", 1, "7"},
        {"DOOR32 Avatar", "DOOR32.SYS", door32_sys(door32(2)), "ZEPHYR", "Avatar", 1, "7"},
        {"DOOR32 RIP", "DOOR32.SYS", door32_sys(door32(3)), "ZEPHYR", "RIP", 1, "7"},
        {"DOOR32 the most", "DOOR32.SYS", door32_sys(door32(4)), "ZEPHYR", "ANSI", 1, "7"},
        {"DORINFO 0", "DORINFO3.DEF", dorinfo_def(dorinfo(0)), "", "ASCII", 0, "3"},
        {"DORINFO 1", "DORINFO1.DEF", dorinfo_def(dorinfo(1)), "", "ANSI", 1, "1"},
        {"DORINFO 2", "DORINFO1.DEF", dorinfo_def(dorinfo(2)), "", "ANSI", 1, "1"},
        {"DORINFO 3", "DORINFO1.DEF", dorinfo_def(dorinfo(3)), "", "Avatar", 1, "1"},
        {"DOOR.SYS GR", "DOOR.SYS", door_sys(door_sys_with("GR")), "QUILL", "ANSI", 1, "12"},
        {"DOOR.SYS NG", "DOOR.SYS", door_sys(door_sys_with("NG")), "QUILL", "ASCII", 0, "12"},
        {"DOOR.SYS RIP", "DOOR.SYS", door_sys(door_sys_with("RIP")), "QUILL", "RIP", 0, "12"},
        {"CALLINFO COLOR", "CALLINFO.BBS", callinfo_bbs(CallinfoFields{}), "", "ANSI", 1, "1"},
        {"CALLINFO MONO", "CALLINFO.BBS", callinfo_bbs(mono), "", "ASCII", 0, "1"},
        {"PCBOARD.SYS Y", "PCBOARD.SYS", pcboard_sys(CurrentLayout{}), "", "ANSI", 1, "1"},
        {"PCBOARD.SYS N", "PCBOARD.SYS", pcboard_sys(plain), "", "ASCII", 0, "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RuntimePc pc;
        pc.write_file(c.name, c.bytes);
        std::string path = c.name;
        ASSERT_EQ(pc.run([&] { open_door(path.data(), nullptr, nullptr); }), -1)
            << pc.screen_text();
        EXPECT_STREQ(session.alias, c.alias);
        EXPECT_STREQ(session.emulation, c.emulation);
        EXPECT_EQ(session.graphics, c.graphics);
        EXPECT_STREQ(session.node, c.node);
    }
}

// A DOOR32.SYS naming only the alias: the alias is the caller's name too.
TEST(DropFileFacts, AnAliasAloneIsTheName) {
    RuntimePc pc;
    Door32Fields f;
    f.real_name = "";
    f.alias = "NIGHT OWL";
    pc.write_file("DOOR32.SYS", door32_sys(f));
    char path[] = "DOOR32.SYS";
    ASSERT_EQ(pc.run([&] { open_door(path, nullptr, nullptr); }), -1);
    EXPECT_STREQ(session.fullname, "NIGHT OWL");
    EXPECT_STREQ(session.alias, "NIGHT OWL");
}

// Cut after `lines` lines, line ends kept.
std::string first_lines(const std::string& text, int lines) {
    size_t at = 0;
    for (int i = 0; i < lines; ++i) at = text.find("\r\n", at) + 2;
    return text.substr(0, at);
}

TEST(DropFileFacts, AFileTooShortToBeOneSaysWhichLineIsMissing) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;  // nullptr: read
    } cases[] = {
        {"DOOR32.SYS", first_lines(door32_sys(Door32Fields{}), 8),
         "Error reading: DOOR32.SYS: line 9 (the minutes left) is missing"},
        {"DOOR32.SYS", first_lines(door32_sys(Door32Fields{}), 10),
         "Error reading: DOOR32.SYS: line 11 (the node) is missing"},
        {"DOOR32.SYS", "2\r\n", "Error reading: DOOR32.SYS: line 2 (the line's handle) is missing"},
        {"DORINFO1.DEF", first_lines(dorinfo_def(DorinfoFields{}), 11),
         "Error reading: DORINFO1.DEF: line 12 (the minutes left) is missing"},
        {"DORINFO1.DEF", first_lines(dorinfo_def(DorinfoFields{}), 4),
         "Error reading: DORINFO1.DEF: line 5 (the speed) is missing"},
        // Every line but the FOSSIL line some boards leave out; the last
        // line without its line end.
        {"DORINFO1.DEF", first_lines(dorinfo_def(DorinfoFields{}), 12), nullptr},
        {"DOOR32.SYS", door32_sys(Door32Fields{}).substr(0, door32_sys(Door32Fields{}).size() - 2),
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        RuntimePc pc;
        pc.write_file(c.name, c.bytes);
        std::string path = c.name;
        int code = pc.run([&] { open_door(path.data(), nullptr, nullptr); });
        if (c.says) {
            EXPECT_EQ(code, 1);
            EXPECT_NE(pc.screen_text().find(c.says), std::string::npos) << pc.screen_text();
        } else {
            EXPECT_EQ(code, -1) << pc.screen_text();
            EXPECT_EQ(session.min_left, 45);
        }
    }
}

}  // namespace
