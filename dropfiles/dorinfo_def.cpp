// DORINFOn.DEF, line by line:
//   1 the board's name                  8 the caller's last name (blank for
//   2 the sysop's first name              a one-word name)
//   3 the sysop's last name             9 the caller's city
//   4 the port: COM0 local, COMn        10 graphics: 0 ASCII, 1 or 2 ANSI,
//     (with or without a colon)            3 Avatar or RIP
//   5 "38400 BAUD,N,8,1" or a number    11 security level
//   6 a network line                    12 minutes left
//   7 the caller's first name           13 a FOSSIL line (-1 or 0), optional
// Some boards write every line in capitals; that changes nothing here.
#include "dropfiles/dorinfo_def.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "dropfiles/board_fields.h"
#include "dropfiles/line_dropfile.h"
#include "session/record.h"

namespace {

// "COM1", "COM1:", "com2" or a bare digit: the port number; 0 (local) for
// a line that names none.
int32_t port_number(const char* line) {
    const char* p = line;
    if (starts_with_word(p, "COM")) p += 3;
    int32_t value = 0;
    if (!leading_number(p, value) || value < 0 || value > 99) return 0;
    return value;
}

}  // namespace

bool is_dorinfo_name(const char* path) {
    const char* name = std::strrchr(path, '/');
    const char* back = std::strrchr(path, '\\');
    if (back && (!name || back > name)) name = back;
    name = name ? name + 1 : path;
    if (const char* drive = std::strrchr(name, ':')) name = drive + 1;  // C:DORINFO1.DEF
    if (std::strncmp(name, "DORINFO", 7) != 0) return false;
    return std::isalnum(static_cast<unsigned char>(name[7])) && std::strcmp(name + 8, ".DEF") == 0;
}

int16_t read_dorinfo_def(const char* path) {
    char* text = load_board_text(path);
    if (text == nullptr) return 1;
    session.DORINFO = 1;

    char field[64];
    int32_t value = 0;

    char first[32], last[32];
    trimmed_line(text, 2, first, sizeof first);
    trimmed_line(text, 3, last, sizeof last);
    std::snprintf(field, sizeof field, "%s%s%s", first, last[0] ? " " : "", last);
    copy_text(session.sysop_name, sizeof session.sysop_name, field);

    trimmed_line(text, 4, field, sizeof field);
    int32_t port = port_number(field);
    trimmed_line(text, 5, field, sizeof field);
    int32_t bps = leading_number(field, value) ? value : 0;
    set_speed(bps);
    if (port == 0) {
        set_local_line();
    } else {
        session.port = static_cast<int16_t>(port);
        std::snprintf(session.aport, sizeof session.aport, "%d", static_cast<int>(port));
    }
    // The format after the speed: "BAUD,N,8,1".
    if (const char* comma = std::strchr(field, ','))
        session.parity = std::toupper(static_cast<unsigned char>(comma[1]));

    trimmed_line(text, 7, first, sizeof first);
    trimmed_line(text, 8, last, sizeof last);
    char name[64];
    std::snprintf(name, sizeof name, "%s%s%s", first, last[0] ? " " : "", last);
    set_caller_name(name);

    trimmed_line(text, 9, session.user.u_city, sizeof session.user.u_city);
    trimmed_line(text, 10, field, sizeof field);
    session.graphics = emulation_code(field) >= 1 ? 1 : 0;
    trimmed_line(text, 11, field, sizeof field);
    set_security(leading_number(field, value) ? value : 0);
    trimmed_line(text, 12, field, sizeof field);
    set_minutes_left(leading_number(field, value) ? value : 0);

    finish_line_text(text);
    return 0;
}
