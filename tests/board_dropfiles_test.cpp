// DOOR32.SYS and DORINFOn.DEF as boards write them: chosen by name, read
// whatever the line ends, letter case and last line, and filling the same
// session record as the older kinds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pc/dos.h"
#include "pc/machine.h"
#include "pc/pc.h"
#include "session/record.h"
#include "session/session.h"
#include "testkit/runtime_fixture.h"
#include "tests/session_blocks.h"

namespace {

using testing_pc::RuntimePc;
using Lines = std::vector<std::string>;

std::string join(const Lines& lines, const std::string& end) {
    std::string out;
    for (const auto& l : lines) out += l + end;
    return out;
}

// Opens a session on `bytes` written as `name`; the exit code, or -1 when
// open_door returned.
int open_on(RuntimePc& pc, const std::string& name, const std::string& bytes) {
    pc.write_file(name, bytes);
    std::string path = name;
    return pc.run([&] { open_door(path.data()); });
}

const Lines kDoor32 = {"2",  "5", "38400", "Example BBS 3.1", "17", "Jane Q Caller", "JQC", "60",
                       "45", "1", "3"};

struct Door32Case {
    const char* what;
    std::string bytes;
};

TEST(Door32Sys, ReadsWhateverTheLineEndsAndLastLine) {
    std::string lf = join(kDoor32, "\n");
    std::string crlf = join(kDoor32, "\r\n");
    Door32Case cases[] = {
        {"CR LF", crlf},
        {"LF", lf},
        {"no last line end", crlf.substr(0, crlf.size() - 2)},
        {"^Z after the last line", crlf + "\x1a"},
        {"^Z without a last line end", lf.substr(0, lf.size() - 1) + "\x1a\r\n"},
        {"blanks around the values", join({" 2 ", "5", "38400 ", "Example", "17 ",
                                           " Jane Q Caller ", "JQC", " 60", "45 ", " 1", " 3 "},
                                          "\r\n")},
    };
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        EXPECT_EQ(open_on(pc, "door32.sys", c.bytes), -1) << c.what;
        EXPECT_EQ(session.DOOR32, 1) << c.what;
        EXPECT_EQ(session.GAP, 0) << c.what;
        EXPECT_STREQ(session.fullname, "Jane Q Caller") << c.what;
        EXPECT_STREQ(session.firstname, "Jane") << c.what;
        EXPECT_EQ(session.user.u_security, 60) << c.what;
        EXPECT_STREQ(session.security_level, "60") << c.what;
        EXPECT_EQ(session.min_left, 45) << c.what;
        EXPECT_STREQ(session.min_remaining, "45") << c.what;
        EXPECT_EQ(session.graphics, 1) << c.what;
        EXPECT_STREQ(session.node, "3") << c.what;
        EXPECT_STREQ(session.baud_rate, "38400") << c.what;
        EXPECT_EQ(session.user_record, 17) << c.what;
        EXPECT_EQ(session.port, 1) << c.what;
        EXPECT_EQ(session.local, 0) << c.what;
        EXPECT_EQ(session.text_dropfile, 1) << c.what;
        EXPECT_EQ(session.display, 1) << c.what;
    }
}

TEST(Door32Sys, EmulationCommTypeAndNames) {
    struct Case {
        const char* what;
        const char *comm, *speed, *real, *alias, *emulation;
        int16_t graphics, local, port;
        const char *baud, *name;
    } cases[] = {
        {"ASCII by number", "2", "38400", "Al", "A", "0", 0, 0, 1, "38400", "Al"},
        {"Avatar", "2", "38400", "Al", "A", "2", 1, 0, 1, "38400", "Al"},
        {"max graphics", "1", "2400", "Al", "A", "4", 1, 0, 1, "2400", "Al"},
        {"the word ANSI", "2", "38400", "Al", "A", "ANSI", 1, 0, 1, "38400", "Al"},
        {"the word ascii", "2", "38400", "Al", "A", "ascii", 0, 0, 1, "38400", "Al"},
        {"local", "0", "0", "Sysop Sam", "Sam", "1", 1, 1, 0, "Local", "Sysop Sam"},
        {"no real name: the alias", "2", "115200", "", "Handle", "1", 1, 0, 1, "115K", "Handle"},
        {"upper case", "2", "57600", "JANE DOE", "JD", "ANSI", 1, 0, 1, "57600", "JANE DOE"},
    };
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        Lines lines = kDoor32;
        lines[0] = c.comm;
        lines[2] = c.speed;
        lines[5] = c.real;
        lines[6] = c.alias;
        lines[9] = c.emulation;
        EXPECT_EQ(open_on(pc, "DOOR32.SYS", join(lines, "\r\n")), -1) << c.what;
        EXPECT_EQ(session.graphics, c.graphics) << c.what;
        EXPECT_EQ(session.local, c.local) << c.what;
        EXPECT_EQ(session.port, c.port) << c.what;
        EXPECT_STREQ(session.baud_rate, c.baud) << c.what;
        EXPECT_STREQ(session.fullname, c.name) << c.what;
    }
}

