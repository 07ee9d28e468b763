// The DOOR32.SYS and DORINFO1.DEF in examples/ are the test kit's generators'
// output for a local session, and read as one. TARNWELL_WRITE_EXAMPLES=1
// rewrites them.
#include <gtest/gtest.h>
#include <tarnwell/door.h>
#include <tarnwell/testkit.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace tarnwell::testkit;

const std::filesystem::path kExamples = std::filesystem::path(TARNWELL_SOURCE_DIR) / "examples";

std::string door32_example() {
    Door32Fields f;
    f.comm_type = 0;  // local
    f.bps = 0;
    f.real_name = "MARGARET LOCKE";
    f.alias = "LANTERN";
    f.minutes_left = 60;
    return door32_sys(f);
}

std::string dorinfo_example() {
    DorinfoFields f;
    f.port = "COM0";
    f.speed = "0 BAUD,N,8,1";
    f.first_name = "MARGARET";
    f.last_name = "LOCKE";
    f.minutes_left = 60;
    return dorinfo_def(f);
}

TEST(BoardExamples, AreTheGeneratorsOutputAndLocalSessions) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {{"DOOR32.SYS", door32_example()}, {"DORINFO1.DEF", dorinfo_example()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::getenv("TARNWELL_WRITE_EXAMPLES")) {
            std::ofstream(kExamples / c.name, std::ios::binary) << c.bytes;
        }
        EXPECT_EQ(VirtualPc::read_file(kExamples / c.name), c.bytes);
        RuntimePc pc;
        pc.write_file(c.name, c.bytes);
        std::string path = c.name;
        ASSERT_EQ(pc.run([&] { open_door(path.data(), nullptr, nullptr); }), -1)
            << pc.screen_text();
        EXPECT_STREQ(session.fullname, "MARGARET LOCKE");
        EXPECT_STREQ(session.baud_rate, "Local");
        EXPECT_EQ(session.min_left, 60);
    }
}

}  // namespace
