// The PCBOARD.SYS files in examples/ are this generator's output and read as
// the sessions they are meant to be. TARNWELL_WRITE_EXAMPLES=1 rewrites them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "dropfiles/pcboard_sys.h"
#include "session/record.h"
#include "testkit/pcboard_images.h"
#include "testkit/runtime_fixture.h"
#include "tests/session_blocks.h"

using pcb_test::CurrentLayout;
using pcb_test::OlderLayout;
using testing_pc::RuntimePc;

namespace {

const std::filesystem::path kExamples = std::filesystem::path(TARNWELL_SOURCE_DIR) / "examples";

// A local session with a graphics caller, current layout.
CurrentLayout example_current() {
    CurrentLayout f;
    f.display = "-1";
    f.printer = " 0";
    f.pagebell = " 0";
    f.callalarm = " 0";
    f.error_connection = " 0";
    f.graphics = 'Y';
    f.netchat = 'U';
    f.bps_open = "Local";
    f.baud_rate = "Local";
    f.user_record = 2;
    f.firstname = "MARGARET";
    f.password = "LANTERN";
    f.time_on = 720;
    f.used_negated = 0;
    f.time_logged = "12:00";
    f.time_limit = 60;
    f.dload_limit = 2048;
    f.current_conf = 0;
    f.raw_66 = "     ";
    f.raw_71 = "     ";
    f.time_added = 0;
    f.time_credit = 0;
    f.language = "";
    f.fullname = "MARGARET HOLLOWAY";
    f.min_left = 60;
    f.node = 1;
    f.event_time = "04:00";
    f.event_active = " 0";
    f.event_slide = " 0";
    f.mem_msg = std::string(4, '\0');
    f.port = '0';
    return f;
}

// A local session with a caller without graphics, older layout. A whole
// day's allowance keeps minutes left whatever the hour it is run at.
OlderLayout example_older() {
    OlderLayout f;
    f.display = "-1";
    f.printer = " 0";
    f.pagebell = " 0";
    f.callalarm = " 0";
    f.baud_rate = "Loca";
    f.fullname = "THOMAS ASHDOWN";
    f.firstname = "THOMAS";
    f.graphics = " 0";
    f.password = "ORCHARD";
    f.user_record = 3;
    f.time_on_seconds = 43200.0f;
    f.time_limit_seconds = 86400.0f;
    f.time_logged = "12:00";
    f.current_conf = 0;
    f.time_added = 0;
    f.time_credit = 0;
    f.language = "";
    f.error_connection = " 0";
    f.netchat = 'A';
    return f;
}

// The same caller on COM1 at 38400 bps with error correction: the sample for
// every way of running with a caller on the line.
CurrentLayout example_remote() {
    CurrentLayout f = example_current();
    f.error_connection = "-1";
    f.bps_open = "38400";
    f.baud_rate = "38400";
    f.port = '1';
    return f;
}

struct Example {
    std::filesystem::path path;
    std::string bytes;
};

std::vector<Example> examples() {
    return {{kExamples / "PCBOARD.SYS", pcb_test::image(example_current())},
            {kExamples / "older" / "PCBOARD.SYS", pcb_test::image(example_older())},
            {kExamples / "remote" / "PCBOARD.SYS", pcb_test::image(example_remote())}};
}

TEST(PcboardExamples, CommittedFilesAreTheGeneratorsOutput) {
    const char* write = std::getenv("TARNWELL_WRITE_EXAMPLES");
    for (const auto& e : examples()) {
        if (write && std::string(write) == "1") {
            std::ofstream out(e.path, std::ios::binary | std::ios::trunc);
            out.write(e.bytes.data(), std::streamsize(e.bytes.size()));
        }
        EXPECT_EQ(RuntimePc::read_file(e.path), e.bytes) << e.path;
    }
}

TEST(PcboardExamples, ReadAsTheirSessions) {
    struct Case {
        std::filesystem::path path;
        int16_t pcb12, graphics;
        const char* fullname;
        int16_t time_limit;
        const char* baud_rate;
        int16_t port;
    } cases[] = {{kExamples / "PCBOARD.SYS", 0, 1, "MARGARET HOLLOWAY", 60, "Local", 0},
                 {kExamples / "older" / "PCBOARD.SYS", 1, 0, "THOMAS ASHDOWN", 1440, "Local", 0},
                 {kExamples / "remote" / "PCBOARD.SYS", 0, 1, "MARGARET HOLLOWAY", 60, "38400", 1}};
    for (const auto& c : cases) {
        RuntimePc pc;
        SessionBlocks blocks;
        pc.write_file("PCBOARD.SYS", RuntimePc::read_file(c.path));
        int16_t result = -1;
        pc.run([&] { result = read_pcboard_sys("PCBOARD.SYS", kPcbImageSize); });
        ASSERT_EQ(result, 0) << c.path;
        EXPECT_EQ(session.PCB12, c.pcb12) << c.path;
        EXPECT_STREQ(session.baud_rate, c.baud_rate) << c.path;
        EXPECT_EQ(session.port, c.port) << c.path;
        EXPECT_EQ(session.graphics, c.graphics) << c.path;
        EXPECT_EQ(session.display, 1) << c.path;
        EXPECT_STREQ(session.fullname, c.fullname) << c.path;
        EXPECT_EQ(session.time_limit, c.time_limit) << c.path;
    }
}

}  // namespace
