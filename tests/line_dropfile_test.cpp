// The line-per-field drop-file reader: line splitting, the GAP layout with
// its short form, CALLINFO.BBS in its 38- and 36-line forms, and the
// failures reported at open.
#include "dropfiles/line_dropfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pc/machine.h"
#include "pc/pc.h"
#include "session/record.h"
#include "session/session.h"
#include "testkit/runtime_fixture.h"

namespace {

using testing_pc::RuntimePc;
using Lines = std::vector<std::string>;

std::string join(const Lines& lines, const std::string& end = "\r\n") {
    std::string out;
    for (const auto& l : lines) out += l + end;
    return out;
}

// A well-formed GAP file: every line distinct, so a shifted field shows.
Lines gap_lines() {
    return {
        "COM2:",
        "2400",
        "8",
        "3",
        "19200",
        "Y",
        "N",
        "Y",
        "N",
        "JOHN Q PUBLIC",
        "SPRINGFIELD, IL",
        "217-555-0101",
        "217-555-0102",
        "SECRET",
        "20",
        "17",
        "12-31-93",
        "3600",
        "60",
        "GR",
        "24",
        "N",
        "1,2,3",
        "2",
        "01-15-94",
        "42",
        "Z",
        "5",
        "7",
        "120",
        "2048",
        "04-01-70",
        "C:\\PCB",
        "C:\\PCB\\GEN",
        "SYSOP NAME",
        "ALIAS",
        "23:30",
        "Y",
        "Y",
        "N",
        "7",
        "10",
        "12-20-26",
        "01:00",
        "22:10",
        "3",
        "50",
        "1024",
        "512",
        "A COMMENT",
        "9",
        "4",
    };
}

// A well-formed 38-line CALLINFO.BBS.
Lines wildcat_lines() {
    return {
        "MARY ANN SMITH",  // 1
        "3",               // 2 speed code: 9600
        "RIVERTON",        // 3
        "30",              // 4
        "45",              // 5
        "COLOR",           // 6
        "PASSWORD",        // 7
        "12",              // 8
        "99",              // 9
        "11:11",           // 10
        "skip11",          // 11
        "CONF-A",          // 12
        "6",               // 13
        "60",              // 14
        "150",             // 15
        "1000",            // 16
        "555-0199",        // 17
        "skip18",          // 18
        "Y",               // 19 expert
        "X",               // 20 protocol
        "12-01-26",        // 21
        "101",             // 22 times on
        "22",              // 23 page length
        "12345",           // 24
        "8",               // 25
        "9",               // 26
        "7",               // 27 parity
        "skip28",          // 28
        "REMOTE",          // 29
        "COM3",            // 30
        "05-05-75",        // 31
        "38400",           // 32
        "F",               // 33
        "MNP",             // 34
        "12-22-26",        // 35
        "12:00",           // 36
        "4",               // 37
        "12:01",           // 38
    };
}

// The 36-line form boards write: no line 28, one date-and-time line, and a
// door number last.
Lines wildcat_36_lines() {
    Lines l = wildcat_lines();
    Lines out(l.begin(), l.begin() + 27);
    for (const char* s :
         {"REMOTE", "COM3", "05-05-75", "38400", "F", "MNP", "12-22-26 12:00", "4", "7"})
        out.push_back(s);
    return out;
}

class LineDropfileTest : public ::testing::Test {
   protected:
    RuntimePc pc{{2026, 12, 22, 2, 13, 45, 7, 0}};

    // The reader's blocks live for the process; a test of many reads gives
    // them back at its end.
    ~LineDropfileTest() override {
        keep();
        for (void* p : kept_) heap_free(p);
        session.dropfile_image = nullptr;
        session.conferences = nullptr;
    }
    void keep() {
        for (void* p :
             {static_cast<void*>(session.dropfile_image), static_cast<void*>(session.conferences)})
            if (p != nullptr && std::find(kept_.begin(), kept_.end(), p) == kept_.end())
                kept_.push_back(p);
    }
    std::vector<void*> kept_;

