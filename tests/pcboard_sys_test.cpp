// The PCBOARD.SYS reader: both layouts, every failure, and the file helpers.
#include "dropfiles/pcboard_sys.h"

#include <gtest/gtest.h>

#include <cstring>

#include "pc/pc.h"
#include "session/dos_file.h"
#include "session/record.h"
#include "testkit/pcboard_images.h"
#include "testkit/runtime_fixture.h"
#include "tests/session_blocks.h"

using pcb_test::CurrentLayout;
using pcb_test::OlderLayout;
using testing_pc::RuntimePc;

namespace {

// Reads `bytes` written as PCBOARD.SYS in the test's directory.
int16_t read_file_bytes(RuntimePc& pc, const std::string& bytes, const char* name = "PCBOARD.SYS") {
    pc.write_file(name, bytes);
    int16_t result = -1;
    EXPECT_EQ(pc.run([&] { result = read_pcboard_sys("PCBOARD.SYS", kPcbImageSize); }), -1);
    return result;
}

int16_t dos_open(const char* name, uint8_t mode, bool* failed) {
    Regs r;
    r.ah = 0x3D;
    r.al = mode;
    r.ds_dx = const_cast<char*>(name);
    int86(0x21, r);
    *failed = r.carry;
    return int16_t(r.ax);
}

TEST(PcboardSysRead, CurrentLayoutFillsTheRecord) {
    RuntimePc pc;
    SessionBlocks blocks;
    CurrentLayout f;
    f.sysop_next = 'N';
    f.bps_open = "19200";
    f.baud_rate = "14400";
    f.used_negated = int16_t(0xFFF6);
    f.time_credit = 10;
    f.language = ".FRE";
    f.node = 3;
    f.event_time = "04:15";
    f.event_active = "-1";
    f.port = '2';
    ASSERT_EQ(read_file_bytes(pc, pcb_test::image(f)), 0);

    EXPECT_EQ(session.PCB, 1);
    EXPECT_EQ(session.PCB12, 0);
    EXPECT_EQ(session.display, 1);
    EXPECT_EQ(session.printer, 0);
    EXPECT_EQ(session.pagebell, 1);
    EXPECT_EQ(session.callalarm, 0);
    EXPECT_STREQ(session.sysop_next, "N");
    EXPECT_EQ(session.error_connection, 1);
    EXPECT_EQ(session.graphics, 1);
    EXPECT_STREQ(session.netchat, "U");
    EXPECT_STREQ(session.bps_open, "19200");
    EXPECT_STREQ(session.baud_rate, "14400");
    EXPECT_EQ(session.user_record, 42);
    EXPECT_STREQ(session.firstname, "ALICE");
    EXPECT_STREQ(session.password, "MOONLIGHT");
    EXPECT_EQ(session.time_on, 600);
    EXPECT_EQ(session.prev_used, 10);
    EXPECT_STREQ(session.time_logged, "10:00");
    EXPECT_EQ(session.time_limit, 60);
    EXPECT_EQ(session.dload_limit, 1024);
    EXPECT_EQ(session.current_conf, 3);
    EXPECT_STREQ(pcbfile.pcb_raw_66, "ABCDE");
    EXPECT_STREQ(pcbfile.pcb_raw_71, "FGHIJ");
    EXPECT_EQ(session.time_added, 5);
    EXPECT_EQ(session.time_credit, 10);
    EXPECT_STREQ(session.language, ".FRE");
    EXPECT_STREQ(session.fullname, "ALICE WALKER");
    EXPECT_EQ(session.min_left, 45);
    EXPECT_STREQ(session.node, "3");
    EXPECT_STREQ(session.event_time, "04:15");
    EXPECT_EQ(session.event_active, 1);
    EXPECT_EQ(session.event_slide, 0);
    EXPECT_EQ(std::memcmp(session.mem_msg, "\x01\x02\x03\x04", 4), 0);
    EXPECT_STREQ(session.aport, "2");
    EXPECT_EQ(session.port, 2);
    ASSERT_NE(session.dropfile_image, nullptr);
    EXPECT_EQ(std::memcmp(session.dropfile_image, pcb_test::image(f).data(), 128), 0);
}

TEST(PcboardSysRead, FileStaysOpenExclusivelyAtItsStart) {
    RuntimePc pc;
    SessionBlocks blocks;
    ASSERT_EQ(read_file_bytes(pc, pcb_test::image(CurrentLayout{})), 0);
    pc.run([&] {
        bool failed = false;
        dos_open("PCBOARD.SYS", 0x40, &failed);  // read only, deny none
        EXPECT_TRUE(failed) << "another opener must be refused while the door holds the file";
        // The next read through the handle starts at offset 0 again.
        uint8_t first[2] = {};
        EXPECT_EQ(read_block(session.dropfile_handle, first, 2), 2);
        EXPECT_EQ(first[0], '-');
        EXPECT_EQ(first[1], '1');
    });
}

TEST(PcboardSysRead, GraphicsCharacter) {
    struct Case {
        char c;
        int16_t graphics;
    } cases[] = {{'Y', 1}, {'N', 0}, {'7', 0}};
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        CurrentLayout f;
        f.graphics = c.c;
        ASSERT_EQ(read_file_bytes(pc, pcb_test::image(f)), 0);
        EXPECT_EQ(session.graphics, c.graphics) << c.c;
    }
}

