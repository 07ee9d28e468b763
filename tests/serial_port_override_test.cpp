#include <gtest/gtest.h>

#include <string>

#include "serial/serial.h"
#include "session/port_override.h"
#include "session/record.h"
#include "testkit/runtime_fixture.h"

namespace {

using testing_pc::RuntimePc;

const char kUsage[] = "Error in \"PORT\" usage: PORT:03F8:4";

struct OverrideCase {
    const char* port_argument;
    const char* users_path;
    int16_t result;
    bool applied;
    uint16_t base;
    uint8_t vector;
    uint8_t mask;
};

TEST(SerialPortOverride, Table) {
    const OverrideCase cases[] = {
        {"port:2f8:3", nullptr, 1, true, 0x2F8, 0x0B, 0x08},
        {"PORT:3E8:4", "", 1, true, 0x3E8, 0x0C, 0x10},
        {"PORT:03F8:4", nullptr, 1, true, 0x3F8, 0x0C, 0x10},
        {"PORT:003E8:4", nullptr, 1, true, 0x003E, 0x0C, 0x10},  // four digits count
        {"PoRt:aBcD:7", nullptr, 1, true, 0xABCD, 0x0F, 0x80},
        {"PORT:2F8:05", nullptr, 1, true, 0x2F8, 0x0D, 0x20},
        {"", "PORT:2E8:3", 1, true, 0x2E8, 0x0B, 0x08},            // in the users_path place
        {nullptr, "port:3e8:4", 1, true, 0x3E8, 0x0C, 0x10},       // absent counts as empty
        {"PORT:2F8:3", "PORT:3E8:4", 1, true, 0x2F8, 0x0B, 0x08},  // first one wins
        // Judged on the first 15 characters: the third colon is not seen.
        {"PORT:2F8:3xxxxx:1", nullptr, 1, true, 0x2F8, 0x0B, 0x08},
        {"PORT:3F8", nullptr, 0, false, 0, 0, 0},
        {"PORT:3F8:4:1", nullptr, 0, false, 0, 0, 0},
        {"PORT", nullptr, 0, false, 0, 0, 0},
        {"PORT:3G8:4", nullptr, 0, false, 0, 0, 0},  // not hexadecimal
        {"PORT::4", nullptr, 0, false, 0, 0, 0},     // no base
        {"PORT:3F8:8", nullptr, 0, false, 0, 0, 0},  // second controller
        {"PORT:3F8:1", nullptr, 0, false, 0, 0, 0},  // keyboard
        {"PORT:3F8:", nullptr, 0, false, 0, 0, 0},   // no line: 0, the timer
        {"PORT:3F8:x", nullptr, 0, false, 0, 0, 0},
        {"PORTS:3F8:4", nullptr, 0, false, 0, 0, 0},
        {"C:\\PCB\\USERS", "", 1, false, 0, 0, 0},
        {nullptr, nullptr, 1, false, 0, 0, 0},
        // A path that merely contains the word is not an override.
        {"", "C:\\SUPPORT\\USERS", 1, false, 0, 0, 0},
        {"C:\\SUPPORT\\USERS", "PORT:2F8:3", 1, true, 0x2F8, 0x0B, 0x08},
    };
    for (const OverrideCase& c : cases) {
        SCOPED_TRACE(std::string(c.port_argument ? c.port_argument : "(null)") + " / " +
                     (c.users_path ? c.users_path : "(null)"));
        RuntimePc pc;
        serial.com_base = 0x1234;
        serial.com_vector = 0x77;
        serial.com_irq_mask = 0x55;
        EXPECT_EQ(parse_port_override(c.port_argument, c.users_path), c.result);
        EXPECT_EQ(session.port_override, c.applied ? 1 : 0);
        if (c.applied) {
            EXPECT_EQ(serial.com_base, c.base);
            EXPECT_EQ(serial.com_vector, c.vector);
            EXPECT_EQ(serial.com_irq_mask, c.mask);
        } else {
            EXPECT_EQ(serial.com_base, 0x1234);
            EXPECT_EQ(serial.com_vector, 0x77);
            EXPECT_EQ(serial.com_irq_mask, 0x55);
        }
        bool shown = pc.screen_text().find(kUsage) != std::string::npos;
        EXPECT_EQ(shown, c.result == 0);
    }
}

}  // namespace