    int read(const std::string& name, const std::string& bytes, bool wildcat = false) {
        pc.write_file(name, bytes);
        session.WILDCAT = wildcat ? 1 : 0;
        int16_t result = -2;
        int code = pc.run([&] { result = read_line_dropfile(name.c_str()); });
        keep();
        EXPECT_EQ(code, -1) << "the reader must not end the process itself";
        // The reader keeps the file open for the process; a table of cases
        // in one process would run out of DOS handles.
        if (result == 0) {
            Regs r;
            r.ah = 0x3E;
            r.bx = uint16_t(session.dropfile_handle);
            pc.run([&] { int86(0x21, r); });
            EXPECT_FALSE(r.carry) << "the handle of a successful read is open";
        }
        return result;
    }
    int read_gap(const Lines& lines) { return read("DOOR.SYS", join(lines)); }
    int read_wildcat(const Lines& lines) { return read("CALLINFO.BBS", join(lines), true); }
};

// Split a text as the reader does and walk it with copy_line.
struct Split {
    std::vector<char> block;
    Lines lines;
};
Split split(const std::string& data, size_t count) {
    Split s;
    s.block.assign(data.begin(), data.end());
    s.block.push_back('\x55');  // the extra byte of the text block
    split_lines(s.block.data(), uint16_t(data.size()));
    char* pos = s.block.data();
    for (size_t i = 0; i < count; ++i) {
        char buf[64];
        pos = copy_line(buf, 63, pos);
        s.lines.push_back(buf);
    }
    return s;
}

TEST(LineDropfileSplit, LineEndsOfEveryKind) {
    struct Case {
        const char* name;
        std::string data;
        Lines lines;  // the first lines read, then empty ones
        int line_ends;
    };
    const Case cases[] = {
        {"CR LF", "A\r\nB\r\n", {"A", "B", ""}, 2},
        {"bare LF", "A\nB\nC", {"A", "B", "C", ""}, 2},
        {"bare CR", "A\rB\r", {"A", "B", ""}, 2},
        {"CR CR LF is one line end", "A\r\r\nB\r\r\n", {"A", "B", ""}, 2},
        {"empty lines", "\r\n\n\r\rX", {"", "", "", "", "X", ""}, 4},
        {"mixed", "A\r\nB\nC\rD", {"A", "B", "C", "D", ""}, 3},
        {"end-of-file mark",
         "A\r\nB\r\n\x1A"
         "C\r\nD\r\n",
         {"A", "B", "", ""},
         2},
        {"end-of-file mark inside a line", "A\r\nB\x1A\r\nC", {"A", "B", ""}, 1},
        {"CR as the last byte", "A\r\nB\r", {"A", "B", ""}, 2},
        {"NUL bytes dropped", std::string("A\0B\r\nC", 6), {"AB", "C", ""}, 1},
        {"NUL inside CR LF", std::string("A\r\0\nB\r\n", 8), {"A", "B", ""}, 2},
        {"no line end at all", "ABC", {"ABC", "", ""}, 0},
        {"empty", "", {"", ""}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Split s = split(c.data, c.lines.size());
        EXPECT_EQ(s.lines, c.lines);
        EXPECT_EQ(linefile.dropfile_lines, c.line_ends);
        EXPECT_EQ(s.block.back(), '\0') << "the text block ends with a zero byte";
    }
}

TEST(LineDropfileSplit, CopyLineCutsAtLimitAndStaysAtTheEnd) {
    std::string data = "ABCDEFGHIJ\r\nKL";
    std::vector<char> block(data.begin(), data.end());
    block.push_back('\0');
    split_lines(block.data(), uint16_t(data.size()));
    char buf[8];
    char* pos = copy_line(buf, 4, block.data());
    EXPECT_STREQ(buf, "ABCD");
    pos = copy_line(buf, 4, pos);
    EXPECT_STREQ(buf, "KL");
    char* end = pos;
    EXPECT_EQ(end, linefile.text_end);
    for (int i = 0; i < 3; ++i) {
        pos = copy_line(buf, 4, pos);
        EXPECT_STREQ(buf, "");
        EXPECT_EQ(pos, end) << "reading past the last line stays at the end of the text";
    }
}

TEST(LineDropfileSplit, LineEndsSaturate) {
    Split s = split(std::string(300, '\n'), 0);
    EXPECT_EQ(linefile.dropfile_lines, 255);
    EXPECT_EQ(linefile.text_lines, 300);
}

TEST_F(LineDropfileTest, GapFileFillsEveryField) {
    ASSERT_EQ(read_gap(gap_lines()), 0);
    const UserRecord& u = session.user;
    EXPECT_EQ(session.GAP, 1);
    EXPECT_EQ(session.WILDCAT, 0);
    EXPECT_EQ(session.text_dropfile, 1);
    EXPECT_STREQ(session.aport, "2");
    EXPECT_EQ(session.port, 2);
    EXPECT_STREQ(session.baud_rate, "2400");
    EXPECT_EQ(session.parity, '8');
    EXPECT_STREQ(session.node, "3");
    EXPECT_STREQ(session.bps_open, "19200");
    EXPECT_EQ(session.display, 1);
    EXPECT_EQ(session.printer, 0);
    EXPECT_EQ(session.pagebell, 1);
    EXPECT_EQ(session.callalarm, 0);
    EXPECT_STREQ(session.fullname, "JOHN Q PUBLIC");
    EXPECT_STREQ(session.firstname, "JOHN");
    EXPECT_STREQ(u.u_city, "SPRINGFIELD, IL");
    EXPECT_STREQ(u.u_home_phone, "217-555-0101");
    EXPECT_STREQ(u.u_data_phone, "217-555-0102");
    EXPECT_STREQ(session.password, "SECRET");
    EXPECT_EQ(u.u_security, 20);
    EXPECT_STREQ(session.security_level, "20");
    EXPECT_EQ(u.u_times_on, 17);
    EXPECT_EQ(std::string(u.u_last_date, 6), "931231");
    EXPECT_STREQ(session.sec_remaining, "3600");
    EXPECT_STREQ(session.min_remaining, "60");
    EXPECT_EQ(session.min_left, 60);
    EXPECT_EQ(session.graphics, 1);
    EXPECT_EQ(u.u_page_len, 24);
    EXPECT_EQ(session.page_length, 24);
    EXPECT_EQ(session.expert, 0);
    EXPECT_STREQ(u.u_expert, "N");
    ASSERT_NE(session.conferences, nullptr);
    EXPECT_STREQ(session.conferences, "1,2,3");
    EXPECT_EQ(u.u_last_conf, 2);
    EXPECT_EQ(session.current_conf, 2);
    EXPECT_EQ(std::string(u.u_expire_date, 6), "940115");
    EXPECT_EQ(session.user_record, 42);
    EXPECT_STREQ(u.u_protocol, "Z");
    EXPECT_STREQ(session.protocol, "Z");
    EXPECT_STREQ(session.upload_total, "5");
    EXPECT_STREQ(session.dload_total, "7");
    EXPECT_STREQ(session.daily_bytes, "120");
    EXPECT_EQ(session.dload_limit, 2048);
    EXPECT_STREQ(session.caller_bday, "04-01-70");
    EXPECT_STREQ(session.main_dir, "C:\\PCB");
    EXPECT_STREQ(session.gen_dir, "C:\\PCB\\GEN");
    EXPECT_STREQ(session.sysop_name, "SYSOP NAME");
    EXPECT_STREQ(session.sysop_alias, "ALIAS");
    EXPECT_STREQ(session.event_time, "23:30");
    EXPECT_EQ(session.error_connection, 1);
    EXPECT_EQ(session.ansi_ng, 1);
    EXPECT_EQ(session.record_lock, 0);
    EXPECT_STREQ(session.default_color, "7");
    EXPECT_EQ(session.time_credit, 10);
    EXPECT_STREQ(session.last_file_scan, "12-20-26");
    EXPECT_STREQ(session.time_logged, "13:45") << "the time of reading, not the file's";
    EXPECT_STREQ(session.door_start_HHMMSS, "13:45:07");
    EXPECT_STREQ(session.last_called, "22:10");
    EXPECT_STREQ(session.daily_files, "3");
    EXPECT_STREQ(session.max_files, "50");
    EXPECT_STREQ(session.download_Kbytes, "1024");
    EXPECT_STREQ(session.upload_Kbytes, "512");
    EXPECT_STREQ(u.u_comment1, "A COMMENT");
    EXPECT_STREQ(session.total_doors, "9");
    EXPECT_STREQ(session.msgs_left, "4");
    EXPECT_EQ(session.USERSFILE, 0) << "the GAP layout leaves USERSFILE alone";
    EXPECT_EQ(session.time_limit, 0);
}

// One GAP line replaced; the value it gives, and every later field still
// read from its own line (line 52 is the witness).
TEST_F(LineDropfileTest, GapLinesAndTheirValues) {
    struct Case {
        int line;
        std::string text;
        std::function<void()> check;
    };
    auto s = [](const char* got, const char* want) { EXPECT_STREQ(got, want); };
    auto date = [](const char* got, const char* want) { EXPECT_EQ(std::string(got, 6), want); };
    const Case cases[] = {
        {1, "COM0:",
         [] {
             EXPECT_EQ(session.port, 0);
             EXPECT_STREQ(session.baud_rate, "Local");
         }},
        {1, "COM2",
         [] {
             EXPECT_EQ(session.port, 2);
             EXPECT_STREQ(session.baud_rate, "2400");
         }},
        {1, "COM1:  ",
         [] {
             EXPECT_EQ(session.port, 1);
             EXPECT_STREQ(session.aport, "1");
         }},
        {1, "",
         [] {
             EXPECT_EQ(session.port, 0);
             EXPECT_STREQ(session.baud_rate, "Local");
         }},
        {1, "COMX:",
         [] {
             EXPECT_EQ(session.port, 0);
             EXPECT_STREQ(session.aport, "0");
         }},
        {2, "2400000",
         [=] {
             s(session.baud_rate, "24000");
             EXPECT_EQ(session.parity, '8');
         }},
        {3, "",
         [] {
             EXPECT_EQ(session.parity, 0);
             EXPECT_STREQ(session.node, "3");
         }},
        {3, "N81",
         [] {
             EXPECT_EQ(session.parity, 'N');
             EXPECT_STREQ(session.node, "3");
         }},
        {6, "Y ",
         [] {
             EXPECT_EQ(session.display, 1);
             EXPECT_EQ(session.printer, 0);
         }},
        {6, "y", [] { EXPECT_EQ(session.display, 1); }},
        {6, "",
         [] {
             EXPECT_EQ(session.display, 0);
             EXPECT_EQ(session.printer, 0);
         }},
        {7, "YES",
         [] {
             EXPECT_EQ(session.printer, 1);
             EXPECT_EQ(session.pagebell, 1);
         }},
        {9, "n",
         [=] {
             EXPECT_EQ(session.callalarm, 0);
             s(session.fullname, "JOHN Q PUBLIC");
         }},
        {10, "ABCDEFGHIJKLMNOPQRST JONES",
         [=] {
             s(session.fullname, "ABCDEFGHIJKLMNOPQRST JONE");
             s(session.firstname, "ABCDEFGHIJKLMN");
         }},
        {10, "CHER", [=] { s(session.firstname, "CHER"); }},
        {11, "A CITY NAME THAT IS FAR TOO LONG",
         [=] {
             s(session.user.u_city, "A CITY NAME THAT IS FAR ");
             s(session.user.u_home_phone, "217-555-0101");
         }},
        {15, "",
         [=] {
             EXPECT_EQ(session.user.u_security, 0);
             s(session.security_level, "");
         }},
        {15, "none",
         [=] {
             EXPECT_EQ(session.user.u_security, 0);
             s(session.security_level, "none");
         }},
        {15, "  110x", [] { EXPECT_EQ(session.user.u_security, 110); }},
        {15, "300", [] { EXPECT_EQ(session.user.u_security, 300 & 0xFF); }},
        {16, "-3", [] { EXPECT_EQ(int16_t(session.user.u_times_on), -3); }},
        {17, "12/31/93", [=] { date(session.user.u_last_date, "931231"); }},
        {17, "1-2-93", [=] { date(session.user.u_last_date, "930102"); }},
        {17, "12-31-1993", [=] { date(session.user.u_last_date, "931231"); }},
        {17, "", [=] { s(session.user.u_last_date, ""); }},
        {17, "93", [=] { s(session.user.u_last_date, ""); }},
        {17, "DATE12-31-93", [=] { date(session.user.u_last_date, "931231"); }},
        {19, "abc",
         [] {
             EXPECT_EQ(session.min_left, 0);
             EXPECT_STREQ(session.min_remaining, "abc");
         }},
        {20, "GR",
         [] {
             EXPECT_EQ(session.graphics, 1);
             EXPECT_EQ(session.page_length, 24);
         }},
        {20, "GR ",
         [] {
             EXPECT_EQ(session.graphics, 1);
             EXPECT_EQ(session.page_length, 24);
         }},
        {20, "NG", [] { EXPECT_EQ(session.graphics, 0); }},
        {20, "7E", [] { EXPECT_EQ(session.graphics, 0); }},
        {20, "G",
         [] {
             EXPECT_EQ(session.graphics, 0);
             EXPECT_EQ(session.page_length, 24);
         }},
        {20, "",
         [] {
             EXPECT_EQ(session.graphics, 0);
             EXPECT_EQ(session.page_length, 24);
         }},
        {21, "", [] { EXPECT_EQ(session.page_length, 0); }},
        {22, "Y",
         [=] {
             EXPECT_EQ(session.expert, 1);
             s(session.user.u_expert, "Y");
         }},
        {22, "",
         [=] {
             EXPECT_EQ(session.expert, 0);
             s(session.conferences, "1,2,3");
         }},
        {23, std::string(300, 'C'),
         [] {
             EXPECT_EQ(std::strlen(session.conferences), 300u);
             EXPECT_EQ(session.current_conf, 2);
         }},
        {23, "",
         [=] {
             s(session.conferences, "");
             EXPECT_EQ(session.current_conf, 2);
         }},
        {24, "300",
         [] {
             EXPECT_EQ(session.user.u_last_conf, 44) << "the record's byte";
             EXPECT_EQ(session.current_conf, 300) << "the session's whole number";
         }},
        {26, "", [] { EXPECT_EQ(session.user_record, 0); }},
        {27, "ZMODEM BATCH PROTOCOL",
         [=] {
             s(session.user.u_protocol, "Z");
             s(session.protocol, "ZMODEM BATCH PR");
         }},
        {38, "",
         [] {
             EXPECT_EQ(session.error_connection, 0);
             EXPECT_EQ(session.ansi_ng, 1);
         }},
        {50, std::string(40, 'x'),
         [=] { s(session.user.u_comment1, std::string(30, 'x').c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line) + " \"" + c.text + "\"");
        reset_runtime();
        Lines lines = gap_lines();
        lines[size_t(c.line - 1)] = c.text;
        ASSERT_EQ(read_gap(lines), 0);
        c.check();
        EXPECT_STREQ(session.msgs_left, "4") << "a later field moved off its line";
        EXPECT_STREQ(session.total_doors, "9");
    }
}

TEST_F(LineDropfileTest, ShortFormStopsAfterLine31) {
    Lines lines = gap_lines();
    lines.resize(31);
    ASSERT_EQ(read_gap(lines), 0);
    EXPECT_EQ(session.dload_limit, 2048) << "line 31 is still read";
    EXPECT_STREQ(session.daily_bytes, "120");
    EXPECT_STREQ(session.caller_bday, "");
    EXPECT_STREQ(session.main_dir, "");
    EXPECT_STREQ(session.sysop_name, "");
    EXPECT_EQ(session.time_credit, 0);
    EXPECT_STREQ(session.time_logged, "13:45");
    EXPECT_EQ(session.text_dropfile, 1);
}

TEST_F(LineDropfileTest, ThirtyTwoLinesReadTheLongLayout) {
    Lines lines = gap_lines();
    lines.resize(32);
    ASSERT_EQ(read_gap(lines), 0);
    EXPECT_STREQ(session.caller_bday, "04-01-70");
    EXPECT_STREQ(session.main_dir, "");
    EXPECT_EQ(session.time_credit, 0);
    EXPECT_STREQ(session.msgs_left, "");
}

TEST_F(LineDropfileTest, ShortFormCountsEveryKindOfLineEnd) {
    Lines lines = gap_lines();
    lines.resize(31);
    for (const char* end : {"\n", "\r", "\r\r\n"}) {
        SCOPED_TRACE(end[0] == '\n' ? "LF" : end[1] == 0 ? "CR" : "CR CR LF");
        reset_runtime();
        ASSERT_EQ(read("DOOR.SYS", join(lines, end)), 0);
        EXPECT_EQ(session.dload_limit, 2048);
        EXPECT_STREQ(session.caller_bday, "");
    }
    reset_runtime();
    std::string unterminated = join(lines);
    unterminated.resize(unterminated.size() - 2);
    ASSERT_EQ(read("DOOR.SYS", unterminated), 0);
    EXPECT_EQ(session.dload_limit, 2048) << "a last line without its line end is still a line";
}

// A file read with CR LF, bare LF, bare CR or an end-of-file mark after the
// last line: the same session every time.
TEST_F(LineDropfileTest, LineEndsAndEndOfFileMarkReadTheSame) {
    ASSERT_EQ(read_gap(gap_lines()), 0);
    const SessionRecord want = session;
    const std::string variants[] = {
        join(gap_lines()) + "\x1A",
        join(gap_lines()) + "\x1A" + "COM9:\r\ngarbage\r\n",
        join(gap_lines(), "\n"),
        join(gap_lines(), "\r"),
    };
    for (const std::string& v : variants) {
        reset_runtime();
        ASSERT_EQ(read("DOOR.SYS", v), 0);
        EXPECT_STREQ(session.user.u_city, want.user.u_city);
        EXPECT_STREQ(session.user.u_data_phone, want.user.u_data_phone);
        EXPECT_STREQ(session.user.u_last_date, want.user.u_last_date);
        EXPECT_STREQ(session.user.u_expire_date, want.user.u_expire_date);
        EXPECT_STREQ(session.user.u_comment1, want.user.u_comment1);
        EXPECT_EQ(session.user.u_times_on, want.user.u_times_on);
        EXPECT_EQ(session.user.u_page_len, want.user.u_page_len);
        EXPECT_STREQ(session.fullname, want.fullname);
        EXPECT_STREQ(session.msgs_left, want.msgs_left);
        EXPECT_STREQ(session.caller_bday, want.caller_bday);
        EXPECT_EQ(session.time_credit, want.time_credit);
        EXPECT_EQ(session.port, want.port);
        EXPECT_EQ(session.graphics, want.graphics);
        EXPECT_STREQ(session.conferences, want.conferences);
    }
}

TEST_F(LineDropfileTest, LongFileIsCutAt4095Bytes) {
    Lines lines = gap_lines();
    lines[49] = std::string(5000, 'c');  // the comment line runs past the cut
    ASSERT_EQ(read_gap(lines), 0);
    EXPECT_STREQ(session.user.u_comment1, std::string(30, 'c').c_str());
    EXPECT_STREQ(session.msgs_left, "") << "lines after the cut read as empty";
}

TEST_F(LineDropfileTest, WildcatFileOf38Lines) {
    session.USERSFILE = 1;
    session.PCB = 1;
    session.PCB12 = 1;
    ASSERT_EQ(read_wildcat(wildcat_lines()), 0);
    const UserRecord& u = session.user;
    EXPECT_EQ(session.WILDCAT, 1);
    EXPECT_EQ(session.GAP, 0);
    EXPECT_EQ(session.USERSFILE, 0);
    EXPECT_EQ(session.PCB, 0);
    EXPECT_EQ(session.PCB12, 0);
    EXPECT_EQ(session.display, 1);
    EXPECT_STREQ(session.fullname, "MARY ANN SMITH");
    EXPECT_STREQ(session.firstname, "MARY");
    EXPECT_STREQ(session.baud_rate, "9600");
    EXPECT_STREQ(u.u_city, "RIVERTON");
    EXPECT_EQ(u.u_security, 30);
    EXPECT_STREQ(session.security_level, "30");
    EXPECT_STREQ(session.min_remaining, "45");
    EXPECT_EQ(session.min_left, 45);
    EXPECT_EQ(session.graphics, 1);
    EXPECT_STREQ(session.monitor_type, "COLOR");
    EXPECT_STREQ(session.password, "PASSWORD");
    EXPECT_EQ(session.user_record, 12);
    EXPECT_EQ(u.u_times_on, 101) << "line 22 replaces line 9";
    EXPECT_STREQ(session.conferences, "CONF-A");
    EXPECT_STREQ(session.daily_files, "6");
    EXPECT_STREQ(session.max_sec, "60");
    EXPECT_STREQ(session.daily_bytes, "150");
    EXPECT_EQ(session.dload_limit, 1000);
    EXPECT_STREQ(u.u_home_phone, "555-0199");
    EXPECT_EQ(session.expert, 1);
    EXPECT_STREQ(session.protocol, "X");
    EXPECT_STREQ(session.last_file_scan, "12-01-26");
    EXPECT_EQ(u.u_page_len, 22);
    EXPECT_EQ(session.page_length, 22);
    EXPECT_STREQ(session.high_msg, "12345");
    EXPECT_STREQ(session.upload_total, "8");
    EXPECT_STREQ(session.dload_total, "9");
    EXPECT_EQ(session.parity, '7');
    EXPECT_EQ(session.local, 0);
    EXPECT_EQ(session.port, 3);
    EXPECT_STREQ(session.aport, "3");
    EXPECT_STREQ(session.caller_bday, "05-05-75");
    EXPECT_STREQ(session.bps_open, "38400");
    EXPECT_EQ(session.name_in_use, 0);
    EXPECT_EQ(session.error_connection, 1);
    EXPECT_STREQ(session.node, "4");
    EXPECT_STREQ(session.door_opened, "12:01");
    EXPECT_STREQ(session.time_logged, "13:45");
    EXPECT_EQ(session.text_dropfile, 1);
}

TEST_F(LineDropfileTest, WildcatFileOf36Lines) {
    ASSERT_EQ(read_wildcat(wildcat_36_lines()), 0);
    EXPECT_EQ(session.parity, '7');
    EXPECT_EQ(session.local, 0);
    EXPECT_STREQ(session.baud_rate, "9600");
    EXPECT_EQ(session.port, 3);
    EXPECT_STREQ(session.caller_bday, "05-05-75");
    EXPECT_STREQ(session.bps_open, "38400");
    EXPECT_EQ(session.name_in_use, 0);
    EXPECT_EQ(session.error_connection, 1);
    EXPECT_STREQ(session.node, "4");
    EXPECT_STREQ(session.door_opened, "") << "a door number is no door-opened time";
}

TEST_F(LineDropfileTest, WildcatFormByLineCount) {
    struct Case {
        const char* name;
        std::string text;
        int port;
        const char* node;
    };
    Lines with_blank = wildcat_36_lines();
    with_blank.push_back("");
    Lines long_missing_last = wildcat_lines();
    long_missing_last.pop_back();
    Lines long_unterminated = wildcat_lines();
    std::string unterminated = join(long_unterminated);
    unterminated.resize(unterminated.size() - 2);
    const Case cases[] = {
        {"36 lines and a blank one", join(with_blank), 3, "4"},
        {"38 lines without the last", join(long_missing_last), 3, "4"},
        {"38 lines, the last without its line end", unterminated, 3, "4"},
        {"36 lines with LF ends", join(wildcat_36_lines(), "\n"), 3, "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_runtime();
        ASSERT_EQ(read("CALLINFO.BBS", c.text, true), 0);
        EXPECT_EQ(session.port, c.port);
        EXPECT_STREQ(session.node, c.node);
        EXPECT_STREQ(session.bps_open, "38400");
    }
}

TEST_F(LineDropfileTest, WildcatLinesAndTheirValues) {
    struct Case {
        int line;
        std::string text;
        std::function<void()> check;
    };
    const Case cases[] = {
        {2, "0", [] { EXPECT_STREQ(session.baud_rate, "2400"); }},
        {2, "1", [] { EXPECT_STREQ(session.baud_rate, "300"); }},
        {2, "2", [] { EXPECT_STREQ(session.baud_rate, "1200"); }},
        {2, "4", [] { EXPECT_STREQ(session.baud_rate, "19200"); }},
        {2, "5", [] { EXPECT_STREQ(session.baud_rate, "Local"); }},
        {2, "1 ", [] { EXPECT_STREQ(session.baud_rate, "300"); }},
        {2, "7", [] { EXPECT_STREQ(session.baud_rate, "7"); }},
        {2, "14400", [] { EXPECT_STREQ(session.baud_rate, "14400"); }},
        {2, "",
         [] {
             EXPECT_STREQ(session.baud_rate, "");
             EXPECT_STREQ(session.user.u_city, "RIVERTON");
         }},
        {6, "MONO",
         [] {
             EXPECT_EQ(session.graphics, 0);
             EXPECT_STREQ(session.monitor_type, "MONO");
         }},
        {6, "COLOR MONITOR",
         [] {
             EXPECT_EQ(session.graphics, 1);
             EXPECT_STREQ(session.monitor_type, "COLOR");
         }},
        {19, "N",
         [] {
             EXPECT_EQ(session.expert, 0);
             EXPECT_STREQ(session.protocol, "X");
         }},
        {27, "", [] { EXPECT_EQ(session.parity, 0); }},
        {29, "LOCAL",
         [] {
             EXPECT_EQ(session.local, 1);
             EXPECT_STREQ(session.baud_rate, "Local");
         }},
        {30, "COM1", [] { EXPECT_EQ(session.port, 1); }},
        {30, "COM2:",
         [] {
             EXPECT_EQ(session.port, 2);
             EXPECT_STREQ(session.caller_bday, "05-05-75");
         }},
        {30, "",
         [] {
             EXPECT_EQ(session.port, 0);
             EXPECT_STREQ(session.caller_bday, "05-05-75");
         }},
        {30, "COM#",
         [] {
             EXPECT_EQ(session.port, 0);
             EXPECT_STREQ(session.aport, "0");
         }},
        {33, "T",
         [] {
             EXPECT_EQ(session.name_in_use, 1);
             EXPECT_EQ(session.error_connection, 1);
         }},
        {33, "",
         [] {
             EXPECT_EQ(session.name_in_use, 1);
             EXPECT_EQ(session.error_connection, 1);
         }},
        {33, "FALSE",
         [] {
             EXPECT_EQ(session.name_in_use, 0);
             EXPECT_EQ(session.error_connection, 1);
         }},
        {34, "Normal", [] { EXPECT_EQ(session.error_connection, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line) + " \"" + c.text + "\"");
        reset_runtime();
        Lines lines = wildcat_lines();
        lines[size_t(c.line - 1)] = c.text;
        ASSERT_EQ(read_wildcat(lines), 0);
        c.check();
        EXPECT_STREQ(session.node, "4") << "a later field moved off its line";
        EXPECT_STREQ(session.door_opened, "12:01");
    }
}

TEST_F(LineDropfileTest, OpenFailureIsReportedOnTheLocalScreen) {
    session.WILDCAT = 0;
    int16_t result = -2;
    EXPECT_EQ(pc.run([&] { result = read_line_dropfile("NOSUCH.SYS"); }), -1);
    EXPECT_EQ(result, 1);
    EXPECT_NE(pc.screen_text().find("ERROR: Unable to open: NOSUCH.SYS"), std::string::npos)
        << pc.screen_text();
    EXPECT_EQ(session.text_dropfile, 0);
}

TEST_F(LineDropfileTest, EmptyFileIsAReadError) {
    EXPECT_EQ(read("DOOR.SYS", ""), 1);
    EXPECT_NE(pc.screen_text().find("Error reading: DOOR.SYS"), std::string::npos)
        << pc.screen_text();
    EXPECT_EQ(session.text_dropfile, 0);
}

TEST_F(LineDropfileTest, MemoryFailuresAreReported) {
    // The image, the text block, the conference copy.
    for (long successes : {0L, 1L, 2L}) {
        SCOPED_TRACE(successes);
        reset_runtime();
        pc.machine().heap_fail_after(successes);
        EXPECT_EQ(read_gap(gap_lines()), 1);
        pc.machine().heap_fail_after(-1);
        EXPECT_NE(pc.screen_text().find("Unable to allocate memory"), std::string::npos)
            << pc.screen_text();
        EXPECT_EQ(session.text_dropfile, 0);
    }
}

TEST_F(LineDropfileTest, OpenDoorEndsWithExitCode1OnAnEmptyFile) {
    pc.write_file("DOOR.SYS", "");
    char path[] = "door.sys";
    EXPECT_EQ(pc.run([&] { open_door(path); }), 1);
    keep();
    EXPECT_NE(pc.screen_text().find("Error reading: door.sys"), std::string::npos)
        << pc.screen_text();
}

}  // namespace

namespace {

// The sample files that ship in examples/ read as local sessions.
class LineDropfileExamples : public LineDropfileTest {
   protected:
    int read_example(const char* name, bool wildcat = false) {
        std::string bytes = testing_pc::VirtualPc::read_file(std::string(TARNWELL_SOURCE_DIR) +
                                                             "/examples/" + name);
        EXPECT_FALSE(bytes.empty()) << name;
        return read(name, bytes, wildcat);
    }
};

TEST_F(LineDropfileExamples, GapFiles) {
    ASSERT_EQ(read_example("DOOR.SYS"), 0);
    EXPECT_EQ(session.port, 0);
    EXPECT_STREQ(session.baud_rate, "Local");
    EXPECT_STREQ(session.fullname, "JANE Q CALLER");
    EXPECT_EQ(session.user_record, 2);
    EXPECT_STREQ(session.sysop_name, "SYSOP");
    EXPECT_STREQ(session.msgs_left, "0");

    reset_runtime();
    ASSERT_EQ(read_example("DOOR31.SYS"), 0);
    EXPECT_STREQ(session.baud_rate, "Local");
    EXPECT_EQ(session.dload_limit, 9999);
    EXPECT_STREQ(session.sysop_name, "");
}

TEST_F(LineDropfileExamples, CallinfoFile) {
    ASSERT_EQ(read_example("CALLINFO.BBS", true), 0);
    EXPECT_EQ(session.local, 1);
    EXPECT_STREQ(session.baud_rate, "Local");
    EXPECT_EQ(session.port, 0);
    EXPECT_STREQ(session.fullname, "JOHN CALLER");
    EXPECT_STREQ(session.bps_open, "19200");
    EXPECT_STREQ(session.node, "1");
}

}  // namespace