TEST(PcboardSysRead, FullNameAndSysopNames) {
    struct Case {
        std::string field;
        int16_t user_record;
        const char* fullname;
        const char* firstname;
    } cases[] = {
        {"ALICE MAY WALKER", 42, "ALICE MAY", "ALICE"},
        {"ALICE", 42, "ALICE ", "ALICE"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXY", 42, "ABCDEFGHIJKLMNOPQRSTUVWXY", "ALICE"},
        {"ABCDEFGHIJKLMNOPQRSTUVWX", 42, "ABCDEFGHIJKLMNOPQRSTUVWX ", "ALICE"},
        {"ALICE WALKER", 1, "SYSOP", "SYSOP"},
    };
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        CurrentLayout f;
        f.fullname = c.field;
        f.user_record = c.user_record;
        ASSERT_EQ(read_file_bytes(pc, pcb_test::image(f)), 0);
        EXPECT_STREQ(session.fullname, c.fullname) << c.field;
        EXPECT_STREQ(session.firstname, c.firstname) << c.field;
    }
}

TEST(PcboardSysRead, OlderLayout) {
    struct Case {
        std::string baud;
        const char* baud_rate;
        int16_t port;
    } cases[] = {{"Loca", "Local", 0}, {"2400", "2400", 1}};
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        OlderLayout f;
        f.baud_rate = c.baud;
        f.graphics = "-1";
        f.time_credit = 12;
        f.time_added = 9;
        f.language = ".GER";
        f.error_connection = "-1";
        ASSERT_EQ(read_file_bytes(pc, pcb_test::image(f)), 0);
        EXPECT_EQ(session.PCB, 1);
        EXPECT_EQ(session.PCB12, 1);
        EXPECT_STREQ(session.baud_rate, c.baud_rate);
        EXPECT_EQ(session.port, c.port);
        EXPECT_EQ(session.display, 1);
        EXPECT_EQ(session.callalarm, 1);
        EXPECT_STREQ(session.fullname, "BOB OAKES");
        EXPECT_STREQ(session.firstname, "BOB");
        EXPECT_EQ(session.graphics, 1);
        EXPECT_STREQ(session.password, "HARBOUR");
        EXPECT_EQ(session.user_record, 7);
        EXPECT_EQ(session.time_on, 600);
        EXPECT_EQ(session.time_limit, 60);
        EXPECT_STREQ(session.time_logged, "10:00");
        EXPECT_EQ(session.current_conf, 2);
        EXPECT_EQ(session.time_added, 9);
        EXPECT_EQ(session.time_credit, 12);
        EXPECT_STREQ(session.language, ".GER");
        EXPECT_EQ(session.error_connection, 1);
        EXPECT_STREQ(session.netchat, "A");
        EXPECT_STREQ(session.node, " ");
        // Not in this layout: left as they start.
        EXPECT_EQ(session.min_left, 0);
        EXPECT_STREQ(session.event_time, "");
        EXPECT_STREQ(session.bps_open, "");
    }
}

TEST(PcboardSysRead, OlderLayoutSysopRecordComesFirst) {
    RuntimePc pc;
    SessionBlocks blocks;
    OlderLayout f;
    f.user_record = 1;
    ASSERT_EQ(read_file_bytes(pc, pcb_test::image(f)), 0);
    EXPECT_STREQ(session.fullname, "SYSOP");
    EXPECT_STREQ(session.firstname, "SYSOP");
}

