// DORINFOn.DEF, line by line:
//   1 the board's name                  8 the caller's last name (blank for
//   2 the sysop's first name              a one-word name)
//   3 the sysop's last name             9 the caller's city
//   4 the port: COM0 local, COMn        10 graphics: 0 ASCII, 1 or 2 ANSI,
//     (with or without a colon)            3 Avatar or RIP
//   5 "38400 BAUD,N,8,1" or a number    11 security level
//   6 a network line                    12 minutes left
//   7 the caller's first name           13 a FOSSIL line (-1 or 0), optional
// The n of the name is the node.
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

const char* const kDorinfoLines[] = {"the board's name",
                                     "the sysop's first name",
                                     "the sysop's last name",
                                     "the port",
                                     "the speed",
                                     "the network line",
                                     "the caller's first name",
                                     "the caller's last name",
                                     "the caller's city",
                                     "the graphics",
                                     "the security level",
                                     "the minutes left"};

// The file's own name: the part after the last slash, backslash or drive.
const char* base_name(const char* path) {
    const char* name = std::strrchr(path, '/');
    const char* back = std::strrchr(path, '\\');
    if (back && (!name || back > name)) name = back;
    name = name ? name + 1 : path;
    if (const char* drive = std::strrchr(name, ':')) name = drive + 1;  // C:DORINFO1.DEF
    return name;
}

}  // namespace

bool is_dorinfo_name(const char* path) {
    const char* name = base_name(path);
    if (std::strncmp(name, "DORINFO", 7) != 0) return false;
    return std::isalnum(static_cast<unsigned char>(name[7])) && std::strcmp(name + 8, ".DEF") == 0;
}

int16_t read_dorinfo_def(const char* path) {
    char* text = load_board_text(path);
    if (text == nullptr) return 1;
    // The thirteenth line (FOSSIL) some boards leave out.
    if (!has_every_line(text, path, 12, kDorinfoLines)) return 1;
    session.DORINFO = 1;
    // The file carries no node line: DORINFOn.DEF is node n's (a letter
    // names no node this reader knows).
    const char n = base_name(path)[7];
    if (n >= '0' && n <= '9') std::snprintf(session.node, sizeof session.node, "%c", n);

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
    int16_t emulation = emulation_code(field);
    session.graphics = emulation >= 1 ? 1 : 0;
    // As a number: 1 and 2 are both ANSI here, 3 Avatar.
    if (emulation >= 1 && field[0] >= '0' && field[0] <= '9') emulation = emulation == 3 ? 2 : 1;
    set_emulation(emulation);
    trimmed_line(text, 11, field, sizeof field);
    set_security(leading_number(field, value) ? value : 0);
    trimmed_line(text, 12, field, sizeof field);
    set_minutes_left(leading_number(field, value) ? value : 0);

    finish_line_text(text);
    return 0;
}
