// "PORT:base:irq": a UART at any base address on IRQ 2 to 7 of the first
// 8259, for boards whose modem is not on a standard COM port.
#include "session/port_override.h"

#include <cstring>

#include "serial/serial.h"
#include "session/open_error.h"
#include "session/record.h"

namespace {

constexpr size_t kFieldChars = 15;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int16_t usage() {
    start_failure("Error in \"PORT\" usage: PORT:03F8:4");
    return 0;
}

}  // namespace

int16_t parse_port_override(const char* port_argument, const char* users_path) {
    char field[kFieldChars + 1];
    const char* texts[2] = {port_argument ? port_argument : "", users_path ? users_path : ""};
    bool found = false;
    for (const char* text : texts) {
        size_t n = 0;
        for (; n < kFieldChars && text[n]; ++n) {
            char c = text[n];
            field[n] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        }
        field[n] = '\0';
        // The fields are taken by position, so only a text that begins with
        // the keyword is an override; a path such as C:\SUPPORT\USERS is not.
        if (std::strncmp(field, "PORT", 4) == 0) {
            found = true;
            break;
        }
    }
    if (!found) return 1;

    int colons = 0;
    for (char* p = field; *p; ++p) {
        if (*p == ':') {
            *p = '\0';
            ++colons;
        }
    }
    size_t length = std::strlen(field);  // up to the first field end
    if (colons != 2 || length != 4) return usage();

    // Base address: at most four hex digits count, the rest is cut.
    const char* base_field = field + 5;
    if (base_field[0] == '\0') return usage();
    uint16_t base = 0;
    for (size_t i = 0; i < 4 && base_field[i]; ++i) {
        int d = hex_digit(base_field[i]);
        if (d < 0) return usage();
        base = uint16_t((base << 4) | d);
    }

    // Interrupt line: up to two decimal digits, leading digits only.
    const char* line_field = base_field + std::strlen(base_field) + 1;
    int line = 0;
    for (size_t i = 0; i < 2 && line_field[i] >= '0' && line_field[i] <= '9'; ++i)
        line = line * 10 + (line_field[i] - '0');
    // Lines 0 and 1 are the timer and keyboard; 8 and up are on the second
    // controller, which the driver does not program.
    if (line < 2 || line > 7) return usage();

    serial.com_base = base;
    serial.com_vector = uint8_t(line + 8);
    serial.com_irq_mask = uint8_t(1u << line);
    session.port_override = 1;
    return 1;
}