TEST(PcboardSysRead, LayoutIsJudgedByByte114Alone) {
    RuntimePc pc;
    SessionBlocks blocks;
    std::string bytes = pcb_test::image(CurrentLayout{});
    bytes[114] = '.';
    ASSERT_EQ(read_file_bytes(pc, bytes), 0);
    EXPECT_EQ(session.PCB12, 1);
}

TEST(PcboardSysRead, OlderLayoutMinutesFromMbfSeconds) {
    struct Case {
        float seconds;
        int16_t minutes;
    } cases[] = {{3600.0f, 60}, {86399.0f, 1439}, {0.0f, 0},
                 {59.5f, 0},    {-3600.0f, -60},  {-90.0f, -1}};
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        OlderLayout f;
        f.time_on_seconds = c.seconds;
        f.time_limit_seconds = c.seconds;
        ASSERT_EQ(read_file_bytes(pc, pcb_test::image(f)), 0);
        EXPECT_EQ(session.time_on, c.minutes) << c.seconds;
        EXPECT_EQ(session.time_limit, c.minutes) << c.seconds;
    }
}

TEST(PcboardSysMbf, WholeNumbersTruncatedTowardZero) {
    struct Case {
        float value;
        int32_t whole;
    } cases[] = {{3600.0f, 3600},     {86399.0f, 86399},
                 {86400.0f, 86400},   {0.0f, 0},
                 {1.0f, 1},           {0.75f, 0},
                 {-0.75f, 0},         {-1.5f, -1},
                 {-86399.0f, -86399}, {16777215.0f, 16777215},
                 {1e9f, 1000000000}};
    for (const auto& c : cases) {
        std::string m = pcb_test::mbf(c.value);
        EXPECT_EQ(mbf_to_int(reinterpret_cast<const uint8_t*>(m.data())), c.whole) << c.value;
    }
    // Beyond 32 bits the value saturates rather than wrapping.
    const uint8_t huge[4] = {0, 0, 0x00, 0xFF};
    const uint8_t huge_negative[4] = {0, 0, 0x80, 0xFF};
    const uint8_t tiny[4] = {0xFF, 0xFF, 0x7F, 0x01};
    EXPECT_EQ(mbf_to_int(huge), INT32_MAX);
    EXPECT_EQ(mbf_to_int(huge_negative), -INT32_MAX);
    EXPECT_EQ(mbf_to_int(tiny), 0);
}

TEST(PcboardSysRead, Failures) {
    struct Case {
        const char* what;
        bool write;
        std::string bytes;
        long heap_fail_after;
        const char* message;
    };
    std::string blank_9_28 = pcb_test::image(CurrentLayout{});
    blank_9_28.replace(9, 20, std::string(20, ' '));
    std::string zero_9_28 = blank_9_28;
    zero_9_28.replace(9, 20, std::string(20, '\0'));
    CurrentLayout space_first;
    space_first.firstname = " ALICE";
    OlderLayout old_space_first;
    old_space_first.firstname = " BOB";
    Case cases[] = {
        {"missing file", false, "", -1, "ERROR: Unable to open: PCBOARD.SYS"},
        {"empty file", true, "", -1, "Error reading: PCBOARD.SYS"},
        {"bytes 9-28 blank", true, blank_9_28, -1, "Error reading: PCBOARD.SYS"},
        {"bytes 9-28 zero", true, zero_9_28, -1, "Error reading: PCBOARD.SYS"},
        {"first name begins with a space", true, pcb_test::image(space_first), -1,
         "Error reading: PCBOARD.SYS"},
        {"older first name begins with a space", true, pcb_test::image(old_space_first), -1,
         "Error reading: PCBOARD.SYS"},
        {"no memory for the image", true, pcb_test::image(CurrentLayout{}), 0,
         "Unable to allocate memory"},
        // Cut short: before byte 115 it would pass for the older layout.
        {"cut to 42 bytes", true, pcb_test::image(CurrentLayout{}).substr(0, 42), -1,
         "Error reading: PCBOARD.SYS"},
        {"cut to 114 bytes", true, pcb_test::image(CurrentLayout{}).substr(0, 114), -1,
         "Error reading: PCBOARD.SYS"},
        {"cut to 125 bytes", true, pcb_test::image(CurrentLayout{}).substr(0, 125), -1,
         "Error reading: PCBOARD.SYS"},
        {"older layout cut to 127 bytes", true, pcb_test::image(OlderLayout{}).substr(0, 127), -1,
         "Error reading: PCBOARD.SYS"},
    };
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        if (c.write) pc.write_file("PCBOARD.SYS", c.bytes);
        pc.machine().heap_fail_after(c.heap_fail_after);
        int16_t result = -1;
        pc.run([&] { result = read_pcboard_sys("PCBOARD.SYS", kPcbImageSize); });
        EXPECT_EQ(result, 1) << c.what;
        // "\a\r\n" first: the report starts on the next row.
        EXPECT_EQ(pc.row_trimmed(0), "") << c.what;
        EXPECT_EQ(pc.row_trimmed(1), c.message) << c.what;
        EXPECT_EQ(session.dropfile_image, nullptr) << c.what;
        if (c.write) {
            // The report let go of the file: the board can open it again.
            pc.run([&] {
                bool failed = true;
                int16_t h = dos_open("PCBOARD.SYS", 0x12, &failed);
                EXPECT_FALSE(failed) << c.what;
                Regs r;
                r.ah = 0x3E;
                r.bx = uint16_t(h);
                int86(0x21, r);
            });
        }
    }
}

