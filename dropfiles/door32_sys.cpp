// DOOR32.SYS, line by line:
//   1 comm type (0 local, 1 serial, 2 telnet)   7 alias
//   2 the caller's handle (-1 or 0: none)        8 security level
//   3 the connect speed                          9 minutes left
//   4 the board's name and version              10 emulation (0 ASCII, 1 ANSI,
//   5 the caller's record number                   2 Avatar, 3 RIP, 4 max; or words)
//   6 the real name                             11 the node
// The handle itself is the host's business: it puts the caller's line on
// COM1 before the runtime starts.
#include "dropfiles/door32_sys.h"

#include <cstdio>
#include <cstring>

#include "dropfiles/board_fields.h"
#include "dropfiles/line_dropfile.h"
#include "session/record.h"

namespace {
const char* const kDoor32Lines[] = {
    "the comm type",     "the line's handle", "the connect speed", "the board's name",
    "the record number", "the real name",     "the alias",         "the security level",
    "the minutes left",  "the emulation",     "the node"};
}  // namespace

int16_t read_door32_sys(const char* path) {
    char* text = load_board_text(path);
    if (text == nullptr) return 1;
    if (!has_every_line(text, path, 11, kDoor32Lines)) return 1;
    session.DOOR32 = 1;

    char field[64];
    int32_t value = 0;

    trimmed_line(text, 1, field, sizeof field);
    int32_t comm_type = leading_number(field, value) ? value : kDoor32Local;
    trimmed_line(text, 3, field, sizeof field);
    int32_t bps = leading_number(field, value) ? value : 0;
    if (comm_type == kDoor32Local) {
        set_local_line();
        set_speed(bps);
        std::snprintf(session.baud_rate, sizeof session.baud_rate, "Local");
    } else {
        session.port = 1;
        std::snprintf(session.aport, sizeof session.aport, "1");
        set_speed(bps);
    }

    trimmed_line(text, 5, field, sizeof field);
    if (leading_number(field, value)) session.user_record = static_cast<int16_t>(value);

    // The real name where the board has one, else the alias.
    char name[64];
    trimmed_line(text, 6, name, sizeof name);
    trimmed_line(text, 7, session.alias, sizeof session.alias);
    set_caller_name(name[0] ? name : session.alias);

    trimmed_line(text, 8, field, sizeof field);
    set_security(leading_number(field, value) ? value : 0);
    trimmed_line(text, 9, field, sizeof field);
    set_minutes_left(leading_number(field, value) ? value : 0);
    trimmed_line(text, 10, field, sizeof field);
    session.graphics = emulation_code(field) >= 1 ? 1 : 0;
    set_emulation(emulation_code(field));
    trimmed_line(text, 11, field, sizeof field);
    if (leading_number(field, value) && value >= 0) {
        unsigned node = static_cast<unsigned>(value) % 1000u;
        std::snprintf(session.node, sizeof session.node, "%u", node);
    }

    finish_line_text(text);
    return 0;
}
