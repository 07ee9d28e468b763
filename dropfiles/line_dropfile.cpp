// Line-per-field drop files: CALLINFO.BBS and the GAP layout.
//
// The reader resynchronises on line ends for every kind of field, so a line
// that is longer or shorter than its layout says (a port line without its
// colon, "Y " with a trailing blank, an empty line) never moves later fields
// off their lines. Well-formed files read exactly as their layout says.
#include "dropfiles/line_dropfile.h"

#include <cstdio>
#include <cstring>

#include "dropfiles/board_fields.h"
#include "dropfiles/text_lines.h"
#include "pc/pc.h"
#include "session/dos_file.h"
#include "session/open_error.h"
#include "session/record.h"

const char* const speed_table[6] = {"2400", "300", "1200", "9600", "19200", "Local"};

namespace {

constexpr uint16_t kImageSize = 4095;

// The start of the line after the one at `pos`, never past the end of the text.
char* skip_line(char* pos) {
    while (*pos != '\0') ++pos;
    if (pos != linefile.text_end) ++pos;
    return pos;
}

template <size_t N>
void set_text(char (&dst)[N], const char* src) {
    std::snprintf(dst, N, "%s", src);
}

template <size_t N>
char* text_field(char (&dst)[N], int16_t limit, char* pos) {
    static_assert(N >= 2);
    if (limit > static_cast<int16_t>(N - 1)) limit = static_cast<int16_t>(N - 1);
    return copy_line(dst, limit, pos);
}

// Decimal value of a field cut at `limit` characters: blanks skipped, an
// optional sign, digits up to the first other character; 0 without digits.
int32_t number_field(int16_t limit, char** pos) {
    char scratch[10];
    if (limit > 9) limit = 9;  // nine digits always fit
    *pos = copy_line(scratch, limit, *pos);
    const char* p = scratch;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    int32_t value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
    return negative ? -value : value;
}

int16_t as_int(int32_t v) {
    return static_cast<int16_t>(v);
}
uint8_t as_byte(int32_t v) {
    return static_cast<uint8_t>(v);
}

uint8_t first_char(const char* pos) {
    return static_cast<uint8_t>(pos[0]);
}

// Yes/no lines: bit 0 of the first character ('Y' and 'y' give 1).
int16_t yn_field(char** pos) {
    int16_t v = first_char(*pos) & 1;
    *pos = skip_line(*pos);
    return v;
}

int16_t char_field(char** pos) {
    int16_t v = first_char(*pos);
    *pos = skip_line(*pos);
    return v;
}

void skip_field(char** pos) {
    *pos = skip_line(*pos);
}

// "COMn" (CALLINFO.BBS) or "COMn:" (GAP): the digit is the port. A line
// without a digit in its place names no port, which is port 0.
void port_field(char** pos) {
    const char* line = *pos;
    char digit = std::strlen(line) >= 4 ? line[3] : '\0';
    if (digit < '0' || digit > '9') digit = '0';
    session.aport[0] = digit;
    session.aport[1] = '\0';
    session.port = digit - '0';
    *pos = skip_line(*pos);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// One to `max` digits at `*p`, as a two-digit text (its last two digits).
bool date_part(const char** p, int max, char out[2]) {
    const char* s = *p;
    int n = 0;
    while (is_digit(s[n])) ++n;
    if (n < 1 || n > max) return false;
    out[0] = n >= 2 ? s[n - 2] : '0';
    out[1] = s[n - 1];
    *p = s + n;
    return true;
}

bool date_separator(char c) {
    return c == '-' || c == '/' || c == '.';
}

// MM-DD-YY (also with slashes, one-digit parts or a four-digit year) as the
// six characters YYMMDD. A line that is no such date but has eight characters
// or more gives the characters at the places an MM-DD-YY at its end would
// have them; a shorter one leaves the field as it was.
void date_field(char* dst, char** pos) {
    const char* line = *pos;
    size_t len = std::strlen(line);
    const char* p = line;
    while (*p == ' ') ++p;
    char mm[2], dd[2], yy[2];
    bool parsed = date_part(&p, 2, mm) && date_separator(*p++) && date_part(&p, 2, dd) &&
                  date_separator(*p++);
    if (parsed) {
        const char* y = p;
        int n = 0;
        while (is_digit(y[n])) ++n;
        parsed = (n == 2 || n == 4) && date_part(&p, 4, yy);
        while (parsed && *p == ' ') ++p;
        parsed = parsed && *p == '\0';
    }
    if (parsed) {
        const char ymd[6] = {yy[0], yy[1], mm[0], mm[1], dd[0], dd[1]};
        std::memcpy(dst, ymd, 6);
        dst[6] = '\0';
    } else if (len >= 8) {
        const char* end = line + len;
        const char ymd[6] = {end[-2], end[-1], end[-8], end[-7], end[-5], end[-4]};
        std::memcpy(dst, ymd, 6);
        dst[6] = '\0';
    }
    *pos = skip_line(*pos);
}

// The whole line, any length, in a heap block of its own.
bool line_copy(char** dst, char** pos) {
    size_t len = std::strlen(*pos);
    char* copy = static_cast<char*>(heap_alloc(len + 1));
    if (copy == nullptr) {
        open_error(OpenError::memory, "");
        return false;
    }
    std::memcpy(copy, *pos, len + 1);
    *dst = copy;
    *pos = skip_line(*pos);
    return true;
}

void full_name(char** pos) {
    *pos = text_field(session.fullname, 25, *pos);
    size_t i = 0;
    while (i < 14 && session.fullname[i] != '\0' && session.fullname[i] != ' ') {
        session.firstname[i] = session.fullname[i];
        ++i;
    }
    session.firstname[i] = '\0';
}

// The caller's minutes left: the text and its value.
void minutes_left_field(char** pos) {
    char* line = *pos;
    *pos = text_field(session.min_remaining, 5, line);
    session.min_left = as_int(number_field(5, &line));
}

void security(char** pos) {
    char* line = *pos;
    session.user.u_security = as_byte(number_field(5, &line));
    *pos = text_field(session.security_level, 5, *pos);
}

void page_length(char** pos) {
    uint8_t v = as_byte(number_field(3, pos));
    session.user.u_page_len = v;
    session.page_length = v;
}

int16_t read_gap(char* pos) {
    UserRecord& u = session.user;
    session.GAP = 1;

    port_field(&pos);
    if (session.port == 0) {
        skip_field(&pos);
        set_text(session.baud_rate, "Local");
    } else {
        pos = text_field(session.baud_rate, 5, pos);
    }
    session.parity = char_field(&pos);
    pos = text_field(session.node, 2, pos);
    pos = text_field(session.bps_open, 5, pos);
    session.prev_used = 0;
    session.display = yn_field(&pos);
    session.printer = yn_field(&pos);
    session.pagebell = yn_field(&pos);
    session.callalarm = yn_field(&pos);
    full_name(&pos);
    pos = text_field(u.u_city, 24, pos);
    pos = text_field(u.u_home_phone, 13, pos);
    pos = text_field(u.u_data_phone, 13, pos);
    pos = text_field(session.password, 12, pos);
    security(&pos);
    u.u_times_on = static_cast<uint16_t>(number_field(5, &pos));
    date_field(u.u_last_date, &pos);
    pos = text_field(session.sec_remaining, 5, pos);
    minutes_left_field(&pos);
    // "GR" for graphics; "NG" or "7E" without. Only an even second
    // character that is really there turns graphics on.
    session.graphics = std::strlen(pos) >= 2 && first_char(pos + 1) % 2 == 0 ? 1 : 0;
    if (starts_with_word(pos, "RIP")) copy_text(session.emulation, sizeof session.emulation, "RIP");
    skip_field(&pos);
    page_length(&pos);
    {
        char* line = pos;
        session.expert = yn_field(&line);
        pos = text_field(u.u_expert, 1, pos);
    }
    if (!line_copy(&session.conferences, &pos)) return 1;
    {
        // The user record keeps a byte; the session keeps the whole number.
        int32_t conf = number_field(3, &pos);
        u.u_last_conf = as_byte(conf);
        session.current_conf = as_int(conf);
    }
    date_field(u.u_expire_date, &pos);
    session.user_record = as_int(number_field(5, &pos));
    {
        char* line = pos;
        text_field(u.u_protocol, 1, line);
        pos = text_field(session.protocol, 15, pos);
    }
    pos = text_field(session.upload_total, 5, pos);
    pos = text_field(session.dload_total, 5, pos);
    pos = text_field(session.daily_bytes, 5, pos);
    session.dload_limit = as_int(number_field(5, &pos));
    if (linefile.text_lines == 31) return 0;  // the short form ends here

    pos = text_field(session.caller_bday, 8, pos);
    pos = text_field(session.main_dir, 15, pos);
    pos = text_field(session.gen_dir, 15, pos);
    pos = text_field(session.sysop_name, 15, pos);
    {
        // The 52-line layout's alias line is the caller's handle.
        char* line = pos;
        text_field(session.alias, 25, line);
        pos = text_field(session.sysop_alias, 15, pos);
    }
    pos = text_field(session.event_time, 5, pos);
    session.error_connection = yn_field(&pos);
    session.ansi_ng = yn_field(&pos);
    session.record_lock = yn_field(&pos);
    pos = text_field(session.default_color, 2, pos);
    session.time_credit = as_int(number_field(5, &pos));
    pos = text_field(session.last_file_scan, 8, pos);
    pos = text_field(session.time_logged, 5, pos);
    pos = text_field(session.last_called, 5, pos);
    pos = text_field(session.daily_files, 5, pos);
    pos = text_field(session.max_files, 4, pos);
    pos = text_field(session.download_Kbytes, 10, pos);
    pos = text_field(session.upload_Kbytes, 10, pos);
    pos = text_field(u.u_comment1, 30, pos);
    pos = text_field(session.total_doors, 5, pos);
    pos = text_field(session.msgs_left, 5, pos);
    return 0;
}

// A digit 0-5 picks the speed text; anything else is taken as the speed
// itself (cut at five characters), so no code reads outside the table.
void speed_code(char** pos) {
    const char* line = *pos;
    const char* p = line;
    while (*p == ' ') ++p;
    const char* q = p;
    if (*q != '\0') ++q;
    while (*q == ' ') ++q;
    if (*q == '\0' && *p >= '0' && *p <= '5') {
        int d = *p - '0';
        set_text(session.baud_rate, speed_table[d]);
        if (d == 5) {
            session.local = 1;
            session.port = 0;
        }
        *pos = skip_line(*pos);
    } else {
        *pos = text_field(session.baud_rate, 5, *pos);
    }
}

// CALLINFO.BBS exists in a 38-line form and the 36-line one that boards
// write today, which lacks the table's line 28 and has one date-and-time line
// where the table has two. A 37th line that holds something means 38 lines.
bool wildcat_has_38_lines(char* text) {
    if (linefile.text_lines >= 38) return true;
    if (linefile.text_lines == 37) return *line_at(text, 37) != '\0';
    return false;
}

int16_t read_wildcat(char* pos) {
    UserRecord& u = session.user;
    const bool long_form = wildcat_has_38_lines(pos);
    session.display = 1;
    session.USERSFILE = 0;
    session.PCB = 0;
    session.PCB12 = 0;

    full_name(&pos);
    speed_code(&pos);
    pos = text_field(u.u_city, 24, pos);
    security(&pos);
    minutes_left_field(&pos);
    session.graphics = ((static_cast<int16_t>(first_char(pos)) - 0x4D) >> 1) & 1;
    pos = text_field(session.monitor_type, 5, pos);
    pos = text_field(session.password, 12, pos);
    session.user_record = as_int(number_field(5, &pos));
    u.u_times_on = static_cast<uint16_t>(number_field(5, &pos));
    pos = text_field(session.time_logged, 5, pos);
    skip_field(&pos);
    if (!line_copy(&session.conferences, &pos)) return 1;
    pos = text_field(session.daily_files, 5, pos);
    pos = text_field(session.max_sec, 5, pos);
    pos = text_field(session.daily_bytes, 5, pos);
    session.dload_limit = as_int(number_field(5, &pos));
    pos = text_field(u.u_home_phone, 13, pos);
    skip_field(&pos);
    session.expert = first_char(pos) & 1;
    skip_field(&pos);
    pos = text_field(session.protocol, 15, pos);
    pos = text_field(session.last_file_scan, 8, pos);
    u.u_times_on = static_cast<uint16_t>(number_field(5, &pos));
    page_length(&pos);
    pos = text_field(session.high_msg, 10, pos);
    pos = text_field(session.upload_total, 5, pos);
    pos = text_field(session.dload_total, 5, pos);
    session.parity = char_field(&pos);
    if (long_form) skip_field(&pos);
    if (first_char(pos) == 'L') {
        session.local = 1;
        set_text(session.baud_rate, "Local");
    } else {
        session.local = 0;
    }
    skip_field(&pos);
    port_field(&pos);
    pos = text_field(session.caller_bday, 8, pos);
    pos = text_field(session.bps_open, 5, pos);
    session.name_in_use = first_char(pos) == 'F' ? 0 : 1;
    skip_field(&pos);
    session.error_connection = yn_field(&pos);
    skip_field(&pos);  // the date and time of the call
    if (long_form) skip_field(&pos);
    pos = text_field(session.node, 2, pos);
    if (long_form) pos = text_field(session.door_opened, 5, pos);
    return 0;
}

void take_start_time() {
    Regs r;
    r.ah = 0x2C;
    int86(0x21, r);
    std::snprintf(session.door_start_HHMMSS, sizeof session.door_start_HHMMSS, "%02u:%02u:%02u",
                  static_cast<unsigned>(r.ch % 100), static_cast<unsigned>(r.cl % 100),
                  static_cast<unsigned>(r.dh % 100));
    std::memcpy(session.time_logged, session.door_start_HHMMSS, 5);
    session.time_logged[5] = '\0';
}

}  // namespace

char* line_at(char* text, uint16_t number) {
    char* pos = text;
    for (uint16_t i = 1; i < number; ++i) pos = skip_line(pos);
    return pos;
}

void split_lines(char* text, uint16_t n) {
    uint16_t out = 0;
    uint16_t ends = 0;
    const bool open_line = split_text_lines(
        text, n, [&](char c) { text[out++] = c; },
        [&] {
            text[out++] = '\0';
            ++ends;
        });
    std::memset(text + out, 0, static_cast<size_t>(n) + 1 - out);
    linefile.text_end = text + out;
    linefile.dropfile_lines = static_cast<uint8_t>(ends > 255 ? 255 : ends);
    linefile.text_lines = static_cast<uint16_t>(ends + (open_line ? 1 : 0));
}

char* copy_line(char* destination, int16_t limit, char* position) {
    int16_t k = 0;
    while (k < limit && *position != '\0') destination[k++] = *position++;
    destination[k] = '\0';
    return skip_line(position);
}

char* load_line_text(const char* path, uint8_t open_mode) {
    session.dropfile_image = static_cast<uint8_t*>(heap_alloc(kImageSize));
    if (session.dropfile_image == nullptr) {
        open_error(OpenError::memory, path);
        return nullptr;
    }

    session.dropfile_handle = open_handle(path, open_mode);
    if (session.dropfile_handle == -1) {
        open_error(OpenError::open, path);
        return nullptr;
    }

    int16_t n = read_block(session.dropfile_handle, session.dropfile_image, kImageSize);
    if (n <= 0) {
        open_error(OpenError::read, path);
        return nullptr;
    }
    if (n > static_cast<int16_t>(kImageSize)) n = kImageSize;

    char* text = static_cast<char*>(heap_alloc(static_cast<size_t>(n) + 1));
    if (text == nullptr) {
        open_error(OpenError::memory, path);
        return nullptr;
    }
    std::memcpy(text, session.dropfile_image, static_cast<size_t>(n));
    split_lines(text, static_cast<uint16_t>(n));
    return text;
}

void finish_line_text(char* text) {
    heap_free(text);
    linefile.text_end = nullptr;
    take_start_time();
    session.text_dropfile = 1;
}

int16_t read_line_dropfile(const char* path) {
    char* text = load_line_text(path, 0x42);  // read/write, deny none
    if (text == nullptr) return 1;
    int16_t result = session.WILDCAT == 1 ? read_wildcat(text) : read_gap(text);
    if (result != 0) {
        heap_free(text);
        linefile.text_end = nullptr;
        return result;
    }
    finish_line_text(text);
    return 0;
}
