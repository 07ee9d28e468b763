// How a text drop file is taken apart: where its lines end and what a line's
// leading number is. The standard library alone, so that the host's look at
// a DOOR32.SYS before the door starts (host/door32_line.cpp) takes the file
// apart exactly as the door's own readers do: were the two to differ, they
// would disagree on where the caller is.
#pragma once

#include <cstddef>
#include <cstdint>

// Splits the first `n` bytes of `text` into lines. CR LF, a bare LF and a
// bare CR each end a line, and so do CR CR LF (CR LF written through a
// text-mode layer once too often) and a CR LF with NULs in it; NUL bytes are
// dropped everywhere; 1Ah ends the text. Calls `keep(c)` for each byte of a
// line and `end_line()` at each line end; returns whether text followed the
// last line end (a last line without one). `keep` may write the bytes back
// into `text` in place: it never writes past the byte being looked at.
template <class Keep, class EndLine>
bool split_text_lines(const char* text, size_t n, Keep keep, EndLine end_line) {
    constexpr char kEndOfFile = '\x1a';
    bool open_line = false;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == kEndOfFile) break;
        if (c == '\r' || c == '\n') {
            if (c == '\r') {
                size_t j = i + 1;
                while (j < n && (text[j] == '\r' || text[j] == '\0')) ++j;
                if (j < n && text[j] == '\n') i = j;
            }
            end_line();
            open_line = false;
        } else if (c != '\0') {
            keep(c);
            open_line = true;
        }
    }
    return open_line;
}

// The decimal number at the start of `s` (blanks, an optional sign, then
// digits); false when there are no digits. Values beyond nine digits are
// cut there.
inline bool leading_number(const char* s, int32_t& value) {
    while (*s == ' ' || *s == '\t') ++s;
    bool negative = false;
    if (*s == '-' || *s == '+') negative = *s++ == '-';
    if (*s < '0' || *s > '9') return false;
    int32_t v = 0;
    for (int digits = 0; *s >= '0' && *s <= '9' && digits < 9; ++s, ++digits)
        v = v * 10 + (*s - '0');
    value = negative ? -v : v;
    return true;
}
