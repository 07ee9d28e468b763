#include "dropfiles/board_fields.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "dropfiles/line_dropfile.h"
#include "pc/pc.h"
#include "session/dos_file.h"
#include "session/open_error.h"
#include "session/record.h"

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

template <size_t N>
void set_text(char (&dst)[N], const char* src) {
    copy_text(dst, N, src);
}

}  // namespace

char* load_board_text(const char* path) {
    char* text = load_line_text(path, kReadDenyNone);
    if (text == nullptr) return nullptr;
    bool empty = true;
    for (const char* p = text; p != linefile.text_end && empty; ++p)
        if (*p != '\0' && !blank(*p)) empty = false;
    if (empty) {
        heap_free(text);
        linefile.text_end = nullptr;
        open_error(OpenError::read, path);
        return nullptr;
    }
    session.display = 1;
    session.PCB = 0;
    session.PCB12 = 0;
    return text;
}

void copy_text(char* dst, size_t size, const char* src) {
    size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void trimmed_line(char* text, uint16_t number, char* dst, size_t size) {
    const char* line = line_at(text, number);
    while (blank(*line)) ++line;
    size_t n = std::strlen(line);
    while (n > 0 && blank(line[n - 1])) --n;
    if (n > size - 1) n = size - 1;
    std::memcpy(dst, line, n);
    dst[n] = '\0';
}

bool starts_with_word(const char* s, const char* word) {
    for (; *word; ++s, ++word)
        if (std::toupper(static_cast<unsigned char>(*s)) !=
            std::toupper(static_cast<unsigned char>(*word)))
            return false;
    return true;
}

void set_caller_name(const char* name) {
    set_text(session.fullname, name);
    size_t i = 0;
    while (i < 14 && session.fullname[i] != '\0' && session.fullname[i] != ' ') {
        session.firstname[i] = session.fullname[i];
        ++i;
    }
    session.firstname[i] = '\0';
}

void set_speed(int32_t bps) {
    if (bps < 0) bps = 0;
    char text[12];
    if (bps > 99999)
        std::snprintf(text, sizeof text, "%dK",
                      static_cast<int>(bps / 1000 > 9999 ? 9999 : bps / 1000));
    else
        std::snprintf(text, sizeof text, "%d", static_cast<int>(bps));
    set_text(session.baud_rate, text);
    set_text(session.bps_open, text);
}

void set_local_line() {
    session.port = 0;
    set_text(session.aport, "0");
    set_text(session.baud_rate, "Local");
}

void set_security(int32_t level) {
    if (level < 0) level = 0;
    if (level > 32767) level = 32767;
    session.user.u_security = static_cast<uint8_t>(level > 255 ? 255 : level);
    char text[8];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(level));
    set_text(session.security_level, text);
}

void set_minutes_left(int32_t minutes) {
    if (minutes < 0) minutes = 0;
    if (minutes > 32767) minutes = 32767;
    session.min_left = static_cast<int16_t>(minutes);
    char text[8];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(minutes));
    set_text(session.min_remaining, text);
}

void set_emulation(int16_t code) {
    static const char* const names[] = {"ASCII", "ANSI", "Avatar", "RIP"};
    if (code < 0) return;
    copy_text(session.emulation, sizeof session.emulation, code < 4 ? names[code] : "ANSI");
}

bool has_every_line(char* text, const char* path, uint16_t count, const char* const what[]) {
    const uint16_t have = linefile.text_lines;
    if (have >= count) return true;
    heap_free(text);
    linefile.text_end = nullptr;
    char missing[80];
    std::snprintf(missing, sizeof missing, ": line %u (%s) is missing", unsigned(have + 1),
                  what[have]);
    open_error(OpenError::read, path, missing);
    return false;
}

int16_t emulation_code(const char* s) {
    int32_t v = 0;
    if (leading_number(s, v)) return static_cast<int16_t>(v < 0 ? 0 : (v > 9 ? 9 : v));
    static const char* const words[] = {"ASCII", "ANSI", "AVATAR", "RIP"};
    for (int16_t i = 0; i < 4; ++i)
        if (starts_with_word(s, words[i])) return i;
    // Plain TTY and the like.
    if (starts_with_word(s, "TTY") || starts_with_word(s, "NONE") || starts_with_word(s, "TEXT"))
        return 0;
    return -1;
}