TEST(PcboardSysRead, FileHeldByAnotherOpenerCannotBeOpened) {
    RuntimePc pc;
    SessionBlocks blocks;
    pc.write_file("PCBOARD.SYS", pcb_test::image(CurrentLayout{}));
    int16_t result = -1;
    pc.run([&] {
        bool failed = true;
        int16_t board = dos_open("PCBOARD.SYS", 0x12, &failed);
        ASSERT_FALSE(failed);
        result = read_pcboard_sys("PCBOARD.SYS", kPcbImageSize);
        Regs r;
        r.ah = 0x3E;
        r.bx = uint16_t(board);
        int86(0x21, r);
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(pc.row_trimmed(1), "ERROR: Unable to open: PCBOARD.SYS");
}

TEST(PcboardSysRead, FileEndingAfterTheLastFieldReadsZerosNotStaleMemory) {
    RuntimePc pc;
    SessionBlocks blocks;
    // Leave a dirty block of the image's size behind for the allocator to hand out again.
    pc.run([&] {
        void* p = heap_alloc(kPcbImageSize);
        std::memset(p, 'Q', kPcbImageSize);
        heap_free(p);
    });
    // The current layout's fields end at byte 125; the two bytes after are unused.
    std::string bytes = pcb_test::image(CurrentLayout{}).substr(0, 126);
    ASSERT_EQ(read_file_bytes(pc, bytes), 0);
    EXPECT_EQ(session.PCB12, 0);
    EXPECT_EQ(pcbfile.image_length, 126);
    for (int i = 126; i < 128; ++i) EXPECT_EQ(session.dropfile_image[i], 0) << i;
}

TEST(PcboardSysRead, LongerFileWithZeroPaddedFields) {
    RuntimePc pc;
    SessionBlocks blocks;
    CurrentLayout f;
    f.pad = '\0';
    f.fullname = "ALICE";
    f.bps_open = "2400";
    f.event_time = "23:30";
    std::string bytes = pcb_test::image(f) + std::string("\x07\x00ZZZZZZZZZZZZZZZZZZZZ", 22);
    ASSERT_EQ(bytes.size(), 150u);
    ASSERT_EQ(read_file_bytes(pc, bytes), 0);
    EXPECT_EQ(session.PCB12, 0);
    EXPECT_STREQ(session.firstname, "ALICE");
    EXPECT_STREQ(session.fullname, "ALICE ");
    EXPECT_STREQ(session.bps_open, "2400");
    EXPECT_STREQ(session.baud_rate, "Local");
    EXPECT_STREQ(session.password, "MOONLIGHT");
    EXPECT_STREQ(session.language, "");
    EXPECT_EQ(session.min_left, 45);
}

TEST(PcboardSysBlocks, ReadAndWriteReportFailure) {
    RuntimePc pc;
    SessionBlocks blocks;
    pc.run([&] {
        uint8_t buf[4] = {};
        EXPECT_EQ(read_block(99, buf, 4), 0);
        EXPECT_EQ(write_block(99, buf, 4), 0);
    });
}

}  // namespace