const Lines kDorinfo = {"EXAMPLE BBS",
                        "SAM",
                        "SYSOP",
                        "COM1",
                        "38400 BAUD,N,8,1",
                        "0",
                        "JANE",
                        "CALLER",
                        "SPRINGFIELD, IL",
                        "1",
                        "50",
                        "30",
                        "-1"};

TEST(DorinfoDef, ReadsTheWaysBoardsWriteIt) {
    struct Case {
        const char* what;
        const char* name;
        std::string bytes;
        int16_t port, local, graphics;
        const char *baud, *fullname, *first;
    };
    auto with = [](size_t i, const char* v, const std::string& end = "\r\n") {
        Lines l = kDorinfo;
        l[i] = v;
        return join(l, end);
    };
    std::string crlf = join(kDorinfo, "\r\n");
    Lines no_fossil(kDorinfo.begin(), kDorinfo.end() - 1);
    Case cases[] = {
        {"CR LF", "DORINFO1.DEF", crlf, 1, 0, 1, "38400", "JANE CALLER", "JANE"},
        {"LF, lower-case name", "dorinfo2.def", join(kDorinfo, "\n"), 1, 0, 1, "38400",
         "JANE CALLER", "JANE"},
        {"mixed-case name, ^Z", "Dorinfo3.Def", crlf + "\x1a", 1, 0, 1, "38400", "JANE CALLER",
         "JANE"},
        {"letter node, no FOSSIL line, no last line end", "DORINFOA.DEF",
         join(no_fossil, "\r\n").substr(0, join(no_fossil, "\r\n").size() - 2), 1, 0, 1, "38400",
         "JANE CALLER", "JANE"},
        {"COM2 with a colon", "DORINFO1.DEF", with(3, "COM2:"), 2, 0, 1, "38400", "JANE CALLER",
         "JANE"},
        {"COM0 local", "DORINFO1.DEF", with(3, "COM0"), 0, 1, 1, "Local", "JANE CALLER", "JANE"},
        {"COM0: local, 0 BAUD", "DORINFO1.DEF",
         [&] {
             Lines l = kDorinfo;
             l[3] = "COM0:";
             l[4] = "0 BAUD,N,8,1";
             return join(l, "\r\n");
         }(),
         0, 1, 1, "Local", "JANE CALLER", "JANE"},
        {"a bare speed", "DORINFO1.DEF", with(4, "19200"), 1, 0, 1, "19200", "JANE CALLER", "JANE"},
        {"one-word name", "DORINFO1.DEF", with(7, ""), 1, 0, 1, "38400", "JANE", "JANE"},
        {"graphics 0", "DORINFO1.DEF", with(9, "0"), 1, 0, 0, "38400", "JANE CALLER", "JANE"},
        {"graphics 2", "DORINFO1.DEF", with(9, "2"), 1, 0, 1, "38400", "JANE CALLER", "JANE"},
        {"graphics 3", "DORINFO1.DEF", with(9, "3"), 1, 0, 1, "38400", "JANE CALLER", "JANE"},
    };
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        EXPECT_EQ(open_on(pc, c.name, c.bytes), -1) << c.what;
        EXPECT_EQ(session.DORINFO, 1) << c.what;
        EXPECT_EQ(session.GAP, 0) << c.what;
        EXPECT_EQ(session.port, c.port) << c.what;
        EXPECT_EQ(session.local, c.local) << c.what;
        EXPECT_EQ(session.graphics, c.graphics) << c.what;
        EXPECT_STREQ(session.baud_rate, c.baud) << c.what;
        EXPECT_STREQ(session.fullname, c.fullname) << c.what;
        EXPECT_STREQ(session.firstname, c.first) << c.what;
        EXPECT_STREQ(session.user.u_city, "SPRINGFIELD, IL") << c.what;
        EXPECT_EQ(session.user.u_security, 50) << c.what;
        EXPECT_STREQ(session.security_level, "50") << c.what;
        EXPECT_EQ(session.min_left, 30) << c.what;
        EXPECT_STREQ(session.sysop_name, "SAM SYSOP") << c.what;
        EXPECT_EQ(session.text_dropfile, 1) << c.what;
    }
}

