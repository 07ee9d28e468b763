// The USERS record reader: both record sizes, the field encodings, and the
// four failures.
#include "dropfiles/users_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pc/machine.h"
#include "pc/pc.h"
#include "session/record.h"
#include "session/session.h"
#include "testkit/runtime_fixture.h"

namespace {

using testing_pc::RuntimePc;

void put(std::string& rec, size_t at, const std::string& text) {
    rec.replace(at, text.size(), text);
}
void put_word(std::string& rec, size_t at, uint16_t v) {
    rec[at] = char(v & 0xFF);
    rec[at + 1] = char(v >> 8);
}
// A text field padded with spaces to its width.
void put_padded(std::string& rec, size_t at, size_t width, const std::string& text) {
    put(rec, at, (text + std::string(width, ' ')).substr(0, width));
}

// A current-layout record whose fields all tell which record they are.
std::string current_record(int n) {
    const std::string k = std::to_string(n);
    std::string r(400, '\0');
    put_padded(r, 0, 25, "CALLER NUMBER " + k);
    put_padded(r, 25, 24, "CITY " + k);
    put_padded(r, 49, 12, "PASS" + k);
    put_padded(r, 61, 13, "555-000" + k);
    put_padded(r, 74, 13, "555-100" + k);
    put(r, 87, "93123" + k);
    put(r, 93, "10:0" + k);
    put(r, 98, "Y");
    put(r, 99, "Z");
    put(r, 100, "?");
    put(r, 101, "94010" + k);
    r[107] = char(100 + n);
    put_word(r, 108, uint16_t(1000 + n));
    r[110] = char(20 + n);
    put_word(r, 111, uint16_t(50 + n));
    put_word(r, 113, uint16_t(60 + n));
    put(r, 115, "DAILY00" + k);
    put_padded(r, 123, 30, "FIRST COMMENT " + k);
    put_padded(r, 153, 30, "SECOND COMMENT " + k);
    put_word(r, 183, uint16_t(0xBEEF));
    put(r, 185, "99123" + k);
    r[191] = char(10 + n);
    r[192] = char(n);
    put(r, 193, "REG" + k + "x");
    put(r, 198, "EXP" + k + "x");
    put(r, 203, "SCN" + k + "x");
    put(r, 208, "TOTALDL" + k);
    put(r, 216, "TOTALUL" + k);
    put(r, 224, "N");
    for (int i = 0; i < 161; ++i) r[size_t(225 + i)] = char(i + n);
    put(r, 386, std::string(14, '#'));
    return r;
}

// An older-layout record (256 bytes).
std::string older_record(int n) {
    const std::string k = std::to_string(n);
    std::string r(256, '#');
    put_padded(r, 0, 25, "OLD CALLER " + k);
    put_padded(r, 25, 24, "OLD CITY " + k);
    put_padded(r, 49, 12, "OLDPASS" + k);
    put_padded(r, 61, 13, "555-200" + k);
    put_padded(r, 74, 13, "555-300" + k);
    put(r, 87, "01-0" + k + "-93");
    put(r, 95, "11:1" + k);
    put(r, 100, "X");
    put(r, 101, "G");
    return r;
}

class UsersFileTest : public ::testing::Test {
   protected:
    RuntimePc pc;

    // Reads record `number` of `file` into session.user; the reader's result.
    int read(const std::string& file, int16_t number, int16_t pcb12 = 0) {
        pc.write_file("USERS", file);
        session.user_record = number;
        session.PCB12 = pcb12;
        int16_t result = -2;
        EXPECT_EQ(pc.run([&] { result = read_users_record("USERS", 400, &session.user); }), -1);
        return result;
    }
};

TEST_F(UsersFileTest, CurrentLayoutRecord3FromByte800) {
    session.page_length = 23;
    std::string file = current_record(1) + current_record(2) + current_record(3);
    ASSERT_EQ(read(file, 3), 0);
    const UserRecord& u = session.user;
    EXPECT_STREQ(u.u_name, "CALLER NUMBER 3");
    EXPECT_STREQ(u.u_city, "CITY 3");
    EXPECT_STREQ(u.u_password, "PASS3");
    EXPECT_STREQ(u.u_data_phone, "555-0003     ") << "phones keep their spaces";
    EXPECT_STREQ(u.u_home_phone, "555-1003     ");
    EXPECT_STREQ(u.u_last_date, "931233");
    EXPECT_STREQ(u.u_last_time, "10:03");
    EXPECT_STREQ(u.u_expert, "Y");
    EXPECT_STREQ(u.u_protocol, "Z");
    EXPECT_STREQ(session.protocol, "Z");
    EXPECT_STREQ(u.u_scan_date, "940103");
    EXPECT_EQ(u.u_security, 103);
    EXPECT_EQ(u.u_times_on, 1003);
    EXPECT_EQ(u.u_page_len, 23);
    EXPECT_EQ(session.page_length, 23);
    EXPECT_EQ(u.u_uploads, 53);
    EXPECT_EQ(u.u_downloads, 63);
    EXPECT_EQ(std::memcmp(u.u_daily_bytes, "DAILY003", 8), 0);
    EXPECT_STREQ(u.u_comment1, "FIRST COMMENT 3");
    EXPECT_STREQ(u.u_comment2, "SECOND COMMENT 3");
    EXPECT_EQ(u.u_elapsed, 0xBEEF);
    EXPECT_STREQ(u.u_expire_date, "991233");
    EXPECT_EQ(u.u_expire_sec, 13);
    EXPECT_EQ(u.u_last_conf, 3);
    EXPECT_STREQ(u.u_conf_reg, "REG3x");
    EXPECT_STREQ(u.u_conf_exp, "EXP3x");
    EXPECT_STREQ(u.u_conf_scan, "SCN3x");
    EXPECT_EQ(std::memcmp(u.u_total_dl, "TOTALDL3", 8), 0);
    EXPECT_EQ(std::memcmp(u.u_total_ul, "TOTALUL3", 8), 0);
    EXPECT_STREQ(u.u_delete, "N");
    EXPECT_EQ(u.u_last_read[0], 3);
    EXPECT_EQ(u.u_last_read[160], 163);
}

TEST_F(UsersFileTest, PageLengthAndProtocolReplaceTheDropFile) {
    session.page_length = 40;
    std::strcpy(session.protocol, "ZMODEM");
    std::string rec = current_record(1);
    rec[110] = 0;
    put(rec, 99, "X");
    ASSERT_EQ(read(current_record(1) + rec, 2), 0);
    EXPECT_EQ(session.page_length, 0);
    EXPECT_STREQ(session.protocol, "X");
}

TEST_F(UsersFileTest, Record1IsTheSysop) {
    ASSERT_EQ(read(current_record(1) + current_record(2), 1), 0);
    EXPECT_STREQ(session.user.u_name, "SYSOP");
    EXPECT_STREQ(session.user.u_city, "CITY 1");
    reset_runtime();
    ASSERT_EQ(read(older_record(1), 1, 1), 0);
    EXPECT_STREQ(session.user.u_name, "SYSOP");
}

TEST_F(UsersFileTest, TrimmingRules) {
    std::string rec = current_record(2);
    put_padded(rec, 0, 25, "ABCDEFGH");
    put_padded(rec, 123, 30, "");
    put_padded(rec, 153, 30, "  TWO  WORDS");
    put_padded(rec, 25, 24, std::string(24, 'C'));
    put_padded(rec, 61, 13, "");
    put(rec, 87, "      ");
    ASSERT_EQ(read(current_record(1) + rec, 2), 0);
    EXPECT_STREQ(session.user.u_name, "ABCDEFGH");
    EXPECT_STREQ(session.user.u_comment1, " ") << "a field of spaces keeps one";
    EXPECT_STREQ(session.user.u_comment2, "  TWO  WORDS") << "leading and inner blanks stay";
    EXPECT_STREQ(session.user.u_city, std::string(24, 'C').c_str());
    EXPECT_STREQ(session.user.u_data_phone, "             ");
    EXPECT_STREQ(session.user.u_last_date, "      ");
}

TEST_F(UsersFileTest, CountsAreSignExtended) {
    struct Case {
        uint16_t stored;
        int32_t value;
    };
    for (Case c : {Case{0xFFFF, -1}, Case{0x8000, -32768}, Case{0x7FFF, 32767}, Case{0, 0}}) {
        SCOPED_TRACE(c.stored);
        reset_runtime();
        std::string rec = current_record(2);
        put_word(rec, 111, c.stored);
        put_word(rec, 113, c.stored);
        ASSERT_EQ(read(current_record(1) + rec, 2), 0);
        EXPECT_EQ(session.user.u_uploads, c.value);
        EXPECT_EQ(session.user.u_downloads, c.value);
    }
}

TEST_F(UsersFileTest, OlderLayoutRecord3FromByte512) {
    // Fields that the older layout does not have keep what they held.
    session.user.u_security = 77;
    std::strcpy(session.user.u_comment1, "FROM THE DROP FILE");
    session.page_length = 23;
    std::string file = older_record(1) + older_record(2) + older_record(3);
    ASSERT_EQ(read(file, 3, 1), 0);
    const UserRecord& u = session.user;
    EXPECT_STREQ(u.u_name, "OLD CALLER 3");
    EXPECT_STREQ(u.u_city, "OLD CITY 3");
    EXPECT_STREQ(u.u_password, "OLDPASS3");
    EXPECT_STREQ(u.u_data_phone, "555-2003     ");
    EXPECT_STREQ(u.u_home_phone, "555-3003     ");
    EXPECT_EQ(std::string(u.u_last_date, 6), "930103");
    EXPECT_STREQ(u.u_last_time, "11:13");
    EXPECT_STREQ(u.u_expert, "X");
    EXPECT_STREQ(u.u_protocol, "G");
    EXPECT_STREQ(session.protocol, "G");
    EXPECT_EQ(u.u_security, 77);
    EXPECT_STREQ(u.u_comment1, "FROM THE DROP FILE");
    EXPECT_EQ(session.page_length, 23);
}

TEST_F(UsersFileTest, OlderLayoutDate) {
    std::string rec = older_record(1);
    put(rec, 87, "01-02-93");
    ASSERT_EQ(read(older_record(1) + rec, 2, 1), 0);
    EXPECT_EQ(std::string(session.user.u_last_date, 6), "930102");
}

// The last record cut short: what the file lacks reads as zeros, never as
// whatever the memory held.
TEST_F(UsersFileTest, TruncatedLastRecordReadsZeros) {
    // Leave garbage in the heap where the buffer will come from.
    void* junk = pc.machine().heap_alloc(400);
    std::memset(junk, 'J', 400);
    pc.machine().heap_free(junk);
    std::string file = current_record(1) + current_record(2).substr(0, 110);
    ASSERT_EQ(read(file, 2), 0);
    const UserRecord& u = session.user;
    EXPECT_STREQ(u.u_name, "CALLER NUMBER 2");
    EXPECT_EQ(u.u_times_on, 1002);
    EXPECT_EQ(u.u_page_len, 0);
    EXPECT_EQ(u.u_uploads, 0);
    EXPECT_STREQ(u.u_comment1, "");
    EXPECT_STREQ(u.u_delete, "");
    EXPECT_EQ(u.u_last_read[100], 0);
}

TEST_F(UsersFileTest, OlderLayoutLastRecordIsShorterThanTheRead) {
    ASSERT_EQ(read(older_record(1) + older_record(2), 2, 1), 0);
    EXPECT_STREQ(session.user.u_name, "OLD CALLER 2");
}

// A fresh process for each case, and no other alive beside it.
TEST(UsersFile, FailuresLeaveTheRecordAndPrint) {
    struct Case {
        const char* name;
        int16_t record;
        bool file;
        long heap_successes;
        const char* message;
    };
    const Case cases[] = {
        {"record past the end", 4, true, -1, "Error reading USERS"},
        {"record just past the end", 3, true, -1, "Error reading USERS"},
        {"record 0", 0, true, -1, "Error finding USER record!"},
        {"negative record", -5, true, -1, "Error finding USER record!"},
        {"no file", 1, false, -1, "Unable to open USERS file!"},
        {"no memory", 1, true, 0, "Unable to allocate memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimePc fresh;
        session.user.u_security = 9;
        std::strcpy(session.user.u_name, "UNCHANGED");
        if (c.file) fresh.write_file("USERS", current_record(1) + current_record(2));
        session.user_record = c.record;
        fresh.machine().heap_fail_after(c.heap_successes);
        int16_t result = -2;
        EXPECT_EQ(fresh.run([&] { result = read_users_record("USERS", 400, &session.user); }), -1);
        fresh.machine().heap_fail_after(-1);
        EXPECT_EQ(result, 1);
        EXPECT_NE(fresh.screen_text().find(c.message), std::string::npos) << fresh.screen_text();
        EXPECT_STREQ(session.user.u_name, "UNCHANGED");
        EXPECT_EQ(session.user.u_security, 9);
    }
}

// The messages end with a line feed alone: the next text starts one row
// down, in the same column.
TEST_F(UsersFileTest, MessageEndsWithLineFeedOnly) {
    session.user_record = 1;
    int16_t result = -2;
    EXPECT_EQ(pc.run([&] { result = read_users_record("MISSING", 400, &session.user); }), -1);
    EXPECT_EQ(result, 1);
    const std::string text = "Unable to open USERS file!";
    int row = -1;
    for (int r = 0; r < 25; ++r)
        if (pc.row_trimmed(r).find(text) != std::string::npos) row = r;
    ASSERT_GE(row, 0) << pc.screen_text();
    int col = int(pc.row(row).find(text) + text.size());
    EXPECT_EQ(pc.cursor_row(), row + 1);
    EXPECT_EQ(pc.cursor_col(), col);
}

TEST_F(UsersFileTest, OpenDoorEndsWithExitCode1WhenTheRecordIsMissing) {
    pc.write_file("USERS", current_record(1));
    // Line 26 of the GAP file names record 7, which the file does not have.
    std::string gap;
    for (int i = 1; i <= 31; ++i)
        gap += (i == 1 ? "COM0:" : i == 26 ? "7" : "x") + std::string("\r\n");
    pc.write_file("DOOR.SYS", gap);
    session.USERSFILE = 1;
    char path[] = "DOOR.SYS";
    EXPECT_EQ(pc.run([&] { open_door(path, "USERS"); }), 1);
    EXPECT_NE(pc.screen_text().find("Error reading USERS"), std::string::npos) << pc.screen_text();
    heap_free(session.dropfile_image);
    heap_free(session.conferences);
    session.dropfile_image = nullptr;
    session.conferences = nullptr;
}

}  // namespace

namespace {

TEST(UsersFileExample, RecordsOfTheSampleCallers) {
    RuntimePc pc;
    pc.write_file("USERS", testing_pc::VirtualPc::read_file(std::string(TARNWELL_SOURCE_DIR) +
                                                            "/examples/USERS"));
    const char* names[] = {"SYSOP", "JANE Q CALLER", "JOHN CALLER"};
    for (int16_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        session.user_record = n;
        int16_t result = -2;
        EXPECT_EQ(pc.run([&] { result = read_users_record("USERS", 400, &session.user); }), -1);
        EXPECT_EQ(result, 0);
        EXPECT_STREQ(session.user.u_name, names[n - 1]);
    }
}

}  // namespace