TEST(BoardDropfiles, EmptyMissingOrUnreadableEndsWithExitCodeOne) {
    struct Case {
        const char* what;
        const char* name;
        bool write;
        const char* shown;
    } cases[] = {
        {"empty DOOR32.SYS", "DOOR32.SYS", true, "Error reading: DOOR32.SYS"},
        {"missing DOOR32.SYS", "DOOR32.SYS", false, "ERROR: Unable to open: DOOR32.SYS"},
        {"empty DORINFO1.DEF", "DORINFO1.DEF", true, "Error reading: DORINFO1.DEF"},
        {"missing DORINFO7.DEF", "DORINFO7.DEF", false, "ERROR: Unable to open: DORINFO7.DEF"},
        {"only line ends and a ^Z", "DOOR32.SYS", true, "Error reading: DOOR32.SYS"},
        {"missing, named in mixed case", "nosuch/Door32.Sys", false,
         "ERROR: Unable to open: nosuch/Door32.Sys"},
        {"no name at all", "", false, "ERROR: Unable to open:"},
    };
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        if (c.write) pc.write_file(c.name, c.what[0] == 'o' ? "\r\n \r\n\x1a" : "");
        std::string path = c.name;
        int code = pc.run([&] { open_door(path.data()); });
        EXPECT_EQ(code, 1) << c.what;
        EXPECT_NE(pc.screen_text().find(c.shown), std::string::npos) << c.what << "\n"
                                                                     << pc.screen_text();
        // The host is handed the same words, the name as given.
        EXPECT_EQ(pc.machine().exit_reason(), c.shown) << c.what;
    }
}

TEST(BoardDropfiles, OtherNamesStayWithTheirReaders) {
    // DORINFO with more than one character, or no .DEF, is not a DORINFOn.DEF.
    for (const char* name : {"DORINFO12.DEF", "DORINFO1.TXT", "DOOR.SYS"}) {
        RuntimePc pc;
        SessionBlocks blocks;
        open_on(pc, name, join(kDorinfo, "\r\n"));
        EXPECT_EQ(session.DORINFO, 0) << name;
        EXPECT_EQ(session.GAP, 1) << name;
    }
}

TEST(BoardDropfiles, DosPathsFindTheirReaders) {
    struct Case {
        const char* path;
        int16_t door32, dorinfo;
    } cases[] = {{"bbs\\node1\\dorinfo1.def", 0, 1},
                 {"C:DORINFO2.DEF", 0, 1},
                 {"bbs/Node1/Door32.Sys", 1, 0}};
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        std::filesystem::create_directories(pc.dir() / "bbs" / "node1");
        pc.write_file("bbs/node1/DORINFO1.DEF", join(kDorinfo, "\r\n"));
        pc.write_file("DORINFO2.DEF", join(kDorinfo, "\r\n"));
        pc.write_file("bbs/node1/door32.sys", join(kDoor32, "\n"));
        std::string path = c.path;
        EXPECT_EQ(pc.run([&] { open_door(path.data()); }), -1) << c.path;
        EXPECT_EQ(session.DOOR32, c.door32) << c.path;
        EXPECT_EQ(session.DORINFO, c.dorinfo) << c.path;
        EXPECT_EQ(session.GAP, 0) << c.path;
    }
}

TEST(BoardDropfiles, AnExplicitCom1SettingMakesALocalFileRemote) {
    struct Case {
        const char* what;
        const char* name;
        std::string bytes;
        const char* setting;  // null: unset
        int16_t local, port;
        const char* baud;
    };
    Lines local32 = kDoor32;
    local32[0] = "0";
    local32[2] = "0";
    Lines com0 = kDorinfo;
    com0[3] = "COM0:";
    Case cases[] = {
        {"DOOR32 local, unset", "DOOR32.SYS", join(local32, "\n"), nullptr, 1, 0, "Local"},
        {"DOOR32 local, stdio", "DOOR32.SYS", join(local32, "\n"), "stdio", 0, 1, "38400"},
        {"DOOR32 local, none", "DOOR32.SYS", join(local32, "\n"), "none", 1, 0, "Local"},
        {"DOOR32 local, None", "DOOR32.SYS", join(local32, "\n"), "None", 1, 0, "Local"},
        {"DOOR32 local, nonesuch", "DOOR32.SYS", join(local32, "\n"), "nonesuch", 0, 1, "38400"},
        {"DOOR32 local, empty", "DOOR32.SYS", join(local32, "\n"), "", 1, 0, "Local"},
        {"DORINFO COM0:, fd", "DORINFO1.DEF", join(com0, "\r\n"), "fd:5", 0, 1, "38400"},
        {"DORINFO COM1 unchanged", "DORINFO1.DEF", join(kDorinfo, "\r\n"), "stdio", 0, 1, "38400"},
    };
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        if (c.setting) pc.machine().dos().setenv("TARNWELL_COM1", c.setting);
        EXPECT_EQ(open_on(pc, c.name, c.bytes), -1) << c.what;
        EXPECT_EQ(session.local, c.local) << c.what;
        EXPECT_EQ(session.port, c.port) << c.what;
        EXPECT_STREQ(session.baud_rate, c.baud) << c.what;
    }
}

}  // namespace
